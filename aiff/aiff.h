// AIFF output: one channel, 16-bit big-endian samples, normalised by the
// extremes of the whole signal.
#pragma once

#include <csignal>
#include <cstdint>

#include "synth/signal.h"

namespace dtmfgen {

// The longest signal a file can hold. The FORM chunk size, 2 * n + 46, is a
// 32-bit field: (2^32 - 1 - 46) / 2 = 2147483624 frames.
inline constexpr std::int32_t max_frames = 2147483624;

// True when a file of n frames can be written: 1 <= n <= max_frames.
bool aiff_fits(std::uint64_t n);

// Magnitude of x.
double ABS(double x);

// True when one of the signals in stops is pending: held by the caller
// while it writes, and come meanwhile.
bool stop_pending(const sigset_t& stops);

// Writes the whole AIFF file of signal x (54-byte header, then one 16-bit
// word per sample) to the file descriptor fd from its current position.
// The samples are centred on the midpoint of their extremes and scaled by
// 32760 / (largest excursion + 1); each word is that value in extended
// precision, truncated toward zero. nfreq selects the recorded rate: 11025,
// 22050, anything else is 44100. Requires finite samples; the signal is only
// read, its described blocks rendered twice, a piece at a time, on the
// threads the process may use (synth/parallel.h), all joined before it
// returns; its memory does not grow with the signal's length. The file is
// the same bytes whatever the number of threads. Returns true when every
// byte was written; writes nothing and
// returns false when aiff_fits() of its sample count is false. Where stops
// is given (signals the caller holds), it stops once one of them is
// pending, within 4 MiB, and returns false. With header_last (fd must be
// able to seek), the header first claims no samples and is written again,
// whole, after the last sample: a file cut short never claims more
// samples than it holds.
bool Write_AIFF(int fd, const Signal& x, int nfreq, const sigset_t* stops = nullptr,
                bool header_last = false);

// Writes signal x to the file named meno at 44100 samples per second.
// Returns 0 when the file was written and closed; 1 when the count does not
// fit a file, or the file could not be created, written or closed. A
// regular file (or a new one) is written beside the target and renamed over
// it where the new file can be given all of the old one's identity, else
// in place (aiff/zapis.cpp says when); on failure a replaced target keeps
// its old contents, or stays absent. A device, a FIFO or a name of one of
// this process's descriptors (/dev/stdout) is written directly. On
// SIGINT, SIGTERM or SIGHUP during the write (unless the caller ignores or
// blocks it), the temporary file is removed first and the signal then ends
// the process.
int zapis(const char* meno, const Signal& x);

} // namespace dtmfgen
