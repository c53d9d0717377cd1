// The canonical lines against the digests recorded from the x86-64 build,
// where the extended steps were checked against the x87 type itself. On
// every other platform these are what holds the program to the same bits.
// Both the generated samples (the doubles: a one-unit difference there
// seldom reaches a file) and the file are digested.
#include <gtest/gtest.h>

#include <bit>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "lines.h"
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

class Digest : public ::testing::TestWithParam<lines::Line> {};

TEST_P(Digest, MatchesTheRecordedBits) {
    std::int32_t ns = 0;
    const auto x = lines::generate(GetParam(), ns, 1);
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

INSTANTIATE_TEST_SUITE_P(Recorded, Digest, ::testing::ValuesIn(lines::canonical()));

} // namespace
