// Whole files of the program against the plain rendering, byte for byte:
// the signal goes from generator to writer in its compact form, and none of
// that may show in the bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "cli/run.h"
#include "reference.h"
#include "util.h"

namespace {

struct Line {
    std::vector<std::string> args; // after the program name, before the output file
    std::vector<double> plain;     // the plain rendering of the same line
};

void PrintTo(const Line& l, std::ostream* os) { testutil::print_args(l.args, os); }

Line dial(const std::string& keys, const char* tone, const char* pause, int ton, int ticho) {
    return {{"dtmf", keys, tone, pause}, ref::dial(keys.c_str(), ton, ticho)};
}

Line sine(const char* f, const char* len, int m) {
    return {{"sin", f, len}, ref::sine(std::strtod(f, nullptr), m)};
}

std::string random_keys(std::size_t n, std::uint32_t seed) {
    return testutil::random_keys(n, seed, "0123456789ABCD*#a ");
}

class Files : public testutil::Scratch, public ::testing::WithParamInterface<Line> {};

TEST_P(Files, AreThePlainRenderingsBytes) {
    const std::string out = path("out.aiff");
    std::vector<std::string> argv = {"dtmfgen"};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    argv.push_back(out);
    ASSERT_EQ(dtmfgen::run(testutil::c_strings(argv)), 0);
    EXPECT_EQ(testutil::slurp(out), ref::file(GetParam().plain));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Files,
    ::testing::Values(dial("0123456789ABCD*#", ".3", ".1", 13229, 4410), // distinct keys
                      dial("5555", ".05", ".02", 2205, 882),             // one key repeated
                      dial("1a2 3+", ".01", ".01", 441, 441),            // non-keys between keys
                      dial("aaa", ".01", ".01", 441, 441),               // non-keys only: silence
                      dial("123", "0", ".01", 0, 441),                   // no bursts
                      dial("123123", ".01", "0", 441, 0),                // no pauses
                      dial("D*#D", "0.0004", "0.0001", 17, 4), // bursts shorter than the ramps
                      dial("", ".3", ".1", 0, 0),              // the spares alone
                      dial("7", "5", "0", 220500, 0),          // a single long key
                      dial("1" + std::string(40, 'a'), ".001", "0", 44,
                           0),                                 // the extremes from one burst
                      dial("1112", "0.0009", ".0005", 39, 22), // bursts of unequal peaks
                      dial(random_keys(300, 9), ".02", ".007", 882, 308),  // a long random dialling
                      sine("2600", "1", 44100), sine("-440", ".3", 13229), // the sine
                      sine("0", ".1", 4410), sine("1", ".5", 22050), sine("1e300", ".01", 441)));

} // namespace
