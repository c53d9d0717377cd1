// Rendering a block: the samples of a two-tone burst or of a sine from any
// index on, bit for bit those of the whole block, and their extremes.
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
#include "core/sine.h"

namespace dtmfgen {

// Phase step of a burst, 1.4240363287547277e-4: 6.28 rounded to single
// precision (6.2800002098083496), divided by 44100 in double.
inline constexpr double burst_fooinc = std::bit_cast<double>(std::uint64_t{0x3F22AA45E45E45E4});

// Phase step of the sine, 1.4240363088902086e-4: the single-precision value
// nearest to 6.28 / 44100. It differs from the burst's in the ninth digit.
inline constexpr double sine_fooinc = std::bit_cast<double>(std::uint64_t{0x3F22AA45E0000000});

// Length of each ramp of a burst, in samples.
inline constexpr std::int32_t ramp = 30;

// The phase after n steps of the sum "foo = 0.0; foo += step" (each
// addition rounded to double), for step > 0 and any n; in time that grows
// with the binades crossed, not with n.
double phase_at(double step, std::uint64_t n);

// Samples a .. a + out.size() - 1 of a burst of dlzka samples of fa and fb
// with 30-sample linear ramps, bit for bit. Requires a + out.size() <= dlzka.
void dvojton_piece(double fa, double fb, std::int32_t dlzka, std::int64_t a, std::span<double> out);

// Samples a .. a + out.size() - 1 of block b into out, bit for bit those
// of the whole block. Requires a + out.size() <= b.size.
void render(const Block& b, std::int64_t a, std::span<double> out);

// Samples rendered at a time on a thread's stack (16 KiB).
inline constexpr std::size_t chunk = 2048;

// Samples a .. a + n - 1 of block b, handed to use(offset from a, samples):
// a held block's all at once, a described one's a chunk at a time.
template <class Use>
void each_chunk(const Block& b, std::int64_t a, std::size_t n, const Use& use) {
    if (b.samples) {
        use(std::size_t{0}, std::span<const double>(b.samples.get() + a, n));
        return;
    }
    double buf[chunk];
    for (std::size_t at = 0; at < n; at += chunk) {
        const std::span<double> part(buf, n - at < chunk ? n - at : chunk);
        render(b, a + static_cast<std::int64_t>(at), part);
        use(at, std::span<const double>(part));
    }
}

// The extremes of x (not empty), as one pass of "if (s > themax) themax =
// s; if (s < themin) themin = s" from x[0] finds them.
Extremes extremes(std::span<const double> x);

// The extremes of samples a .. a + n - 1 of block b (n >= 1), rendered or,
// for a sine, found with few of them rendered.
Extremes extremes(const Block& b, std::int64_t a, std::size_t n);

// The words ext::word(s, themid, scale) of samples a .. a + out.size() - 1
// of block b, bit for bit: a described sine's from its kernel (sine.h), any
// other's rendered and converted.
void block_words(const Block& b, std::int64_t a, double themid, double scale,
                 std::span<std::int16_t> out);

} // namespace dtmfgen
