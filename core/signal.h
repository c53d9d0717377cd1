// The signal as a generator hands it to the writer: distinct blocks of
// samples and the runs that lay them out in order (docs/design.md tells the
// whole design), with its rate and its longest length. This header is the
// form only; core/tone.h renders blocks.
//
// A run is either a whole block (block is its index in blocks, length its
// size) or silence (block is `silent`, length any count of samples of 0.0).
// A block is of samples (they are all kept: a signal built of samples, as
// the tests build them) or described (only its Tone is kept, and any piece
// of it is rendered on demand, bit for bit); the generators describe every
// block. The signal owns its blocks; its sample count, ns, is the sum of
// its run lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace dtmfgen {

// What renders a block: a burst of fa and fb (dvojton's, with its ramps
// over the block's size) or a sine of fa (vlna's).
struct Tone {
    bool burst = false;
    double fa = 0;
    double fb = 0;
};

struct Block {
    std::unique_ptr<double[]> samples; // a block of samples: all size of them; else null
    std::int32_t size = 0;
    Tone tone{}; // renders a described block
};

inline constexpr std::int32_t silent = -1;

// Samples per second of every signal, fixed.
inline constexpr int rate = 44100;

// The most samples a signal has: the most a file of 16-bit words holds
// while its size is a 32-bit count (aiff/format.h checks it).
inline constexpr std::int32_t max_frames = 2147483624;

struct Run {
    std::int32_t block; // index into blocks, or silent
    std::int32_t length;
};

struct Signal {
    std::vector<Block> blocks;
    std::vector<Run> runs;
};

// The smallest and the largest of some samples.
struct Extremes {
    double lo;
    double hi;
};

// e widened to take in f, as "if (s > themax) themax = s; if (s < themin)
// themin = s" takes in every sample of f one by one.
inline Extremes merge(Extremes e, Extremes f) {
    return {f.lo < e.lo ? f.lo : e.lo, f.hi > e.hi ? f.hi : e.hi};
}

// The number of samples of x, ns: the sum of its run lengths.
inline std::uint64_t sample_count(const Signal& x) {
    std::uint64_t n = 0;
    for (const Run& r : x.runs)
        n += static_cast<std::uint64_t>(r.length);
    return n;
}

// Appends length samples of silence, joining a silent run before it.
inline void add_silence(Signal& x, std::int32_t length) {
    if (length <= 0)
        return;
    if (!x.runs.empty() && x.runs.back().block == silent)
        x.runs.back().length += length; // the total fits: it was counted first
    else
        x.runs.push_back({silent, length});
}

} // namespace dtmfgen
