// A block of a signal rendered, scanned or converted to words from any
// index on, bit for bit those of the whole block: a block of samples from
// them, a described one from its tone (core/tone.h) or its kernel
// (core/kernels.h). Every function here is pure: it reads its arguments
// and writes only its output span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/kernels.h"
#include "core/signal.h"

namespace dtmfgen {

// Samples a .. a + out.size() - 1 of block b into out, bit for bit those
// of the whole block. Requires a + out.size() <= b.size.
void render(const Block& b, std::int64_t a, std::span<double> out);

// The extremes of samples a .. a + n - 1 of block b (n >= 1): a block of
// samples scanned, a described one's from its kernel with few of them
// rendered (kernels.h).
Extremes extremes(const Block& b, std::int64_t a, std::size_t n);

// The words ext::word(s, sc.mid[0], sc.scale[0]) of samples a .. a +
// out.size() - 1 of block b, bit for bit, those the box sc does not decide
// noted in undecided, and where found is given, their extremes
// (kernels.h): a described block's from its kernel, a block of samples
// converted. out is not empty. Where phase is given it holds
// block_phase(b, a), and is left holding block_phase(b, a + out.size()).
void block_words(const Block& b, std::int64_t a, const Scales& sc, std::span<std::int16_t> out,
                 Undecided* undecided, Extremes* found = nullptr, double* phase = nullptr);

// The phase of a described block's tone at sample a (phase_at()'s), for
// block_words() taking a piece a chunk at a time; 0 for a block of samples.
double block_phase(const Block& b, std::int64_t a);

} // namespace dtmfgen
