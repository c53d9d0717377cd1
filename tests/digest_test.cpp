// The canonical lines' files against the digests recorded from the x86-64
// build, where the extended steps were checked against the x87 type
// itself. On every other platform these are what holds the program to the
// same bytes. The files are what is promised; the generated doubles are
// checked against the plain rendering on MPFR's sine (synth_test).
#include <gtest/gtest.h>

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

std::uint64_t digest_bytes(const testutil::Bytes& b) {
    Fnv f;
    for (const unsigned char c : b)
        f.add(c);
    return f.h;
}

class Digest : public ::testing::TestWithParam<lines::Line> {};

TEST_P(Digest, MatchesTheRecordedBits) {
    std::int32_t ns = 0;
    const auto x = lines::generate(GetParam(), ns);
    ASSERT_TRUE(x.has_value());
    char got[32];
    std::snprintf(got, sizeof got, "0x%016" PRIx64, digest_bytes(testutil::render_signal(*x)));
    char want[32];
    std::snprintf(want, sizeof want, "0x%016" PRIx64, GetParam().file);
    EXPECT_STREQ(got, want) << ns << " samples";
}

INSTANTIATE_TEST_SUITE_P(Recorded, Digest, ::testing::ValuesIn(lines::canonical()));

} // namespace
