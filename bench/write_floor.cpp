// A yardstick: a program that only writes a number of bytes from memory,
// in large writes, as fast as the file takes them. Usage:
// dtmfgen_write BYTES OUT.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    auto left = std::strtoull(argv[1], nullptr, 10);
    const int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0)
        return 1;
    const std::vector<char> block(1 << 20, 'x');
    while (left > 0) {
        const auto n = left < block.size() ? left : block.size();
        const ssize_t r = write(fd, block.data(), n);
        if (r <= 0)
            return 1;
        left -= static_cast<unsigned long long>(r);
    }
    return close(fd) == 0 ? 0 : 1;
}
