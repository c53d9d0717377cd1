// The least work an exact sine file needs, as a yardstick: evaluate each
// sine once into a buffer, scan the extremes once, convert and write each
// byte once, on one core. Usage: dtmfgen_floor FREQ LENGTH OUT.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/extended.h"
#include "core/sin.h"

int main(int argc, char** argv) {
    if (argc != 4)
        return 2;
    const double f = std::strtod(argv[1], nullptr);
    const auto m =
        static_cast<std::int32_t>(dtmfgen::ext::times_trunc(std::strtod(argv[2], nullptr), 44100));
    const std::int32_t ns = m + 10;
    const auto b = std::make_unique_for_overwrite<double[]>(static_cast<std::size_t>(ns));
    const auto step = std::bit_cast<double>(std::uint64_t{0x3F22AA45E0000000});
    double foo = 0;
    for (std::int32_t i = 0; i < m; ++i) {
        b[i] = dtmfgen::sin_rn(foo * f);
        foo += step;
    }
    for (std::int32_t i = m; i < ns; ++i)
        b[i] = 0;
    double lo = b[0];
    double hi = b[0];
    for (std::int32_t i = 1; i < ns; ++i) {
        hi = b[i] > hi ? b[i] : hi;
        lo = b[i] < lo ? b[i] : lo;
    }
    const double mid = (lo + hi) / 2;
    const double scale = 32760 / (std::fmax(hi - mid, mid - lo) + 1);
    std::FILE* out = std::fopen(argv[3], "wb");
    if (out == nullptr)
        return 1;
    unsigned char head[54] = {};
    std::fwrite(head, 1, sizeof head, out);
    static unsigned char blk[1 << 16];
    std::size_t k = 0;
    for (std::int32_t i = 0; i < ns; ++i) {
        const std::int32_t v = dtmfgen::ext::word(b[i], mid, scale);
        blk[k] = static_cast<unsigned char>(v >> 8);
        blk[k + 1] = static_cast<unsigned char>(v);
        k += 2;
        if (k == sizeof blk) {
            std::fwrite(blk, 1, k, out);
            k = 0;
        }
    }
    std::fwrite(blk, 1, k, out);
    return std::fclose(out) == 0 ? 0 : 1;
}
