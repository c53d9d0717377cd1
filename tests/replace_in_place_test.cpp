// Where a rename cannot replace the file (a read-only, sticky or
// append-only folder, a bind mount), it is written in place, as a shell's
// redirection would, and a run cut short claims no more than it wrote.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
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

// Readable or not: a file the user may write but not read is opened for
// writing alone.
TEST_F(Permissions, ReadOnlyFolderHasItsWritableFileWrittenInPlace) {
    const auto ino = [](const fs::path& p) {
        struct stat st {};
        return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    for (const unsigned mode : {0666u, 0222u}) {
        make(0555, mode);
        const auto before = ino(file);
        EXPECT_EQ(run({"dtmf", "1", ".1", ".1", file.string()}), 0) << std::oct << mode;
        fs::permissions(file, fs::perms(0666));
        EXPECT_TRUE(complete(file)) << std::oct << mode;
        EXPECT_EQ(ino(file), before);
        EXPECT_EQ(listing(folder), std::set<std::string>{"out.aiff"});
    }
    // A new name cannot be made there at all.
    EXPECT_EQ(run({"dtmf", "1", ".1", ".1", (folder / "new.aiff").string()}), 1);
    EXPECT_EQ(listing(folder), std::set<std::string>{"out.aiff"});
}

// A file written in place (in a read-only folder) under a file-size
// limit: where the limit leaves no room for the new file, the space is
// reserved first, so the old file stays as it was; the limit is read
// before a byte is touched, so that this holds where the old file is as
// long or longer too (the room within the old length never meets it). A
// limit of the new file's very size writes it.
struct Limit {
    const char* name;
    std::vector<std::string> args;
    std::size_t old_size; // of the old file
    rlim_t limit;
    int status;
};

void PrintTo(const Limit& l, std::ostream* os) { *os << l.name; }

class UnderALimit : public Permissions, public ::testing::WithParamInterface<Limit> {};

TEST_P(UnderALimit, ReadOnlyFolderFileIsWrittenOnlyWhereItFits) {
    const Limit& c = GetParam();
    make(0555, 0666);
    const std::string old_file = precious + std::string(c.old_size - precious.size(), 'x');
    testutil::spit(file, old_file);
    std::vector<std::string> args = c.args;
    args.back() = file.string();
    EXPECT_EQ(run(args, c.limit), c.status);
    EXPECT_EQ(listing(folder), std::set<std::string>{"out.aiff"});
    if (c.status == 0) {
        EXPECT_TRUE(complete(file));
    } else {
        EXPECT_EQ(text(file), old_file);
    }
}

// sin 1000 3: 264674 bytes (the last word stands for the file).
const std::vector<std::string> three_seconds = {"sin", "1000", "3", "out"};

INSTANTIATE_TEST_SUITE_P(
    Sizes, UnderALimit,
    ::testing::Values(Limit{"far_too_little", {"sin", "2600", "10", "out"}, 8, 10240, 1},
                      Limit{"shorter_a_byte_short", three_seconds, 8, 264673, 1},
                      Limit{"shorter_just_enough", three_seconds, 8, 264674, 0},
                      Limit{"as_long_a_byte_short", three_seconds, 264674, 264673, 1},
                      Limit{"as_long_just_enough", three_seconds, 264674, 264674, 0},
                      Limit{"longer_a_byte_short", three_seconds, 441074, 264673, 1},
                      Limit{"longer_just_enough", three_seconds, 441074, 264674, 0}),
    testutil::by_name);

// A file to be written in place that the run may not cut (a Landlock
// sandbox that withholds the right; an append-only file) is refused
// before a byte of it is touched, with the old file whole, as the shell's
// `>` is: whether the old file is shorter than the new one, as long, or
// longer.
struct Uncut {
    const char* name;
    const char* old_seconds; // of sin 440; the new file, sin 2600 1, is 88,274 bytes
    bool sandbox;            // Landlock, else chattr +a on the file
};

void PrintTo(const Uncut& u, std::ostream* os) { *os << u.name; }

class Uncuttable : public Permissions, public ::testing::WithParamInterface<Uncut> {
  protected:
    void TearDown() override {
        if (append_only)
            testutil::spawn("chattr", {"chattr", "-a", file.string()});
        Permissions::TearDown();
    }
    bool append_only = false;
};

TEST_P(Uncuttable, FileIsRefusedWhole) {
    const Uncut& u = GetParam();
    if (u.sandbox && testutil::landlock_abi() < 3)
        GTEST_SKIP() << "no Landlock here that handles the right to cut a file (ABI 3)";
    ASSERT_EQ(testutil::run({"sin", "440", u.old_seconds, file.string()}), 0);
    make(0555, 0666);
    if (!u.sandbox) {
        REQUIRE_TOOL(testutil::on_path("chattr"), "chattr (e2fsprogs)");
        if (testutil::spawn("chattr", {"chattr", "+a", file.string()}).status != 0)
            GTEST_SKIP() << "this file system has no append-only files";
        append_only = true;
    }
    const Bytes old = testutil::slurp(file);
    EXPECT_EQ(testutil::run({"sin", "2600", "1", file.string()},
                            {.out = testutil::closed_output, .user = user, .no_cuts = u.sandbox},
                            program),
              1);
    EXPECT_TRUE(testutil::slurp(file) == old);
    EXPECT_EQ(listing(folder), std::set<std::string>{"out.aiff"});
}

INSTANTIATE_TEST_SUITE_P(Files, Uncuttable,
                         ::testing::Values(Uncut{"sandbox_old_shorter", ".5", true},
                                           Uncut{"sandbox_old_as_long", "1", true},
                                           Uncut{"sandbox_old_longer", "10", true},
                                           Uncut{"append_only_old_longer", "10", false}),
                         testutil::by_name);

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

// Few descriptors (ulimit -n) for a file written in place in an
// append-only folder: every run writes the whole file or fails with the old
// one whole, never emptied.
class AppendOnly : public AsRoot {
  protected:
    void TearDown() override {
        if (!kept.empty())
            testutil::spawn("chattr", {"chattr", "-a", kept.string()});
        AsRoot::TearDown();
    }
    fs::path kept;
};

TEST_F(AppendOnly, FewDescriptorsNeverEmptyAFileWrittenInPlace) {
    if (testutil::emulated)
        GTEST_SKIP() << "the emulator's own descriptors would count";
    REQUIRE_TOOL(testutil::on_path("chattr"), "chattr (e2fsprogs)");
    const fs::path folder = dir / "kept";
    fs::create_directory(folder);
    const std::string out = (folder / "out.aiff").string();
    testutil::spit(out, precious);
    if (testutil::spawn("chattr", {"chattr", "+a", folder.string()}).status != 0)
        GTEST_SKIP() << "this file system has no append-only folders";
    kept = folder;
    int wrote = 0;
    int failed = 0;
    for (rlim_t files = 5; files <= 12; ++files) {
        testutil::spit(out, precious);
        // (Standard output open, on the null device: a closed one would
        // leave its number free.)
        const int status = testutil::run({"sin", "2600", "1", out}, {.files = files});
        if (status == 127)
            continue; // too few for the loader (the test may have inherited some)
        if (status == 0) {
            EXPECT_TRUE(complete(out)) << files << " descriptors";
            ++wrote;
        } else {
            EXPECT_EQ(status, 1) << files << " descriptors";
            EXPECT_EQ(text(out), precious) << files << " descriptors";
            ++failed;
        }
    }
    EXPECT_GT(failed, 0);
    EXPECT_GT(wrote, 0);
    EXPECT_EQ(listing(folder), std::set<std::string>{"out.aiff"});
}

#ifdef DTMFGEN_FILE_FAULTS
// A run writing in place killed at its first write, its file shorter than
// the old one: the file keeps the old length while the old header stands,
// so that it claims no more than it holds.
TEST_F(AsRoot, KilledAtItsFirstWriteInPlaceTheFileClaimsNoMoreThanItHolds) {
    const fs::path ro = dir / "ro";
    fs::create_directory(ro);
    const std::string out = (ro / "out.aiff").string();
    ASSERT_EQ(testutil::run({"sin", "440", "3", out}), 0);
    fs::permissions(out, fs::perms(0666));
    fs::permissions(ro, fs::perms(0555));
    const pid_t pid = testutil::start(program, {"dtmfgen", "sin", "2600", "1", out},
                                      {.out = testutil::closed_output,
                                       .user = nobody->pw_uid,
                                       .env = {preload_file_faults(), "DTMFGEN_KILL_AT_WRITE=1"}});
    EXPECT_EQ(testutil::finish(pid), 128 + SIGKILL);
    const Bytes f = testutil::slurp(out);
    ASSERT_GE(f.size(), 54u);
    EXPECT_LE(54 + 2 * std::uint64_t{testutil::be32(f, 22)}, f.size());
    EXPECT_LE(std::uint64_t{testutil::be32(f, 4)} + 8, f.size());
    fs::permissions(ro, fs::perms(0755));
}

// The locks on the file at path that /proc/locks shows: held, and waited
// for ("->").
struct Locks {
    int held = 0;
    int waiting = 0;
};

Locks locks_on(const std::string& path) {
    struct stat st {};
    Locks l;
    if (stat(path.c_str(), &st) != 0)
        return l;
    char id[64];
    std::snprintf(id, sizeof id, " %02x:%02x:%lu ", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::ifstream in("/proc/locks");
    for (std::string line; std::getline(in, line);)
        if (line.find(id) != std::string::npos)
            ++(line.find("->") != std::string::npos ? l.waiting : l.held);
    return l;
}

// Waits up to 30 s for the locks on path to be as wanted.
bool wait_locks(const std::string& path, int held, int waiting) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const Locks l = locks_on(path);
        if (l.held == held && l.waiting == waiting)
            return true;
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Two runs queued for the lock of a file written in place (its folder
// append-only), behind a run that holds it and is stopped (Ctrl-Z): the first writes its file; the
// second then fails before it touches a byte, and leaves the first one's
// file as it was, whether that is longer or shorter than what stood when
// the two queued. (The second is stopped while the first takes the lock,
// so that they take it in that order.)
struct Queued {
    const char* name;
    const char* first_seconds; // of sin 2600: 10 s is longer than the held run's file, 1 s shorter
    bool few_descriptors; // the second fails for want of a descriptor, else of a file-size limit
};

void PrintTo(const Queued& q, std::ostream* os) { *os << q.name; }

class QueuedBehindAStoppedRun : public AppendOnly, public ::testing::WithParamInterface<Queued> {};

TEST_P(QueuedBehindAStoppedRun, AFailedRunLeavesTheFileTheOtherWrote) {
    if (testutil::emulated)
        GTEST_SKIP() << "the emulator's own descriptors would count";
    REQUIRE_TOOL(testutil::on_path("chattr"), "chattr (e2fsprogs)");
    const Queued& q = GetParam();
    const fs::path folder = dir / "kept";
    fs::create_directory(folder);
    const std::string out = (folder / "out.aiff").string();
    testutil::spit(out, precious);
    if (testutil::spawn("chattr", {"chattr", "+a", folder.string()}).status != 0)
        GTEST_SKIP() << "this file system has no append-only folders";
    kept = folder;
    // The held run stands still at its first write, the lock held, and is
    // stopped there.
    const pid_t held =
        testutil::start(program, {"dtmfgen", "sin", "440", "5", out},
                        {.env = {preload_file_faults(), "DTMFGEN_PAUSE_AT_WRITE=1"}});
    ASSERT_TRUE(wait_locks(out, 1, 0)) << "the held run never took the lock";
    kill(held, SIGSTOP);
    ASSERT_EQ(locks_on(out).held, 1) << "the held run let go before it was stopped";
    const std::vector<std::string> first = {"dtmfgen", "sin", "2600", q.first_seconds, out};
    const pid_t one = testutil::start(program, first);
    EXPECT_TRUE(wait_locks(out, 1, 1));
    // Standard output and error, what this process leaves open to it, the
    // folder and the file leave no descriptor for the spare: the limit is
    // the third number free.
    testutil::Limits failing;
    if (q.few_descriptors) {
        std::set<int> taken = {1, 2};
        for (int fd = 0; fd < 1024; ++fd)
            if (const int flags = fcntl(fd, F_GETFD); flags != -1 && (flags & FD_CLOEXEC) == 0)
                taken.insert(fd);
        int free = 0;
        for (int fd = 0; failing.files == RLIM_INFINITY; ++fd)
            if (!taken.contains(fd) && ++free == 3)
                failing.files = static_cast<rlim_t>(fd);
    } else {
        failing.file_size = 1000000; // more than the held run's file, less than this one's
    }
    const pid_t two =
        testutil::start(program, {"dtmfgen", "sin", "1000", "20", out}, failing); // 1,764,074 bytes
    EXPECT_TRUE(wait_locks(out, 1, 2));
    kill(two, SIGSTOP);
    EXPECT_TRUE(wait_locks(out, 1, 1)) << "the stopped run still waits";
    kill(held, SIGCONT);
    EXPECT_EQ(testutil::finish(held), 0);
    EXPECT_EQ(testutil::finish(one), 0);
    kill(two, SIGCONT);
    EXPECT_EQ(testutil::finish(two), 1);
    const std::string mine = path("mine.aiff");
    std::vector<std::string> argv = first;
    argv.back() = mine;
    ASSERT_EQ(testutil::spawn(DTMFGEN_BIN, argv).status, 0);
    const Bytes got = testutil::slurp(out);
    EXPECT_TRUE(got == testutil::slurp(mine)) << got.size() << " bytes, not the first run's file";
    EXPECT_EQ(listing(folder), std::set<std::string>{"out.aiff"});
}

INSTANTIATE_TEST_SUITE_P(Runs, QueuedBehindAStoppedRun,
                         ::testing::Values(Queued{"longer_few_descriptors", "10", true},
                                           Queued{"shorter_few_descriptors", "1", true},
                                           Queued{"longer_file_size_limit", "10", false},
                                           Queued{"shorter_file_size_limit", "1", false}),
                         testutil::by_name);

// A file system that copies every block written over (btrfs) finds new
// blocks for the old file's too, which no reservation holds: where its free
// space, or the quota of the file's owner or group, cannot take them, a run
// in place fails before a byte is touched, and the old file stays whole.
// Every file system not known to write over a block where it lies counts
// as one that copies: an overlay (whose upper layer may be btrfs), FUSE,
// NFS, a type never heard of.
struct Copying {
    const char* name;
    const char* type;        // that fstatfs reports (0: btrfs)
    unsigned long long room; // free bytes
    const char* quota;       // the owner's (u) or the group's (g), as the shim takes it
    int status;
};

void PrintTo(const Copying& c, std::ostream* os) { *os << c.name; }

class CopyOnWrite : public AsRoot, public ::testing::WithParamInterface<Copying> {};

TEST_P(CopyOnWrite, TooLittleRoomToCopyTheOldBlocksLeavesTheOldFileWhole) {
    const Copying& c = GetParam();
    const fs::path ro = dir / "ro";
    fs::create_directory(ro);
    const std::string out = (ro / "out.aiff").string();
    ASSERT_EQ(testutil::run({"sin", "440", "5", out}), 0); // 441,074 bytes
    fs::permissions(out, fs::perms(0666));
    fs::permissions(ro, fs::perms(0555));
    const Bytes old = testutil::slurp(out);
    std::vector<std::string> env = {preload_file_faults(),
                                    "DTMFGEN_COW_ROOM=" + std::to_string(c.room)};
    if (c.type != nullptr)
        env.push_back(std::string("DTMFGEN_FS_TYPE=") + c.type);
    if (c.quota != nullptr)
        env.push_back(std::string("DTMFGEN_QUOTA=") + c.quota);
    const int status = testutil::run(
        {"sin", "2600", "3", out}, // 264,674 bytes
        {.out = testutil::closed_output, .user = nobody->pw_uid, .env = env}, program);
    EXPECT_EQ(status, c.status);
    if (c.status == 0)
        EXPECT_TRUE(complete(out));
    else
        EXPECT_TRUE(testutil::slurp(out) == old);
    fs::permissions(ro, fs::perms(0755));
}

constexpr unsigned long long plenty = 1ULL << 40;

INSTANTIATE_TEST_SUITE_P(
    FileSystems, CopyOnWrite,
    ::testing::Values(Copying{"btrfs_too_little", nullptr, 100000, nullptr, 1},
                      Copying{"btrfs_enough", nullptr, 4u << 20, nullptr, 0},
                      Copying{"overlay_too_little", "0x794c7630", 100000, nullptr, 1},
                      Copying{"overlay_enough", "0x794c7630", 4u << 20, nullptr, 0},
                      Copying{"fuse_too_little", "0x65735546", 100000, nullptr, 1},
                      Copying{"nfs_too_little", "0x6969", 100000, nullptr, 1},
                      Copying{"unknown_too_little", "0x1234567", 100000, nullptr, 1},
                      Copying{"user_quota_too_little", nullptr, plenty, "u:1048576:0", 1},
                      Copying{"user_quota_mostly_used", nullptr, plenty, "u:1073741824:1073000000",
                              1},
                      Copying{"group_quota_too_little", nullptr, plenty, "g:1048576:0", 1},
                      Copying{"quota_enough", nullptr, plenty, "u:1073741824:0", 0}),
    testutil::by_name);
#endif

// A folder that keeps its names (append-only or immutable), as root or as
// its owner, readable or not: its file is written in place and nothing is
// left beside it, whether or not its flags can be read.
struct Keeping {
    const char* name;
    const char* flag;   // for chattr
    unsigned mode;      // of the folder
    bool owner;         // the folder is nobody's, and nobody runs the program
    bool new_name_fits; // a new name can be made there
};

void PrintTo(const Keeping& k, std::ostream* os) { *os << k.name; }

class KeepsNames : public AsRoot, public ::testing::WithParamInterface<Keeping> {
  protected:
    void TearDown() override {
        if (!kept.empty())
            testutil::spawn("chattr",
                            {"chattr", std::string("-") + GetParam().flag, kept.string()});
        AsRoot::TearDown();
    }
    fs::path kept;
};

TEST_P(KeepsNames, FolderHasItsFileWrittenInPlaceWithNothingLeftBehind) {
    const Keeping& k = GetParam();
    REQUIRE_TOOL(testutil::on_path("chattr"), "chattr (e2fsprogs)");
    const fs::path folder = dir / "kept";
    fs::create_directory(folder);
    testutil::spit(folder / "old.aiff", precious);
    const uid_t user = k.owner ? nobody->pw_uid : 0;
    if (k.owner) {
        ASSERT_EQ(chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        ASSERT_EQ(chown((folder / "old.aiff").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    const struct stat before = info((folder / "old.aiff").string());
    fs::permissions(folder, fs::perms(k.mode));
    if (testutil::spawn("chattr", {"chattr", std::string("+") + k.flag, folder.string()}).status !=
        0)
        GTEST_SKIP() << "this file system has no such folders";
    kept = folder;
    const int old_status =
        run({"sin", "440", ".1", (folder / "old.aiff").string()}, {.user = user});
    // The new name counts its folder's flushes (where the user may open
    // the folder to flush it: it can read it).
    const fs::path counts = dir / "counts";
    fs::create_directory(counts);
    fs::permissions(counts, fs::perms(0777));
    std::vector<std::string> env;
#ifdef DTMFGEN_FILE_FAULTS
    env = {preload_file_faults(), "DTMFGEN_COUNT_FOLDER_FSYNC=" + (counts / "flushes").string()};
#endif
    const int new_status =
        run({"sin", "440", ".1", (folder / "new.aiff").string()}, {.user = user, .env = env});
    if (!env.empty() && k.new_name_fits && (k.mode & 0400) != 0) {
        EXPECT_GE(std::stoul(text((counts / "flushes").string())), 1u)
            << "the folder was not flushed after the new name";
    }
    const auto names = listing(folder);
    EXPECT_EQ(old_status, 0);
    EXPECT_TRUE(complete(folder / "old.aiff"));
    EXPECT_EQ(info((folder / "old.aiff").string()).st_ino, before.st_ino);
    EXPECT_EQ(new_status, k.new_name_fits ? 0 : 1);
    if (k.new_name_fits) {
        EXPECT_TRUE(complete(folder / "new.aiff"));
        EXPECT_EQ(names, (std::set<std::string>{"old.aiff", "new.aiff"}));
    } else {
        EXPECT_EQ(names, std::set<std::string>{"old.aiff"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Folders, KeepsNames,
    ::testing::Values(Keeping{"append_only", "a", 0755, false, true},
                      Keeping{"append_only_unreadable_owner", "a", 0300, true, true},
                      Keeping{"append_only_search_only_owner", "a", 0100, true, false},
                      Keeping{"immutable_unreadable_owner", "i", 0300, true, false},
                      Keeping{"immutable", "i", 0755, false, false}),
    testutil::by_name);

// A file of an overlay's lower layer (ext4 here, the upper one on tmpfs:
// live systems, containers) has its layer's device, not the overlay's: it
// is no mount of its own, and is replaced by a rename, so that a stop
// leaves it whole.
class Overlay : public AsRoot {
  protected:
    void TearDown() override {
        for (const fs::path& m : mounted)
            testutil::spawn("umount", {"umount", "-l", m.string()});
        AsRoot::TearDown();
    }
    // A btrfs of its own (an image through a loop device) mounted on the
    // new folder name; false where it cannot be.
    bool mount_btrfs(const std::string& name) {
        const std::string image = path(name + ".img");
        fs::create_directory(dir / name);
        testutil::spit(image, "");
        fs::resize_file(image, 256u << 20);
        if (testutil::spawn("mkfs.btrfs", {"mkfs.btrfs", "-q", "-f", image}).status != 0 ||
            testutil::spawn("mount", {"mount", "-o", "loop", image, path(name)}).status != 0)
            return false;
        mounted.insert(mounted.begin(), dir / name);
        return true;
    }
    // The overlay on m of lower, its upper layer and work folder in layers
    // (a mount of its own, or a folder of one); false where it cannot be
    // mounted.
    bool mount_overlay(const std::string& at = "t") {
        fs::create_directory(dir / at / "u");
        fs::create_directory(dir / at / "w");
        const std::string layers = "lowerdir=" + path("lower") + ",upperdir=" + path(at + "/u") +
                                   ",workdir=" + path(at + "/w");
        if (testutil::spawn("mount", {"mount", "-t", "overlay", "overlay", "-o", layers, path("m")})
                .status != 0)
            return false;
        mounted.insert(mounted.begin(), dir / "m");
        return true;
    }
    std::vector<fs::path> mounted; // the last first
};

TEST_F(Overlay, AFileOfItsLowerLayerIsReplacedByARename) {
    for (const char* f : {"lower", "t", "m"})
        fs::create_directory(dir / f);
    testutil::spit(dir / "lower" / "out.aiff", precious);
    if (testutil::spawn("mount", {"mount", "-t", "tmpfs", "tmpfs", path("t")}).status != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    mounted.insert(mounted.begin(), dir / "t");
    if (!mount_overlay())
        GTEST_SKIP() << "cannot mount an overlay here";
    const std::string out = path("m/out.aiff");
    const pid_t pid =
        testutil::start(program, long_dialling(out), {.out = testutil::closed_output});
    ASSERT_TRUE(wait_written(pid, 8 << 20)) << "the run ended before it had written 8 MB";
    kill(pid, SIGTERM);
    EXPECT_EQ(testutil::finish(pid), 128 + SIGTERM);
    EXPECT_EQ(text(out), precious);
    EXPECT_EQ(listing(dir / "m"), std::set<std::string>{"out.aiff"});
}

// An overlay whose upper layer is btrfs, which copies every block written
// over: the overlay reports its own type, and counts as copying, so that a
// file of its written in place (its folder read-only, as another user)
// where the free space cannot hold the copies is refused with the old file
// whole, rather than emptied part-way through the write.
TEST_F(Overlay, OverBtrfsWithTooLittleRoomLeavesAFileWrittenInPlaceWhole) {
    REQUIRE_TOOL(testutil::on_path("mkfs.btrfs"), "mkfs.btrfs (btrfs-progs)");
    for (const char* f : {"lower", "m"})
        fs::create_directory(dir / f);
    if (!mount_btrfs("t"))
        GTEST_SKIP() << "cannot mount a btrfs here";
    if (!mount_overlay())
        GTEST_SKIP() << "cannot mount an overlay here";
    const fs::path folder = dir / "m" / "ro";
    fs::create_directory(folder);
    const std::string out = (folder / "out.aiff").string();
    ASSERT_EQ(testutil::run({"sin", "440", "450", out}), 0); // 39,690,074 bytes
    fs::permissions(out, fs::perms(0666));
    fs::permissions(folder, fs::perms(0555));
    // All but 16 MB of the free space taken.
    sync();
    struct statvfs v {};
    ASSERT_EQ(statvfs(path("t").c_str(), &v), 0);
    const std::uint64_t free = std::uint64_t{v.f_bavail} * v.f_frsize;
    ASSERT_GT(free, std::uint64_t{16} << 20);
    const int filler = open(path("t/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(filler, 0);
    EXPECT_EQ(posix_fallocate(filler, 0, static_cast<off_t>(free - (std::uint64_t{16} << 20))), 0);
    close(filler);
    sync();
    const Bytes old = testutil::slurp(out);
    EXPECT_EQ(run({"sin", "2600", "450", out}, {.user = nobody->pw_uid}), 1);
    EXPECT_TRUE(testutil::slurp(out) == old);
    fs::permissions(folder, fs::perms(0755));
    EXPECT_EQ(listing(folder), std::set<std::string>{"out.aiff"});
}

// btrfs with a quota on the file's subvolume (a qgroup), which statfs does
// not show and no quota call reports: a file written in place (its
// folder read-only, as another user) whose copies the qgroup cannot hold
// is refused with the old file whole, rather than emptied part-way; with
// the limit lifted it is written. So too on an overlay whose upper layer
// is in such a subvolume, which holds its blocks.
using Btrfs = Overlay;

TEST_F(Btrfs, AQgroupWithTooLittleRoomLeavesAFileWrittenInPlaceWhole) {
    if (testutil::emulated) // qemu-user passes no btrfs ioctl (ENOSYS): no qgroup is seen
        GTEST_SKIP() << "needs btrfs's ioctls, which the emulator does not pass";
    REQUIRE_TOOL(testutil::on_path("mkfs.btrfs") && testutil::on_path("btrfs"),
                 "mkfs.btrfs and btrfs (btrfs-progs)");
    if (!mount_btrfs("t"))
        GTEST_SKIP() << "cannot mount a btrfs here";
    if (testutil::spawn("btrfs", {"btrfs", "quota", "enable", path("t")}).status != 0)
        GTEST_SKIP() << "no qgroups here";
    for (const char* f : {"t/sub", "t/layers"})
        ASSERT_EQ(testutil::spawn("btrfs", {"btrfs", "subvolume", "create", path(f)}).status, 0);
    for (const char* f : {"lower", "m"})
        fs::create_directory(dir / f);
    if (!mount_overlay("t/layers"))
        GTEST_SKIP() << "cannot mount an overlay here";
    // The file's folder, and the subvolume that holds its blocks.
    for (const auto& [at, sub] : {std::pair{"t/sub/ro", "t/sub"}, std::pair{"m/ro", "t/layers"}}) {
        const fs::path folder = dir / at;
        fs::create_directory(folder);
        const std::string out = (folder / "out.aiff").string();
        ASSERT_EQ(testutil::run({"sin", "440", "230", out}), 0); // 20,286,074 bytes
        fs::permissions(out, fs::perms(0666));
        fs::permissions(folder, fs::perms(0555));
        sync();
        ASSERT_EQ(testutil::spawn("btrfs", {"btrfs", "qgroup", "limit", "30M", path(sub)}).status,
                  0);
        const Bytes old = testutil::slurp(out);
        EXPECT_EQ(run({"sin", "2600", "230", out}, {.user = nobody->pw_uid}), 1) << at;
        EXPECT_TRUE(testutil::slurp(out) == old) << at;
        ASSERT_EQ(testutil::spawn("btrfs", {"btrfs", "qgroup", "limit", "none", path(sub)}).status,
                  0);
        EXPECT_EQ(run({"sin", "2600", "230", out}, {.user = nobody->pw_uid}), 0) << at;
        EXPECT_TRUE(complete(out)) << at;
        fs::permissions(folder, fs::perms(0755));
        EXPECT_EQ(listing(folder), std::set<std::string>{"out.aiff"}) << at;
    }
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

#ifdef DTMFGEN_FILE_FAULTS
    // A run that stands still halfway through its file, and another one
    // of the same length started meanwhile: the second waits for the
    // first, and its file is what is left, whole.
    const std::vector<std::string> first = {"dtmfgen", "dtmf", std::string(400, '1'),
                                            ".3",      ".1",   out};
    const std::vector<std::string> second = {"dtmfgen", "sin", "440", "160", out};
    const pid_t paused =
        testutil::start(program, first,
                        {.out = testutil::closed_output,
                         .user = nobody->pw_uid,
                         .env = {preload_file_faults(), "DTMFGEN_PAUSE_AT_WRITE=3"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // well into its pause
    const pid_t later =
        testutil::start(program, second, {.out = testutil::closed_output, .user = nobody->pw_uid});
    EXPECT_EQ(testutil::finish(paused), 0);
    EXPECT_EQ(testutil::finish(later), 0);
    const std::string mine = path("mine.aiff");
    std::vector<std::string> argv = second;
    argv.back() = mine;
    ASSERT_EQ(testutil::spawn(DTMFGEN_BIN, argv).status, 0);
    EXPECT_TRUE(testutil::slurp(out) == testutil::slurp(mine)) << "the two runs' writes mixed";
#endif

    const pid_t pid = testutil::start(program, long_dialling(out),
                                      {.out = testutil::closed_output, .user = nobody->pw_uid});
    ASSERT_TRUE(wait_written(pid, 16 << 20));
    kill(pid, SIGKILL);
    EXPECT_EQ(testutil::finish(pid), 128 + SIGKILL);
    const Bytes f = testutil::slurp(out);
    ASSERT_GE(f.size(), 54u);
    EXPECT_LE(54 + 2 * std::uint64_t{testutil::be32(f, 22)}, f.size());
    EXPECT_LE(std::uint64_t{testutil::be32(f, 4)} + 8, f.size());
    EXPECT_EQ(testutil::be32(f, 22), 0u) << "the header claims frames before they are written";
    fs::permissions(ro, fs::perms(0755));
    EXPECT_EQ(listing(ro), std::set<std::string>{"out.aiff"});
}

} // namespace
