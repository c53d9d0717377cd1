// Failed, interrupted and concurrent runs, through the binary: the file that
// was there keeps its old contents or gets a complete new one, links,
// devices and pipes stay as they were, and nothing is left in the folder.
#include <gtest/gtest.h>

#include <fcntl.h>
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

const std::string precious = "precious";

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
    const int status = testutil::finish(
        testutil::start(DTMFGEN_BIN, argv, "/dev/null",
                        {.file_size = c.limit, .ignore_xfsz = c.ignore_xfsz, .stdout_fd = -2}));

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
                                   dir / ".stdout", {.file_size = 88274, .ignore_xfsz = false});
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

    const auto r = testutil::spawn(
        DTMFGEN_BIN, {"dtmfgen", "dtmf", "1", ".1", ".1", path("link.aiff")}, dir / ".stdout");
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
        const auto r = testutil::spawn(DTMFGEN_BIN, {"dtmfgen", "dtmf", "1", ".01", ".01", out},
                                       dir / ".stdout");
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(complete(out));
    }
    EXPECT_EQ(listing(dir), (std::set<std::string>{name, name.substr(1)}));
}

TEST_F(Replace, NewFileGetsTheUsualPermissions) {
    const mode_t mask = umask(027);
    const auto r = testutil::spawn(DTMFGEN_BIN, {"dtmfgen", "sin", "440", ".1", path("new.aiff")},
                                   dir / ".stdout");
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
            DTMFGEN_BIN, {"dtmfgen", "sin", "2600", "10", "/dev/stdout"}, "/dev/null",
            {.file_size = limit, .ignore_xfsz = false, .stdout_fd = fd}));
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
            "/dev/null", {.stdout_fd = as_stdout ? wr : -2});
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
        testutil::start(DTMFGEN_BIN, long_dialling(out), "/dev/null", {.stdout_fd = -2});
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
                            {"unshare", "-m", "--", "mount", "-t", "tmpfs", "none", "/proc"},
                            dir / ".stdout")
                .status != 0)
            GTEST_SKIP() << "cannot hide /proc in a mount namespace here";
    }
    // Starts the program with args, /proc hidden.
    static pid_t start(const std::vector<std::string>& args, const testutil::Limits& lim) {
        std::vector<std::string> argv = {
            "unshare", "-m",       "--", "sh", "-c", "mount -t tmpfs none /proc && exec \"$@\"",
            "sh",      DTMFGEN_BIN};
        argv.insert(argv.end(), args.begin() + 1, args.end());
        return testutil::start("unshare", argv, "/dev/null", lim);
    }
};

TEST_F(NamedTemporary, IsRemovedAfterAFailureAndASignal) {
    const std::string out = path("out.aiff");
    testutil::spit(out, precious);
    EXPECT_EQ(testutil::finish(start({"dtmfgen", "sin", "2600", "10", out},
                                     {.file_size = 10240, .ignore_xfsz = false, .stdout_fd = -2})),
              1);
    EXPECT_EQ(text(out), precious);
    EXPECT_EQ(listing(dir), std::set<std::string>{"out.aiff"});

    const pid_t pid = start(long_dialling(out), {.stdout_fd = -2});
    ASSERT_TRUE(wait_written(pid, 8 << 20));
    EXPECT_EQ(listing(dir).size(), 2u) << "the named temporary file is there meanwhile";
    kill(pid, SIGTERM);
    EXPECT_EQ(testutil::finish(pid), 128 + SIGTERM);
    EXPECT_EQ(text(out), precious);
    EXPECT_EQ(listing(dir), std::set<std::string>{"out.aiff"});

    EXPECT_EQ(testutil::finish(start({"dtmfgen", "dtmf", "1", ".1", ".1", out}, {.stdout_fd = -2})),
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
    ASSERT_EQ(testutil::spawn(DTMFGEN_BIN, with(first, path("a.aiff")), dir / ".stdout").status, 0);
    ASSERT_EQ(testutil::spawn(DTMFGEN_BIN, with(second, path("b.aiff")), dir / ".stdout").status,
              0);
    const Bytes a = testutil::slurp(path("a.aiff"));
    const Bytes b = testutil::slurp(path("b.aiff"));
    for (int round = 0; round < 3; ++round) {
        const pid_t one =
            testutil::start(DTMFGEN_BIN, with(first, out), "/dev/null", {.stdout_fd = -2});
        EXPECT_TRUE(wait_written(one, 1 << 20));
        const pid_t two =
            testutil::start(DTMFGEN_BIN, with(second, out), "/dev/null", {.stdout_fd = -2});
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
    for (const int fd : {full, -2}) {
        const int status = testutil::finish(
            testutil::start(DTMFGEN_BIN, {"dtmfgen"}, "/dev/null", {.stdout_fd = fd}));
        EXPECT_EQ(status, 1) << (fd == -2 ? "closed" : "/dev/full");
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
    int run(const std::vector<std::string>& args, rlim_t limit = RLIM_INFINITY) {
        std::vector<std::string> argv = {"dtmfgen"};
        argv.insert(argv.end(), args.begin(), args.end());
        return testutil::finish(testutil::start(
            program, argv, "/dev/null", {.file_size = limit, .stdout_fd = -2, .user = user}));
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

} // namespace
