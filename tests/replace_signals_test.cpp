// Stop signals during a replace: the old file stays and no temporary file
// is left; signals the caller ignores or blocks are no request to stop.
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

// The short name of a stop signal, or of SIGKILL, for test names.
std::string signal_name(int sig) {
    return sig == SIGTERM ? "TERM" : sig == SIGINT ? "INT" : sig == SIGHUP ? "HUP" : "KILL";
}

#ifdef DTMFGEN_FILE_FAULTS
// The writer's threads end only once the new file is in place: until then
// a stop sent to one of them finds it alive, and stops the run (the kernel
// drops a signal sent to a thread in the instant it exits), so that none
// is lost before the point of no return.
TEST_F(Replace, TheWritersThreadsEndAfterTheFileIsInPlace) {
    if (dtmfgen::threads() < 2)
        GTEST_SKIP() << "needs two CPUs or more";
    const std::string out = path("out.aiff");
    testutil::spit(out, precious);
    const std::string log = path("calls");
    EXPECT_EQ(testutil::run({"sin", "2600", "60", out}, {.env = {"LD_PRELOAD=" DTMFGEN_FILE_FAULTS,
                                                                 "DTMFGEN_LOG_CALLS=" + log}}),
              0);
    EXPECT_TRUE(complete(out));
    const std::string calls = text(log);
    ASSERT_NE(calls.find("join"), std::string::npos) << "no thread was started: " << calls;
    ASSERT_NE(calls.find("rename"), std::string::npos) << calls;
    EXPECT_GT(calls.find("join"), calls.find("rename")) << "a thread ended before the rename";
}
#endif

class Interrupted : public testutil::Scratch, public ::testing::WithParamInterface<int> {};

TEST_P(Interrupted, WhileWritingLeavesTheOldFileAndNoTemporary) {
    const int sig = GetParam();
    const std::string out = path("out.aiff");
    testutil::spit(out, precious);
    const pid_t pid =
        testutil::start(DTMFGEN_BIN, long_dialling(out), {.out = testutil::closed_output});
    ASSERT_TRUE(wait_written(pid, 8 << 20)) << "the run ended before it had written 8 MB";
    kill(pid, sig);
    EXPECT_EQ(testutil::finish(pid), 128 + sig);
    EXPECT_EQ(text(out), precious);
    if (sig != SIGKILL || unnamed_temporaries(dir)) {
        EXPECT_EQ(listing(dir), std::set<std::string>{"out.aiff"});
    }
}

#ifdef DTMFGEN_FILE_FAULTS
// A stop that comes in the last instant, while the new file is renamed
// over the old one, or after it, as the process ends, ends the run as the
// completed write it is: exit 0 and the new file, never a stopped run's
// status with the new file in place.
TEST_P(Interrupted, DuringOrAfterTheRenameEndsAsTheCompletedWrite) {
    const int sig = GetParam();
    if (sig == SIGKILL)
        GTEST_SKIP() << "SIGKILL ends the process wherever it is";
    const std::string out = path("out.aiff");
    for (const std::string when : {"DTMFGEN_STOP_AT_RENAME=", "DTMFGEN_STOP_AT_EXIT="}) {
        testutil::spit(out, precious);
        const pid_t pid = testutil::start(
            DTMFGEN_BIN, {"dtmfgen", "sin", "2600", "1", out},
            {.out = testutil::closed_output,
             .env = {"LD_PRELOAD=" DTMFGEN_FILE_FAULTS, when + std::to_string(sig)}});
        EXPECT_EQ(testutil::finish(pid), 0) << when;
        EXPECT_TRUE(complete(out)) << when;
        EXPECT_EQ(fs::file_size(out), 88274u) << when;
        EXPECT_EQ(listing(dir), std::set<std::string>{"out.aiff"}) << when;
    }
}
#endif

#ifdef DTMFGEN_FILE_FAULTS
// A stop while the writer writes what needs no work to render (a long
// silence; a dial of held words), where no piece of work looks for it:
// the run ends with the flush it came in, at most 4 MiB later, not after
// the whole file (the signals are 53 and 74 MB).
TEST_P(Interrupted, WhileWritingHeldWordsEndsWithItsFlush) {
    const int sig = GetParam();
    if (sig == SIGKILL)
        GTEST_SKIP() << "SIGKILL ends the process wherever it is";
    const std::string out = path("out.aiff");
    const std::string later = path("later");
    for (const std::vector<std::string>& line :
         {std::vector<std::string>{"dtmfgen", "dtmf", "1", ".1", "600", out},
          std::vector<std::string>{"dtmfgen", "dtmf", std::string(600, '5'), "1.4", "0", out}}) {
        testutil::spit(out, precious);
        const pid_t pid = testutil::start(DTMFGEN_BIN, line,
                                          {.out = testutil::closed_output,
                                           .env = {"LD_PRELOAD=" DTMFGEN_FILE_FAULTS,
                                                   "DTMFGEN_STOP_AT_WRITE=" + std::to_string(sig),
                                                   "DTMFGEN_COUNT_LATER_WRITES=" + later}});
        EXPECT_EQ(testutil::finish(pid), 128 + sig) << line[2].size() << " keys";
        EXPECT_EQ(text(out), precious);
        std::ifstream in(later); // written from the first write on
        unsigned long bytes = 0;
        ASSERT_TRUE(in >> bytes) << "the run wrote nothing";
        EXPECT_LE(bytes, 4u << 20) << "bytes written after the stop, " << line[2].size() << " keys";
        fs::remove(later);
    }
}
#endif

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGKILL),
                         [](const auto& info) { return signal_name(info.param); });

// Where unnamed temporary files cannot be linked in (no /proc, as in a
// mount namespace with an empty /proc here), the temporary file is named:
// it must be gone after a failure and after SIGTERM alike.
class NamedTemporary : public testutil::Scratch {
  protected:
    void SetUp() override {
        testutil::Scratch::SetUp();
        if (geteuid() != 0 || testutil::emulated || testutil::address_sanitizer)
            GTEST_SKIP() << "needs root, natively, to hide /proc in a mount namespace, and a "
                            "program that runs without /proc (not under AddressSanitizer)";
        if (testutil::spawn("unshare",
                            {"unshare", "-m", "--", "mount", "-t", "tmpfs", "none", "/proc"})
                .status != 0)
            GTEST_SKIP() << "cannot hide /proc in a mount namespace here";
    }
    // Starts program (the one built, by default) with args, /proc hidden,
    // as the user as where given.
    static pid_t start(const std::vector<std::string>& args, const testutil::Limits& lim,
                       const passwd* as = nullptr, const std::string& program = DTMFGEN_BIN) {
        std::vector<std::string> argv = {
            "unshare", "-m", "--", "sh", "-c", "mount -t tmpfs none /proc && exec \"$@\"", "sh"};
        if (as != nullptr)
            argv.insert(argv.end(), {"setpriv", "--reuid=" + std::to_string(as->pw_uid),
                                     "--regid=" + std::to_string(as->pw_gid), "--clear-groups"});
        argv.push_back(program);
        argv.insert(argv.end(), args.begin() + 1, args.end());
        return testutil::start("unshare", argv, lim);
    }
};

// A file its user may write but not read is replaced there too: the old
// file is held through a descriptor for writing, where one for reading is
// refused.
TEST_F(NamedTemporary, AFileItsUserMayOnlyWriteIsReplaced) {
    REQUIRE_TOOL(testutil::on_path("setpriv"), "setpriv (util-linux)");
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string program = testutil::reachable_copy(DTMFGEN_BIN, dir);
    ASSERT_EQ(chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const std::string out = path("out.aiff");
    testutil::spit(out, precious);
    ASSERT_EQ(chown(out.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    fs::permissions(out, fs::perms(0200));
    EXPECT_EQ(testutil::finish(start({"dtmfgen", "sin", "440", ".1", out},
                                     {.out = testutil::closed_output}, nobody, program)),
              0);
    EXPECT_TRUE(complete(out));
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0200u);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    EXPECT_EQ(listing(dir), (std::set<std::string>{"dtmfgen", "out.aiff"}));
}

TEST_F(NamedTemporary, IsRemovedAfterAFailureAndASignal) {
    const std::string out = path("out.aiff");
    testutil::spit(out, precious);
    EXPECT_EQ(testutil::finish(start(
                  {"dtmfgen", "sin", "2600", "10", out},
                  {.file_size = 10240, .ignore_xfsz = false, .out = testutil::closed_output})),
              1);
    EXPECT_EQ(text(out), precious);
    EXPECT_EQ(listing(dir), std::set<std::string>{"out.aiff"});

    const pid_t pid = start(long_dialling(out), {.out = testutil::closed_output});
    ASSERT_TRUE(wait_written(pid, 8 << 20));
    EXPECT_EQ(listing(dir).size(), 2u) << "the named temporary file is there meanwhile";
    kill(pid, SIGTERM);
    EXPECT_EQ(testutil::finish(pid), 128 + SIGTERM);
    EXPECT_EQ(text(out), precious);
    EXPECT_EQ(listing(dir), std::set<std::string>{"out.aiff"});

    EXPECT_EQ(testutil::finish(start({"dtmfgen", "dtmf", "1", ".1", ".1", out},
                                     {.out = testutil::closed_output})),
              0);
#ifdef DTMFGEN_FILE_FAULTS
    // The temporary of a file only its owner may read is made so, not
    // given the old file's bits only after it exists.
    fs::permissions(out, fs::perms(0600));
    const std::string modes = path("modes");
    EXPECT_EQ(testutil::finish(start(
                  {"dtmfgen", "sin", "440", ".1", out},
                  {.out = testutil::closed_output,
                   .env = {"LD_PRELOAD=" DTMFGEN_FILE_FAULTS, "DTMFGEN_CREATED_MODES=" + modes}})),
              0);
    std::ifstream made(modes);
    unsigned mode = 0;
    int files = 0;
    for (; made >> std::oct >> mode; ++files)
        EXPECT_EQ(mode & 077, 0u) << std::oct << mode << ": open to others as it was made";
    EXPECT_EQ(files, 1) << "one temporary made by name";
    fs::remove(modes);
#endif
    EXPECT_TRUE(complete(out));
    EXPECT_EQ(listing(dir), std::set<std::string>{"out.aiff"});
}

// ---- signals the caller ignores or blocks ------------------------------------

// A signal ignored or blocked when the program starts is no request to
// stop: the run goes on to a complete file and exit 0.
struct CallerSignal {
    const char* name;
    std::vector<int> ignored;
    std::vector<int> blocked;
    bool pending; // the blocked signal is pending at the start
    int sent;     // sent once 8 MB are written, or 0
    bool stdout_name;
};

void PrintTo(const CallerSignal& c, std::ostream* os) { *os << c.name; }

class CallerSignals : public testutil::Scratch,
                      public ::testing::WithParamInterface<CallerSignal> {};

TEST_P(CallerSignals, AreNoRequestToStop) {
    const CallerSignal& c = GetParam();
    const std::string out = path("out.aiff");
    testutil::spit(out, precious);
    const int fd = c.stdout_name ? open(out.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC) : -1;
    std::vector<std::string> argv = {"dtmfgen", "dtmf", std::string(3000, '5'),
                                     ".3",      ".1",   c.stdout_name ? "/dev/stdout" : out};
    const pid_t pid =
        testutil::start(DTMFGEN_BIN, argv,
                        {.out = fd >= 0 ? testutil::to_descriptor(fd) : testutil::closed_output,
                         .ignored = c.ignored,
                         .blocked = c.blocked,
                         .pending = c.pending});
    if (fd >= 0)
        close(fd);
    if (c.sent != 0) {
        ASSERT_TRUE(wait_written(pid, 8 << 20));
        kill(pid, c.sent);
    }
    EXPECT_EQ(testutil::finish(pid), 0);
    EXPECT_TRUE(complete(out));
    EXPECT_EQ(fs::file_size(out), 54 + 2 * (3000u * (13229 + 4410) + 10));
    EXPECT_EQ(listing(dir), std::set<std::string>{"out.aiff"});
}

INSTANTIATE_TEST_SUITE_P(
    Table, CallerSignals,
    ::testing::Values(
        CallerSignal{"nohup_then_SIGHUP", {SIGHUP}, {}, false, SIGHUP, false},
        CallerSignal{"SIGINT_ignored_as_in_a_background_job", {SIGINT}, {}, false, SIGINT, false},
        CallerSignal{"SIGTERM_blocked_and_pending_at_start", {}, {SIGTERM}, true, 0, false},
        CallerSignal{"SIGTERM_blocked_and_pending_to_stdout", {}, {SIGTERM}, true, 0, true},
        CallerSignal{"SIGTERM_blocked_then_sent", {}, {SIGTERM}, false, SIGTERM, false}),
    testutil::by_name);

} // namespace
