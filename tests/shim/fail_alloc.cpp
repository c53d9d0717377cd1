// Preloaded into the program by the tests: fails the Nth allocation of the
// C library's allocator (malloc, calloc, realloc, the aligned ones), N from
// DTMFGEN_FAIL_ALLOC, counted from the start of the process; every other
// call goes through. operator new allocates through malloc. Where
// DTMFGEN_COUNT_ALLOC names a file, the number of allocations made is
// written there at exit.
#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

// The C library's own allocator, under the names it exports for this.
extern "C" {
void* __libc_malloc(std::size_t);                // NOLINT(bugprone-reserved-identifier)
void* __libc_calloc(std::size_t, std::size_t);   // NOLINT(bugprone-reserved-identifier)
void* __libc_realloc(void*, std::size_t);        // NOLINT(bugprone-reserved-identifier)
void* __libc_memalign(std::size_t, std::size_t); // NOLINT(bugprone-reserved-identifier)
}

namespace {

unsigned long calls = 0;

// True for the call that is to fail (getenv allocates nothing).
bool fail_now() {
    static const unsigned long n = [] {
        const char* s = std::getenv("DTMFGEN_FAIL_ALLOC");
        return s != nullptr ? std::strtoul(s, nullptr, 10) : 0UL;
    }();
    return __atomic_add_fetch(&calls, 1, __ATOMIC_RELAXED) == n;
}

// Writes the count where DTMFGEN_COUNT_ALLOC says, at exit.
struct Count {
    Count(const Count&) = delete;
    Count& operator=(const Count&) = delete;
    Count() = default;
    ~Count() {
        const char* path = std::getenv("DTMFGEN_COUNT_ALLOC");
        if (path == nullptr)
            return;
        char text[32];
        const int n =
            std::snprintf(text, sizeof text, "%lu\n", __atomic_load_n(&calls, __ATOMIC_RELAXED));
        const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            [[maybe_unused]] const ssize_t w = write(fd, text, static_cast<std::size_t>(n));
            close(fd);
        }
    }
} count_at_exit;

} // namespace

// The C library declares these with its own reserved parameter names.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

void* malloc(std::size_t size) {
    if (fail_now()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

void* calloc(std::size_t nmemb, std::size_t size) {
    if (fail_now()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(nmemb, size);
}

void* realloc(void* ptr, std::size_t size) {
    if (fail_now()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(ptr, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    if (fail_now()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_memalign(alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size) { return aligned_alloc(alignment, size); }

int posix_memalign(void** memptr, std::size_t alignment, std::size_t size) {
    void* p = aligned_alloc(alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *memptr = p;
    return 0;
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
