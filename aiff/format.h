// The AIFF file format as this program writes it: one big-endian put per
// width, the 54-byte header, and the 16-bit words of samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace dtmfgen {

// FORM id, size, type (12) + COMM id, size, body (8 + 18) + SSND id, size,
// offset, block size (16) = 54 bytes before the first sample.
inline constexpr std::size_t header_size = 54;

// The 54-byte header of a file of n frames at nfreq samples per second
// (11025, 22050; anything else is recorded as 44100), into q.
void header(unsigned char* q, std::uint32_t n, int nfreq);

// Puts the words of samples into w, two bytes each: (s - themid) * scale
// in extended precision, truncated toward zero.
void words(std::span<const double> samples, double themid, double scale, unsigned char* w);

} // namespace dtmfgen
