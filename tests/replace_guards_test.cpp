// The links and the old files that the kernel judges or resolves itself:
// the guards of sticky folders that others may write (Linux's
// fs.protected_symlinks, protected_regular and protected_fifos), in a user
// namespace, through an idmapped mount and under a procfs without
// /proc/sys, each beside the shell's `>` under the same setup; and the
// links of procfs (/proc/PID/fd/N, /proc/self/exe), which name what the
// kernel resolves them to, not their text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "replace.h"

namespace {

using testutil::Bytes;
using testutil::precious;
namespace fs = std::filesystem;
using namespace replace_test;

// The user who runs the program, and another one; neither needs a name.
constexpr uid_t me = 4321, another = 4322;

// The kernel's guards set as a test asks, for as long as it lives, and
// then set back: they are the whole system's, so that every test that
// sets them takes turns, by a lock on the first of them (and CTest runs them with
// no other test beside them: tests/labels.cmake). The values found are
// kept in a file until they are set back, so that a test killed
// meanwhile (its time bound) leaves them for the next one to set back.
class KernelGuards {
  public:
    static constexpr const char* names[] = {"symlinks", "regular", "fifos"};
    KernelGuards() {
        // A lock on a setting itself: every process that sets them meets it,
        // whatever its /tmp (a tmpfs in a mount namespace of its own).
        lock_ = open(file(0).c_str(), O_RDONLY | O_CLOEXEC);
        if (lock_ < 0 || flock(lock_, LOCK_EX) != 0)
            return;
        std::ifstream left(saved);
        if (left >> was_[0] >> was_[1] >> was_[2]) {
            if (!set({was_[0], was_[1], was_[2]}))
                return;
        } else {
            for (int g = 0; g < 3; ++g) {
                std::ifstream in(file(g));
                if (!(in >> was_[g]))
                    return;
            }
        }
        std::ofstream keep(saved, std::ios::trunc);
        settable_ = (keep << was_[0] << ' ' << was_[1] << ' ' << was_[2] << "\n").flush() &&
                    set({was_[0], was_[1], was_[2]});
    }
    KernelGuards(const KernelGuards&) = delete;
    KernelGuards& operator=(const KernelGuards&) = delete;
    ~KernelGuards() {
        if (settable_ && set({was_[0], was_[1], was_[2]}))
            unlink(saved);
        if (lock_ >= 0)
            close(lock_);
    }
    // False where the settings cannot be written (not root of the whole
    // system, a read-only /proc/sys).
    [[nodiscard]] bool settable() const { return settable_; }
    // symlinks, regular, fifos.
    [[nodiscard]] static bool set(const std::vector<int>& levels) {
        for (int g = 0; g < 3; ++g) {
            std::ofstream out(file(g));
            if (!(out << levels[static_cast<std::size_t>(g)] << "\n").flush())
                return false;
        }
        return true;
    }

  private:
    static constexpr const char* saved = "/tmp/dtmfgen-kernel-guards.saved";
    static std::string file(int g) { return std::string("/proc/sys/fs/protected_") + names[g]; }
    int lock_ = -1;
    int was_[3] = {};
    bool settable_ = false;
};

// An idmapped view of folder that maps the ids of me alone (to
// themselves): every other owner shows there as the overflow id, as it
// does in a user namespace. A mount of no place, reached through its
// descriptor (/proc/self/fd/N/...); -1 where the kernel or the file
// system has no idmapped mounts, with why.
int idmapped_view(const fs::path& folder, std::string& why) {
#if defined(SYS_open_tree) && defined(SYS_mount_setattr)
    int ready[2];
    int go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) {
        why = "no pipe";
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        char c = 0;
        const bool made = unshare(CLONE_NEWUSER) == 0;
        [[maybe_unused]] const ssize_t w = write(ready[1], made ? "1" : "0", 1);
        [[maybe_unused]] const ssize_t r = read(go[0], &c, 1);
        _exit(0);
    }
    char c = '0';
    [[maybe_unused]] const ssize_t r = read(ready[0], &c, 1);
    const std::string proc = "/proc/" + std::to_string(child);
    const std::string map = std::to_string(me) + " " + std::to_string(me) + " 1\n";
    int ns = -1;
    if (c == '1') {
        std::ofstream(proc + "/uid_map") << map;
        std::ofstream(proc + "/gid_map") << map;
        ns = open((proc + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC);
    }
    [[maybe_unused]] const ssize_t w = write(go[1], "x", 1);
    waitpid(child, nullptr, 0);
    for (const int fd : {ready[0], ready[1], go[0], go[1]})
        close(fd);
    if (ns < 0) {
        why = "no user namespace to map the ids by";
        return -1;
    }
    constexpr unsigned clone_tree = 1; // OPEN_TREE_CLONE
    const int tree = static_cast<int>(syscall(SYS_open_tree, AT_FDCWD, folder.c_str(), clone_tree));
    struct {
        std::uint64_t attr_set, attr_clr, propagation, userns_fd;
    } attr{0x00100000, 0, 0, static_cast<std::uint64_t>(ns)}; // MOUNT_ATTR_IDMAP
    const bool mapped =
        tree >= 0 && syscall(SYS_mount_setattr, tree, "", AT_EMPTY_PATH, &attr, sizeof attr) == 0;
    const int e = errno;
    close(ns);
    if (!mapped) {
        if (tree >= 0)
            close(tree);
        why = std::string("no idmapped mount here: ") + std::strerror(e);
        return -1;
    }
    return tree;
#else
    (void)folder;
    why = "no open_tree or mount_setattr in this build";
    return -1;
#endif
}

// What is planted in the sticky folder as out.aiff: a link to a file of
// mine (the victim is the user who runs the program), another user's
// file, or a FIFO; by whom, in a folder of whom, of what mode; the level
// of the guard for what is planted (the others off), and whether the
// kernel lets me write through it on the host.
struct Planted {
    const char* name;
    enum What { link, file, fifo } what;
    uid_t planter;
    uid_t folder_owner;
    unsigned folder_mode;
    int guard;
    bool written;
};

void PrintTo(const Planted& p, std::ostream* os) { *os << p.name; }

// Where the program and the shell meet it: as me on the host; as root
// there, whom the guards bind too; in a user namespace of mine (unshare -U
// -r), where root and every other user show as the overflow id; through
// an idmapped mount that maps me alone; under a procfs without /proc/sys
// (systemd's ProcSubset=pid), where the settings cannot be read.
enum class Where { host, root, user_namespace, idmapped_mount, no_proc_sys };
const char* const setup_names[] = {"host", "root on the host", "user namespace", "idmapped mount",
                                   "a procfs without /proc/sys"};

class StickyGuard : public AsRoot, public ::testing::WithParamInterface<Planted> {
  protected:
    // Plants the row's case afresh, as the run before may have written it.
    void plant() const {
        const Planted& c = GetParam();
        std::error_code none;
        fs::permissions(sticky(), fs::perms(0755), none);
        fs::remove_all(sticky());
        fs::create_directory(sticky());
        testutil::spit(secret(), precious);
        ASSERT_EQ(chown(secret().c_str(), me, me), 0);
        fs::permissions(secret(), fs::perms(0600));
        const std::string out = (sticky() / "out.aiff").string();
        if (c.what == Planted::link) {
            fs::create_symlink(secret(), out);
            ASSERT_EQ(lchown(out.c_str(), c.planter, c.planter), 0);
        } else if (c.what == Planted::file) {
            testutil::spit(out, precious);
            fs::permissions(out, fs::perms(0666));
            ASSERT_EQ(chown(out.c_str(), c.planter, c.planter), 0);
        } else {
            ASSERT_EQ(mkfifo(out.c_str(), 0666), 0);
            fs::permissions(out, fs::perms(0666));
            ASSERT_EQ(chown(out.c_str(), c.planter, c.planter), 0);
        }
        // The folder's group is mine: a group-writable folder is mine to write.
        ASSERT_EQ(chown(sticky().c_str(), c.folder_owner, me), 0);
        fs::permissions(sticky(), fs::perms(c.folder_mode));
    }
    [[nodiscard]] fs::path sticky() const { return dir / "tmp"; }
    [[nodiscard]] std::string secret() const { return path("secret"); }

    // Runs command (the program's or the shell's, with the target last)
    // as setup says; view is the idmapped view's descriptor.
    [[nodiscard]] static int run_in(Where setup, const std::vector<std::string>& command,
                                    int view) {
        std::vector<std::string> argv;
        testutil::Limits lim{.out = testutil::closed_output, .user = me};
        if (setup == Where::user_namespace)
            argv = {"unshare", "-U", "-r"};
        if (setup == Where::no_proc_sys) {
            argv = {"unshare",
                    "-m",
                    "sh",
                    "-c",
                    "mount -t proc -o subset=pid proc /proc && exec setpriv --reuid=" +
                        std::to_string(me) + " --regid=" + std::to_string(me) +
                        " --clear-groups -- \"$@\"",
                    "sh"};
            lim.user = 0;
        }
        if (setup == Where::root)
            lim.user = 0;
        if (setup == Where::idmapped_mount)
            lim.read_fd = view;
        argv.insert(argv.end(), command.begin(), command.end());
        return testutil::spawn(argv[0], argv, lim).status;
    }
};

// The kernel's answer is the shell's: in every setup, the program writes
// through what is planted where `: > out.aiff` does, and only there.
TEST_P(StickyGuard, KeepsTheKernelsRules) {
    const Planted& c = GetParam();
    if (testutil::emulated)
        GTEST_SKIP() << "needs the program itself, in namespaces of its own";
    for (const char* tool : {"unshare", "setpriv"})
        if (!testutil::on_path(tool))
            GTEST_SKIP() << "no " << tool << " here";
    const KernelGuards kernel;
    if (!kernel.settable())
        GTEST_SKIP() << "the kernel's guards cannot be set here";
    std::vector<int> levels = {0, 0, 0};
    levels[static_cast<std::size_t>(c.what)] = c.guard;
    ASSERT_TRUE(KernelGuards::set(levels));
    std::string why;
    const int view = idmapped_view(dir, why);
    for (const Where setup : {Where::host, Where::root, Where::user_namespace,
                              Where::idmapped_mount, Where::no_proc_sys}) {
        SCOPED_TRACE(setup_names[static_cast<int>(setup)]);
        if (setup == Where::idmapped_mount && view < 0) {
            std::cout << "[  SKIPPED ] the idmapped mount: " << why << "\n";
            continue;
        }
        if (run_in(setup, {"true"}, view) != 0) {
            std::cout << "[  SKIPPED ] " << setup_names[static_cast<int>(setup)]
                      << ": it cannot be made here\n";
            continue;
        }
        const std::string out = setup == Where::idmapped_mount ? "/proc/self/fd/3/tmp/out.aiff"
                                                               : (sticky() / "out.aiff").string();
        plant();
        // A reader for the FIFO, so that an open for writing need not wait.
        int reader = c.what == Planted::fifo
                         ? open((sticky() / "out.aiff").c_str(), O_RDONLY | O_NONBLOCK)
                         : -1;
        const bool shell = run_in(setup, {"sh", "-c", ": > \"$0\"", out}, view) == 0;
        if (reader >= 0)
            close(reader);
        if (setup == Where::host) {
            EXPECT_EQ(shell, c.written) << "the kernel's answer differs from the table's";
        }
        plant();
        reader = c.what == Planted::fifo
                     ? open((sticky() / "out.aiff").c_str(), O_RDONLY | O_NONBLOCK)
                     : -1;
        const int status = run_in(setup, {program, "sin", "440", ".01", out}, view);
        EXPECT_EQ(status, shell ? 0 : 1);
        const std::string planted = (sticky() / "out.aiff").string();
        if (c.what == Planted::link) {
            EXPECT_TRUE(fs::is_symlink(planted));
            EXPECT_EQ(complete(secret()), shell);
            EXPECT_EQ(text(secret()) == precious, !shell);
        } else if (c.what == Planted::file) {
            EXPECT_EQ(complete(planted), shell);
            EXPECT_EQ(text(planted) == precious, !shell);
        } else {
            char buf[2048];
            const ssize_t got = read(reader, buf, sizeof buf);
            close(reader);
            EXPECT_EQ(got, shell ? 956 : 0);
        }
    }
    if (view >= 0)
        close(view);
    fs::permissions(sticky(), fs::perms(0755));
}

constexpr unsigned everyone = 01777, group_only = 01770;

INSTANTIATE_TEST_SUITE_P(
    Table, StickyGuard,
    ::testing::Values(
        Planted{"another_users_link", Planted::link, another, 0, everyone, 1, false},
        Planted{"another_users_link_unguarded", Planted::link, another, 0, everyone, 0, true},
        Planted{"my_own_link", Planted::link, me, 0, everyone, 1, true},
        Planted{"a_link_of_the_folders_owner", Planted::link, 0, 0, everyone, 1, true},
        Planted{"a_link_in_another_users_folder_of_theirs", Planted::link, another, another,
                everyone, 1, true},
        Planted{"a_link_in_a_folder_not_sticky", Planted::link, another, 0, 0777, 1, true},
        Planted{"a_link_in_a_group_folder", Planted::link, another, 0, group_only, 1, true},
        Planted{"another_users_file", Planted::file, another, 0, everyone, 1, false},
        Planted{"another_users_file_unguarded", Planted::file, another, 0, everyone, 0, true},
        Planted{"another_users_file_group_1", Planted::file, another, 0, group_only, 1, true},
        Planted{"another_users_file_group_2", Planted::file, another, 0, group_only, 2, false},
        Planted{"my_own_file", Planted::file, me, 0, everyone, 2, true},
        Planted{"a_file_of_the_folders_owner", Planted::file, 0, 0, everyone, 2, true},
        Planted{"another_users_fifo", Planted::fifo, another, 0, everyone, 1, false},
        Planted{"another_users_fifo_unguarded", Planted::fifo, another, 0, everyone, 0, true},
        Planted{"another_users_fifo_group_2", Planted::fifo, another, 0, group_only, 2, false},
        Planted{"a_fifo_of_the_folders_owner", Planted::fifo, 0, 0, everyone, 2, true}),
    testutil::by_name);

// The open that lets the kernel judge an old file in a sticky folder may
// make one where the name went in the instant before it (it is an open
// that may create): that file, empty and of mode 0, is removed again, and
// the name looked at anew, so that the run writes a new file there rather
// than failing on what it made itself.
TEST_F(AsRoot, AFileGoneJustBeforeTheKernelJudgesItLeavesNothingMade) {
#ifndef DTMFGEN_FILE_FAULTS
    GTEST_SKIP() << "needs the file faults' library";
#else
    const fs::path sticky = dir / "tmp";
    fs::create_directory(sticky);
    fs::permissions(sticky, fs::perms(01777));
    const std::string out = (sticky / "out.aiff").string();
    testutil::spit(out, precious);
    ASSERT_EQ(chown(out.c_str(), me, me), 0);
    fs::permissions(out, fs::perms(0644));
    EXPECT_EQ(
        run({"sin", "440", ".01", out},
            {.user = me, .env = {preload_file_faults(), "DTMFGEN_REMOVE_AT_CREATING_OPEN=1"}}),
        0);
    EXPECT_TRUE(complete(out));
    EXPECT_NE(info(out).st_mode & 0777, 0u);
    EXPECT_EQ(listing(sticky), std::set<std::string>{"out.aiff"});
    fs::permissions(sticky, fs::perms(0755));
#endif
}

// ---- the links of procfs ---------------------------------------------------------------

// What another process holds open, named by its link under /proc/PID/fd
// (the test's own process, which the program is not): a file removed
// since (longer or shorter than the new one), a file still named, or a
// pipe. The shell's `>` writes what the link names, never a file named
// by the link's text ("log (deleted)", "pipe:[N]").
struct Held {
    const char* name;
    enum What { removed, named, pipe } what;
    std::size_t old_size;
};

void PrintTo(const Held& h, std::ostream* os) { *os << h.name; }

class MagicLink : public Replace, public ::testing::WithParamInterface<Held> {};

TEST_P(MagicLink, WritesWhatTheKernelResolvesItTo) {
    const Held& h = GetParam();
    const std::string log = path("log");
    int fds[2] = {-1, -1};
    if (h.what == Held::pipe) {
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0); // nothing written: no wait
    } else {
        testutil::spit(log, std::string(h.old_size, 'x'));
        fds[1] = open(log.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fds[1], 0);
    }
    struct stat before {};
    ASSERT_EQ(fstat(fds[1], &before), 0);
    if (h.what == Held::removed)
        fs::remove(log);
    const std::string link = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fds[1]);
    const auto r = testutil::spawn(DTMFGEN_BIN, {"dtmfgen", "sin", "440", ".01", link});
    EXPECT_EQ(r.status, 0);
    if (h.what == Held::pipe) {
        char buf[2048];
        EXPECT_EQ(read(fds[0], buf, sizeof buf), 956);
        close(fds[0]);
        EXPECT_EQ(listing(dir), std::set<std::string>{});
    } else {
        // Written in place: the file the link names, which the holder reads.
        Bytes got(2048);
        got.resize(static_cast<std::size_t>(
            std::max<ssize_t>(0, pread(fds[1], got.data(), got.size(), 0))));
        EXPECT_TRUE(complete(got));
        EXPECT_EQ(got.size(), 956u);
        EXPECT_EQ(listing(dir),
                  h.what == Held::named ? std::set<std::string>{"log"} : std::set<std::string>{});
        if (h.what == Held::named) {
            struct stat after {};
            ASSERT_EQ(stat(log.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino) << "replaced, not written through the link";
        }
    }
    close(fds[1]);
}

INSTANTIATE_TEST_SUITE_P(Table, MagicLink,
                         ::testing::Values(Held{"a_removed_file_longer", Held::removed, 100000},
                                           Held{"a_removed_file_shorter", Held::removed, 8},
                                           Held{"a_file_still_named", Held::named, 100000},
                                           Held{"a_pipe", Held::pipe, 0}),
                         testutil::by_name);

// The program's own file, named by /proc/self/exe or by a link to it: the
// kernel refuses to open a running program's file for writing (ETXTBSY),
// as it refuses the shell's `>`, and the program leaves it whole.
TEST_F(Replace, TheProgramsOwnFileIsRefusedAsTheKernelRefusesIt) {
    if (testutil::emulated)
        GTEST_SKIP() << "under an emulator /proc/self/exe is the emulator's";
    const int probe = open("/proc/self/exe", O_WRONLY | O_CLOEXEC);
    const int e = errno;
    if (probe >= 0)
        close(probe);
    if (probe >= 0 || e != ETXTBSY)
        GTEST_SKIP() << "this kernel lets a running program's file be opened for writing";
    const std::string program = testutil::reachable_copy(DTMFGEN_BIN, dir);
    const Bytes image = testutil::slurp(program);
    fs::create_symlink("/proc/self/exe", path("exe.aiff"));
    for (const std::string& out : {std::string("/proc/self/exe"), path("exe.aiff")}) {
        SCOPED_TRACE(out);
        const auto r = testutil::spawn(program, {"dtmfgen", "sin", "440", ".01", out});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(testutil::slurp(program) == image) << "the program's own file was changed";
        EXPECT_TRUE(fs::is_symlink(path("exe.aiff")));
        EXPECT_EQ(listing(dir), (std::set<std::string>{fs::path(program).filename(), "exe.aiff"}));
    }
}

} // namespace
