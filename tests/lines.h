// The canonical command lines. Every check of whole signals runs over this
// one table: the generated samples against the plain rendering, bit for bit
// (synth_test), the program's files against the plain writer's (files_test),
// the files on 1, 2 and all CPUs (piece_test), and the digests of the files
// recorded from the x86-64 build (digest_test), which hold the other
// platforms to the same bytes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/signal.h"
#include "reference.h"
#include "synth/synth.h"
#include "util.h"

namespace lines {

struct Line {
    std::vector<std::string> args; // dtmf KEYS TONE PAUSE or sin F SECONDS
    std::uint64_t file;            // FNV-1a of the file's bytes
};

inline void PrintTo(const Line& l, std::ostream* os) { testutil::print_args(l.args, os); }

inline std::string random_keys(std::size_t n, std::uint32_t seed, const char* pad) {
    return testutil::random_keys(n, seed, pad);
}

inline std::vector<Line> canonical() {
    const char* keypad = "0123456789ABCD*#";
    return {
        // The usage examples.
        {{"dtmf", keypad, ".3", ".1"}, 0x2bc47569688f75c3},
        {{"dtmf", "0987654321", ".2", ".2"}, 0x4c0d738052b53237},
        {{"sin", "2600", "1"}, 0x96bde19f4e40f142},
        // Lengths whose exact product with 44100 lies just below a whole
        // count, lifted to it only by rounding to 64 bits.
        {{"dtmf", "1", "0.037165532879818594", "0"}, 0xa7b5be99a59d4c0f},
        {{"dtmf", "5#", "0.07433106575963719", "0.07433106575963719"}, 0x9f5686f5cc721e06},
        {{"dtmf", "D", "0.29732426303854875", ".1"}, 0xb080727056867c28},
        {{"dtmf", "*0", "0.3986621315192744", "0.3986621315192744"}, 0xb416b1fc5d50e0c9},
        // Repeats, non-keys, silence.
        {{"dtmf", "5555", ".05", ".02"}, 0x1525210689e77da6},           // one key repeated
        {{"dtmf", "5", ".2", ".2"}, 0xccb4dc2df3cf5a42},                // one key
        {{"dtmf", "9999", ".05", "0"}, 0x52290a4711831dac},             // back to back
        {{"dtmf", "1a2 3+", ".01", ".01"}, 0x84bbb5da8c2a3449},         // non-keys between keys
        {{"dtmf", "1a1 1#", ".01", ".005"}, 0x6c899e9f79790e05},        // repeats and non-keys
        {{"dtmf", "a", ".2", ".2"}, 0x3a247640b5753c05},                // not a key: silence
        {{"dtmf", "aaa", ".01", ".01"}, 0xc0e8800c47240d12},            // non-keys only
        {{"dtmf", "\xff\x80\x7f", ".001", ".001"}, 0xf6ab2c398feb6d73}, // high bytes
        {{"dtmf", "123", "0", ".01"}, 0x3c78b9fdaf48456a},              // pauses alone
        {{"dtmf", "123123", ".01", "0"}, 0xcc47fe1ae798e082},           // no pauses
        {{"dtmf", "", ".3", ".1"}, 0xb816157ec1d4df4e},                 // the spares alone
        // Bursts shorter than their ramps, or of unequal peaks.
        {{"dtmf", "7x8", ".0005", ".001"}, 0xe98724c555015a74},
        {{"dtmf", "D*#D", "0.0004", "0.0001"}, 0xc6890af20a020e93},
        {{"dtmf", "D*D*", "0.0009183673469387755", "0"},
         0x7f4311a9936323a6}, // 40.5 / 44100: overlapping ramps
        {{"dtmf", "1" + std::string(40, 'a'), ".001", "0"},
         0xb7c975ebf80c582e}, // the extremes from one burst
        {{"dtmf", "1112", "0.0009", ".0005"}, 0xd2c1bc6d56d2a601},
        // Long diallings.
        {{"dtmf", random_keys(400, 1, "0123456789ABCD*#x"), ".05", ".03"}, 0x79f724ed763a9dc5},
        {{"dtmf", random_keys(60, 7, "0123456789ABCD*#x"), ".3", ".1"}, 0xf40c8fd92d9c91d2},
        {{"dtmf", random_keys(300, 9, "0123456789ABCD*#a "), ".02", ".007"}, 0xa171437e5c7d78b3},
        // Long keys, whose words are not kept.
        {{"dtmf", "7", "5", "0"}, 0x815891b017907fd8},
        {{"dtmf", "5#5", "3", ".1"}, 0xf184a55b30488045}, // one of them twice
        {{"dtmf", "1x", "1.6", "0"}, 0x23f1b4776b74128d}, // just too long for its words to be kept
        // Sines, from below a hertz to a frequency far past the rate.
        {{"sin", "2600", "3"}, 0x391400ea93bd79bb},
        {{"sin", "2600", "30"}, 0xd98c7685868d51ba}, // one long block
        {{"sin", "2600", "0"}, 0xb816157ec1d4df4e},  // the spares alone
        {{"sin", "440", ".3"}, 0x0b0de3170319a31b},
        {{"sin", "0.5", "1"}, 0xdc39fb6f6916b50d},
        {{"sin", "1", ".5"}, 0x9e1b823300ad07dd},
        {{"sin", "1", "3"}, 0x35d3c80c782e0efb}, // a slow sine: no peak in most chunks
        {{"sin", "0", ".1"}, 0x997ef4cacac1dbb1},
        {{"sin", "-440", "1"}, 0x84d4560a36e79b10},
        {{"sin", "-440", ".3"}, 0x6dd457a0641d32e1},
        {{"sin", "-1000", ".01"}, 0xf85ddc8b6bc10a34},
        {{"sin", "1e5", ".5"}, 0x7e7c5a57863f6bb8},
        {{"sin", "1e5", "10"}, 0xea2838416247bb3f}, // phases beyond the reduction's range
        {{"sin", "1e6", ".01"}, 0xc5e6af58379b31c5},
        {{"sin", "1e300", ".01"}, 0x442e202ba8d85423},
        // Sines whose second sample lies on a step of its word, where the
        // correctly rounded sine decides it: a sine a unit off (the C
        // library's, with or without FMA) changes the file.
        {{"sin", "964.49809174363543", "0.00005"}, 0xfd1a07fc906e8f47},
        {{"sin", "918.21809366052628", "0.00005"}, 0xf851b063932ad977},
        {{"sin", "1069.5820852464576", "0.00005"}, 0x1bb9ec3ff434374d},
        {{"sin", "3261.8335465997257", "0.00005"}, 0x59a0e72ee2ca2f81},
        {{"sin", "8357.0966618626062", "0.00005"}, 0xd024d2f67cf9c75d},
        {{"sin", "-1462.7916244005476", "0.00005"}, 0xa6bb26dd3c63a98f},
    };
}

inline double number(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

inline int count(const std::string& s) { return static_cast<int>(ref::count(number(s), 44100)); }

// The plain rendering of a line.
inline std::vector<double> plain(const Line& l) {
    const auto& a = l.args;
    return a[0] == "dtmf" ? ref::dial(a[1].c_str(), count(a[2]), count(a[3]))
                          : ref::sine(number(a[1]), count(a[2]));
}

// The signal of a line, from its generator, with its count in ns.
inline std::optional<dtmfgen::Signal> generate(const Line& l, std::int32_t& ns) {
    const auto& a = l.args;
    return a[0] == "dtmf" ? dtmfgen::vytoc(a[1].c_str(), ns, number(a[2]), number(a[3]))
                          : dtmfgen::vlna(number(a[1]), ns, number(a[2]));
}

} // namespace lines
