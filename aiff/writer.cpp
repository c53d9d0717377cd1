// The two-pass writer. The plan is built once for both passes; pass 1
// (scaling) finds the extremes of the signal and the scale from them;
// pass 2 (emit) writes the held blocks' words, the silence and the
// described blocks' rounds, in run order. docs/design.md tells the design.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>

#include "aiff/aiff.h"
#include "aiff/format.h"
#include "core/block.h"
#include "core/extended.h"
#include "core/parallel.h"
#include "core/tone.h"
#include "replace/replace.h"

namespace dtmfgen {

namespace {

// Samples per piece of pass 1, whose pieces need no memory.
constexpr std::size_t scan_piece = std::size_t{1} << 17;

// Bytes of the two rounds of words of pass 2, whatever the thread count.
constexpr std::size_t bank_bytes = std::size_t{4} << 20;

// Samples per piece of a block of size samples: whole chunks, at most most,
// and no more than it takes to give each of t threads a piece.
std::size_t piece_for(std::size_t size, std::size_t most, unsigned t) {
    const std::size_t share = (size + t - 1) / t;
    return std::min(most, (share + chunk - 1) / chunk * chunk);
}

// True when the words of block b are converted once and kept for all its
// runs: a block of samples, and any short one.
bool words_held(const Block& b) { return b.samples || b.size <= held_limit; }

// Samples per piece of pass 1 of block b on t threads (at least 1): a block
// whose words are held is one piece, its pieces need no memory.
std::size_t scan_step(const Block& b, unsigned t) {
    const auto size = static_cast<std::size_t>(b.size);
    return words_held(b) || size == 0 ? std::max<std::size_t>(size, 1)
                                      : piece_for(size, scan_piece, t);
}

// True when a stop is pending (never, without stops).
bool stopped(const Stops* stops) { return stops != nullptr && stop_pending(*stops); }

// What each thread of the writer's crew does as it starts: lets a stop
// sent to it alone reach the run, wherever it is.
void let_stops_in(const void* stops) noexcept { let_in(*static_cast<const Stops*>(stops)); }

// ---- output ----------------------------------------------------------------------

// Output gathered into one write_parts() per max_iov parts or max_batch bytes,
// whichever comes first: the bytes bound how much is written after a
// stop came. The pieces must stay valid until the next flush().
constexpr int max_iov = 512;
constexpr std::size_t max_batch = std::size_t{4} << 20;

struct Out {
    int fd;
    const Stops* stops;
    bool ok;
    std::size_t n;
    std::size_t bytes;
    Part* parts; // max_iov of them
};

void flush(Out& out) {
    if (out.ok && out.n > 0)
        out.ok = write_parts(out.fd, {out.parts, out.n}) && !stopped(out.stops);
    out.n = 0;
    out.bytes = 0;
}

void add(Out& out, const unsigned char* p, std::size_t bytes) {
    if (bytes == 0)
        return;
    out.parts[out.n++] = {p, bytes};
    out.bytes += bytes;
    if (out.n == max_iov || out.bytes >= max_batch)
        flush(out);
}

// ---- pass 1 -------------------------------------------------------------------------

struct Scaling {
    double themid;
    double scale;
};

// The extremes of the whole signal, seeded with its first sample: its
// pieces spread over the threads (the extremes do not depend on the order
// in which the samples are met), 0.0 standing for every silent run. False
// when a stop came.
bool signal_extremes(const Signal& x, Plan& p, Crew& crew, const Stops* stops, Extremes& e) {
    const bool all = parallel(crew, p.scan.size(), [&](std::size_t j) {
        if (stopped(stops))
            return false;
        const Piece& q = p.scan[j];
        p.found[j] = extremes(x.blocks[q.block], q.a, q.n);
        return true;
    });
    if (!all)
        return false;
    const Run& first = x.runs.front();
    double s = 0.0;
    if (first.block != silent)
        render(x.blocks[static_cast<std::size_t>(first.block)], 0, {&s, 1});
    e = {s, s};
    for (const Extremes& f : p.found)
        e = merge(e, f);
    if (p.silence)
        e = merge(e, {0.0, 0.0});
    return true;
}

// The centre and the scale of extremes e.
Scaling scale_of(Extremes e) {
    double themin = e.lo;
    double themax = e.hi;
    if (themax <= themin) { // constant signal
        themin = themin - 1;
        themax = themax + 1;
    }
    const double themid = (themin + themax) / 2;
    themin = themin - themid;
    themax = themax - themid;
    if (ABS(themin) > ABS(themax))
        themax = ABS(themin);
    return {themid, 32760 / (themax + 1)};
}

// Pass 1: the extremes of the signal and the scale from them; nullopt when
// a stop came.
std::optional<Scaling> scaling(const Signal& x, Plan& p, Crew& crew, const Stops* stops) {
    Extremes e{};
    if (!signal_extremes(x, p, crew, stops, e))
        return std::nullopt;
    return scale_of(e);
}

// ---- pass 2 -------------------------------------------------------------------------

// Puts the words of samples a .. a + n - 1 of block b into q, a chunk at
// a time.
void put_block_words(const Block& b, std::int64_t a, std::size_t n, Scaling sc, unsigned char* q) {
    std::int16_t w[chunk];
    for (std::size_t at = 0; at < n; at += chunk) {
        const std::span<std::int16_t> part(w, std::min(chunk, n - at));
        block_words(b, a + static_cast<std::int64_t>(at), sc.themid, sc.scale, part);
        put_words(part, q + 2 * at);
    }
}

// The words of every held block in use, converted once, in parallel.
bool held_words(const Signal& x, Plan& p, Crew& crew, Scaling sc, const Stops* stops) {
    return parallel(crew, p.held.size(), [&](std::size_t j) {
        if (stopped(stops))
            return false;
        const Block& b = x.blocks[p.held[j]];
        put_block_words(b, 0, static_cast<std::size_t>(b.size), sc, p.words[p.held[j]].data());
        return true;
    });
}

// n samples of silence, from quiet: chunk words of 0.0.
void add_quiet(Out& out, const unsigned char* quiet, std::size_t n) {
    for (std::size_t left = n; left > 0 && out.ok;) {
        const std::size_t m = std::min(left, chunk);
        add(out, quiet, 2 * m);
        left -= m;
    }
}

// A described block, a round at a time: each thread renders one piece of
// the round into words in a bank of its own, while this thread writes the
// round before, in order.
void add_described(Out& out, const Block& b, Plan& p, Crew& crew, Scaling sc) {
    const auto size = static_cast<std::size_t>(b.size);
    const std::size_t len = piece_for(size, p.piece, p.width);
    const std::size_t pieces = (size + len - 1) / len;
    const std::size_t rounds = (pieces + p.width - 1) / p.width;
    const auto length = [&](std::size_t q) { return std::min(len, size - q * len); };
    const auto bank = [&](std::size_t round, std::size_t j) {
        return p.banks.data() + ((round % 2) * p.width + j) * 2 * p.piece;
    };
    flush(out); // the banks are about to be written
    const auto render_piece = [&](std::size_t n, std::size_t j) {
        const std::size_t q = n * p.width + j;
        if (q >= pieces)
            return true;
        if (stopped(out.stops))
            return false;
        put_block_words(b, static_cast<std::int64_t>(q * len), length(q), sc, bank(n, j));
        return true;
    };
    const auto write_round = [&](std::size_t n) {
        for (std::size_t j = 0; j < p.width && n * p.width + j < pieces; ++j)
            add(out, bank(n, j), 2 * length(n * p.width + j));
        flush(out);
        return out.ok;
    };
    if (!in_rounds(crew, p.width, rounds, render_piece, write_round))
        out.ok = false;
}

// Pass 2: the header h, then the words of every run in order.
bool emit(Out& out, const Signal& x, Plan& p, Crew& crew, Scaling sc,
          std::span<const unsigned char> h) {
    if (!held_words(x, p, crew, sc, out.stops))
        return false;
    unsigned char* const quiet = p.quiet.data();
    const std::int16_t zero[1] = {static_cast<std::int16_t>(ext::word(0.0, sc.themid, sc.scale))};
    put_words(zero, quiet);
    for (std::size_t i = 2; i < p.quiet.size(); i += 2)
        std::memcpy(&quiet[i], quiet, 2);

    add(out, h.data(), h.size());
    for (const Run& r : x.runs) {
        if (!out.ok)
            break;
        if (r.block == silent) {
            add_quiet(out, quiet, static_cast<std::size_t>(r.length));
            continue;
        }
        const auto k = static_cast<std::size_t>(r.block);
        if (!p.words[k].empty())
            add(out, p.words[k].data(), p.words[k].size());
        else
            add_described(out, x.blocks[k], p, crew, sc);
    }
    flush(out);
    return out.ok;
}

} // namespace

// The samples of work that pay for a thread of their own: with fewer, a
// thread's start, stack and turns at the barrier cost more than its share
// saves (bench/RESULTS.md).
constexpr std::uint64_t thread_work = std::uint64_t{1} << 19;

// The samples counted: each block in use once in pass 1, a held block once
// more, a described block once per run.
unsigned aiff_threads(const Signal& x) {
    std::vector<bool> used(x.blocks.size());
    std::uint64_t work = 0;
    for (const Run& r : x.runs) {
        if (r.block == silent)
            continue;
        const auto k = static_cast<std::size_t>(r.block);
        const auto size = static_cast<std::uint64_t>(x.blocks[k].size);
        const bool first = !used[k];
        used[k] = true;
        work += (first ? size : 0) + (first || !words_held(x.blocks[k]) ? size : 0);
        if (work >= thread_work * max_threads)
            return max_threads;
    }
    return static_cast<unsigned>(1 + work / thread_work);
}

Plan aiff_plan(const Signal& x, unsigned t) {
    Plan p;
    p.t = t < 1 ? 1 : t;
    p.words.resize(x.blocks.size());
    // Room for the pieces of pass 1 as the most threads would cut them, so
    // that the plan takes the same memory on every thread count.
    std::size_t most = 0;
    for (const Block& b : x.blocks) {
        const std::size_t step = scan_step(b, max_threads);
        most += (static_cast<std::size_t>(b.size) + step - 1) / step;
    }
    p.scan.reserve(most);
    p.found.reserve(most);
    std::vector<bool> used(x.blocks.size());
    std::size_t described = 0; // the longest described block in use
    for (const Run& r : x.runs) {
        if (r.block == silent) {
            p.silence = true;
            continue;
        }
        const auto k = static_cast<std::size_t>(r.block);
        if (used[k])
            continue;
        used[k] = true;
        const Block& b = x.blocks[k];
        const auto size = static_cast<std::size_t>(b.size);
        const std::size_t step = scan_step(b, p.t);
        for (std::size_t a = 0; a < size; a += step)
            p.scan.push_back({k, static_cast<std::int64_t>(a), std::min(step, size - a)});
        if (words_held(b)) {
            p.words[k].resize(2 * size);
            p.held.push_back(k);
        } else {
            described = std::max(described, size);
        }
    }
    p.found.resize(p.scan.size());
    // Two rounds of `width` pieces of words; a core for the writer. The
    // banks take 4 MiB whatever the width, pieces of fewer threads no more,
    // and no more than a round of the longest described block takes (a
    // short signal's pages are not touched for nothing).
    p.width = p.t > 3 ? p.t - 1 : p.t;
    p.piece = std::max(bank_bytes / (4 * std::size_t{p.width}) / chunk * chunk, 8 * chunk);
    static_assert(4 * std::size_t{max_threads} * 8 * chunk <= bank_bytes);
    if (described > 0) {
        p.piece = piece_for(described, p.piece, p.width);
        // A second round only where the longest block has one.
        const bool second = described > std::size_t{p.width} * p.piece;
        p.banks.resize((second ? 4 : 2) * std::size_t{p.width} * p.piece);
    }
    p.quiet.resize(2 * chunk);
    p.parts.resize(max_iov);
    return p;
}

bool Write_AIFF(int fd, const Signal& x, Plan& p, int nfreq, const Stops* stops, bool header_last) {
    const std::uint64_t total = sample_count(x);
    if (!aiff_fits(total))
        return false;
    const std::int64_t start = header_last ? offset_of(fd) : 0;
    if (start < 0)
        return false;
    unsigned char h[header_size];
    header(h, header_last ? 0 : static_cast<std::uint32_t>(total), nfreq);
    // One crew for both passes, started here and joined on every return,
    // of no more threads than the widest job has pieces.
    const std::size_t widest = std::max(
        {p.scan.size(), p.held.size(), p.banks.empty() ? std::size_t{0} : std::size_t{p.width}});
    const auto t =
        static_cast<unsigned>(std::min<std::size_t>(p.t, std::max<std::size_t>(widest, 1)));
    Crew crew;
    start_crew(crew, t, stops != nullptr ? let_stops_in : nullptr, stops);
    const std::optional<Scaling> sc = scaling(x, p, crew, stops);
    if (!sc)
        return false;
    Out out{fd, stops, true, 0, 0, p.parts.data()};
    if (!emit(out, x, p, crew, *sc, h))
        return false;
    if (!header_last)
        return true;
    header(h, static_cast<std::uint32_t>(total), nfreq);
    return write_at(fd, h, sizeof h, start);
}

} // namespace dtmfgen
