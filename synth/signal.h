// The form in which a generator hands a signal to the writer.
//
// A signal is its distinct sample blocks and the runs that make it up, in
// order. A run is either a whole block (block is its index in blocks,
// length its size) or silence (block is `silent`, length any count of
// samples of 0.0). A dialled key is its burst's block followed by a silent
// run; the 10 spare samples end every signal as a silent run; the sine is
// one block and a silent run. So memory grows with the distinct blocks, not
// with the number of keys, and the writer converts each block to words
// once however often it recurs.
//
// A block is held or described. A short block (up to held_limit samples:
// every ordinary dialling burst) is rendered once and held as its samples.
// A longer one (a long key, the sine) is only described, by the tone that
// renders it: its frequencies, its kind (a two-tone burst with ramps, or a
// plain sine) and its size. Any piece [a, b) of it is rendered on demand,
// bit for bit the samples a..b-1 of the whole block: the phase at a is the
// value the sample-by-sample sum of the step reaches there (phase_at()),
// and from a on each sample is formed exactly as in the whole block. So a
// signal of any length needs memory only for its short blocks.
//
// The signal owns its blocks. Its sample count, ns, is the sum of the run
// lengths; the samples, in run order, are the signal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace dtmfgen {

// The size up to which a block is held.
inline constexpr std::int32_t held_limit = 1 << 16;

// What renders a block: a burst of fa and fb (dvojton's, with its ramps
// over the block's size) or a sine of fa (vlna's).
struct Tone {
    bool burst = false;
    double fa = 0;
    double fb = 0;
};

struct Block {
    std::unique_ptr<double[]> samples; // held: all size samples; else null
    std::int32_t size = 0;
    Tone tone{}; // renders the block when it is not held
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

// The phase after n steps of the sum "foo = 0.0; foo += step" (each
// addition rounded to double), for step > 0 and any n; in time that grows
// with the binades crossed, not with n.
double phase_at(double step, std::uint64_t n);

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

// The smallest and the largest of x (not empty), as one pass of "if (s >
// themax) themax = s; if (s < themin) themin = s" from x[0] finds them.
std::pair<double, double> extremes(std::span<const double> x);

// The smallest and the largest of samples a .. a + n - 1 of block b
// (n >= 1), rendered or, for a sine, found with few of them rendered.
std::pair<double, double> extremes(const Block& b, std::int64_t a, std::size_t n);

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
