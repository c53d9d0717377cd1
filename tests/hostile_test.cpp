// Hostile command lines and starved resources, run through the binary:
// every row ends with its defined status, prints nothing but the usage text
// where that is defined, and a refused row creates or changes no file.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "util.h"

namespace {

using testutil::Bytes;
namespace fs = std::filesystem;

using testutil::precious;

// "@" in a row stands for the output path, a file that already exists.
struct Row {
    std::vector<std::string> args;
    int status;
    std::optional<std::uint32_t> frames; // of the file written; none: untouched
};

void PrintTo(const Row& r, std::ostream* os) { testutil::print_args(r.args, os); }

class Hostile : public testutil::Scratch, public ::testing::WithParamInterface<Row> {};

TEST_P(Hostile, EndsAsDefinedAndTouchesOnlyWhatItWrites) {
    const Row& row = GetParam();
    const std::string out = path("out.aiff");
    testutil::spit(out, precious);
    std::vector<std::string> argv = {"dtmfgen"};
    for (const auto& a : row.args)
        argv.push_back(a == "@" ? out : a);

    const testutil::Outcome r = testutil::spawn(DTMFGEN_BIN, argv);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, "");
    const Bytes f = testutil::slurp(out);
    if (row.frames) {
        ASSERT_EQ(f.size(), 54 + 2 * std::size_t{*row.frames});
        EXPECT_EQ(testutil::be32(f, 22), *row.frames);
    } else {
        EXPECT_EQ(std::string(f.begin(), f.end()), precious);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

std::vector<Row> numeric_rows() {
    std::vector<Row> rows;
    // Not a number and infinity, in each form strtod takes, in every place.
    for (const char* bad : {"nan", "-nan", "NAN(123)", "nan(0x7ff)", "inf", "-inf", "infinity",
                            "-Infinity", "INF", "1e400", "-1e400", "0x1p1024"}) {
        rows.push_back({{"dtmf", "123", bad, ".1", "@"}, 1, {}});
        rows.push_back({{"dtmf", "123", ".1", bad, "@"}, 1, {}});
        rows.push_back({{"sin", bad, "1", "@"}, 1, {}});
        rows.push_back({{"sin", "2600", bad, "@"}, 1, {}});
    }
    const std::vector<Row> more = {
        // Huge finite numbers.
        {{"dtmf", "1", "1e308", "0", "@"}, 1, {}},
        {{"dtmf", "1", "0x1p1023", "0", "@"}, 1, {}},
        {{"sin", "2600", "1e308", "@"}, 1, {}},
        {{"sin", "1e308", "1", "@"}, 1, {}}, // the phase product overflows
        {{"sin", "0x1p1023", "1", "@"}, 1, {}},
        {{"sin", "-1e308", "1", "@"}, 1, {}},
        {{"sin", "-1e308", ".01", "@"}, 0, 441 + 10}, // 440 steps keep the product finite
        {{"sin", "1e300", ".01", "@"}, 0, 441 + 10},  // large, but every product finite
        {{"sin", "0x1p-3", ".01", "@"}, 0, 441 + 10},
        // Negative lengths are refused; negative zero is zero.
        {{"dtmf", "1", "-.1", ".1", "@"}, 1, {}},
        {{"dtmf", "1", ".1", "-1e-9", "@"}, 1, {}},
        {{"sin", "2600", "-1", "@"}, 1, {}},
        {{"dtmf", "1", "-0", "-0.0", "@"}, 0, 10},
        {{"sin", "-0", "-0", "@"}, 0, 10},
        {{"sin", "-2600", ".1", "@"}, 0, 4410 + 10},
        // The last count that fits 32 bits, and the first that does not.
        {{"dtmf", "", "48695.77431972789", "0", "@"}, 0, 10},
        {{"dtmf", "", "48695.77434240363", "0", "@"}, 1, {}},
        {{"dtmf", "", "0", "48695.77434240363", "@"}, 1, {}},
        {{"dtmf", "1", "48695.7743", "48695.7743", "@"}, 1, {}}, // their sum does not
        // The first signal longer than a file can hold (the last that fits
        // would take 17 GB of samples; its count is checked by the tests of
        // the limit itself).
        {{"sin", "1", "48695.77359410431", "@"}, 1, {}},
        {{"dtmf", "1", "48695.77359410431", "0", "@"}, 1, {}},
        {{"dtmf", "11", "24347.9", "0", "@"}, 1, {}},
        // A long key string with a tiny length.
        {{"dtmf", std::string(100000, '1'), "1e-5", "1e-5", "@"}, 0, 10},
        {{"dtmf", std::string(100000, '#'), ".0001", ".0001", "@"}, 0, 100000 * 8 + 10},
    };
    rows.insert(rows.end(), more.begin(), more.end());
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Numbers, Hostile, ::testing::ValuesIn(numeric_rows()));

const std::string long_name(5000, 'a');

INSTANTIATE_TEST_SUITE_P(
    Paths, Hostile,
    ::testing::Values(Row{{"dtmf", "1", ".1", ".1", "/nonexistent-folder/x.aiff"}, 1, {}},
                      Row{{"dtmf", "1", ".1", ".1", ""}, 1, {}},
                      Row{{"dtmf", "1", ".1", ".1", "/tmp/" + long_name}, 1, {}},
                      Row{{"dtmf", "1", ".1", ".1", "/tmp/" + std::string(300, 'b')}, 1, {}},
                      Row{{"dtmf", "1", ".1", ".1", "/"}, 1, {}},
                      Row{{"dtmf", "1", ".1", ".1", "/dev/full"}, 1, {}},
                      Row{{"sin", "2600", "1", "/dev/full"}, 1, {}},
                      Row{{"dtmf", "1", ".1", ".1", "/dev/null"}, 0, {}}));

TEST_F(Hostile, OutputPathThatIsAFolderIsLeftAlone) {
    fs::create_directory(path("folder"));
    const auto r =
        testutil::spawn(DTMFGEN_BIN, {"dtmfgen", "dtmf", "1", ".1", ".1", path("folder")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fs::is_directory(path("folder")));
    EXPECT_TRUE(fs::is_empty(path("folder")));
}

TEST_F(Hostile, StandardOutputAsTheFileGetsTheFileAlone) {
    const auto r =
        testutil::spawn(DTMFGEN_BIN, {"dtmfgen", "dtmf", "159#", ".05", ".05", "/dev/stdout"});
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.out.size(), 54u + 2 * (4 * 2 * 2205 + 10));
    EXPECT_EQ(r.out.substr(0, 4), "FORM");
}

TEST_F(Hostile, EveryByteAmongTheKeysSoundsOnlyForKeys) {
    std::string keys;
    for (int c = 1; c < 256; ++c)
        keys += static_cast<char>(c);
    const std::string out = path("bytes.aiff");
    const auto r = testutil::spawn(DTMFGEN_BIN, {"dtmfgen", "dtmf", keys, ".002", ".001", out});
    ASSERT_EQ(r.status, 0);
    const Bytes f = testutil::slurp(out);
    const std::size_t ton = 88;
    const std::size_t slot = ton + 44;
    ASSERT_EQ(f.size(), 54 + 2 * (255 * slot + 10));
    const std::string pad = "0123456789ABCD*#";
    // Silence is written as the word of the centre, which need not be 0 when
    // the extremes are not symmetric; the last spare sample is silence.
    const int quiet = testutil::word(f, 255 * slot + 9);
    for (std::size_t k = 0; k < keys.size(); ++k) {
        bool sound = false;
        for (std::size_t i = 0; i < slot; ++i)
            sound = sound || testutil::word(f, k * slot + i) != quiet;
        EXPECT_EQ(sound, pad.find(keys[k]) != std::string::npos) << "byte " << k + 1;
    }
}

// The exit status of the command line args writing out, under lim.
int run_to(std::vector<std::string> args, const std::string& out,
           const testutil::Limits& lim = {}) {
    args.push_back(out);
    return testutil::run(args, lim);
}

// Long signals need no more memory than short ones: under an address-space
// limit far below what their samples would take (8 bytes each), where not
// every thread can have its stack, they are written whole, the same bytes
// as without the limit.
TEST_F(Hostile, LongSignalsFitInLittleAddressSpace) {
    // AddressSanitizer reserves terabytes of address space.
    if (testutil::address_sanitizer)
        GTEST_SKIP() << "address-space limits do not apply under AddressSanitizer";
    if (testutil::emulated)
        GTEST_SKIP() << "an address-space limit would bind the emulator, not the program";
    struct Case {
        std::vector<std::string> args;
        rlim_t limit;
        bool compare; // with a run without the limit
    };
    const std::string out = path("big.aiff");
    const std::string free = path("free.aiff");
    for (const Case& c :
         std::vector<Case>{{{"sin", "2600", "600"}, rlim_t{64} << 20, true}, // 212 MB of samples
                           {{"dtmf", "1", "300", "300"}, rlim_t{64} << 20, true},  // 106 MB
                           {{"sin", "2600", "3600"}, rlim_t{256} << 20, false}}) { // 1 h: 1270 MB
        EXPECT_EQ(run_to(c.args, out, {.address_space = c.limit}), 0)
            << c.args[0] << " " << c.args[2];
        const std::uint64_t ns =
            c.args[0] == "sin" ? 44100 * std::stoull(c.args[2]) + 10 : 44100 * 600 + 10;
        EXPECT_EQ(fs::file_size(out), 54 + 2 * ns);
        if (c.compare) {
            ASSERT_EQ(run_to(c.args, free), 0);
            EXPECT_EQ(testutil::slurp(out), testutil::slurp(free)) << c.args[0];
            fs::remove(free);
        }
        fs::remove(out);
    }
}

// The tasks (threads included) of the user uid, as RLIMIT_NPROC counts them.
rlim_t tasks_of(uid_t uid) {
    rlim_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::ifstream status(e.path() / "status");
        std::string key;
        rlim_t threads = 0;
        bool mine = false;
        while (status >> key) {
            if (key == "Uid:") {
                uid_t real = 0;
                status >> real;
                mine = real == uid;
            } else if (key == "Threads:") {
                status >> threads;
            }
        }
        n += mine ? threads : 0;
    }
    return n;
}

// Where no thread can be started, the calling thread renders alone: the
// same file, exit 0, nothing printed.
TEST_F(Hostile, NoThreadsToBeHadIsNoFailure) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the program as nobody";
    if (testutil::emulated)
        GTEST_SKIP() << "the limit would bind the emulator's own threads";
    if (testutil::address_sanitizer)
        GTEST_SKIP() << "LeakSanitizer needs a thread of its own at exit";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    fs::permissions(dir, fs::perms::all);
    const std::string limited = path("limited.aiff");
    const std::string free = path("free.aiff");
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"sin", "2600", "20"},
                                               {"dtmf", "0123456789ABCD*#", ".3", ".1"},
                                               {"dtmf", "5", "5", "0"}}) {
        // Room for the program itself, not one thread more.
        EXPECT_EQ(run_to(args, limited,
                         {.user = nobody->pw_uid, .processes = tasks_of(nobody->pw_uid) + 1}),
                  0)
            << args[1];
        ASSERT_EQ(run_to(args, free), 0);
        EXPECT_EQ(testutil::slurp(limited), testutil::slurp(free)) << args[1];
    }
}

} // namespace
