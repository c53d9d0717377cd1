#include "aiff/aiff.h"

#include "synth/extended.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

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

} // namespace

bool aiff_fits(std::uint64_t n) { return n >= 1 && n <= static_cast<std::uint64_t>(max_frames); }

double ABS(double x) { return x < 0 ? -x : x; }

void Write_AIFF(std::FILE* fptr, std::span<const double> samples, int nfreq) {
    if (!aiff_fits(samples.size()))
        return;
    const auto n = static_cast<std::uint32_t>(samples.size());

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
    std::fwrite(h, 1, sizeof h, fptr);

    auto [themin, themax] = extremes(samples);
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

    // The words go out high byte first, a block at a time.
    unsigned char blk[1 << 16];
    constexpr std::size_t per_block = sizeof blk / 2;
    for (std::size_t at = 0; at < samples.size(); at += per_block) {
        const auto part = samples.subspan(at, std::min(per_block, samples.size() - at));
        words(part, themid, scale, blk);
        std::fwrite(blk, 1, 2 * part.size(), fptr);
    }
}

int zapis(const char* meno, std::span<const double> samples) {
    if (!aiff_fits(samples.size()))
        return 1;
    std::FILE* f = std::fopen(meno, "wb");
    if (f == nullptr)
        return 1;
    struct stat st {};
    const bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);

    Write_AIFF(f, samples, 44100);
    bool failed = std::ferror(f) != 0;
    if (std::fclose(f) != 0)
        failed = true;
    if (!failed)
        return 0;
    // A half-written file is of no use to anyone: take it away again.
    if (regular)
        std::remove(meno);
    return 1;
}

} // namespace dtmfgen
