// A writer's output on Windows: its descriptor is the C library's over a
// file handle, written through the handle itself, part after part.
#include <windows.h>

#include <io.h>

#include <algorithm>

#include "replace/replace.h"

namespace dtmfgen {

namespace {

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

bool write_all(HANDLE h, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        // WriteFile counts in a 32-bit DWORD, so a larger size is split into calls of at most 1
        // GiB instead of being truncated.
        const auto n = static_cast<DWORD>(std::min<std::size_t>(size, 1U << 30));
        DWORD got = 0;
        // Success with no bytes taken counts as failure, or the loop would never end.
        if (WriteFile(h, data, n, &got, nullptr) == 0 || got == 0)
            return false;
        data += got;
        size -= got;
    }
    return true;
}

} // namespace

bool write_parts(int fd, std::span<Part> parts) {
    const HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    // An empty part makes no system call; the parts themselves are left unmodified.
    for (const Part& p : parts)
        if (!write_all(h, p.data, p.size))
            return false;
    return true;
}

std::int64_t offset_of(int fd) {
    const HANDLE h = handle_of(fd);
    LARGE_INTEGER at{};
    // A pipe or console has no file position, hence the check for a disk file before asking; -1
    // means no offset.
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK ||
        SetFilePointerEx(h, LARGE_INTEGER{}, &at, FILE_CURRENT) == 0)
        return -1;
    return at.QuadPart;
}

bool write_at(int fd, const unsigned char* data, std::size_t size, std::int64_t at) {
    const HANDLE h = handle_of(fd);
    LARGE_INTEGER was{};
    LARGE_INTEGER to{};
    to.QuadPart = at;
    if (h == INVALID_HANDLE_VALUE ||
        SetFilePointerEx(h, LARGE_INTEGER{}, &was, FILE_CURRENT) == 0 ||
        SetFilePointerEx(h, to, nullptr, FILE_BEGIN) == 0)
        return false;
    const bool ok = write_all(h, data, size);
    // The old position is restored even after a failed write, because the call stands before ok in
    // the condition.
    return SetFilePointerEx(h, was, nullptr, FILE_BEGIN) != 0 && ok;
}

} // namespace dtmfgen
