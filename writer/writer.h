// The writer: a Signal as an AIFF file (aiff/format.h), one channel,
// 16-bit big-endian samples at 44100 per second, normalised by the
// extremes of the whole signal (writer.cpp's head tells how its two passes
// and their threads go).
//
// Ownership: the signal is only read. A Plan holds all the memory the
// writer needs for one signal; aiff_plan() takes it, the caller owns it
// and hands it to Write_AIFF(), which allocates nothing (zapis(),
// cli/run.h, does both).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "aiff/format.h"
#include "core/signal.h"
#include "crew/parallel.h"
#include "os/output.h"
#include "os/stops.h"

namespace dtmfgen {

// A piece of a block: samples a .. a + n - 1 of blocks[block].
struct Piece {
    std::size_t block;
    std::int64_t a;
    std::size_t n;
};

// A word written before the scaling was known exactly: sample i of block
// `block`, sample `at` of the file.
struct Patch {
    std::int64_t at;
    std::int32_t block;
    std::int32_t i;
};

// How the last write went (for the suite and the benchmarks).
struct Went {
    bool on_bounds = false;  // pass 2 began on bounds of the extremes
    bool rewritten = false;  // and was done again, whole, at the scaling found
    std::size_t patched = 0; // the words written again, one at a time
};

// Memory from the system (sys::take_pages()), given back as it goes:
// bytes written before they are read, which need not be zeroed first.
struct GivePages {
    std::size_t size = 0;
    void operator()(unsigned char* p) const noexcept { sys::give_pages(p, size); }
};
using Pages = std::unique_ptr<unsigned char[], GivePages>;

// How the writer takes a signal's runs, and its memory.
struct Plan {
    unsigned t = 1;                                // threads
    bool silence = false;                          // some run is silent
    std::vector<std::size_t> kept;                 // the blocks in use whose words are kept
    std::vector<Piece> scan;                       // pass 1: every block in use, in pieces
    std::size_t early = 0;                         // of those, the ones before pass 2 may begin
    std::vector<Extremes> found;                   // the extremes of each of those pieces
    std::vector<std::vector<unsigned char>> words; // per block: its words, where kept
    unsigned width = 1;                            // pass 2: pieces per round of a described block
    std::size_t piece = 0;                         // samples per such piece, at most
    Pages banks;                                   // two rounds of their words (bank_bytes at most)
    std::vector<unsigned char> quiet;              // the words of a chunk of silence
    std::vector<sys::Part> parts;                  // the output gathered for one write
    std::vector<std::int32_t> undecided;           // per piece of the two rounds, its undecided
    std::vector<std::size_t> undecided_count;      // samples, and their count,
    std::vector<Extremes> piece_found;             // and the extremes of its samples
    std::vector<Patch> patches;                    // the words to write again (capacity: the most)
    Went went;
    // The writer's crew, started at its first write and kept, parked at
    // its barrier with the stops let in, until the plan goes: a caller
    // that keeps the plan until the file is in place (zapis()) has no
    // thread of the writer's end before then, so that no stop sent to one
    // falls into its exit. crew_stops: the stops it was started with.
    std::unique_ptr<Crew> crew = std::make_unique<Crew>();
    const sys::Stops* crew_stops = nullptr;
};

// The threads worth starting to write signal x (at least 1): one for each
// whole 2^19 samples its passes render (of a sine written on bounds, pass
// 2 and a prefix), the calling thread among them; a signal of less work
// gains too little from a second thread's overlap of compute and writing
// to pay for starting it. A run asks the system for no more
// (threads(aiff_threads(x))).
unsigned aiff_threads(const Signal& x);

// The plan of signal x for t threads. Throws std::bad_alloc.
Plan aiff_plan(const Signal& x, unsigned t);

// Write_AIFF: writes signal x as a whole AIFF file to the descriptor fd,
// from its current position, with the plan p of x.
//
// The file is the 54-byte header (FORM, COMM with 1 channel, the frame
// count, 16 bits and the rate nfreq: 11025, 22050, anything else is
// 44100; SSND) and one 16-bit big-endian word per sample, in run order.
//
// The words: the samples are centred on the midpoint themid of their
// extremes (0.0 taking part for silence) and scaled by scale = 32760 /
// (largest excursion + 1); each word is (s - themid) * scale formed in
// extended precision and truncated toward zero. A constant signal is
// treated as spanning its value +-1. The samples must be finite.
//
// Threads: both passes are spread over up to p.t threads, the plan's
// crew, started at the first write and joined when the plan goes (parked
// in between); the bytes do not depend on their number. It reads x and
// writes only p and fd.
//
// Pass 2 on bounds (writer.cpp tells when): where fd can be written over
// (rewritable()), pass 2 may begin before pass 1 is done; then the few
// words written before the scaling was known are written again with
// write_at() before it returns (or pass 2 again, whole, from fd's first
// offset), and the header claims the samples only at the end, as with
// header_last, so that a file cut short before the last word is right
// claims none. The bytes are those of the two passes in turn; p.went says
// which way it went.
//
// Stops: where stops is given (signals the caller holds), it stops once
// one of them came (stop_pending(), on any thread), within a piece of work
// or 4 MiB of output, and returns false.
//
// header_last (fd must be able to seek): the header first claims no
// samples and is written again, whole, after the last sample, so that a
// file cut short never claims more samples than it holds.
//
// Returns true when every byte was written. Writes nothing and returns
// false when aiff_fits() of the sample count is false; returns false when
// a write fails.
bool Write_AIFF(int fd, const Signal& x, Plan& p, int nfreq, const sys::Stops* stops = nullptr,
                bool header_last = false);

} // namespace dtmfgen
