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

// Puts the words into q, two bytes each, most significant first.
void put_words(std::span<const std::int16_t> words, unsigned char* q);

} // namespace dtmfgen
