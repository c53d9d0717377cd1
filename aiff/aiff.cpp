#include "aiff/aiff.h"

#include "synth/extended.h"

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

// The smallest and the largest sample, as one pass of "if (s > themax)
// themax = s; if (s < themin) themin = s" from samples[0] finds them. Four
// independent lanes let the comparisons overlap; the order in which equal
// values are met does not matter to the scaling.
std::pair<double, double> extremes(std::span<const double> x) {
    double lo[4] = {x[0], x[0], x[0], x[0]};
    double hi[4] = {x[0], x[0], x[0], x[0]};
    std::size_t i = 1;
    for (; i + 4 <= x.size(); i += 4) {
        for (std::size_t j = 0; j < 4; ++j) {
            hi[j] = x[i + j] > hi[j] ? x[i + j] : hi[j];
            lo[j] = x[i + j] < lo[j] ? x[i + j] : lo[j];
        }
    }
    for (; i < x.size(); ++i) {
        hi[0] = x[i] > hi[0] ? x[i] : hi[0];
        lo[0] = x[i] < lo[0] ? x[i] : lo[0];
    }
    for (std::size_t j = 1; j < 4; ++j) {
        hi[0] = hi[j] > hi[0] ? hi[j] : hi[0];
        lo[0] = lo[j] < lo[0] ? lo[j] : lo[0];
    }
    return {lo[0], hi[0]};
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
    bool ok;
    int n;
    std::size_t bytes;
    iovec iov[max_iov];
};

void flush(Out& out) {
    if (out.ok && out.n > 0)
        out.ok = write_all(out.fd, out.iov, out.n) && !stop_pending();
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

// Samples per piece of silence, and per piece of a block converted as it is
// written. Blocks up to cache_limit samples (a burst) are converted once and
// their words reused at every repetition; a longer one (a long tone) is
// converted a piece at a time, so that its words need no memory of its own.
constexpr std::size_t piece = 1 << 15;
constexpr std::int32_t cache_limit = 1 << 20;

bool write_signal(int fd, const Signal& x, int nfreq) {
    const std::uint64_t total = sample_count(x);
    std::vector<bool> used(x.blocks.size());
    bool any_silence = false;
    for (const Run& r : x.runs) {
        if (r.block == silent)
            any_silence = true;
        else
            used[static_cast<std::size_t>(r.block)] = true;
    }
    if (!aiff_fits(total))
        return false;
    const auto n = static_cast<std::uint32_t>(total);

    unsigned char h[header_size];
    unsigned char* q = h;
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

    // The extremes do not depend on the order of the samples or on how often
    // one recurs: each distinct block is scanned once, and 0.0 stands for
    // every silent run. The scan is seeded with the first sample.
    const Run& first = x.runs.front();
    double themin = first.block == silent ? 0.0 : samples(x, first.block)[0];
    double themax = themin;
    for (std::size_t k = 0; k < x.blocks.size(); ++k) {
        if (!used[k])
            continue;
        const auto [lo, hi] = extremes(samples(x, static_cast<std::int32_t>(k)));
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
    const double scale = 32760 / (themax + 1);

    // The words of each short block, and a piece of silence.
    std::vector<std::vector<unsigned char>> cached(x.blocks.size());
    for (std::size_t k = 0; k < x.blocks.size(); ++k) {
        const auto b = samples(x, static_cast<std::int32_t>(k));
        if (used[k] && b.size() <= cache_limit) {
            cached[k].resize(2 * b.size());
            words(b, themid, scale, cached[k].data());
        }
    }
    std::vector<unsigned char> quiet(2 * piece);
    const double zero[1] = {0.0};
    words(zero, themid, scale, quiet.data());
    for (std::size_t i = 2; i < quiet.size(); i += 2)
        std::memcpy(&quiet[i], quiet.data(), 2);
    std::vector<unsigned char> converted(2 * piece);

    // The file, run by run.
    Out out{fd, true, 0, 0, {}};
    add(out, h, sizeof h);
    for (const Run& r : x.runs) {
        if (!out.ok)
            break;
        if (r.block == silent) {
            for (auto left = static_cast<std::size_t>(r.length); left > 0 && out.ok;) {
                const std::size_t m = std::min(left, piece);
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
        const auto b = samples(x, r.block);
        for (std::size_t at = 0; at < b.size() && out.ok; at += piece) {
            flush(out); // converted is about to be overwritten
            const auto part = b.subspan(at, std::min(piece, b.size() - at));
            words(part, themid, scale, converted.data());
            add(out, converted.data(), 2 * part.size());
        }
    }
    flush(out);
    return out.ok;
}

} // namespace

bool aiff_fits(std::uint64_t n) { return n >= 1 && n <= static_cast<std::uint64_t>(max_frames); }

double ABS(double x) { return x < 0 ? -x : x; }

bool stop_pending() {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 &&
           (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1 ||
            sigismember(&pending, SIGHUP) == 1);
}

bool Write_AIFF(int fd, const Signal& x, int nfreq) {
    try {
        return write_signal(fd, x, nfreq);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace dtmfgen
