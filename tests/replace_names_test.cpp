// Names: links followed and kept, the longest names and paths, and the
// names of the program's own descriptors (/dev/stdout, /dev/fd/N), which
// are written through.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

TEST_F(Replace, StandardOutputRedirectedToAFileIsWrittenThereAndNeverUnlinked) {
    // The file behind /dev/stdout is open here already: it is written
    // directly, and a failure leaves it (and /dev/stdout) where they are.
    const std::string out = path("out.aiff");
    for (const rlim_t limit : {rlim_t{RLIM_INFINITY}, rlim_t{10240}}) {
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

// Any name of the standard output is written through the descriptor the
// program was given, at its offset and in its mode: what the shell wrote
// before (>>, or a group's earlier output) stays, and a socket gets the
// file. So does a pipe whose reader is slow while the program is stopped
// and continued again and again (^Z, fg): a stop cuts short the write it
// comes in, which goes on from where it was cut.
struct Through {
    const char* name; // "@" stands for a link to /dev/stdout beside the file
    enum Way { appended, after_output, socket, stopped } way;
    const char* seconds = "0.01"; // of a 2600 Hz sine (10: words patched after the rest)
};

void PrintTo(const Through& t, std::ostream* os) {
    *os << t.name
        << (t.way == Through::appended       ? " appended"
            : t.way == Through::after_output ? " after output"
            : t.way == Through::socket       ? " a socket"
                                             : " a slow pipe, stopped and continued")
        << ", " << t.seconds << " s";
}

class StandardOutput : public testutil::Scratch, public ::testing::WithParamInterface<Through> {};

TEST_P(StandardOutput, IsWrittenThroughAfterWhatWasThere) {
    const Through& c = GetParam();
    const std::vector<std::string> line = {"sin", "2600", c.seconds};
    const std::string plain = path("plain.aiff");
    ASSERT_EQ(testutil::run({line[0], line[1], line[2], plain}), 0);
    const Bytes aiff = testutil::slurp(plain);
    std::string name = c.name;
    if (name == "@") {
        name = path("link");
        fs::create_symlink("/dev/stdout", name);
    }
    std::vector<std::string> argv = {"dtmfgen", line[0], line[1], line[2], name};
    const std::string log = path("log");
    int ends[2] = {-1, -1}; // of the socket or the pipe
    int fd = -1;
    if (c.way == Through::socket) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        fd = ends[1];
    } else if (c.way == Through::stopped) {
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        fd = ends[1];
    } else {
        testutil::spit(log, precious);
        fd = open(log.c_str(), O_WRONLY | O_CLOEXEC | (c.way == Through::appended ? O_APPEND : 0));
        ASSERT_GE(fd, 0);
        if (c.way ==
            Through::after_output) { // a group's output so far: (echo x; dtmfgen ...) > log
            ASSERT_EQ(lseek(fd, 0, SEEK_END), static_cast<off_t>(precious.size()));
        }
    }
    const pid_t pid = testutil::start(DTMFGEN_BIN, argv, {.out = testutil::to_descriptor(fd)});
    close(fd);
    Bytes got;
    std::atomic<bool> read_all{false};
    std::thread stops([&] {
        while (c.way == Through::stopped && !read_all) {
            kill(pid, SIGSTOP);
            kill(pid, SIGCONT);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    if (c.way == Through::socket || c.way == Through::stopped) {
        unsigned char buf[65536];
        const std::size_t most = c.way == Through::stopped ? 4096 : sizeof buf;
        for (ssize_t n = 0; (n = read(ends[0], buf, most)) > 0;) {
            got.insert(got.end(), buf, buf + n);
            if (c.way == Through::stopped)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        close(ends[0]);
    }
    read_all = true;
    stops.join();
    EXPECT_EQ(testutil::finish(pid), 0);
    if (c.way != Through::socket && c.way != Through::stopped) {
        got = testutil::slurp(log);
        ASSERT_GE(got.size(), precious.size());
        const auto before = static_cast<std::ptrdiff_t>(precious.size());
        EXPECT_EQ(std::string(got.begin(), got.begin() + before), precious);
        got.erase(got.begin(), got.begin() + before);
    }
    EXPECT_EQ(got, aiff);
}

INSTANTIATE_TEST_SUITE_P(Names, StandardOutput,
                         ::testing::Values(Through{"/dev/stdout", Through::appended},
                                           Through{"/dev/stdout", Through::after_output},
                                           Through{"/dev/stdout", Through::after_output, "10"},
                                           Through{"/dev/stdout", Through::socket},
                                           Through{"/dev/stdout", Through::stopped, "10"},
                                           Through{"/dev/fd/1", Through::appended},
                                           Through{"/dev/fd/1", Through::socket},
                                           Through{"/proc/self/fd/1", Through::after_output},
                                           Through{"/proc/self/fd/1", Through::socket},
                                           Through{"@", Through::appended},
                                           Through{"@", Through::socket}));

#ifdef DTMFGEN_FILE_FAULTS
// A sine written through a descriptor that can be written over has a few
// words written again after the rest: a run killed before them leaves a
// file whose header claims no samples, never one that looks whole.
TEST_F(Replace, ThroughADescriptorTheSamplesAreClaimedOnlyOnceRight) {
    const std::string out = path("out.aiff");
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const int status = testutil::finish(
        testutil::start(DTMFGEN_BIN, {"dtmfgen", "sin", "2600", "10", "/dev/stdout"},
                        {.out = testutil::to_descriptor(fd),
                         .env = {"LD_PRELOAD=" DTMFGEN_FILE_FAULTS, "DTMFGEN_KILL_AT_PWRITE=1"}}));
    close(fd);
    EXPECT_EQ(status, 128 + SIGKILL);
    const Bytes f = testutil::slurp(out);
    ASSERT_GE(f.size(), 54u);
    EXPECT_EQ(testutil::be32(f, 22), 0u) << f.size() << " bytes";
}
#endif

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

#ifdef DTMFGEN_FILE_FAULTS
// A regular file that takes a FIFO's name between the look and the open
// (the shim moves it there) is looked at again, and replaced as a file
// is: never written into where it stands, as the FIFO would have been.
TEST_F(Replace, AFileThatTakesAFifosNameAsItIsOpenedIsReplaced) {
    const std::string out = path("out.aiff");
    ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
    const std::string moved = path("moved");
    testutil::spit(moved, precious);
    ASSERT_EQ(link(moved.c_str(), path("other").c_str()), 0);
    EXPECT_EQ(testutil::run({"sin", "440", ".1", out}, {.out = testutil::closed_output,
                                                        .env = {"LD_PRELOAD=" DTMFGEN_FILE_FAULTS,
                                                                "DTMFGEN_MOVE_AT_OPEN=" + moved}}),
              0);
    EXPECT_TRUE(complete(out));
    EXPECT_EQ(text(path("other")), precious);
    EXPECT_EQ(listing(dir), (std::set<std::string>{"out.aiff", "other"}));
}
#endif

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

TEST_F(Replace, PathThroughALinkAsLongAsTheKernelAllows) {
    // A 3890-byte path to a link whose target, a 250-byte name, is followed
    // from the link's folder: joined onto the whole path it would pass the
    // kernel's 4096.
    fs::path deep = dir;
    while (deep.string().size() < 3879 - 200 - 1)
        deep /= std::string(200, 'd');
    deep /= std::string(3879 - deep.string().size() - 1, 'e');
    fs::create_directories(deep);
    const std::string target(250, 't');
    const std::string link = (deep / std::string(10, 'l')).string();
    ASSERT_EQ(link.size(), 3890u);
    fs::create_symlink(target, link);
    for (int round = 0; round < 2; ++round) { // new, then replaced
        EXPECT_EQ(testutil::run({"sin", "440", ".1", link}), 0);
        EXPECT_EQ(slurp_at(deep, target).size(), 54u + 2 * (4410 + 10));
        EXPECT_TRUE(complete(slurp_at(deep, target)));
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(listing(deep), (std::set<std::string>{target, std::string(10, 'l')}));
}

// A procfs mounted elsewhere (mount -t proc proc X): X/self/fd/1, and a
// link to it, name standard output too, and are written through it after
// what was there, never replaced by a rename.
TEST_F(Replace, ADescriptorsNameInAnotherProcfsIsWrittenThrough) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount a procfs";
    const std::string proc = path("p");
    fs::create_directory(proc);
    fs::create_symlink(proc + "/self/fd/1", path("link"));
    const std::string log = path("log");
    std::string script = "mount -t proc proc '" + proc + "' || exit 99";
    for (const std::string& name :
         {proc + "/self/fd/1", path("link"), proc + "/thread-self/fd/1"}) {
        const testutil::Command c =
            testutil::command(DTMFGEN_BIN, {"dtmfgen", "sin", "440", ".01", name});
        script += "; '" + c.file + "'";
        for (std::size_t k = 1; k < c.argv.size(); ++k)
            script += " '" + c.argv[k] + "'";
        script += " || exit $?";
    }
    testutil::spit(log, precious);
    const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto r = testutil::spawn("unshare", {"unshare", "-m", "--", "sh", "-c", script},
                                   {.out = testutil::to_descriptor(fd)});
    close(fd);
    if (r.status == 99)
        GTEST_SKIP() << "cannot mount a procfs here";
    EXPECT_EQ(r.status, 0);
    const Bytes got = testutil::slurp(log);
    ASSERT_EQ(got.size(), precious.size() + std::size_t{3} * 956);
    EXPECT_EQ(std::string(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(precious.size())),
              precious);
    EXPECT_TRUE(fs::is_symlink(path("link")));
}

// A descriptor's name is told by the folder it is in, whatever its number
// of digits: /proc/self/fd/100 is descriptor 100, written through (here
// appended to, after what it held), and so is a thread's fd/7. A folder
// that merely has the same names (q/self/fd) is a folder: a file of that
// name is made there, whatever descriptor of the program has that number,
// or none. The fdinfo folders beside them name no descriptor: their files
// cannot be written.
TEST_F(Replace, DescriptorsAreNamedByTheProcfsAlone) {
    fs::create_directories(dir / "q/self/fd");
    struct Row {
        int fd;           // opened for appending to the file "held", or none (-1)
        std::string name; // what the program is told to write
        enum { through, made, refused } way; // written through fd, a new file at name, or neither
    };
    for (const Row& r :
         {Row{100, "/proc/self/fd/100", Row::through},
          Row{7, "/proc/thread-self/fd/7", Row::through}, Row{7, path("q/self/fd/7"), Row::made},
          Row{-1, path("q/self/fd/5"), Row::made}, Row{7, "/proc/self/fdinfo/7", Row::refused},
          Row{7, "/proc/thread-self/fdinfo/7", Row::refused}}) {
        const std::string held = path("held");
        testutil::spit(held, precious);
        const testutil::Command c =
            testutil::command(DTMFGEN_BIN, {"dtmfgen", "sin", "440", ".01", r.name});
        std::string script = r.fd >= 0 ? "exec " + std::to_string(r.fd) + ">>'" + held + "'; " : "";
        script += "exec '" + c.file + "'";
        for (std::size_t k = 1; k < c.argv.size(); ++k)
            script += " '" + c.argv[k] + "'";
        EXPECT_EQ(testutil::spawn("bash", {"bash", "-c", script}).status,
                  r.way == Row::refused ? 1 : 0)
            << r.name;
        const Bytes got = testutil::slurp(held);
        EXPECT_EQ(got.size(), precious.size() + (r.way == Row::through ? 956 : 0)) << r.name;
        EXPECT_EQ(
            std::string(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(precious.size())),
            precious)
            << r.name;
        EXPECT_EQ(fs::is_regular_file(r.name) && complete(r.name), r.way == Row::made) << r.name;
    }
}

// In a PID namespace of its own (with the /proc of the namespace outside),
// /dev/stdout is still recognised as the program's own descriptor: the
// file behind it is written through, a pipe gets the bytes.
TEST_F(Replace, StandardOutputInAPidNamespaceIsWrittenThrough) {
    if (geteuid() != 0 || testutil::emulated)
        GTEST_SKIP() << "needs root for a PID namespace, and the program itself";
    if (testutil::spawn("unshare", {"unshare", "--pid", "--fork", "true"}).status != 0)
        GTEST_SKIP() << "no PID namespaces here";
    const std::string out = path("so.aiff");
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    struct stat before {};
    ASSERT_EQ(fstat(fd, &before), 0);
    const auto r = testutil::spawn(
        "unshare", {"unshare", "--pid", "--fork", DTMFGEN_BIN, "sin", "440", "1", "/dev/stdout"},
        {.out = testutil::to_descriptor(fd)});
    close(fd);
    EXPECT_EQ(r.status, 0);
    struct stat after {};
    ASSERT_EQ(stat(out.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "replaced by a rename, not written through";
    EXPECT_EQ(after.st_size, 88274);
    EXPECT_TRUE(complete(out));
    EXPECT_EQ(listing(dir), std::set<std::string>{"so.aiff"});
    const auto piped = testutil::spawn(
        "sh",
        {"sh", "-c", "unshare --pid --fork \"$0\" sin 440 1 /dev/stdout | wc -c", DTMFGEN_BIN});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(std::stoul(piped.out), 88274u);
}

} // namespace
