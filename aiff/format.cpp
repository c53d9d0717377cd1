#include "aiff/format.h"

#include <cstring>

namespace dtmfgen {

namespace {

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

} // namespace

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

void put_words(std::span<const std::int16_t> words, unsigned char* q) {
    for (std::size_t i = 0; i < words.size(); ++i) // indexed, so that it is vectorised
        put_be16(q + 2 * i, static_cast<std::uint16_t>(words[i]));
}

bool aiff_fits(std::uint64_t n) { return n >= 1 && n <= static_cast<std::uint64_t>(max_frames); }

} // namespace dtmfgen
