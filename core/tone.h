// The tones, sample by sample: the phase steps and the ramps, and the
// samples of a two-tone burst or of a sine from any index on, bit for bit
// those of the whole block (the definition, which the kernels of
// core/kernels.h match, and core/block.h hands out by block).
//
// A described block is rendered a piece at a time: the phase at the
// piece's first index is the value the sample-by-sample sum of the step
// reaches there (phase_at()), and from there each sample is formed exactly
// as in the whole block. Every function here is pure: it reads its
// arguments and writes only its output span.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/signal.h"

namespace dtmfgen {

// Phase step of a burst, 1.4240363287547277e-4: 6.28 rounded to single
// precision (6.2800002098083496), divided by 44100 in double.
inline constexpr double burst_fooinc = std::bit_cast<double>(std::uint64_t{0x3F22AA45E45E45E4});

// Phase step of the sine, 1.4240363088902086e-4: the single-precision value
// nearest to 6.28 / 44100. It differs from the burst's in the ninth digit.
inline constexpr double sine_fooinc = std::bit_cast<double>(std::uint64_t{0x3F22AA45E0000000});

// Length of each ramp of a burst, in samples.
inline constexpr std::int32_t ramp = 30;

// The gain of sample i of a burst of size samples: i/30 on the rising
// ramp, (size - i)/30 on the falling one, 1 between. 0 <= i < size.
inline double gain(std::int32_t size, std::int64_t i) {
    if (i < ramp)
        return static_cast<double>(i) / double{ramp};
    if (i > size - ramp)
        return static_cast<double>(size - i) / double{ramp};
    return 1;
}

// The phase after n steps of the sum "foo = 0.0; foo += step" (each
// addition rounded to double), for step > 0 and any n; in time that grows
// with the binades crossed, not with n.
double phase_at(double step, std::uint64_t n);

// Samples a .. a + out.size() - 1 of a burst of size samples of fa and fb
// with 30-sample linear ramps, bit for bit. Requires a + out.size() <= size.
void dvojton_piece(double fa, double fb, std::int32_t size, std::int64_t a, std::span<double> out);

// Samples a .. a + out.size() - 1 of the sine of f Hz, bit for bit: one
// call of sin_rn each.
void vlna_piece(double f, std::int64_t a, std::span<double> out);

// Samples rendered at a time on a thread's stack (16 KiB).
inline constexpr std::size_t chunk = 2048;

} // namespace dtmfgen
