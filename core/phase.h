// The phases of a tone without their sequential sum, for phase_at()
// (core/tone.cpp) and the kernels (core/kernels.cpp); internal to core/.
//
// The lemma. While foo lies in one binade [2^e, 2^(e+1)), every double there
// is a multiple of u = 2^(e-52), and foo + step rounds to foo + c for a fixed
// multiple c of u: where the exact sum stays below 2^(e+1) - u/2 the
// rounding is to the grid of u, and which way it goes depends on step's
// remainder modulo u alone. The one exception is an exact tie (remainder
// u/2), which goes to the even multiple; the result is then even, and from
// an even foo every later tie goes the same way. So after one addition in
// the binade (which may be such a tie) the next gives c, and the rest of
// the binade follows as foo + j * c, computed exactly on the bits, up to
// the last addition whose sum surely stays below 2^(e+1) - u/2: foo + c +
// u/2 bounds it, since |step - c| <= u/2. The additions near a binade's
// ends, and all of them while foo is not a normal double, are done one by
// one.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

namespace dtmfgen::phase {

// Where the lemma holds from foo on: the bits b1 of foo + step, the
// multiple c of the unit that every later addition adds, and room, how many
// of those additions after the first stay within it (every one when c is
// 0: foo no longer moves).
struct Binade {
    bool holds;
    std::uint64_t b1;
    std::uint64_t c;
    std::uint64_t room;
};

inline Binade binade(double step, double foo) {
    constexpr std::uint64_t implicit = std::uint64_t{1} << 52;  // the hidden bit
    constexpr std::uint64_t top = (std::uint64_t{1} << 53) - 2; // the last safe significand
    const double f1 = foo + step;
    const double f2 = f1 + step;
    const auto b0 = std::bit_cast<std::uint64_t>(foo);
    const auto b1 = std::bit_cast<std::uint64_t>(f1);
    const auto b2 = std::bit_cast<std::uint64_t>(f2);
    const std::uint64_t e = b0 >> 52;
    if (e == 0 || (b1 >> 52) != e || (b2 >> 52) != e)
        return {false, b1, 0, 0};
    const std::uint64_t c = b2 - b1;
    const std::uint64_t m1 = (b1 & (implicit - 1)) | implicit;
    const std::uint64_t room = c == 0 ? std::numeric_limits<std::uint64_t>::max() : (top - m1) / c;
    return {true, b1, c, room};
}

// The phase j additions after the first from the binade's start.
inline double after(const Binade& b, std::uint64_t j) {
    return std::bit_cast<double>(b.b1 + j * b.c);
}

} // namespace dtmfgen::phase
