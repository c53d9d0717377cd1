#include "aiff/aiff.h"

#include "synth/extended.h"
#include "synth/parallel.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace dtmfgen {

namespace {

// FORM id, size, type (12) + COMM id, size, body (8 + 18) + SSND id, size,
// offset, block size (16) = 54 bytes before the first sample.
constexpr std::size_t header_size = 54;
constexpr std::uint32_t comm_size = 18; // channels 2 + frames 4 + bits 2 + rate 10

// Big-endian puts, most significant byte first; each returns the next byte.
unsigned char* put_be16(unsigned char* q, std::uint16_t v) {
    q[0] = static_cast<unsigned char>(v >> 8);
    q[1] = static_cast<unsigned char>(v);
    return q + 2;
}

unsigned char* put_be32(unsigned char* q, std::uint32_t v) {
    q[0] = static_cast<unsigned char>(v >> 24);
    q[1] = static_cast<unsigned char>(v >> 16);
    q[2] = static_cast<unsigned char>(v >> 8);
    q[3] = static_cast<unsigned char>(v);
    return q + 4;
}

unsigned char* put_id(unsigned char* q, const char (&id)[5]) {
    std::memcpy(q, id, 4);
    return q + 4;
}

// The rate as an 80-bit extended number: 44100 = 0xAC44 * 2^0, that is
// mantissa AC44 0000 0000 0000 with exponent 16383 + 15 = 0x400E. 22050 and
// 11025 share the mantissa one and two exponents lower; no other rate is
// representable, and it is recorded as 44100.
unsigned char* put_rate(unsigned char* q, int nfreq) {
    const unsigned char e = nfreq == 11025 ? 0x0C : nfreq == 22050 ? 0x0D : 0x0E;
    const unsigned char r[10] = {0x40, e, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
    std::memcpy(q, r, sizeof r);
    return q + sizeof r;
}

// Puts the words of part into blk, two bytes each: (s - themid) * scale in
// extended precision, truncated toward zero.
void words(std::span<const double> part, double themid, double scale, unsigned char* blk) {
    for (std::size_t i = 0; i < part.size(); ++i)
        put_be16(blk + 2 * i, static_cast<std::uint16_t>(ext::word(part[i], themid, scale)));
}

// Writes all of iov, however the kernel splits it.
bool write_all(int fd, iovec* iov, int n) {
    while (n > 0) {
        const ssize_t r = writev(fd, iov, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        auto left = static_cast<std::size_t>(r);
        while (n > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --n;
        }
        if (n > 0) {
            iov->iov_base = static_cast<unsigned char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

// Output gathered into one writev per max_iov pieces or max_batch bytes,
// whichever comes first: the bytes bound how much is written after a
// signal came. The pieces must stay valid until the next flush().
constexpr int max_iov = 512;
constexpr std::size_t max_batch = std::size_t{4} << 20;

struct Out {
    int fd;
    const sigset_t* stops;
    bool ok;
    int n;
    std::size_t bytes;
    iovec iov[max_iov];
};

void flush(Out& out) {
    if (out.ok && out.n > 0)
        out.ok = write_all(out.fd, out.iov, out.n) &&
                 (out.stops == nullptr || !stop_pending(*out.stops));
    out.n = 0;
    out.bytes = 0;
}

void add(Out& out, const unsigned char* p, std::size_t bytes) {
    if (bytes == 0)
        return;
    out.iov[out.n++] = {const_cast<unsigned char*>(p), bytes};
    out.bytes += bytes;
    if (out.n == max_iov || out.bytes >= max_batch)
        flush(out);
}

// The file is written in two passes over the signal.
//
// Pass 1 finds the extremes. Each held block is scanned once however often
// it recurs; each described block is rendered piece by piece, the pieces
// spread over the threads (the extremes do not depend on the order in
// which the samples are met); 0.0 stands for every silent run.
//
// Pass 2 writes. The words of every held block are converted once, in
// parallel, and written at each repetition; silence is one piece of words
// written as often as needed. A described block is rendered again, a round
// at a time: each thread renders one piece of the round into words of its
// own, while the calling thread, the one writer, writes the round before,
// in order. Two rounds of words exist at once, so memory does not grow
// with the length of the signal.

// The 54-byte header of a file of n frames.
void header(unsigned char* q, std::uint32_t n, int nfreq) {
    q = put_id(q, "FORM");
    q = put_be32(q, 2 * n + 46); // file length 54 + 2n, minus the 8 of id and size
    q = put_id(q, "AIFF");
    q = put_id(q, "COMM");
    q = put_be32(q, comm_size);
    q = put_be16(q, 1);  // channels
    q = put_be32(q, n);  // sample frames
    q = put_be16(q, 16); // bits per sample
    q = put_rate(q, nfreq);
    q = put_id(q, "SSND");
    q = put_be32(q, 2 * n + 8); // offset 4 + block size 4 + 2n of data
    q = put_be32(q, 0);         // offset
    put_be32(q, 0);             // block size
}

// Samples per piece of pass 1, whose pieces need no memory.
constexpr std::size_t scan_piece = std::size_t{1} << 17;

// Samples per piece of pass 2 with t threads: two rounds of t pieces of
// words within 8 MiB, at least a few chunks.
std::size_t write_piece(unsigned t) {
    const std::size_t p = (std::size_t{8} << 20) / (std::size_t{4} * t) / chunk * chunk;
    return std::clamp(p, 8 * chunk, std::size_t{1} << 20);
}

// Samples per piece of a block of size samples: whole chunks, at most most,
// and no more than it takes to give each of t threads a piece.
std::size_t piece_for(std::size_t size, std::size_t most, unsigned t) {
    const std::size_t share = (size + t - 1) / t;
    return std::min(most, (share + chunk - 1) / chunk * chunk);
}

struct Scaling {
    double themid;
    double scale;
};

// Pass 1: themid and scale from the extremes of the whole signal. The scan
// is seeded with the first sample. t is the thread count, updated.
Scaling scaling(const Signal& x, unsigned& t) {
    std::vector<bool> used(x.blocks.size());
    bool any_silence = false;
    for (const Run& r : x.runs) {
        if (r.block == silent)
            any_silence = true;
        else
            used[static_cast<std::size_t>(r.block)] = true;
    }
    struct Piece {
        std::size_t block;
        std::int64_t a;
        std::size_t n;
    };
    std::vector<Piece> pieces;
    for (std::size_t k = 0; k < x.blocks.size(); ++k) {
        const Block& b = x.blocks[k];
        const auto size = static_cast<std::size_t>(b.size);
        const std::size_t step = b.samples ? size : piece_for(size, scan_piece, t);
        for (std::size_t a = 0; used[k] && a < size; a += step)
            pieces.push_back({k, static_cast<std::int64_t>(a), std::min(step, size - a)});
    }
    std::vector<std::pair<double, double>> found(pieces.size());
    t = parallel(t, pieces.size(), [&](std::size_t j) {
        const Piece& p = pieces[j];
        found[j] = extremes(x.blocks[p.block], p.a, p.n);
    });

    const Run& first = x.runs.front();
    double themin = 0.0;
    if (first.block != silent)
        render(x.blocks[static_cast<std::size_t>(first.block)], 0, {&themin, 1});
    double themax = themin;
    for (const auto& [lo, hi] : found) {
        themin = lo < themin ? lo : themin;
        themax = hi > themax ? hi : themax;
    }
    if (any_silence) {
        themin = 0.0 < themin ? 0.0 : themin;
        themax = 0.0 > themax ? 0.0 : themax;
    }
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

// Pass 2: the header h, then the words of every run in order, to out.
// Returns out.ok.
bool emit(Out& out, const Signal& x, Scaling sc, unsigned t, std::span<const unsigned char> h) {
    // The words of each held block, and a piece of silence.
    std::vector<std::vector<unsigned char>> cached(x.blocks.size());
    std::vector<std::size_t> held;
    bool described = false;
    for (const Run& r : x.runs) {
        if (r.block == silent)
            continue;
        const auto k = static_cast<std::size_t>(r.block);
        if (!x.blocks[k].samples)
            described = true;
        else if (cached[k].empty()) {
            cached[k].resize(2 * static_cast<std::size_t>(x.blocks[k].size));
            held.push_back(k);
        }
    }
    t = parallel(t, held.size(), [&](std::size_t j) {
        const Block& b = x.blocks[held[j]];
        words({b.samples.get(), static_cast<std::size_t>(b.size)}, sc.themid, sc.scale,
              cached[held[j]].data());
    });
    std::vector<unsigned char> quiet(2 * chunk);
    const double zero[1] = {0.0};
    words(zero, sc.themid, sc.scale, quiet.data());
    for (std::size_t i = 2; i < quiet.size(); i += 2)
        std::memcpy(&quiet[i], quiet.data(), 2);

    // Two rounds of `width` pieces of words, for the described blocks.
    const unsigned width = t > 3 ? t - 1 : t; // a core for the writer
    unsigned crew = width;
    const std::size_t piece = write_piece(width);
    std::vector<unsigned char> banks(described ? std::size_t{4} * width * piece : 0);
    const auto slot = [&](std::size_t round, std::size_t j) {
        return banks.data() + ((round % 2) * width + j) * 2 * piece;
    };

    add(out, h.data(), h.size());
    for (const Run& r : x.runs) {
        if (!out.ok)
            break;
        if (r.block == silent) {
            for (auto left = static_cast<std::size_t>(r.length); left > 0 && out.ok;) {
                const std::size_t m = std::min(left, chunk);
                add(out, quiet.data(), 2 * m);
                left -= m;
            }
            continue;
        }
        const auto k = static_cast<std::size_t>(r.block);
        if (!cached[k].empty()) {
            add(out, cached[k].data(), cached[k].size());
            continue;
        }
        const Block& b = x.blocks[k];
        const auto size = static_cast<std::size_t>(b.size);
        const std::size_t p = piece_for(size, piece, width);
        const std::size_t pieces = (size + p - 1) / p;
        const std::size_t rounds = (pieces + width - 1) / width;
        const auto length = [&](std::size_t q) { return std::min(p, size - q * p); };
        flush(out); // the banks are about to be written
        // Round n is rendered while round n - 1 is written.
        const auto render_piece = [&](std::size_t n, std::size_t j) {
            const std::size_t q = n * width + j;
            if (q >= pieces)
                return;
            unsigned char* const w = slot(n, j);
            each_chunk(b, static_cast<std::int64_t>(q * p), length(q),
                       [&](std::size_t at, std::span<const double> s) {
                           words(s, sc.themid, sc.scale, w + 2 * at);
                       });
        };
        const auto write_round = [&](std::size_t n) {
            for (std::size_t j = 0; j < width && n * width + j < pieces; ++j)
                add(out, slot(n, j), 2 * length(n * width + j));
            flush(out);
            return out.ok;
        };
        crew = in_rounds(crew, width, rounds, render_piece, write_round);
    }
    flush(out);
    return out.ok;
}

bool write_signal(int fd, const Signal& x, int nfreq, const sigset_t* stops, bool header_last) {
    const std::uint64_t total = sample_count(x);
    if (!aiff_fits(total))
        return false;
    const off_t start = header_last ? lseek(fd, 0, SEEK_CUR) : 0;
    if (start < 0)
        return false;
    unsigned char h[header_size];
    header(h, header_last ? 0 : static_cast<std::uint32_t>(total), nfreq);
    unsigned t = threads();
    const Scaling sc = scaling(x, t);
    Out out{fd, stops, true, 0, 0, {}};
    if (!emit(out, x, sc, t, h))
        return false;
    if (!header_last)
        return true;
    header(h, static_cast<std::uint32_t>(total), nfreq);
    return pwrite(fd, h, sizeof h, start) == static_cast<ssize_t>(sizeof h);
}

} // namespace

bool aiff_fits(std::uint64_t n) { return n >= 1 && n <= static_cast<std::uint64_t>(max_frames); }

double ABS(double x) { return x < 0 ? -x : x; }

bool stop_pending(const sigset_t& stops) {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) != 0)
        return false;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP})
        if (sigismember(&stops, sig) == 1 && sigismember(&pending, sig) == 1)
            return true;
    return false;
}

bool Write_AIFF(int fd, const Signal& x, int nfreq, const sigset_t* stops, bool header_last) {
    try {
        return write_signal(fd, x, nfreq, stops, header_last);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace dtmfgen
