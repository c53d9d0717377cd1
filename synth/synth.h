// Tone synthesis: keypad tables, two-tone bursts, dialling and the sine tone.
//
// A generator returns a signal of ns samples (double, nominally in [-1, 1],
// at the rate, 44100 per second), the last 10 of them silent spare samples, in the form
// core/signal.h describes; the caller owns it. It returns nullopt, with ns
// set to 0, when a length is refused; it throws std::bad_alloc when the
// memory cannot be had. It renders nothing: the writer renders the
// described blocks (core/tone.h) as it needs them.
//
// Lengths in seconds become sample counts by vzorky(). Refused are lengths
// that are negative or not a number, infinite lengths, lengths whose count
// does not fit a signed 32-bit integer, and totals above max_frames (the
// longest signal, core/signal.h; below the signed 32-bit range and the
// size of any buffer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/signal.h"

namespace dtmfgen {

// Number of silent samples at the end of every signal.
inline constexpr int spare = 10;

// Sample count of dlzka seconds: dlzka * 44100 formed with a 64-bit
// significand and truncated toward zero. nullopt for a negative or NaN
// length, or a count of 2^31 or more (infinity included).
std::optional<std::int32_t> vzorky(double dlzka);

// The count of vytoc()'s signal for n characters: n * (ton + ticho) + spare,
// or nullopt when a length is refused or the total exceeds max_frames.
// vytoc_count() takes the counts ton and ticho that vzorky() gave.
std::optional<std::int32_t> vytoc_ns(std::size_t n, double dlzka, double pauza);
std::optional<std::int32_t> vytoc_count(std::size_t n, std::int32_t ton, std::int32_t ticho);

// The count of vlna()'s signal: m + spare, or nullopt as for vytoc_ns().
std::optional<std::int32_t> vlna_ns(double dlzka);

// Row (low-group) and column (high-group) frequency in Hz of a keypad
// character '0'-'9', 'A'-'D', '*', '#'; 0 for any other byte.
double dtmf_a(char c);
double dtmf_b(char c);

// Writes a burst of size samples of fa and fb with 30-sample linear ramps
// into b[p] .. b[p + size - 1] and returns p + size; with size <= 0 writes
// nothing and returns p. Requires p + size <= b.size(). (The writer renders
// the bursts of a signal from its blocks; this is the same burst, whole.)
std::int32_t dvojton(std::span<double> b, std::int32_t p, double fa, double fb, std::int32_t size);

// Dials the characters of cislo (a C string): per character a burst of
// dlzka seconds and a pause of pauza seconds; non-keys give silent bursts.
// Each key's burst is one described block.
std::optional<Signal> vytoc(const char* cislo, std::int32_t& ns, double dlzka, double pauza);

// A sine tone of f Hz lasting dlzka seconds, starting at phase 0, no ramps:
// one described block, and its sample count into ns. nullopt for a length
// that is refused (vlna_ns()), and for a frequency that is not
// finite, or so large that a sample's phase product overflows.
std::optional<Signal> vlna(double f, std::int32_t& ns, double dlzka);

} // namespace dtmfgen
