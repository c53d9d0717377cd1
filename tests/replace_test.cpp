// Failed, interrupted and concurrent runs, through the binary: the file that
// was there keeps its old contents or gets a complete new one, links,
// devices and pipes stay as they were, and nothing is left in the folder.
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

#include "util.h"

namespace {

using testutil::Bytes;
namespace fs = std::filesystem;

using testutil::precious;

std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

std::string text(const fs::path& p) {
    const Bytes b = testutil::slurp(p);
    return {b.begin(), b.end()};
}

// True when the file is a whole AIFF file of the frames its header claims.
bool complete(const fs::path& p) {
    const Bytes f = testutil::slurp(p);
    return f.size() >= 54 && f.size() == 54 + 2 * std::size_t{testutil::be32(f, 22)} &&
           testutil::be32(f, 4) == f.size() - 8;
}

// Bytes written so far by the running process pid (zero when unknown).
std::uint64_t written(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:")
            return value;
    return 0;
}

// Waits until the running process pid has written at least bytes; false
// when it ended first or took more than 30 s.
bool wait_written(pid_t pid, std::uint64_t bytes) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (written(pid) < bytes) {
        int ws = 0;
        if (waitpid(pid, &ws, WNOHANG) != 0 || std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A signal of 20000 keys: a 706 MB file, long enough to be interrupted.
std::vector<std::string> long_dialling(const std::string& out) {
    return {"dtmfgen", "dtmf", std::string(20000, '5'), ".3", ".1", out};
}

class Replace : public testutil::Scratch {};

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

TEST_F(Replace, LinksStayAndTheFileGetsTheOldPermissions) {
    // A symlink (through a relative and an absolute hop) is followed and kept;
    // a hard link's other name keeps the old contents, as with any rename.
    fs::create_directory(path("sub"));
    const std::string target = path("sub/target.aiff");
    testutil::spit(target, precious);
    fs::permissions(target, fs::perms(0640));
    fs::create_symlink("sub/target.aiff", path("hop.aiff"));
    fs::create_symlink(path("hop.aiff"), path("link.aiff"));
    fs::create_hard_link(target, path("hard.aiff"));

    const auto r =
        testutil::spawn(DTMFGEN_BIN, {"dtmfgen", "dtmf", "1", ".1", ".1", path("link.aiff")});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fs::is_symlink(path("link.aiff")));
    EXPECT_TRUE(fs::is_symlink(path("hop.aiff")));
    EXPECT_EQ(fs::read_symlink(path("hop.aiff")), "sub/target.aiff");
    EXPECT_EQ(fs::file_size(target), 54u + 2 * (2 * 4410 + 10));
    EXPECT_TRUE(complete(target));
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
    EXPECT_EQ(text(path("hard.aiff")), precious);
    EXPECT_EQ(listing(path("sub")), std::set<std::string>{"target.aiff"});
    EXPECT_EQ(listing(dir), (std::set<std::string>{"sub", "hop.aiff", "link.aiff", "hard.aiff"}));
}

TEST_F(Replace, LongestFileNameIsWrittenThroughItsTemporaryFile) {
    const std::string name(255, 'n'); // the longest a name may be
    testutil::spit(path(name), precious);
    for (const std::string& out : {path(name), path(name.substr(1))}) {
        const auto r = testutil::spawn(DTMFGEN_BIN, {"dtmfgen", "dtmf", "1", ".01", ".01", out});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(complete(out));
    }
    EXPECT_EQ(listing(dir), (std::set<std::string>{name, name.substr(1)}));
}

TEST_F(Replace, NewFileGetsTheUsualPermissions) {
    const mode_t mask = umask(027);
    const auto r = testutil::spawn(DTMFGEN_BIN, {"dtmfgen", "sin", "440", ".1", path("new.aiff")});
    umask(mask);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fs::status(path("new.aiff")).permissions(), fs::perms(0640));
    EXPECT_TRUE(complete(path("new.aiff")));
}

TEST_F(Replace, StandardOutputRedirectedToAFileIsWrittenThereAndNeverUnlinked) {
    // The file behind /dev/stdout is open here already: it is written
    // directly, and a failure leaves it (and /dev/stdout) where they are.
    const std::string out = path("out.aiff");
    for (const rlim_t limit : {RLIM_INFINITY, rlim_t{10240}}) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const int status = testutil::finish(testutil::start(
            DTMFGEN_BIN, {"dtmfgen", "sin", "2600", "10", "/dev/stdout"},
            {.file_size = limit, .ignore_xfsz = false, .out = testutil::to_descriptor(fd)}));
        close(fd);
        EXPECT_EQ(status, limit == RLIM_INFINITY ? 0 : 1);
        ASSERT_TRUE(fs::is_regular_file(out));
        EXPECT_EQ(fs::file_size(out), limit == RLIM_INFINITY ? 882074u : limit);
        EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
        EXPECT_EQ(listing(dir), std::set<std::string>{"out.aiff"});
    }
}

TEST_F(Replace, PipeWhoseReaderStopsEndsBySigpipeAndStays) {
    // Named directly, or as /dev/stdout: either way the FIFO stays a FIFO.
    const std::string fifo = path("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const bool as_stdout : {false, true}) {
        const int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(rd, 0);
        const int wr = as_stdout ? open(fifo.c_str(), O_WRONLY | O_CLOEXEC) : -1;
        const pid_t pid = testutil::start(
            DTMFGEN_BIN, {"dtmfgen", "sin", "2600", "10", as_stdout ? "/dev/stdout" : fifo},
            {.out = as_stdout ? testutil::to_descriptor(wr) : testutil::closed_output});
        if (wr >= 0)
            close(wr);
        // Read a little of it, then go away.
        std::size_t got = 0;
        char buf[4096];
        pollfd p{rd, POLLIN, 0};
        while (got < 20000 && poll(&p, 1, 10000) > 0) {
            const ssize_t n = read(rd, buf, sizeof buf);
            if (n <= 0 && errno != EAGAIN)
                break;
            got += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        close(rd);
        EXPECT_GE(got, 20000u);
        EXPECT_EQ(testutil::finish(pid), 128 + SIGPIPE);
        EXPECT_TRUE(fs::is_fifo(fifo));
        EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
        EXPECT_EQ(listing(dir), std::set<std::string>{"pipe"});
    }
}

// True when the folder can hold unnamed temporary files, which not even
// SIGKILL leaves behind.
bool unnamed_temporaries(const fs::path& dir) {
    const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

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

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGKILL),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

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
    // Starts the program with args, /proc hidden.
    static pid_t start(const std::vector<std::string>& args, const testutil::Limits& lim) {
        std::vector<std::string> argv = {
            "unshare", "-m",       "--", "sh", "-c", "mount -t tmpfs none /proc && exec \"$@\"",
            "sh",      DTMFGEN_BIN};
        argv.insert(argv.end(), args.begin() + 1, args.end());
        return testutil::start("unshare", argv, lim);
    }
};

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

// A folder holding a file, with permission bits that the run must respect:
// as root, the run switches to the user nobody, for whom they count.
class Permissions : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() == 0) {
            const passwd* pw = getpwnam("nobody");
            if (pw == nullptr)
                GTEST_SKIP() << "running as root and there is no user nobody to switch to";
            user = pw->pw_uid;
        }
        std::string tmpl = "/tmp/dtmfgen-ro-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        base = tmpl;
        fs::permissions(base, fs::perms(0755));
        // A copy of the program that the other user can reach and run.
        program = base / "dtmfgen";
        fs::copy_file(DTMFGEN_BIN, program);
        fs::permissions(program, fs::perms(0755));
        folder = base / "ro";
        fs::create_directory(folder);
        file = folder / "out.aiff";
        testutil::spit(file, precious);
    }
    void make(unsigned folder_mode, unsigned file_mode) const {
        fs::permissions(file, fs::perms(file_mode));
        fs::permissions(folder, fs::perms(folder_mode));
    }
    void TearDown() override {
        if (!base.empty()) {
            fs::permissions(folder, fs::perms(0755));
            fs::remove_all(base);
        }
    }
    int run(const std::vector<std::string>& args, rlim_t limit = RLIM_INFINITY) const {
        return testutil::run(
            args, {.file_size = limit, .out = testutil::closed_output, .user = user}, program);
    }
    uid_t user = 0;
    fs::path base, program, folder, file;
};

TEST_F(Permissions, ReadOnlyFolderHasItsWritableFileWrittenInPlace) {
    make(0555, 0666);
    const auto ino = [](const fs::path& p) {
        struct stat st {};
        return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const auto before = ino(file);
    EXPECT_EQ(run({"dtmf", "1", ".1", ".1", file.string()}), 0);
    EXPECT_TRUE(complete(file));
    EXPECT_EQ(ino(file), before);
    EXPECT_EQ(listing(folder), std::set<std::string>{"out.aiff"});
    // A new name cannot be made there at all.
    EXPECT_EQ(run({"dtmf", "1", ".1", ".1", (folder / "new.aiff").string()}), 1);
    EXPECT_EQ(listing(folder), std::set<std::string>{"out.aiff"});
}

TEST_F(Permissions, ReadOnlyFolderFailedWriteLeavesNoPartialFileClaimingTheSignal) {
    make(0555, 0666);
    // The name cannot be removed from that folder; the file is emptied.
    EXPECT_EQ(run({"sin", "2600", "10", file.string()}, 10240), 1);
    EXPECT_EQ(listing(folder), std::set<std::string>{"out.aiff"});
    EXPECT_EQ(fs::file_size(file), 0u);
}

TEST_F(Permissions, ReadOnlyFileIsNotReplaced) {
    // The folder would allow a rename over it, but a file the user may not
    // write stays as it is, as with a shell's redirection.
    make(0777, 0444);
    EXPECT_EQ(run({"dtmf", "1", ".1", ".1", file.string()}), 1);
    EXPECT_EQ(text(file), precious);
    EXPECT_EQ(listing(folder), std::set<std::string>{"out.aiff"});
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
    [](const auto& info) { return std::string(info.param.name); });

// ---- where the file is written in place ---------------------------------------

TEST_F(Replace, ReadingDescriptorOnTheTargetStillGetsTheSafeReplace) {
    // Only names of our descriptors are written through them: a file that
    // is merely open here (exec 3<out.aiff, flock) is replaced whole.
    const std::string out = path("out.aiff");
    testutil::spit(out, precious);
    const int rd = open(out.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(rd, 0);
    const int status = testutil::finish(testutil::start(
        DTMFGEN_BIN, {"dtmfgen", "sin", "2600", "10", out},
        {.file_size = 20480, .ignore_xfsz = false, .out = testutil::closed_output, .read_fd = rd}));
    close(rd);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(text(out), precious);
    EXPECT_EQ(listing(dir), std::set<std::string>{"out.aiff"});
    // And through its descriptor's name, it is written there.
    const int rw = open(out.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(rw, 0);
    EXPECT_EQ(
        testutil::finish(testutil::start(DTMFGEN_BIN, {"dtmfgen", "sin", "2600", "1", "/dev/fd/3"},
                                         {.out = testutil::closed_output, .read_fd = rw})),
        0);
    close(rw);
    EXPECT_TRUE(complete(out));
}

TEST_F(Replace, FortyLinksAreFollowedAndFortyOneAreNot) {
    testutil::spit(path("l0"), precious);
    const auto link = [](int i) {
        std::string name = "l";
        name += std::to_string(i);
        return name;
    };
    for (int i = 1; i <= 41; ++i)
        fs::create_symlink(link(i - 1), path(link(i)));
    EXPECT_EQ(testutil::spawn(DTMFGEN_BIN, {"dtmfgen", "sin", "440", ".1", path("l41")}).status, 1);
    EXPECT_EQ(text(path("l0")), precious);
    EXPECT_EQ(testutil::spawn(DTMFGEN_BIN, {"dtmfgen", "sin", "440", ".1", path("l40")}).status, 0);
    EXPECT_TRUE(complete(path("l0")));
    EXPECT_TRUE(fs::is_symlink(path("l1")));
    EXPECT_EQ(listing(dir).size(), 42u);
}

TEST_F(Replace, PathAsLongAsTheKernelAllows) {
    // 4090 bytes in all: the temporary file's name is made relative to the
    // folder, not to the whole path.
    fs::path deep = dir;
    while (deep.string().size() < 4090 - 200 - 101)
        deep /= std::string(200, 'd');
    deep /= std::string(4090 - 101 - deep.string().size() - 1, 'e');
    fs::create_directories(deep);
    const std::string out = (deep / std::string(100, 'f')).string();
    ASSERT_EQ(out.size(), 4090u);
    for (int round = 0; round < 2; ++round) { // new, then replaced
        EXPECT_EQ(testutil::spawn(DTMFGEN_BIN, {"dtmfgen", "sin", "440", ".1", out}).status, 0);
        EXPECT_TRUE(complete(out));
        EXPECT_EQ(listing(deep).size(), 1u);
    }
}

// A fixture for the cases that need root: other users, mounts, file flags.
class AsRoot : public testutil::Scratch {
  protected:
    void SetUp() override {
        testutil::Scratch::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        fs::permissions(dir, fs::perms(0755));
        nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        program = dir / "dtmfgen"; // a copy the other user can reach and run
        fs::copy_file(DTMFGEN_BIN, program);
        fs::permissions(program, fs::perms(0755));
    }
    int run(const std::vector<std::string>& args, testutil::Limits lim = {}) const {
        lim.out = testutil::closed_output;
        return testutil::run(args, lim, program);
    }
    static std::string of(const std::string& tool, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {tool};
        argv.insert(argv.end(), args.begin(), args.end());
        return testutil::spawn(tool, argv).out;
    }
    static struct stat info(const std::string& p) {
        struct stat st {};
        EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
        return st;
    }
    const passwd* nobody = nullptr;
    fs::path program;
};

TEST_F(AsRoot, AnotherUsersFileInAStickyFolderIsWrittenAsARedirectionWould) {
    const fs::path sticky = dir / "tmp";
    fs::create_directory(sticky);
    fs::permissions(sticky, fs::perms(01777));
    const std::string out = (sticky / "out.aiff").string();
    testutil::spit(out, precious);
    fs::permissions(out, fs::perms(0666)); // root's, writable by all
    EXPECT_EQ(run({"sin", "440", ".1", out}, {.user = nobody->pw_uid}), 0);
    EXPECT_TRUE(complete(out));
    EXPECT_EQ(info(out).st_uid, 0u); // the owner stays
    EXPECT_EQ(info(out).st_mode & 07777, 0666u);
    EXPECT_EQ(listing(sticky), std::set<std::string>{"out.aiff"});
}

TEST_F(AsRoot, GroupMembersWriteTheFileAndOwnerAndGroupStay) {
    const group* audio = getgrnam("audio");
    if (audio == nullptr)
        GTEST_SKIP() << "no group audio";
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms(0777));
    const std::string out = (shared / "out.aiff").string();
    testutil::spit(out, precious);
    ASSERT_EQ(chown(out.c_str(), 1, audio->gr_gid), 0); // daemon:audio
    fs::permissions(out, fs::perms(0664));
    EXPECT_EQ(run({"sin", "440", ".1", out}, {.user = nobody->pw_uid, .group = audio->gr_gid}), 0);
    EXPECT_TRUE(complete(out));
    EXPECT_EQ(info(out).st_uid, 1u);
    EXPECT_EQ(info(out).st_gid, audio->gr_gid);
    EXPECT_EQ(info(out).st_mode & 07777, 0664u);
    // Root may give the file away: it is replaced, owner and group kept.
    EXPECT_EQ(run({"sin", "440", ".2", out}), 0);
    EXPECT_EQ(fs::file_size(out), 54u + 2 * (8820 + 10));
    EXPECT_EQ(info(out).st_uid, 1u);
    EXPECT_EQ(info(out).st_gid, audio->gr_gid);
    EXPECT_EQ(listing(shared), std::set<std::string>{"out.aiff"});
}

TEST_F(AsRoot, AclAndAttributesAreCarriedOverAndADefaultAclAppliesToNewFiles) {
    REQUIRE_TOOL(testutil::on_path("setfacl") && testutil::on_path("getfacl"), "acl");
    REQUIRE_TOOL(testutil::on_path("setfattr") && testutil::on_path("getfattr"), "attr");
    const std::string out = path("out.aiff");
    testutil::spit(out, precious);
    fs::permissions(out, fs::perms(0640));
    if (testutil::spawn("setfacl", {"setfacl", "-m", "u:nobody:rw", out}).status != 0)
        GTEST_SKIP() << "this file system has no ACLs";
    ASSERT_EQ(testutil::spawn("setfattr", {"setfattr", "-n", "user.tag", "-v", "kept", out}).status,
              0);
    const std::string acl = of("getfacl", {"-p", out});
    const mode_t mode = info(out).st_mode;
    for (const uid_t user : {uid_t{0}, nobody->pw_uid}) { // replaced, then in place
        EXPECT_EQ(run({"sin", "440", ".1", out}, {.user = user}), 0);
        EXPECT_TRUE(complete(out));
        EXPECT_EQ(of("getfacl", {"-p", out}), acl);
        EXPECT_EQ(of("getfattr", {"--only-values", "-n", "user.tag", out}), "kept");
        EXPECT_EQ(info(out).st_mode, mode); // the group bits are the mask: never wider
    }
    // A new file in a folder with a default ACL gets what touch gives it.
    const fs::path inherit = dir / "inherit";
    fs::create_directory(inherit);
    ASSERT_EQ(
        testutil::spawn("setfacl", {"setfacl", "-d", "-m", "u:nobody:rw", inherit.string()}).status,
        0);
    EXPECT_EQ(run({"sin", "440", ".1", (inherit / "new.aiff").string()}), 0);
    testutil::spit(inherit / "touched", "");
    const auto body = [](const std::string& a) {
        return a.substr(a.find('\n'));
    }; // without "# file:"
    EXPECT_EQ(body(of("getfacl", {"-p", (inherit / "new.aiff").string()})),
              body(of("getfacl", {"-p", (inherit / "touched").string()})));
    EXPECT_EQ(info((inherit / "new.aiff").string()).st_mode,
              info((inherit / "touched").string()).st_mode);
}

TEST_F(AsRoot, AppendOnlyFolderIsWrittenWithNothingLeftBehind) {
    REQUIRE_TOOL(testutil::on_path("chattr"), "chattr (e2fsprogs)");
    const fs::path kept = dir / "kept";
    fs::create_directory(kept);
    testutil::spit(kept / "old.aiff", precious);
    if (testutil::spawn("chattr", {"chattr", "+a", kept.string()}).status != 0)
        GTEST_SKIP() << "this file system has no append-only folders";
    const int old_status = run({"sin", "440", ".1", (kept / "old.aiff").string()});
    const int new_status = run({"sin", "440", ".1", (kept / "new.aiff").string()});
    const auto names = listing(kept);
    testutil::spawn("chattr", {"chattr", "-a", kept.string()});
    EXPECT_EQ(old_status, 0);
    EXPECT_EQ(new_status, 0);
    EXPECT_TRUE(complete(kept / "old.aiff"));
    EXPECT_TRUE(complete(kept / "new.aiff"));
    EXPECT_EQ(names, (std::set<std::string>{"old.aiff", "new.aiff"}));
}

TEST_F(AsRoot, BindMountedFileIsWrittenThroughTheMount) {
    const std::string out = path("out.aiff");
    const std::string source = path("source.aiff");
    testutil::spit(out, precious);
    testutil::spit(source, precious);
    // The command, its file first (the emulator, or the program itself).
    const testutil::Command c = testutil::command(program, {"dtmfgen", "sin", "440", ".1", out});
    std::string script = "mount --bind '" + source + "' '" + out + "' && exec '" + c.file + "'";
    for (std::size_t k = 1; k < c.argv.size(); ++k)
        script += " '" + c.argv[k] + "'";
    const auto r = testutil::spawn("unshare", {"unshare", "-m", "--", "sh", "-c", script});
    if (r.status != 0 && text(source) == precious && text(out) == precious &&
        testutil::spawn("unshare", {"unshare", "-m", "true"}).status != 0)
        GTEST_SKIP() << "no mount namespaces here";
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(complete(source));  // the file behind the mount
    EXPECT_EQ(text(out), precious); // outside the namespace, the name was never mounted over
    EXPECT_EQ(listing(dir), (std::set<std::string>{"dtmfgen", "out.aiff", "source.aiff"}));
}

// A read-only folder with a writable file: eight runs at once, as another
// user, leave one complete render of the eight; a run killed mid-write
// leaves no file claiming more samples than it holds.
TEST_F(AsRoot, InPlaceWritersTakeTurnsAndAKilledOneClaimsNoMoreThanItWrote) {
    const fs::path ro = dir / "ro";
    fs::create_directory(ro);
    const std::string out = (ro / "out.aiff").string();
    testutil::spit(out, precious);
    fs::permissions(out, fs::perms(0666));
    fs::permissions(ro, fs::perms(0555));
    const auto keys = [](int k) {
        return std::string(static_cast<std::size_t>(100 * k), static_cast<char>('0' + k));
    };
    std::vector<pid_t> runs;
    for (int k = 1; k <= 8; ++k)
        runs.push_back(testutil::start(program, {"dtmfgen", "dtmf", keys(k), ".3", ".1", out},
                                       {.out = testutil::closed_output, .user = nobody->pw_uid}));
    for (const pid_t p : runs)
        EXPECT_EQ(testutil::finish(p), 0);
    const Bytes got = testutil::slurp(out);
    bool one_of_them = false;
    for (int k = 1; k <= 8; ++k) {
        const std::string mine = path("mine.aiff");
        ASSERT_EQ(
            testutil::spawn(DTMFGEN_BIN, {"dtmfgen", "dtmf", keys(k), ".3", ".1", mine}).status, 0);
        one_of_them = one_of_them || testutil::slurp(mine) == got;
    }
    EXPECT_TRUE(one_of_them) << got.size() << " bytes, none of the 8 renders";

    const pid_t pid = testutil::start(program, long_dialling(out),
                                      {.out = testutil::closed_output, .user = nobody->pw_uid});
    ASSERT_TRUE(wait_written(pid, 16 << 20));
    kill(pid, SIGKILL);
    EXPECT_EQ(testutil::finish(pid), 128 + SIGKILL);
    const Bytes f = testutil::slurp(out);
    ASSERT_GE(f.size(), 54u);
    EXPECT_LE(54 + 2 * std::uint64_t{testutil::be32(f, 22)}, f.size());
    EXPECT_LE(std::uint64_t{testutil::be32(f, 4)} + 8, f.size());
    fs::permissions(ro, fs::perms(0755));
    EXPECT_EQ(listing(ro), std::set<std::string>{"out.aiff"});
}

} // namespace
