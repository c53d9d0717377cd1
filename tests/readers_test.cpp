// The files as other programs see them: libsndfile reads them back,
// multimon-ng decodes the dialled keys, and a Goertzel filter checks that
// each burst holds its two keypad tones and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#ifdef DTMFGEN_HAVE_SNDFILE
#include <sndfile.h>
#endif

#include "cli/run.h"
#include "util.h"

namespace {

using testutil::Bytes;

// Every tone sounds at F * 6.28 / (2 pi): the phase step is 6.28 / 44100.
constexpr double detune = 6.28 / (2 * std::numbers::pi);

// The helpers reuse the names f.aiff, d.aiff and d.raw, so a later call in the same test
// overwrites the earlier file. A test that needs the file itself, rather than the returned bytes,
// must be done with it before the next make.
class Readers : public testutil::Scratch {
  protected:
    // Runs the program in-process; the file it wrote.
    Bytes make(std::vector<std::string> args) {
        const std::string out = path("f.aiff");
        // The vector becomes a full argument list: program name first, then the caller's
        // arguments, then the output path, which has to come last.
        args.insert(args.begin(), "dtmfgen");
        args.push_back(out);
        EXPECT_EQ(dtmfgen::run(testutil::c_strings(args)), 0);
        return testutil::slurp(out);
    }

    // The keys multimon-ng hears in the file, by way of sox at 22050 Hz.
    std::string decode(const Bytes& file) {
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before sox opens it.
        std::ofstream(path("d.aiff"), std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<long>(file.size()));
        // The raw file has no header to describe it, so rate, sample type and channel count are
        // fixed here to what multimon-ng takes for raw input: 16-bit signed mono at 22050 Hz.
        const auto sox =
            testutil::spawn("sox", {"sox", "-R", path("d.aiff"), "-t", "raw", "-r", "22050", "-e",
                                    "signed", "-b", "16", "-c", "1", path("d.raw")});
        EXPECT_EQ(sox.status, 0);
        const auto mm = testutil::spawn(
            "multimon-ng", {"multimon-ng", "-q", "-c", "-a", "DTMF", "-t", "raw", path("d.raw")});
        EXPECT_EQ(mm.status, 0);
        std::string keys;
        // Each decoded key follows the six characters "DTMF: ", hence at + 6. Output without that
        // marker gives an empty string, which is what a silent file should yield.
        for (std::size_t at = mm.out.find("DTMF: "); at != std::string::npos;
             at = mm.out.find("DTMF: ", at + 1))
            keys += mm.out.at(at + 6);
        return keys;
    }
};

// ---- libsndfile --------------------------------------------------------------

#ifdef DTMFGEN_HAVE_SNDFILE
constexpr bool have_sndfile = true;
#else
// Defined in both builds so that the test below compiles, and reports the library as absent,
// without sndfile.h.
constexpr bool have_sndfile = false;
#endif

TEST_F(Readers, LibsndfileReadsBackEveryFrame) {
    if (testutil::cross_built)
        GTEST_SKIP() << "libsndfile is a library of the build machine, not of the target";
    REQUIRE_TOOL(have_sndfile, "libsndfile");
#ifdef DTMFGEN_HAVE_SNDFILE
    // A dialling with all sixteen keys, a plain sine, and an empty dialling, the shortest file of
    // the three.
    const std::vector<std::vector<std::string>> cases = {
        {"dtmf", "0123456789ABCD*#", ".3", ".1"}, {"sin", "2600", "1"}, {"dtmf", "", "1", "1"}};
    for (const auto& args : cases) {
        const Bytes f = make(args);
        // Offset 22 is the frame count in the COMM chunk: 12 bytes of FORM header, 8 of chunk
        // header and 2 of channel count come before it.
        const sf_count_t ns = testutil::be32(f, 22);
        // The headers take 54 bytes and each mono frame 2, so one second of sine with its 10
        // closing zeros, 44110 frames, makes 88274 bytes. The test stops on a mismatch because the
        // loop below indexes f by ns.
        ASSERT_EQ(f.size(), 54u + 2 * static_cast<std::size_t>(ns));

        SF_INFO info{};
        SNDFILE* sf = sf_open(path("f.aiff").c_str(), SFM_READ, &info);
        ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.format, SF_FORMAT_AIFF | SF_FORMAT_PCM_16) << args[1];
        EXPECT_EQ(info.channels, 1);
        EXPECT_EQ(info.samplerate, 44100);
        EXPECT_EQ(info.frames, ns);

        // One frame more than expected is asked for, so that surplus sound data would show as a
        // count above ns.
        std::vector<short> frames(static_cast<std::size_t>(ns) + 1);
        EXPECT_EQ(sf_read_short(sf, frames.data(), ns + 1), ns);
        for (sf_count_t k = 0; k < ns; ++k)
            ASSERT_EQ(frames[static_cast<std::size_t>(k)],
                      testutil::word(f, static_cast<std::size_t>(k)))
                << args[1] << " frame " << k;

        // libsndfile can open a file and still note oddities in its header, so the log is searched
        // as well, in lower case to match any spelling.
        char log[4096] = {};
        sf_command(sf, SFC_GET_LOG_INFO, log, sizeof log);
        std::string lower(log);
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        for (const char* complaint : {"should be", "warning", "error"})
            EXPECT_EQ(lower.find(complaint), std::string::npos) << log;
        sf_close(sf);
    }
#endif
}

// ---- multimon-ng -------------------------------------------------------------

struct Dialling {
    // The first three are passed to the program as they stand: keys, tone length and pause length
    // in seconds. The last is what the decoder should report.
    const char *cislo, *ton, *pauza, *heard;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Dialling.
void PrintTo(const Dialling& d, std::ostream* os) {
    *os << d.ton << "/" << d.pauza << " " << d.heard;
}

class Multimon : public Readers, public ::testing::WithParamInterface<Dialling> {};

TEST_P(Multimon, DecodesTheKeysInOrder) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: sox and multimon-ng are the build machine's tools (the files "
                    "are the same bytes as Linux's: same_bytes.sh)";
#endif
    REQUIRE_TOOL(testutil::on_path("sox"), "sox");
    REQUIRE_TOOL(testutil::on_path("multimon-ng"), "multimon-ng");
    const auto& d = GetParam();
    EXPECT_EQ(decode(make({"dtmf", d.cislo, d.ton, d.pauza})), d.heard);
}

// Bytes that are not keys must decode to nothing: "1a2 b-3+x#Ed*", the byte E9 and "D" leave
// "123#*D". The literal is split before D because the hex escape would otherwise take it as a
// further digit.
INSTANTIATE_TEST_SUITE_P(
    Lengths, Multimon,
    ::testing::Values(Dialling{"0123456789ABCD*#", ".3", ".1", "0123456789ABCD*#"},
                      Dialling{"0123456789ABCD*#", ".1", ".1", "0123456789ABCD*#"},
                      Dialling{"0123456789ABCD*#", ".05", ".05", "0123456789ABCD*#"},
                      Dialling{"1a2 b-3+x#Ed*\xe9"
                               "D",
                               ".1", ".1", "123#*D"},
                      Dialling{"abcd +-", ".1", ".1", ""}));

// ---- spectrum ----------------------------------------------------------------

// Energy of the component at f Hz in x (Goertzel), scaled so that a sine
// of that exact frequency reports its own energy.
double tone(const std::vector<double>& x, double f) {
    // The phase advance per sample, in radians, at 44100 Hz.
    const double w = 2 * std::numbers::pi * f / 44100;
    const double c = 2 * std::cos(w);
    double s1 = 0;
    double s2 = 0;
    for (const double v : x) {
        const double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    // For a sine of amplitude A over N samples, power is about (A N / 2) squared, and this scaling
    // turns it into A squared times N / 2, the sine's energy. With A = 1 and N = 44100 both come
    // to 22050. An empty x would divide zero by zero.
    return 2 * power / static_cast<double>(x.size());
}

double energy(const std::vector<double>& x) {
    double e = 0;
    for (const double v : x)
        e += v * v;
    return e;
}

// The samples stay in the file's integer scale; the tests compare only ratios and peak positions,
// so the writer's scaling cancels out.
std::vector<double> words(const Bytes& f, std::size_t from, std::size_t count) {
    std::vector<double> x;
    for (std::size_t k = from; k < from + count; ++k)
        x.push_back(testutil::word(f, k));
    return x;
}

struct Pair {
    char key;
    double row, col;
};

void PrintTo(const Pair& p, std::ostream* os) { *os << "'" << p.key << "'"; }

class Spectrum : public Readers, public ::testing::WithParamInterface<Pair> {};

TEST_P(Spectrum, BurstHoldsItsTwoTonesAtEqualLevel) {
    const auto [key, row, col] = GetParam();
    const Bytes f = make({"dtmf", std::string(1, key), ".3", ".1"});
    // The burst is 13229 samples, not 13230: the double nearest .3 lies just below it, and the
    // product with 44100 is truncated. One more would take in the first sample of the pause.
    const std::vector<double> burst = words(f, 0, 13229);
    const double e = energy(burst);
    const double a = tone(burst, row * detune);
    const double b = tone(burst, col * detune);
    double leak = 0;
    for (const double other : {697.0, 770.0, 852.0, 941.0, 1209.0, 1336.0, 1477.0, 1633.0})
        if (other != row && other != col)
            leak = std::max(leak, tone(burst, other * detune) / std::min(a, b));
    // Seen: shares of 0.9976 to 0.9997, level differences within 0.001 dB,
    // the strongest other keypad tone 2.2e-4 of the weaker one (-37 dB).
    // A step of 2 pi / 44100 drops the share below 0.95.
    EXPECT_GT((a + b) / e, 0.99) << "share of the two tones";
    // The values are energies, so the factor is 10, not 20; 0.1 dB allows a ratio of about 1.023.
    EXPECT_LT(std::abs(10 * std::log10(a / b)), 0.1) << "level difference, dB";
    EXPECT_LT(leak, 1e-3) << "strongest other keypad tone";
}

// Test names may hold only letters, digits and underscores, so the key's character code is used:
// '*' becomes key_42 and '#' key_35.
INSTANTIATE_TEST_SUITE_P(
    Keys, Spectrum,
    ::testing::Values(Pair{'1', 697, 1209}, Pair{'2', 697, 1336}, Pair{'3', 697, 1477},
                      Pair{'A', 697, 1633}, Pair{'4', 770, 1209}, Pair{'5', 770, 1336},
                      Pair{'6', 770, 1477}, Pair{'B', 770, 1633}, Pair{'7', 852, 1209},
                      Pair{'8', 852, 1336}, Pair{'9', 852, 1477}, Pair{'C', 852, 1633},
                      Pair{'*', 941, 1209}, Pair{'0', 941, 1336}, Pair{'#', 941, 1477},
                      Pair{'D', 941, 1633}),
    [](const auto& info) { return "key_" + std::to_string(static_cast<int>(info.param.key)); });

TEST_F(Readers, SineEnergyPeaksAtTheDetunedFrequency) {
    for (const double f : {2600.0, 440.0, 1000.0}) {
        const Bytes file = make({"sin", std::to_string(f), "1"});
        // Exactly the one second of sine, without the closing zeros.
        const std::vector<double> x = words(file, 0, 44100);
        double best = 0;
        double at = 0;
        // The detuning moves 2600 Hz to about 2598.68, well inside the 5 Hz searched on either
        // side. The 0.05 Hz step is finer than the 0.1 Hz tolerance below, which the undetuned
        // frequency would miss.
        for (double g = f - 5; g <= f + 5; g += 0.05) {
            const double p = tone(x, g);
            if (p > best) {
                best = p;
                at = g;
            }
        }
        EXPECT_NEAR(at, f * detune, 0.1) << f;
        EXPECT_GT(best / energy(x), 0.99) << f;
    }
}

} // namespace
