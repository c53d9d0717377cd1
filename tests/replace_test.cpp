// Failed and concurrent runs, through the binary: the file that was there
// keeps its old contents or gets a complete new one, and nothing is left
// in the folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "replace.h"

namespace {

using testutil::Bytes;
using testutil::precious;
namespace fs = std::filesystem;
using namespace replace_test;

struct Failure {
    const char* name;
    std::vector<std::string> args; // "@" stands for the output path
    rlim_t limit;                  // file-size limit of the run
    bool ignore_xfsz;
    bool through_link; // the output path is a symlink to the old file
    bool old_file;     // there is a file to keep, else none must appear
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

class FailedWrite : public testutil::Scratch, public ::testing::WithParamInterface<Failure> {};

TEST_P(FailedWrite, KeepsTheOldFileAndLeavesNothingBeside) {
    const Failure& c = GetParam();
    const std::string target = path("target.aiff");
    const std::string link = path("link.aiff");
    if (c.old_file)
        testutil::spit(target, precious);
    if (c.through_link)
        fs::create_symlink("target.aiff", link);
    std::vector<std::string> argv = {"dtmfgen"};
    for (const auto& a : c.args)
        argv.push_back(a == "@" ? (c.through_link ? link : target) : a);
    const int status = testutil::finish(testutil::start(
        DTMFGEN_BIN, argv,
        {.file_size = c.limit, .ignore_xfsz = c.ignore_xfsz, .out = testutil::closed_output}));

    EXPECT_EQ(status, 1);
    std::set<std::string> expected;
    if (c.old_file) {
        expected.insert("target.aiff");
        EXPECT_EQ(text(target), precious);
    }
    if (c.through_link) {
        expected.insert("link.aiff");
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), "target.aiff");
    }
    EXPECT_EQ(listing(dir), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, FailedWrite,
    ::testing::Values(
        // 882 074 bytes wanted of a 10-second sine.
        Failure{"sine_limit_xfsz_ignored", {"sin", "2600", "10", "@"}, 100000, true, false, true},
        Failure{"sine_limit_xfsz_default", {"sin", "2600", "10", "@"}, 100000, false, false, true},
        Failure{"keypad_limit_xfsz_default",
                {"dtmf", "0123456789ABCD*#", ".3", ".1", "@"},
                300001,
                false,
                false,
                true},
        Failure{"header_fits_samples_not", {"sin", "2600", "1", "@"}, 54, false, false, true},
        Failure{"one_byte_short", {"sin", "2600", "1", "@"}, 88273, false, false, true},
        Failure{"through_symlink", {"sin", "2600", "10", "@"}, 10240, false, true, true},
        Failure{
            "through_symlink_xfsz_ignored", {"sin", "2600", "10", "@"}, 10240, true, true, true},
        Failure{"dangling_symlink", {"sin", "2600", "10", "@"}, 10240, false, true, false},
        Failure{"new_file", {"dtmf", "123", ".3", ".1", "@"}, 1000, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Replace, ExactlyEnoughRoomWritesTheWholeFile) {
    const std::string out = path("out.aiff");
    testutil::spit(out, precious);
    const auto r = testutil::spawn(DTMFGEN_BIN, {"dtmfgen", "sin", "2600", "1", out},
                                   {.file_size = 88274, .ignore_xfsz = false});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fs::file_size(out), 88274u);
    EXPECT_TRUE(complete(out));
    EXPECT_EQ(listing(dir), std::set<std::string>{"out.aiff"});
}

TEST_F(Replace, ConcurrentRunsEachLeaveACompleteFile) {
    // The later rename wins; the file is always one of the two, whole.
    const std::string out = path("out.aiff");
    const std::vector<std::string> first = {"dtmfgen", "dtmf", std::string(2000, '7'), ".3", ".1"};
    const std::vector<std::string> second = {"dtmfgen", "dtmf", "123", ".1", ".1"};
    auto with = [](std::vector<std::string> a, const std::string& o) {
        a.push_back(o);
        return a;
    };
    ASSERT_EQ(testutil::spawn(DTMFGEN_BIN, with(first, path("a.aiff"))).status, 0);
    ASSERT_EQ(testutil::spawn(DTMFGEN_BIN, with(second, path("b.aiff"))).status, 0);
    const Bytes a = testutil::slurp(path("a.aiff"));
    const Bytes b = testutil::slurp(path("b.aiff"));
    for (int round = 0; round < 3; ++round) {
        const pid_t one =
            testutil::start(DTMFGEN_BIN, with(first, out), {.out = testutil::closed_output});
        EXPECT_TRUE(wait_written(one, 1 << 20));
        const pid_t two =
            testutil::start(DTMFGEN_BIN, with(second, out), {.out = testutil::closed_output});
        EXPECT_EQ(testutil::finish(two), 0);
        EXPECT_EQ(testutil::finish(one), 0);
        const Bytes f = testutil::slurp(out);
        EXPECT_TRUE(f == a || f == b) << "round " << round << ": " << f.size() << " bytes";
        EXPECT_EQ(listing(dir), (std::set<std::string>{"a.aiff", "b.aiff", "out.aiff"}));
    }
}

TEST(Usage, UnwritableStandardOutputExitsOne) {
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    for (const testutil::Output out : {testutil::to_descriptor(full), testutil::closed_output}) {
        const int status =
            testutil::finish(testutil::start(DTMFGEN_BIN, {"dtmfgen"}, {.out = out}));
        EXPECT_EQ(status, 1) << (out.kind == testutil::Output::closed ? "closed" : "/dev/full");
    }
    close(full);
}

} // namespace
