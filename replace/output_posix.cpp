// A writer's output on a POSIX system: the gathered parts through writev,
// a part at an offset through pwrite.
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "replace/replace.h"

namespace dtmfgen {

bool write_parts(int fd, std::span<Part> parts) {
    constexpr std::size_t most = 256; // parts a call
    while (!parts.empty()) {
        iovec iov[most];
        const std::size_t n = std::min(parts.size(), most);
        for (std::size_t k = 0; k < n; ++k)
            iov[k] = {const_cast<unsigned char*>(parts[k].data), parts[k].size};
        const ssize_t r = writev(fd, iov, static_cast<int>(n));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        // What the system took, off the front.
        auto left = static_cast<std::size_t>(r);
        while (!parts.empty() && left >= parts.front().size) {
            left -= parts.front().size;
            parts = parts.subspan(1);
        }
        if (!parts.empty()) {
            parts.front().data += left;
            parts.front().size -= left;
        }
    }
    return true;
}

std::int64_t offset_of(int fd) { return lseek(fd, 0, SEEK_CUR); }

bool write_at(int fd, const unsigned char* data, std::size_t size, std::int64_t at) {
    return pwrite(fd, data, size, static_cast<off_t>(at)) == static_cast<ssize_t>(size);
}

} // namespace dtmfgen
