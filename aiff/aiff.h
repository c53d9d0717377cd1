// AIFF output: one channel, 16-bit big-endian samples, normalised by the
// extremes of the whole signal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

namespace dtmfgen {

// The longest signal a file can hold. The FORM chunk size, 2 * n + 46, is a
// 32-bit field: (2^32 - 1 - 46) / 2 = 2147483624 frames.
inline constexpr std::int32_t max_frames = 2147483624;

// True when a file of n frames can be written: 1 <= n <= max_frames.
bool aiff_fits(std::uint64_t n);

// Magnitude of x.
double ABS(double x);

// Writes the whole AIFF file (54-byte header, then one 16-bit word per sample)
// to fptr from its current position. The samples are centred on the midpoint
// of their extremes and scaled by 32760 / (largest excursion + 1); each word
// is that value in extended precision, truncated toward zero.
// nfreq selects the recorded rate: 11025, 22050, anything else is 44100.
// Requires finite samples; the buffer is only read. Writes nothing when
// aiff_fits(samples.size()) is false. Write errors are left on the stream
// (ferror) for the caller.
void Write_AIFF(std::FILE* fptr, std::span<const double> samples, int nfreq);

// Writes samples to the file named meno at 44100 samples per second.
// Returns 0 when the file was written and closed, 1 when the count does not
// fit a file (nothing is opened), when opening fails, or when a write or the
// close fails; in that last case a regular file is removed again.
int zapis(const char* meno, std::span<const double> samples);

} // namespace dtmfgen
