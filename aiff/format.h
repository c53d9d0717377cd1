// The AIFF file format as this program writes it: the 54-byte header and
// the 16-bit big-endian words of samples, for a signal of at most
// max_frames samples at the rate (both a signal's, core/signal.h). How the
// words are found and written is the writer's (writer/writer.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/signal.h"

namespace dtmfgen {

// The COMM chunk's body: channels 2 + frames 4 + bits 2 + rate 10 bytes.
inline constexpr std::uint32_t comm_size = 18;

// FORM id, size, type (12) + COMM id, size, body (8 + 18) + SSND id, size,
// offset, block size (16) = 54 bytes before the first sample.
inline constexpr std::size_t header_size = 12 + 8 + comm_size + 16;
static_assert(header_size == 54);

// The longest signal is the most a file holds: the FORM chunk's size,
// 2 * n + 46, is a 32-bit field, and (2^32 - 1 - 46) / 2 = 2147483624.
static_assert(2 * std::uint64_t{max_frames} + header_size - 8 <= 0xFFFFFFFF);
static_assert(2 * (std::uint64_t{max_frames} + 1) + header_size - 8 > 0xFFFFFFFF);

// True when a file of n frames can be written: 1 <= n <= max_frames.
bool aiff_fits(std::uint64_t n);

// The 54-byte header of a file of n frames at nfreq samples per second
// (11025, 22050; anything else is recorded as 44100), into q.
void header(unsigned char* q, std::uint32_t n, int nfreq);

// Puts the words into q, two bytes each, most significant first.
void put_words(std::span<const std::int16_t> words, unsigned char* q);

} // namespace dtmfgen
