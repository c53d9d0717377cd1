// The writer: a Signal's words, in two passes, on the plan's crew.
//
// The plan. aiff_plan() takes, once and before the file is touched or any
// thread starts, everything the writer needs: which blocks the runs use,
// whether a block's words are kept (a block of samples, or one of at most
// kept_limit samples: its words are converted once for all its runs) or
// come from its kernel (a described one, core/kernels.h), pass 1's pieces,
// the kept words, two banks of words for the described ones (bank_bytes,
// crew/thread_count.h, in all, whatever the thread count) and room for the patches. The writer
// itself allocates nothing.
//
// Pass 1, the extremes (scan()). Every block in use is cut into pieces of
// at most scan_piece samples (a block whose words are kept is one piece),
// spread over the crew. A block of samples is scanned; a described piece
// goes through its kernel, and only the samples a proven bound cannot rule
// out are rendered. Silence counts as 0.0. The extremes give the centre
// themid and the scale (scale_of()).
//
// Pass 2, the words (emit()). The kept words are converted once, in
// parallel, and written at every repetition; silence is one piece of words
// (quiet) written as often as it is needed; the words of a block whose
// words are not kept come from its kernel again, which renders a sample
// only where its bound cannot decide the word, in rounds: each thread
// renders its pieces of a round into its part of a bank, while the calling
// thread, the one writer, writes the round before, in order. The two banks
// bound the memory of any length. Output is gathered into one write_parts()
// per max_iov parts or max_batch bytes.
//
// Pass 2 on bounds (only_sines() to within(): long sines alone, into a
// file that can be written over). Pass 2 need not wait for the whole of
// pass 1. A sine's samples lie within [-1, 1], so the exact extremes of a
// prefix of each sine (prefix_of(): about 100 sqrt(n) of its n samples,
// scanned first, in parallel) bound the signal's extremes in a box, and
// the scaling in the box of their images (box_of()); for a sine of many
// periods the prefix comes within about (pi / prefix)^2 / 2 of +-1. The
// kernel decides each word for every scaling of the box at once; the few
// samples whose word has a boundary inside the box (tens to a few hundred
// a file) are written at one corner and noted as patches. Pass 2 takes the
// extremes of its pieces from the very kernel values of its words, so the
// rest of pass 1 costs a fraction of a pass and none of the wait. Then the
// exact scaling is known, within the box; each patch is written again at
// its offset (patch()), before the writer returns, and so before the
// flush and the rename. Where more words were noted than the plan has
// room for, pass 2 is done again, whole. The two passes go in turn for a
// signal with a burst or a block whose words are kept (a block of
// samples, a short tone), with a sine too short for a prefix, or whose
// box is too wide to pay (a tone of few distinct phases) or leaves
// silence's word open, and for an output that cannot be written over (a
// pipe, a terminal, a file in append mode). The bytes are the same either
// way.
//
// The header (54 bytes) goes first; where the file is written in place,
// or the words are written on bounds, it first claims no samples and is
// written again, whole, after the last word and the patches.
//
// Threads. The crew is started at the first write, no more threads than
// the widest job has pieces, and kept, parked at its barrier with the
// stops let in, until the plan goes (crew/parallel.h tells how its jobs
// are handed out, and the rule that keeps the bytes the same on every
// thread count). A stop is looked for within each piece of work and each
// batch of output.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <span>

#include "aiff/format.h"
#include "core/block.h"
#include "core/extended.h"
#include "core/kernels.h"
#include "core/tone.h"
#include "crew/parallel.h"
#include "os/output.h"
#include "os/stops.h"
#include "writer/writer.h"

namespace dtmfgen {

namespace {

// The size up to which the writer keeps a block's words, converted once
// for all its runs.
constexpr std::int32_t kept_limit = 1 << 16;

// Samples per piece of pass 1, whose pieces need no memory.
constexpr std::size_t scan_piece = std::size_t{1} << 17;

// Samples per piece of a block of size samples: whole chunks, at most most,
// and no more than it takes to give each of t threads a piece.
std::size_t piece_for(std::size_t size, std::size_t most, unsigned t) {
    const std::size_t share = (size + t - 1) / t;
    return std::min(most, (share + chunk - 1) / chunk * chunk);
}

// True when the words of block b are converted once and kept for all its
// runs: a block of samples, and any short one.
bool words_kept(const Block& b) { return b.samples || b.size <= kept_limit; }

// Samples per piece of pass 1 of block b on t threads (at least 1): a block
// whose words are kept is one piece, its pieces need no memory.
std::size_t scan_step(const Block& b, unsigned t) {
    const auto size = static_cast<std::size_t>(b.size);
    return words_kept(b) || size == 0 ? std::max<std::size_t>(size, 1)
                                      : piece_for(size, scan_piece, t);
}

// True when a stop is pending (never, without stops).
bool stopped(const sys::Stops* stops) { return stops != nullptr && sys::stop_pending(*stops); }

// What each thread of the writer's crew does as it starts: lets a stop
// sent to it alone reach the run, wherever it is.
void let_stops_in(const void* stops) noexcept {
    sys::let_in(*static_cast<const sys::Stops*>(stops));
}

// ---- output ----------------------------------------------------------------------

// Output gathered into one write_parts() per max_iov parts or max_batch bytes,
// whichever comes first: the bytes bound how much is written after a
// stop came. The pieces must stay valid until the next write_batch().
constexpr int max_iov = 512;
constexpr std::size_t max_batch = std::size_t{4} << 20;

struct Out {
    int fd;
    const sys::Stops* stops;
    bool ok;
    std::size_t n;
    std::size_t bytes;
    sys::Part* parts; // max_iov of them
};

// Writes the parts gathered, as one batch, unless a write failed before.
void write_batch(Out& out) {
    if (out.ok && out.n > 0)
        out.ok = sys::write_parts(out.fd, {out.parts, out.n}) && !stopped(out.stops);
    out.n = 0;
    out.bytes = 0;
}

void add(Out& out, const unsigned char* p, std::size_t bytes) {
    if (bytes == 0)
        return;
    out.parts[out.n++] = {p, bytes};
    out.bytes += bytes;
    if (out.n == max_iov || out.bytes >= max_batch)
        write_batch(out);
}

// ---- pass 1 -------------------------------------------------------------------------

struct Scaling {
    double themid;
    double scale;
};

// The extremes of pieces from .. to - 1 of pass 1 into p.found, spread over
// the threads. False when a stop came.
bool scan(const Signal& x, Plan& p, Crew& crew, const sys::Stops* stops, std::size_t from,
          std::size_t to) {
    return parallel(crew, to - from, [&](std::size_t j) {
        if (stopped(stops))
            return false;
        const Piece& q = p.scan[from + j];
        p.found[from + j] = extremes(x.blocks[q.block], q.a, q.n);
        return true;
    });
}

// The extremes of the signal's first sample, of pieces 0 .. n - 1 of pass 1
// (the extremes do not depend on the order in which the samples are met),
// and of 0.0 for every silent run: those of the whole signal when n is all
// of them.
Extremes merged(const Signal& x, const Plan& p, std::size_t n) {
    const Run& first = x.runs.front();
    double s = 0.0;
    if (first.block != silent)
        render(x.blocks[static_cast<std::size_t>(first.block)], 0, {&s, 1});
    Extremes e{s, s};
    for (std::size_t j = 0; j < n; ++j)
        e = merge(e, p.found[j]);
    if (p.silence)
        e = merge(e, {0.0, 0.0});
    return e;
}

// Magnitude of x.
double ABS(double x) { return x < 0 ? -x : x; }

// The centre of extremes lo, hi and the scale of their largest excursion
// from it.
double centre(double lo, double hi) { return (lo + hi) / 2; }
double scale_for(double excursion) { return ext::full_scale / (excursion + 1); }

// The centre and the scale of extremes e.
Scaling scale_of(Extremes e) {
    double themin = e.lo;
    double themax = e.hi;
    if (themax <= themin) { // constant signal
        themin = themin - 1;
        themax = themax + 1;
    }
    const double themid = centre(themin, themax);
    themin = themin - themid;
    themax = themax - themid;
    if (ABS(themin) > ABS(themax))
        themax = ABS(themin);
    return {themid, scale_for(themax)};
}

// ---- pass 2 on bounds (this file's head tells it) ----------------------------------

// The undecided samples noted per two rounds of pieces of pass 2, at most
// (the same memory whatever the width), and the words patched per file:
// more, and pass 2 is done again.
constexpr std::size_t undecided_room = std::size_t{1} << 12; // shared by the pieces of two rounds
constexpr std::size_t most_patches = std::size_t{1} << 12;

// The prefix of a sine of size samples scanned before pass 2: about 100
// sqrt(size), which leaves some 50 words to patch; none (0) where the
// prefix would be a quarter of the sine or more.
std::size_t prefix_of(std::size_t size) {
    // floor(100 sqrt(size)), in integers (Newton's method from above): no
    // rounding to reason about, and no libm for the program to load.
    const std::uint64_t square = std::uint64_t{10000} * size; // size < 2^32
    std::uint64_t want = square;
    if (square > 1) {
        want = std::uint64_t{1} << ((std::bit_width(square) + 1) / 2); // >= the root
        for (std::uint64_t next = (want + square / want) / 2; next < want;
             next = (want + square / want) / 2)
            want = next;
    }
    const std::size_t n = std::max<std::size_t>(
        (static_cast<std::size_t>(want) + chunk - 1) / chunk * chunk, 16 * chunk);
    return 4 * n <= size ? n : 0;
}

// The box of scalings of extremes known within e (the prefixes', klo and
// khi): the samples not yet scanned lie in [-1, 1], so the signal's lo
// lies in [min(klo, -1), klo] and its hi in [khi, max(khi, 1)]; the
// centre is monotone in both, and the scale falls with the excursion,
// which the box's corners bound. nullopt where it is too wide to pay, for
// total samples, or leaves silence's word undecided.
std::optional<Scales> box_of(Extremes e, std::uint64_t total, bool silence) {
    if (!(e.lo < e.hi))
        return std::nullopt;
    const double lo[2] = {std::min(e.lo, -1.0), e.lo};
    const double hi[2] = {e.hi, std::max(e.hi, 1.0)};
    Scales b{};
    b.mid[0] = centre(lo[0], hi[0]);
    b.mid[1] = centre(lo[1], hi[1]);
    // The excursion max(|lo - mid|, hi - mid), each difference rounded as
    // scale_of() rounds it, is bounded by the corners of the box.
    const double least = std::max(hi[0] - b.mid[1], b.mid[0] - lo[1]);
    const double most = std::max(hi[1] - b.mid[0], b.mid[1] - lo[0]);
    b.scale[0] = scale_for(most);
    b.scale[1] = scale_for(least);
    const double d = spread(b);
    const bool tight =
        d <= 0x1p-14 && d * static_cast<double>(total) * 2 <= static_cast<double>(most_patches) / 8;
    const bool quiet = !silence || decided(0.0, b, ext::word(0.0, b.mid[0], b.scale[0]));
    if (!tight || !quiet || least <= 0 || b.scale[1] > ext::full_scale || std::fabs(b.mid[0]) > 1 ||
        std::fabs(b.mid[1]) > 1)
        return std::nullopt;
    return b;
}

// True when scaling sc is one of box b.
bool within(Scaling sc, const Scales& b) {
    return b.mid[0] <= sc.themid && sc.themid <= b.mid[1] && b.scale[0] <= sc.scale &&
           sc.scale <= b.scale[1];
}

// ---- pass 2 -------------------------------------------------------------------------

// The words of pass 2: their scalings; on bounds, the extremes its pieces
// found so far, and whether the undecided outgrew the plan's room.
struct Words {
    Scales sc;
    bool bounds = false; // the scaling lies in the box sc
    Extremes found{};
    bool overflow = false;
};

// Puts the words of samples a .. a + n - 1 (n >= 1) of block b into q, a
// chunk at a time; on bounds, the undecided noted in u (counted from a)
// and their extremes into e.
void put_block_words(const Block& b, std::int64_t a, std::size_t n, const Scales& sc,
                     unsigned char* q, Undecided* u = nullptr, Extremes* e = nullptr) {
    std::int16_t w[chunk];
    double phase = block_phase(b, a); // carried from chunk to chunk
    for (std::size_t at = 0; at < n; at += chunk) {
        const std::span<std::int16_t> part(w, std::min(chunk, n - at));
        const std::int64_t from = a + static_cast<std::int64_t>(at);
        if (u == nullptr) {
            block_words(b, from, sc, part, nullptr, nullptr, &phase);
        } else {
            Undecided here{u->at.subspan(std::min(u->count, u->at.size())), 0};
            Extremes f{};
            block_words(b, from, sc, part, &here, &f, &phase);
            for (std::size_t i = 0; i < std::min(here.count, here.at.size()); ++i)
                here.at[i] += static_cast<std::int32_t>(at);
            u->count += here.count;
            *e = at == 0 ? f : merge(*e, f);
        }
        put_words(part, q + 2 * at);
    }
}

// The kept words of every block in use, converted once, in parallel (none
// on bounds).
bool kept_words(const Signal& x, Plan& p, Crew& crew, const Scales& sc, const sys::Stops* stops) {
    return parallel(crew, p.kept.size(), [&](std::size_t j) {
        if (stopped(stops))
            return false;
        const Block& b = x.blocks[p.kept[j]];
        put_block_words(b, 0, static_cast<std::size_t>(b.size), sc, p.words[p.kept[j]].data());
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

// A described block k, whose run starts at sample `at` of the file, a
// round at a time: each thread renders one piece of the round into words
// in a bank of its own (and on bounds finds its extremes), while this
// thread writes the round before, in order, and notes its undecided and
// its extremes.
void add_described(Out& out, const Signal& x, std::size_t k, std::int64_t at, Plan& p, Crew& crew,
                   Words& w) {
    const Block& b = x.blocks[k];
    const auto size = static_cast<std::size_t>(b.size);
    const std::size_t len = piece_for(size, p.piece, p.width);
    const std::size_t pieces = (size + len - 1) / len;
    const std::size_t rounds = (pieces + p.width - 1) / p.width;
    const auto length = [&](std::size_t q) { return std::min(len, size - q * len); };
    const auto slot = [&](std::size_t round, std::size_t j) { return (round % 2) * p.width + j; };
    const std::size_t room = p.undecided.size() / (2 * std::size_t{p.width}); // per slot
    const auto bank = [&](std::size_t round, std::size_t j) {
        return p.banks.get() + slot(round, j) * 2 * p.piece;
    };
    write_batch(out); // the banks are about to be written
    const auto render_piece = [&](std::size_t n, std::size_t j) {
        const std::size_t q = n * p.width + j;
        if (q >= pieces)
            return true;
        if (stopped(out.stops))
            return false;
        const auto from = static_cast<std::int64_t>(q * len);
        if (!w.bounds) {
            put_block_words(b, from, length(q), w.sc, bank(n, j));
            return true;
        }
        const std::size_t s = slot(n, j);
        Undecided u{{p.undecided.data() + s * room, room}, 0};
        put_block_words(b, from, length(q), w.sc, bank(n, j), &u, &p.piece_found[s]);
        p.undecided_count[s] = u.count;
        return true;
    };
    const auto write_round = [&](std::size_t n) {
        for (std::size_t j = 0; j < p.width && n * p.width + j < pieces; ++j) {
            const std::size_t q = n * p.width + j;
            add(out, bank(n, j), 2 * length(q));
            if (!w.bounds)
                continue;
            const std::size_t s = slot(n, j);
            w.found = merge(w.found, p.piece_found[s]);
            if (w.overflow)
                continue;
            const std::size_t count = p.undecided_count[s];
            if (count > room || count > p.patches.capacity() - p.patches.size()) {
                w.overflow = true;
                continue;
            }
            for (std::size_t i = 0; i < count; ++i) {
                const auto in_block =
                    static_cast<std::int64_t>(q * len) + p.undecided[s * room + i];
                p.patches.push_back({at + in_block, static_cast<std::int32_t>(k),
                                     static_cast<std::int32_t>(in_block)});
            }
        }
        write_batch(out);
        return out.ok;
    };
    if (!in_rounds(crew, p.width, rounds, render_piece, write_round))
        out.ok = false;
}

// Pass 2: the header h, then the words of every run in order.
bool emit(Out& out, const Signal& x, Plan& p, Crew& crew, Words& w,
          std::span<const unsigned char> h) {
    if (!kept_words(x, p, crew, w.sc, out.stops))
        return false;
    unsigned char* const quiet = p.quiet.data();
    const std::int16_t zero[1] = {
        static_cast<std::int16_t>(ext::word(0.0, w.sc.mid[0], w.sc.scale[0]))};
    put_words(zero, quiet);
    for (std::size_t i = 2; i < p.quiet.size(); i += 2)
        std::memcpy(&quiet[i], quiet, 2);

    add(out, h.data(), h.size());
    std::int64_t at = 0; // the samples of the runs before
    for (const Run& r : x.runs) {
        if (!out.ok)
            break;
        if (r.block == silent) {
            add_quiet(out, quiet, static_cast<std::size_t>(r.length));
        } else {
            const auto k = static_cast<std::size_t>(r.block);
            if (!p.words[k].empty())
                add(out, p.words[k].data(), p.words[k].size());
            else
                add_described(out, x, k, at, p, crew, w);
        }
        at += r.length;
    }
    write_batch(out);
    return out.ok;
}

// Writes the noted words again, at scaling sc, into the file whose header
// starts at offset start. False when a write failed or a stop came.
bool patch(int fd, std::int64_t start, const Signal& x, Plan& p, Scaling sc,
           const sys::Stops* stops) {
    for (std::size_t k = 0; k < p.patches.size(); ++k) {
        if (k % 256 == 0 && stopped(stops))
            return false;
        const Patch& q = p.patches[k];
        double s = 0;
        render(x.blocks[static_cast<std::size_t>(q.block)], q.i, {&s, 1});
        const std::int16_t word[1] = {static_cast<std::int16_t>(ext::word(s, sc.themid, sc.scale))};
        unsigned char bytes[2];
        put_words(word, bytes);
        if (!sys::write_at(fd, bytes, 2, start + static_cast<std::int64_t>(header_size) + 2 * q.at))
            return false;
    }
    p.went.patched = p.patches.size();
    return true;
}

} // namespace

// The samples of work that pay for a thread of their own: with fewer, a
// thread's start, stack and turns at the barrier cost more than its share
// saves (bench/RESULTS.md).
constexpr std::uint64_t thread_work = std::uint64_t{1} << 19;

namespace {

// True where every block in use is a described sine: pass 2 may then
// begin on bounds, after only a prefix of pass 1.
bool only_sines(const Signal& x) {
    bool sines = true;
    for (const Run& r : x.runs)
        if (r.block != silent) {
            const Block& b = x.blocks[static_cast<std::size_t>(r.block)];
            sines = sines && !words_kept(b) && !b.tone.burst;
        }
    return sines;
}

} // namespace

// The samples counted: each block in use once in pass 1 (a prefix of it
// where pass 2 may begin on bounds), a block whose words are kept once
// more, a described block once per run.
unsigned aiff_threads(const Signal& x) {
    std::vector<bool> used(x.blocks.size());
    std::uint64_t work = 0;
    const bool sines = only_sines(x);
    for (const Run& r : x.runs) {
        if (r.block == silent)
            continue;
        const auto k = static_cast<std::size_t>(r.block);
        const auto size = static_cast<std::uint64_t>(x.blocks[k].size);
        const bool first = !used[k];
        used[k] = true;
        // A sine too short for a prefix (0) takes the two passes.
        const std::uint64_t prefix = sines ? prefix_of(static_cast<std::size_t>(size)) : 0;
        const std::uint64_t scanned = prefix > 0 ? prefix : size;
        work += (first ? scanned : 0) + (first || !words_kept(x.blocks[k]) ? size : 0);
        if (work >= thread_work * max_threads)
            return max_threads;
    }
    return static_cast<unsigned>(std::max<std::uint64_t>(1, work / thread_work));
}

Plan aiff_plan(const Signal& x, unsigned t) {
    Plan p;
    p.t = t < 1 ? 1 : std::min(t, max_threads); // as many as a crew takes
    p.words.resize(x.blocks.size());
    // Room for the pieces of pass 1 as the most threads would cut them, and
    // a prefix's pieces, so that the plan takes the same memory on every
    // thread count.
    std::size_t most = 0;
    for (const Block& b : x.blocks) {
        const std::size_t step = scan_step(b, max_threads);
        most += (static_cast<std::size_t>(b.size) + step - 1) / step + max_threads;
    }
    p.scan.reserve(most);
    p.found.reserve(most);
    // Pass 2 may begin on bounds (above) where every block in use is a
    // described sine.
    const bool sines = only_sines(x);
    std::vector<Piece> later; // the rest of pass 1, where pass 2 cannot begin on bounds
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
        const std::size_t prefix = sines ? prefix_of(size) : 0;
        const std::size_t first = piece_for(prefix, scan_piece, p.t);
        for (std::size_t a = 0; a < prefix; a += first)
            p.scan.push_back({k, static_cast<std::int64_t>(a), std::min(first, prefix - a)});
        const std::size_t step = scan_step(b, p.t);
        for (std::size_t a = prefix; a < size; a += step)
            (prefix > 0 ? later : p.scan)
                .push_back({k, static_cast<std::int64_t>(a), std::min(step, size - a)});
        if (words_kept(b)) {
            p.words[k].resize(2 * size);
            p.kept.push_back(k);
        } else {
            described = std::max(described, size);
        }
    }
    p.early = p.scan.size();
    p.scan.insert(p.scan.end(), later.begin(), later.end());
    p.found.resize(p.scan.size());
    // Two rounds of `width` pieces of words; a core for the writer. The
    // banks take bank_bytes whatever the width, pieces of fewer threads no more,
    // and no more than a round of the longest described block takes (a
    // short signal's pages are not touched for nothing).
    p.width = p.t > 3 ? p.t - 1 : p.t;
    p.piece = std::max(bank_bytes / (4 * std::size_t{p.width}) / chunk * chunk, 8 * chunk);
    static_assert(4 * std::size_t{max_threads} * 8 * chunk <= bank_bytes);
    if (described > 0) {
        p.piece = piece_for(described, p.piece, p.width);
        // A second round only where the longest block has one.
        const bool second = described > std::size_t{p.width} * p.piece;
        const std::size_t size = (second ? 4 : 2) * std::size_t{p.width} * p.piece;
        p.banks = Pages(static_cast<unsigned char*>(sys::take_pages(size)), GivePages{size});
        if (!p.banks)
            throw std::bad_alloc();
    }
    if (p.early < p.scan.size()) {
        p.undecided.resize(undecided_room);
        p.undecided_count.resize(2 * std::size_t{max_threads});
        p.piece_found.resize(2 * std::size_t{max_threads});
        p.patches.reserve(most_patches);
    }
    p.quiet.resize(2 * chunk);
    p.parts.resize(max_iov);
    return p;
}

bool Write_AIFF(int fd, const Signal& x, Plan& p, int nfreq, const sys::Stops* stops,
                bool header_last) {
    p.went = {};
    p.patches.clear();
    const std::uint64_t total = sample_count(x);
    if (!aiff_fits(total))
        return false;
    const bool may_bound = p.early < p.scan.size() && sys::rewritable(fd);
    const std::int64_t start = header_last || may_bound ? sys::offset_of(fd) : 0;
    if (header_last && start < 0)
        return false;
    const bool bounds = may_bound && start >= 0;
    // Where words may be patched after the rest, the header claims the
    // samples only once every word is right, so that a run killed before
    // leaves a file that claims none, never one that looks whole.
    const bool claim_last = header_last || bounds;
    unsigned char h[header_size];
    header(h, claim_last ? 0 : static_cast<std::uint32_t>(total), nfreq);
    // One crew for both passes and every write of the plan, of no more
    // threads than the widest job has pieces (writer.h: Plan::crew).
    const std::size_t widest = std::max({p.early, p.scan.size() - p.early, p.kept.size(),
                                         !p.banks ? std::size_t{0} : std::size_t{p.width}});
    const auto t =
        static_cast<unsigned>(std::min<std::size_t>(p.t, std::max<std::size_t>(widest, 1)));
    if (p.crew->threads != t || p.crew_stops != stops) {
        start_crew(*p.crew, t, stops != nullptr ? let_stops_in : nullptr, stops);
        p.crew_stops = stops;
    }
    Crew& crew = *p.crew;
    // Pass 1, or its prefixes and the box of the scaling from them.
    const std::size_t first = bounds ? p.early : p.scan.size();
    if (!scan(x, p, crew, stops, 0, first))
        return false;
    const Extremes known = merged(x, p, first); // the first sample, the prefixes, the silence
    std::optional<Scales> box;
    if (bounds)
        box = box_of(known, total, p.silence);
    if (!box && first < p.scan.size() && !scan(x, p, crew, stops, first, p.scan.size()))
        return false;
    Words w{};
    if (box) {
        w.sc = *box;
        w.bounds = true;
        w.found = known;
    } else {
        const Scaling sc = scale_of(merged(x, p, p.scan.size()));
        w.sc = one_scaling(sc.themid, sc.scale);
    }
    p.went.on_bounds = box.has_value();
    Out out{fd, stops, true, 0, 0, p.parts.data()};
    if (!emit(out, x, p, crew, w, h))
        return false;
    if (box) {
        // Pass 1 is done: the words the exact scaling decides.
        const Scaling sc = scale_of(w.found);
        if (w.overflow || !within(sc, *box)) {
            p.went.rewritten = true;
            p.patches.clear();
            w = Words{one_scaling(sc.themid, sc.scale)};
            if (!sys::set_offset(fd, start) || !emit(out, x, p, crew, w, h))
                return false;
        } else if (!patch(fd, start, x, p, sc, stops)) {
            return false;
        }
    }
    if (!claim_last)
        return true;
    header(h, static_cast<std::uint32_t>(total), nfreq);
    return sys::write_at(fd, h, sizeof h, start);
}

} // namespace dtmfgen
