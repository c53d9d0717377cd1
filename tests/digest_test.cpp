// Fixed renders against digests recorded from the x86-64 build, where the
// extended steps were checked against the x87 type itself. On every other
// platform these are what holds the program to the same bits. Both the
// generated samples (the doubles: a one-unit difference there seldom
// reaches a file) and the file are digested.
#include <gtest/gtest.h>

#include <bit>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "synth/synth.h"
#include "util.h"

namespace {

// FNV-1a, 64 bits.
struct Fnv {
    std::uint64_t h = 0xcbf29ce484222325;
    void add(unsigned char c) { h = (h ^ c) * 0x100000001b3; }
};

std::uint64_t digest_samples(const std::vector<double>& v) {
    Fnv f;
    for (const double d : v) {
        const auto bits = std::bit_cast<std::uint64_t>(d);
        for (int k = 0; k < 64; k += 8) // little-endian, whatever the platform
            f.add(static_cast<unsigned char>(bits >> k));
    }
    return f.h;
}

std::uint64_t digest_bytes(const testutil::Bytes& b) {
    Fnv f;
    for (const unsigned char c : b)
        f.add(c);
    return f.h;
}

std::string random_keys(std::size_t n, std::uint32_t seed) {
    return testutil::random_keys(n, seed, "0123456789ABCD*#x");
}

struct Render {
    std::vector<std::string> args; // as on the command line, without the output file
    std::uint64_t samples;         // digest of the generated doubles
    std::uint64_t file;            // digest of the file's bytes
};

void PrintTo(const Render& r, std::ostream* os) { testutil::print_args(r.args, os); }

class Digest : public ::testing::TestWithParam<Render> {};

TEST_P(Digest, MatchesTheRecordedBits) {
    const auto& a = GetParam().args;
    std::int32_t ns = 0;
    const auto x = a[0] == "dtmf"
                       ? dtmfgen::vytoc(a[1].c_str(), ns, std::strtod(a[2].c_str(), nullptr),
                                        std::strtod(a[3].c_str(), nullptr), 1)
                       : dtmfgen::vlna(std::strtod(a[1].c_str(), nullptr), ns,
                                       std::strtod(a[2].c_str(), nullptr), 1);
    ASSERT_TRUE(x.has_value());
    const std::vector<double> samples = testutil::flat(*x);
    EXPECT_EQ(samples.size(), static_cast<std::size_t>(ns));
    char got[64];
    std::snprintf(got, sizeof got, "0x%016" PRIx64 ", 0x%016" PRIx64, digest_samples(samples),
                  digest_bytes(testutil::render_signal(*x)));
    char want[64];
    std::snprintf(want, sizeof want, "0x%016" PRIx64 ", 0x%016" PRIx64, GetParam().samples,
                  GetParam().file);
    EXPECT_STREQ(got, want) << "samples " << samples.size();
}

INSTANTIATE_TEST_SUITE_P(
    Recorded, Digest,
    ::testing::Values(
        // The usage examples.
        Render{{"dtmf", "0123456789ABCD*#", ".3", ".1"}, 0x6d66254a3029668d, 0x2bc47569688f75c3},
        Render{{"dtmf", "0987654321", ".2", ".2"}, 0x77caa6b378bd044c, 0x4c0d738052b53237},
        Render{{"sin", "2600", "1"}, 0x144f363ecea59904, 0x96bde19f4e40f142},
        // Lengths whose exact product with 44100 lies just below a whole
        // count, lifted to it only by rounding to 64 bits.
        Render{{"dtmf", "1", "0.037165532879818594", "0"}, 0xf71e84e3697f1f35, 0xa7b5be99a59d4c0f},
        Render{{"dtmf", "5#", "0.07433106575963719", "0.07433106575963719"},
               0xeee1a083a1fa554d,
               0x9f5686f5cc721e06},
        Render{{"dtmf", "D", "0.29732426303854875", ".1"}, 0x80f9ccc10d48dbc0, 0xb080727056867c28},
        Render{{"dtmf", "*0", "0.3986621315192744", "0.3986621315192744"},
               0x3afa469a9587a4bb,
               0xb416b1fc5d50e0c9},
        // Bursts shorter than the ramps, non-keys, a long random dialling.
        Render{{"dtmf", "7x8", ".0005", ".001"}, 0x03d8c796e73fdd37, 0xe98724c555015a74},
        Render{{"dtmf", random_keys(400, 1), ".05", ".03"}, 0xb1d975e7a90b74e0, 0x79f724ed763a9dc5},
        Render{{"dtmf", random_keys(60, 7), ".3", ".1"}, 0xd73697f78457d0b3, 0xf40c8fd92d9c91d2},
        // Sines, from below a hertz to a frequency far past the rate.
        Render{{"sin", "2600", "3"}, 0x8713e3572e4e8a67, 0x391400ea93bd79bb},
        Render{{"sin", "0.5", "1"}, 0x06557aa7061863d6, 0xdc39fb6f6916b50d},
        Render{{"sin", "-440", "1"}, 0x24cbf5f7468ad325, 0x84d4560a36e79b10},
        Render{{"sin", "1e5", ".5"}, 0xabd0e0e266acf081, 0x7e7c5a57863f6bb8},
        Render{{"sin", "1e300", ".01"}, 0x8c705442ad916e0c, 0x442e202ba8d85423},
        Render{{"sin", "1", ".5"}, 0x3b1334bf616355bb, 0x9e1b823300ad07dd}));

} // namespace
