// The form in which a generator hands a signal to the writer.
//
// A signal is its distinct sample blocks, each rendered once, and the runs
// that make it up, in order. A run is either a whole block (block is its
// index in blocks, length its size) or silence (block is `silent`, length
// any count of samples of 0.0). A dialled key is its burst's block followed
// by a silent run; the 10 spare samples end every signal as a silent run;
// the sine is one block and a silent run. So memory grows with the distinct
// blocks, not with the number of keys, and the writer converts each block
// to words once however often it recurs.
//
// The signal owns its blocks. Its sample count, ns, is the sum of the run
// lengths; the samples, in run order, are the signal.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace dtmfgen {

struct Block {
    std::unique_ptr<double[]> samples;
    std::int32_t size;
};

inline constexpr std::int32_t silent = -1;

struct Run {
    std::int32_t block; // index into blocks, or silent
    std::int32_t length;
};

struct Signal {
    std::vector<Block> blocks;
    std::vector<Run> runs;
};

// The samples of block k.
inline std::span<const double> samples(const Signal& x, std::int32_t k) {
    const Block& b = x.blocks[static_cast<std::size_t>(k)];
    return {b.samples.get(), static_cast<std::size_t>(b.size)};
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
