// Failed and concurrent runs, through the binary: the file that was there
// keeps its old contents or gets a complete new one, and nothing is left
// in the folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#if __has_include(<linux/landlock.h>)
#include <linux/landlock.h>
#endif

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
    testutil::by_name);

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

// A full file system: the old file stays whole, with what it carries,
// whether the run would replace it (and copying its attributes runs out of
// space) or write it in place (its folder keeps its names: the space for
// the new file is reserved first, and there is none). A new file of the
// old one's size fits in its blocks, unless the file system copies what is
// written over (btrfs, or a reflinked copy on XFS).
struct Full {
    const char* name;
    const char* type;  // of the file system, as mkfs.TYPE makes it (tmpfs: of 2 MiB)
    std::size_t xattr; // bytes of an extended attribute on the old file (0: none)
    bool acl;          // an access ACL on the old file
    bool append_only;  // the folder keeps its names, so the file is written in place
    bool same_size;    // the new file is as long as the old one, else twice as long
    bool reflinked;    // the old file shares its blocks with a copy
};

void PrintTo(const Full& f, std::ostream* os) { *os << f.name; }

class FullDisk : public AsRoot, public ::testing::WithParamInterface<Full> {
  protected:
    void SetUp() override {
        AsRoot::SetUp();
        if (IsSkipped())
            return;
        const Full& c = GetParam();
        mnt = dir / "m";
        fs::create_directory(mnt);
        std::vector<std::string> mount = {"mount",   "-t",    "tmpfs",     "-o",
                                          "size=2m", "tmpfs", mnt.string()};
        const std::string type = c.type;
        if (type != "tmpfs") { // an image of its own, through a loop device
            const std::string mkfs = "mkfs." + type;
            REQUIRE_TOOL(testutil::on_path(mkfs), mkfs);
            const std::string image = path("fs.img");
            testutil::spit(image, "");
            // At least what XFS and btrfs take.
            const bool ext = type.starts_with("ext");
            fs::resize_file(image, ext ? 16u << 20 : type == "xfs" ? 320u << 20 : 128u << 20);
            ASSERT_EQ(testutil::spawn(mkfs, {mkfs, "-q", ext ? "-F" : "-f", image}).status, 0);
            mount = {"mount", "-o", "loop", image, mnt.string()};
        }
        REQUIRE_TOOL(testutil::on_path("setfattr") && testutil::on_path("setfacl"),
                     "setfattr and setfacl (attr, acl)");
        if (testutil::spawn("mount", mount).status != 0) {
            mnt.clear();
            GTEST_SKIP() << "cannot mount a " << c.type << " here";
        }
    }
    void TearDown() override {
        if (!mnt.empty()) {
            if (!kept.empty())
                testutil::spawn("chattr", {"chattr", "-a", kept.string()});
            testutil::spawn("umount", {"umount", "-l", mnt.string()});
        }
        AsRoot::TearDown();
    }
    // Fills the file system as dd would, in blocks of 64 KiB and then, in a
    // second file, of 4 KiB (a file system may give back what it had set
    // aside for the first when it is closed).
    void fill() const {
        static const std::vector<char> zeros(std::size_t{64} << 10);
        for (const std::size_t block : {std::size_t{64} << 10, std::size_t{4} << 10}) {
            const fs::path f = mnt / ("fill" + std::to_string(block));
            const int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0)
                return; // not even a file without data
            while (write(fd, zeros.data(), block) == static_cast<ssize_t>(block)) {
            }
            close(fd);
        }
    }
    fs::path mnt, kept;
};

TEST_P(FullDisk, KeepsTheOldFileWholeWithWhatItCarries) {
    const Full& c = GetParam();
    fs::path folder = mnt;
    if (c.append_only) {
        folder = kept = mnt / "kept";
        fs::create_directory(kept);
    }
    const std::string out = (folder / "out").string();
    ASSERT_EQ(testutil::run({"sin", "440", "5", out}), 0);
    if (c.reflinked) {
        const std::string copy = (mnt / "copy").string();
        ASSERT_EQ(testutil::spawn("cp", {"cp", "--reflink=always", out, copy}).status, 0);
        ASSERT_EQ(testutil::spawn("cp", {"cp", "--reflink=always", copy, out}).status, 0);
    }
    if (c.xattr > 0) {
        ASSERT_EQ(testutil::spawn("setfattr", {"setfattr", "-n", "user.big", "-v",
                                               std::string(c.xattr, 'x'), out})
                      .status,
                  0);
    }
    if (c.acl) {
        ASSERT_EQ(testutil::spawn("setfacl", {"setfacl", "-m", "u:nobody:r", out}).status, 0);
    }
    if (c.append_only && testutil::spawn("chattr", {"chattr", "+a", kept.string()}).status != 0)
        GTEST_SKIP() << "this file system has no append-only folders";
    const Bytes before = testutil::slurp(out);
    const std::string attributes = of("getfattr", {"-d", "-m", "-", "--absolute-names", out});
    fill();
    const std::set<std::string> names = listing(folder);

    EXPECT_EQ(testutil::run({"sin", "2600", c.same_size ? "5" : "10", out}), 1);
    EXPECT_EQ(testutil::slurp(out), before);
    EXPECT_EQ(of("getfattr", {"-d", "-m", "-", "--absolute-names", out}), attributes);
    EXPECT_EQ(listing(folder), names);

    // With the room given back, the same run writes the file (in place
    // too where the file system has no fallocate of its own: ext3).
    for (const char* f : {"fill65536", "fill4096"})
        fs::remove(mnt / f);
    sync(); // btrfs frees the blocks of removed files as it commits
    EXPECT_EQ(testutil::run({"sin", "2600", "5", out}), 0);
    EXPECT_TRUE(complete(out));
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, FullDisk,
    ::testing::Values(Full{"xfs_large_attribute", "xfs", 30000, false, false, false, false},
                      Full{"xfs_acl", "xfs", 0, true, false, false, false},
                      Full{"xfs_in_place", "xfs", 0, false, true, false, false},
                      Full{"xfs_reflinked_in_place", "xfs", 0, false, true, true, true},
                      Full{"ext4_attribute", "ext4", 900, false, false, false, false},
                      Full{"ext4_acl_in_place", "ext4", 0, true, true, false, false},
                      Full{"ext3_in_place", "ext3", 0, false, true, false, false},
                      Full{"tmpfs_attribute", "tmpfs", 3000, false, false, false, false},
                      Full{"tmpfs_in_place", "tmpfs", 3000, true, true, false, false},
                      Full{"btrfs_attribute", "btrfs", 3000, false, false, false, false},
                      Full{"btrfs_in_place", "btrfs", 0, false, true, true, false}),
    testutil::by_name);

// A name that changes under the runs, again and again (a file removed and
// made anew, a file and a link to another swapped): a run looks again
// where the name changed between its look and its hold, or took another
// hand as its new file was put in place, and fails only where its ten
// looks all found the name changing (counted by the shim where it can be
// preloaded: elsewhere a failed run is taken as one). No run leaves
// anything beside the name, which ends holding one of the files that took
// it.
struct Churn {
    const char* name;
    bool link; // a link to another file takes the name's place in turn
};

void PrintTo(const Churn& c, std::ostream* os) { *os << c.name; }

class ChangingName : public testutil::Scratch, public ::testing::WithParamInterface<Churn> {};

TEST_P(ChangingName, FailsARunOnlyWhereItsLooksRunOut) {
    const std::string out = path("out.aiff");
    testutil::spit(out, precious);
    testutil::spit(path("real.aiff"), precious);
    std::atomic<bool> done{false};
    std::thread churn([&] {
        const std::string file = path("file.tmp");
        const std::string link = path("link.tmp");
        while (!done.load()) {
            if (GetParam().link) {
                testutil::spit(file, precious);
                rename(file.c_str(), out.c_str());
                [[maybe_unused]] const int made = symlink("real.aiff", link.c_str());
                rename(link.c_str(), out.c_str());
            } else {
                unlink(out.c_str());
                testutil::spit(out, precious);
            }
        }
    });
    const std::string looks = path("looks.tmp");
    testutil::Limits lim{.out = testutil::closed_output};
#ifdef DTMFGEN_FILE_FAULTS
    const bool counted = true;
    lim.env = {"LD_PRELOAD=" DTMFGEN_FILE_FAULTS, "DTMFGEN_COUNT_LOOKS=" + looks};
#else
    const bool counted = false;
#endif
    int failed = 0; // before its tenth look
    int runs = 0;
    const auto start = std::chrono::steady_clock::now();
    for (; testutil::another_try(runs, testutil::emulated ? 40 : 200, start); ++runs) {
        fs::remove(looks);
        if (testutil::run({"dtmf", "1", ".01", ".01", out}, lim) != 0 && counted &&
            text(looks) != "10\n")
            ++failed;
    }
    done = true;
    churn.join();
    EXPECT_EQ(failed, 0) << "of " << runs << " runs";
    for (const std::string& name : listing(dir))
        EXPECT_TRUE(name == "out.aiff" || name == "real.aiff" || name.ends_with(".tmp")) << name;
    const Bytes real = testutil::slurp(path("real.aiff"));
    EXPECT_TRUE(complete(real) || real == Bytes(precious.begin(), precious.end()));
    if (fs::is_symlink(out))
        EXPECT_EQ(fs::read_symlink(out), "real.aiff");
    else
        EXPECT_TRUE(complete(out) || text(out) == precious);
}

INSTANTIATE_TEST_SUITE_P(Races, ChangingName,
                         ::testing::Values(Churn{"removed_and_made_again", false},
                                           Churn{"a_link_in_turn", true}),
                         testutil::by_name);

#ifdef DTMFGEN_FILE_FAULTS
// Every close of a run failed in turn (a file system that reports a lost
// write when the file is closed): a run that says it wrote the file leaves
// the whole new file, and one that says it failed leaves the old one (a
// file written in place: the old one, or emptied), with nothing beside it.
struct Closing {
    const char* name;
    bool old_file;    // a file to replace, else a new name
    bool append_only; // the folder keeps its names: written in place (as root)
    // Run with the fewest descriptors that write the file (ulimit -n): the
    // checked close has its descriptor even there.
    bool fewest_descriptors = false;
};

void PrintTo(const Closing& c, std::ostream* os) { *os << c.name; }

class FailedClose : public testutil::Scratch, public ::testing::WithParamInterface<Closing> {
  protected:
    void TearDown() override {
        if (!kept.empty())
            testutil::spawn("chattr", {"chattr", "-a", kept.string()});
        testutil::Scratch::TearDown();
    }
    fs::path kept;
};

TEST_P(FailedClose, NeverReportsAFileOtherThanTheOneLeft) {
    const Closing& c = GetParam();
    fs::path folder = dir / "run";
    fs::create_directory(folder);
    const std::string out = (folder / "out.aiff").string();
    if (c.old_file)
        testutil::spit(out, precious);
    if (c.append_only) {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, for an append-only folder";
        REQUIRE_TOOL(testutil::on_path("chattr"), "chattr (e2fsprogs)");
        if (testutil::spawn("chattr", {"chattr", "+a", folder.string()}).status != 0)
            GTEST_SKIP() << "this file system has no append-only folders";
        kept = folder;
    }
    const std::vector<std::string> line = {"sin", "2600", "1"};
    const std::string want = path("want.aiff");
    ASSERT_EQ(testutil::run({line[0], line[1], line[2], want}), 0);
    const Bytes whole = testutil::slurp(want);
    rlim_t files = RLIM_INFINITY;
    const auto run = [&](const std::string& env) {
        return testutil::run({line[0], line[1], line[2], out},
                             {.out = testutil::closed_output,
                              .env = {"LD_PRELOAD=" DTMFGEN_FILE_FAULTS, env},
                              .files = files});
    };
    const auto restore = [&] {
        if (c.old_file) {
            const int fd = open(out.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, precious.data(), precious.size()), ssize_t(precious.size()));
            close(fd);
        } else if (!c.append_only) {
            fs::remove(out);
        }
    };
    const std::string count = path("count");
    if (c.fewest_descriptors) {
        if (testutil::emulated)
            GTEST_SKIP() << "the emulator's own descriptors would count";
        // (Below some, the loader cannot start the program: 127.)
        for (files = 4; files < 32 && run("DTMFGEN_COUNT_CLOSE=" + count) != 0; ++files)
            restore();
        ASSERT_LT(files, 32u) << "no limit wrote the file";
        restore();
    }
    ASSERT_EQ(run("DTMFGEN_COUNT_CLOSE=" + count), 0);
    const unsigned long calls = std::stoul(replace_test::text(count));
    ASSERT_GT(calls, 0u);
    int failures = 0;
    for (unsigned long n = 1; n <= calls; ++n) {
        restore();
        const std::set<std::string> before = listing(folder);
        const int status = run("DTMFGEN_FAIL_CLOSE=" + std::to_string(n));
        const Bytes f = fs::exists(out) ? testutil::slurp(out) : Bytes{};
        if (status == 0) {
            EXPECT_TRUE(f == whole)
                << "close #" << n << " failed, exit 0: " << f.size() << " bytes";
        } else {
            EXPECT_EQ(status, 1) << "close #" << n;
            const bool old = c.old_file ? f == Bytes(precious.begin(), precious.end())
                                        : !fs::exists(out) || c.append_only;
            EXPECT_TRUE(old || (c.append_only && f.empty()))
                << "close #" << n << " failed, exit 1: " << f.size() << " bytes";
            ++failures;
        }
        std::set<std::string> names = before;
        if (status == 0)
            names.insert("out.aiff");
        EXPECT_EQ(listing(folder), names) << "close #" << n;
    }
    EXPECT_GT(failures, 0) << "no failed close was ever noticed";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FailedClose,
    ::testing::Values(Closing{"replaced", true, false}, Closing{"new_name", false, false},
                      Closing{"in_place", true, true},
                      Closing{"in_place_fewest_descriptors", true, true, true}),
    testutil::by_name);
#endif

#if __has_include(<linux/landlock.h>) && defined(SYS_landlock_create_ruleset)
// The program run on args under Landlock with the right to make regular
// files handled and granted nowhere: an unnamed file can still be made
// (O_TMPFILE), but given no name. Its status; -1 where the kernel has no
// Landlock.
int run_making_no_files(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"dtmfgen"};
    argv.insert(argv.end(), args.begin(), args.end());
    const testutil::Command cmd = testutil::command(DTMFGEN_BIN, argv);
    std::vector<char*> v;
    for (const std::string& a : cmd.argv)
        v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 1) < 0)
            _exit(126);
        landlock_ruleset_attr rules{};
        rules.handled_access_fs = LANDLOCK_ACCESS_FS_MAKE_REG;
        const long set = syscall(SYS_landlock_create_ruleset, &rules, sizeof rules, 0);
        if (set < 0)
            _exit(125);
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            syscall(SYS_landlock_restrict_self, set, 0) != 0)
            _exit(126);
        execv(cmd.file.c_str(), v.data());
        _exit(127);
    }
    const int status = testutil::finish(pid);
    return status == 125 ? -1 : status;
}

// A folder that lets a file be made unnamed but refuses it a name: an old
// file there is written in place, as the shell's `>` writes it (exit 0,
// its other name sees the new contents); a new name, which cannot be made
// at all, fails the run with nothing left.
TEST_F(Replace, AFolderThatRefusesANewNameIsWrittenInPlace) {
    const std::string out = path("out.aiff");
    const std::string other = path("other.aiff");
    testutil::spit(out, precious);
    ASSERT_EQ(link(out.c_str(), other.c_str()), 0);
    const int status = run_making_no_files({"sin", "440", ".1", out});
    if (status == -1)
        GTEST_SKIP() << "this kernel has no Landlock";
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(complete(out));
    EXPECT_EQ(testutil::slurp(other), testutil::slurp(out));
    EXPECT_EQ(run_making_no_files({"sin", "440", ".1", path("new.aiff")}), 1);
    EXPECT_EQ(listing(dir), (std::set<std::string>{"out.aiff", "other.aiff"}));
}
#endif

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
