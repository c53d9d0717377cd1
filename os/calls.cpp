// The table of the system calls the layer makes (os/calls.h): by name, a
// count of the calls made and the fault a test asked for, on every system.
#include <array>
#include <atomic>
#include <cerrno>
#include <span>
#include <string_view>

#include "os/calls.h"
#include "os/test_calls.h"

namespace dtmfgen::sys {

namespace {

constexpr std::string_view names[] = {
#define DTMFGEN_CALL(name) #name,
    DTMFGEN_CALLS(DTMFGEN_CALL)
#undef DTMFGEN_CALL
};
constexpr std::size_t count = std::size(names);

// A call's row: the calls made, and the one that is to fail (none where
// fail_at is 0; every one from then where every is set).
struct Row {
    std::atomic<unsigned long> made{0};
    std::atomic<unsigned long> fail_at{0};
    std::atomic<bool> every{false};
    std::atomic<int> error{0};
};

// The one table of the process: what a test asks of a call holds for
// every thread that makes it.
constinit std::array<Row, count> table{};

Row* row_of(std::string_view name) {
    for (std::size_t k = 0; k < count; ++k)
        if (names[k] == name)
            return &table[k];
    return nullptr;
}

} // namespace

bool refused(Call c) noexcept {
    Row& r = table[static_cast<std::size_t>(c)];
    const unsigned long n = r.made.fetch_add(1, std::memory_order_relaxed) + 1;
    const unsigned long at = r.fail_at.load(std::memory_order_acquire);
    if (at == 0 || n < at || (n > at && !r.every.load(std::memory_order_relaxed)))
        return false;
    const int e = r.error.load(std::memory_order_relaxed);
    errno = e;
#ifdef _WIN32
    SetLastError(static_cast<DWORD>(e));
#endif
    return true;
}

bool fail_call(std::string_view name, int error, unsigned long nth) {
    Row* r = row_of(name);
    if (r == nullptr)
        return false;
    r->error.store(error, std::memory_order_relaxed);
    r->every.store(nth == 0, std::memory_order_relaxed);
    r->fail_at.store(r->made.load(std::memory_order_relaxed) + (nth == 0 ? 1 : nth),
                     std::memory_order_release);
    return true;
}

unsigned long calls_made(std::string_view name) {
    const Row* r = row_of(name);
    return r == nullptr ? 0 : r->made.load(std::memory_order_relaxed);
}

void reset_calls() {
    for (Row& r : table) {
        r.fail_at.store(0, std::memory_order_relaxed);
        r.every.store(false, std::memory_order_relaxed);
        r.made.store(0, std::memory_order_relaxed);
    }
}

std::span<const std::string_view> call_names() { return names; }

} // namespace dtmfgen::sys
