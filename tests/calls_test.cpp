// The replace with each of the system's calls failing in turn, through the
// system layer's table of calls, on every build (Windows under wine and
// the static musl build included): whatever call fails, at whatever step,
// the run's status says what the name holds, the old file whole or the
// new one, and no temporary is left beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "os/output.h"
#include "os/stops.h"
#include "os/test_calls.h"
#include "replace/replace.h"
#include "util.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif
#ifdef __linux__
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#endif

namespace {

using testutil::listing;
using testutil::precious;
using testutil::text;

const std::string fresh = "the new contents, in two parts";

// Writes fresh through the layer's own output, in two parts.
bool write_fresh(int fd, const dtmfgen::sys::Stops& /*stops*/, bool /*header_last*/) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(fresh.data());
    dtmfgen::sys::Part parts[] = {{bytes, 10}, {bytes + 10, fresh.size() - 10}};
    return dtmfgen::sys::write_parts(fd, parts);
}

#ifdef _WIN32
constexpr int lost = ERROR_IO_DEVICE; // a disk that fails
constexpr int full = ERROR_DISK_FULL;
#else
constexpr int lost = EIO;
constexpr int full = ENOSPC;
#endif

class Calls : public testutil::Scratch {
  protected:
    void SetUp() override {
        Scratch::SetUp();
        out = path("out.aiff");
    }
    void TearDown() override {
        dtmfgen::sys::reset_calls();
        Scratch::TearDown();
    }
    // One run over out, an old file (or none): its status.
    int run(bool old) {
        std::error_code e;
        std::filesystem::remove(out, e);
        if (old)
            testutil::spit(out, precious);
        return dtmfgen::replace(out.c_str(), fresh.size(), write_fresh);
    }
    // What the name holds after a run of that status, and nothing beside;
    // with renamed, the run failed only in flushing the folder after the
    // rename, which leaves the new file in place though the status is 1.
    void expect_as_said(int status, bool old, const std::string& what, bool renamed = false) {
        if (status == 0 || renamed)
            EXPECT_EQ(text(out), fresh) << what;
        else if (old)
            EXPECT_EQ(text(out), precious) << what;
        else
            EXPECT_FALSE(std::filesystem::exists(out)) << what;
        const std::set<std::string> alone = {"out.aiff"};
        EXPECT_EQ(listing(dir), status == 0 || old || renamed ? alone : std::set<std::string>{})
            << what;
    }
    std::string out;
};

// Every call of the table that a run makes, failed at each of its calls.
TEST_F(Calls, AnyCallFailingAtAnyStepLeavesWhatTheStatusSays) {
    int failures = 0;
    for (const bool old : {true, false}) {
        for (const std::string_view name : dtmfgen::sys::call_names()) {
            dtmfgen::sys::reset_calls();
            ASSERT_EQ(run(old), 0) << name;
            const unsigned long made = dtmfgen::sys::calls_made(name);
            for (unsigned long n = 1; n <= made; ++n) {
                std::string what = std::string(name) + " #" + std::to_string(n) +
                                   (old ? " over a file" : " on a new name");
                std::error_code e;
                std::filesystem::remove(out, e);
                if (old)
                    testutil::spit(out, precious);
                dtmfgen::sys::reset_calls();
                ASSERT_TRUE(dtmfgen::sys::fail_call(name, lost, n));
                const int status = dtmfgen::replace(out.c_str(), fresh.size(), write_fresh);
                dtmfgen::sys::reset_calls();
                EXPECT_TRUE(status == 0 || status == 1) << what;
                // The run's last flush, and the open before it, are its
                // folder's, after the rename: the status says it failed.
                const bool folder = (name == "fsync" || name == "openat") && n == made;
                if (folder) {
                    EXPECT_EQ(status, 1) << what;
                }
                expect_as_said(status, old, what, folder);
                failures += status != 0;
            }
        }
    }
    // The table reaches the run's calls: some of them fail it.
    EXPECT_GT(failures, 0);
}

// Temporaries' names left by an earlier run of the same process id
// (.out.aiff.PID-0 and on) are stepped over: the run takes the next free
// name and leaves those as they were. An unnamed file (O_TMPFILE) takes
// its name once it is complete; without /proc, where it could never be
// named, the named file is made at once.
TEST_F(Calls, TemporariesLeftByTheSameProcessIdAreLeftAlone) {
#ifdef _WIN32
    const std::string pid = std::to_string(GetCurrentProcessId());
    const std::vector<bool> procfs = {true};
#else
    const std::string pid = std::to_string(getpid());
    const std::vector<bool> procfs = {true, false};
#endif
    const std::vector<std::string> leftovers = {
        ".out.aiff." + pid + "-0", ".out.aiff." + pid + "-1", ".out.aiff." + pid + "-2"};
    std::set<std::string> left(leftovers.begin(), leftovers.end());
    left.insert("out.aiff");
    for (const bool proc : procfs) {
        for (const bool old : {true, false}) {
            const std::string what = std::string(old ? "over a file" : "on a new name") +
                                     (proc ? "" : ", without /proc");
            for (const std::string& name : leftovers)
                testutil::spit(path(name), precious);
            dtmfgen::sys::reset_calls();
            if (!proc) {
                ASSERT_TRUE(dtmfgen::sys::fail_call("access", ENOENT, 0));
            }
            EXPECT_EQ(run(old), 0) << what;
            dtmfgen::sys::reset_calls();
            EXPECT_EQ(text(out), fresh) << what;
            EXPECT_EQ(listing(dir), left) << what;
            for (const std::string& name : leftovers) {
                EXPECT_EQ(text(path(name)), precious) << what << ": " << name;
            }
        }
    }
}

// The failures a user meets, each where the run must fail with the old
// file whole: the disk full as the file is written, the flush, the
// rename (each way of it), the checked close.
struct Fault {
    const char* name;
    std::vector<std::string_view> calls; // the system's, every one of which fails
    int error;
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class Failing : public Calls, public ::testing::WithParamInterface<Fault> {};

TEST_P(Failing, FailsTheRunWithTheOldFileWhole) {
    for (const bool old : {true, false}) {
        dtmfgen::sys::reset_calls();
        for (const std::string_view call : GetParam().calls)
            ASSERT_TRUE(dtmfgen::sys::fail_call(call, GetParam().error, 0)) << call;
        const int status = run(old);
        dtmfgen::sys::reset_calls();
        EXPECT_EQ(status, 1) << (old ? "over a file" : "on a new name");
        expect_as_said(status, old, old ? "over a file" : "on a new name");
    }
}

// The same steps, by each system's names for their calls.
const Fault steps[] = {
#ifdef _WIN32
    {"disk_full", {"WriteFile"}, full},
    {"flush", {"FlushFileBuffers"}, lost},
    {"rename", {"SetFileInformationByHandle"}, lost},
    {"close", {"_close"}, lost},
#else
    {"disk_full", {"writev"}, full},
    {"flush", {"fsync"}, lost},
    {"rename", {"renameat2", "renameat"}, lost},
    {"close", {"close"}, lost},
#endif
};

INSTANTIATE_TEST_SUITE_P(Steps, Failing, ::testing::ValuesIn(steps), testutil::by_name);

#ifdef __linux__
// A file written in place (its name cannot be renamed over: EBUSY, as a
// bind-mounted file's) where no lock can be had (ENOLCK: NFS without its
// lock daemon): the run fails with the old file whole, or no file, so
// that two such runs can never both end with 0 and neither's file.
TEST_F(Calls, NoLockToBeHadFailsAWriteInPlace) {
    const auto in_place = [] {
        dtmfgen::sys::reset_calls();
        for (const char* call : {"renameat2", "renameat"})
            ASSERT_TRUE(dtmfgen::sys::fail_call(call, EBUSY, 0));
    };
    for (const bool old : {true, false}) {
        const std::string what = old ? "over a file" : "on a new name";
        in_place();
        ASSERT_EQ(run(old), 0) << what;
        ASSERT_EQ(text(out), fresh) << what;
        // The lock is the last call of fcntl but one: the spare descriptor
        // is taken under it.
        const unsigned long lock = dtmfgen::sys::calls_made("fcntl") - 1;
        in_place();
        ASSERT_TRUE(dtmfgen::sys::fail_call("fcntl", ENOLCK, lock));
        const int status = run(old);
        dtmfgen::sys::reset_calls();
        EXPECT_EQ(status, 1) << what;
        expect_as_said(status, old, what);
    }
}

// A call that fails, every time (or at its nth call), as a file is
// replaced (its old contents also reached through a hard link, an
// attribute and an ACL with a deny entry on it where the file system has
// them): exit 0 means the new file under the name and its folder flushed
// too, so that the rename outlasts a power cut, or the new file written
// in place where the identity or the name cannot be carried; exit 1 means
// the old file under both names, but where the folder's flush alone
// failed after the rename; whatever holds the name carries the old
// file's identity, all of it; and nothing is beside it.
struct Refusal {
    const char* name;
    const char* call; // the call refused, or none
    int error;
    int status;
    // What the names hold: as the status says (above), the new file under
    // both (written in place), or the new file under the name alone though
    // the status is 1 (renamed, the folder's flush failed).
    enum Holds { as_status, in_place, renamed } holds = as_status;
    bool needs_attribute = false; // the fault is in carrying an attribute
    unsigned long nth = 0;        // the call refused: the nth (0: every one)
    bool given = false;           // the old file given to another user first
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class Refused : public Calls, public ::testing::WithParamInterface<Refusal> {};

// The identity of the file at p: owner, group, bits, its attribute and its
// ACL, as bytes.
std::string identity(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    std::string id = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + ":" +
                     std::to_string(st.st_mode & 07777);
    for (const char* a : {"user.kept", "system.posix_acl_access"}) {
        char value[256];
        const ssize_t n = getxattr(p.c_str(), a, value, sizeof value);
        id += std::string(" ") + a + "=" + (n < 0 ? "none" : std::string(value, value + n));
    }
    return id;
}

// An ACL (the kernel's form of it) that denies the user nobody (65534)
// everything and lets the owner write, the others read.
std::string deny_acl() {
    std::string acl;
    const auto le = [&](std::uint32_t v, int bytes) {
        for (int k = 0; k < bytes; ++k)
            acl += static_cast<char>(v >> (8 * k) & 0xff);
    };
    le(2, 4); // the version
    const std::uint32_t entries[][3] = {
        {0x01, 6, 0xffffffff},
        {0x02, 0, 65534},
        {0x04, 4, 0xffffffff},
        {0x10, 4, 0xffffffff},
        {0x20, 4, 0xffffffff}}; // owner, nobody, group, mask, others
    for (const auto& e : entries) {
        le(e[0], 2);
        le(e[1], 2);
        le(e[2], 4);
    }
    return acl;
}

TEST_P(Refused, LeavesTheFileItsStatusSays) {
    const Refusal& c = GetParam();
    const std::string other = path("other.aiff");
    testutil::spit(out, precious);
    ASSERT_EQ(link(out.c_str(), other.c_str()), 0);
    const bool attribute = setxattr(out.c_str(), "user.kept", "1", 1, 0) == 0;
    if (!attribute && c.needs_attribute)
        GTEST_SKIP() << "this file system has no user attributes";
    const std::string acl = deny_acl();
    [[maybe_unused]] const bool denied =
        setxattr(out.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
    if (c.given && chown(out.c_str(), 1, 1) != 0)
        GTEST_SKIP() << "the file cannot be given to another user here";
    const std::string before = identity(out);
    dtmfgen::sys::reset_calls();
    if (*c.call != '\0') {
        ASSERT_TRUE(dtmfgen::sys::fail_call(c.call, c.error, c.nth));
    }
    EXPECT_EQ(dtmfgen::replace(out.c_str(), fresh.size(), write_fresh), c.status);
    if (*c.call != '\0' && dtmfgen::sys::calls_made(c.call) < std::max(c.nth, 1UL))
        GTEST_SKIP() << c.call << " is not called here";
    const bool in_place = c.holds == Refusal::in_place;
    EXPECT_EQ(text(other), in_place ? fresh : precious);
    if (c.status == 0 || c.holds != Refusal::as_status) {
        EXPECT_EQ(text(out), fresh);
        // The new file's flush, and its folder's where it was renamed.
        EXPECT_GE(dtmfgen::sys::calls_made("fsync"), in_place ? 1U : 2U)
            << "the folder was not flushed";
    } else {
        EXPECT_EQ(text(out), precious);
    }
    EXPECT_EQ(identity(out), before);
    EXPECT_EQ(listing(dir), (std::set<std::string>{"out.aiff", "other.aiff"}));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Refused,
    ::testing::Values(
        Refusal{"none", "", 0, 0}, Refusal{"flush", "fsync", EIO, 1},
        Refusal{"no_room_for_an_attribute", "fsetxattr", ENOSPC, 1, Refusal::as_status, true},
        // A kernel or a file system without renameat2's flags: the plain
        // rename replaces the name.
        Refusal{"rename_flags_invalid", "renameat2", EINVAL, 0},
        Refusal{"rename_flags_unknown", "renameat2", ENOSYS, 0},
        // A sandbox that refuses renameat2 itself (EPERM): still no write
        // in place, which the other name would see.
        Refusal{"rename_flags_refused", "renameat2", EPERM, 0},
        // The old file's attributes cannot be listed (a FUSE file system
        // without listxattr that keeps ACLs, a seccomp rule), from the
        // start or at the last look before the rename (its third listing):
        // never taken as none, which would drop the ACL. Nor the new
        // file's, which may hold a folder's default ACL.
        Refusal{"listing_unsupported", "listxattr", EOPNOTSUPP, 0, Refusal::in_place, true},
        Refusal{"listing_unsupported_at_the_last_look", "listxattr", EOPNOTSUPP, 0,
                Refusal::in_place, true, 3},
        Refusal{"new_listing_unsupported", "flistxattr", EOPNOTSUPP, 0, Refusal::in_place},
        Refusal{"listing_failed", "listxattr", EIO, 1, Refusal::as_status, true},
        // An owner or group that a user namespace (EINVAL) or an idmapped
        // mount (EOVERFLOW) does not map: no file can be given it.
        Refusal{"owner_unmapped", "fchown", EINVAL, 0, Refusal::in_place, false, 0, true},
        Refusal{"owner_beyond_the_mount", "fchown", EOVERFLOW, 0, Refusal::in_place, false, 0,
                true},
        // An ACL entry naming a user the user namespace does not map
        // (EINVAL), which no file there can be given either.
        Refusal{"acl_entry_unmapped", "fsetxattr", EINVAL, 0, Refusal::in_place, true},
        // A folder that lets an unnamed file be made but refuses it a name
        // (Landlock without the right to make files).
        Refusal{"name_refused", "linkat", EACCES, 0, Refusal::in_place},
        Refusal{"name_not_permitted", "linkat", EPERM, 0, Refusal::in_place},
        // The folder's flush after the rename: the new file stands, and
        // the status claims no flush.
        Refusal{"folder_flush", "fsync", EIO, 1, Refusal::renamed, false, 2}),
    testutil::by_name);

// Where neither file's attributes can be listed (EOPNOTSUPP), the file
// system has none only where the old file's ACL cannot be read either,
// and only on FUSE (a server without the calls): the file is then
// replaced as on any file system. Where the ACL can be read (a FUSE file
// system without listxattr that keeps ACLs), or where a file system of
// the kernel's, which lists none rather than refusing, refuses them all
// (a filter), what the file carries is not known, and it is written in
// place.
TEST_F(Calls, NoListingIsNoAttributesOnlyWhereTheAclCannotBeReadEither) {
    struct Row {
        const char* what;
        std::vector<std::string_view> refused; // with EOPNOTSUPP, every one
        bool in_place;
    };
    const Row rows[] = {{"nothing readable, not on FUSE",
                         {"listxattr", "flistxattr", "llistxattr", "getxattr", "lgetxattr"},
                         true},
                        {"the ACL readable", {"listxattr", "flistxattr", "llistxattr"}, true}};
    const std::string other = path("other.aiff");
    for (const Row& r : rows) {
        std::error_code e;
        std::filesystem::remove(other, e);
        testutil::spit(out, precious);
        ASSERT_EQ(link(out.c_str(), other.c_str()), 0);
        dtmfgen::sys::reset_calls();
        for (const std::string_view call : r.refused)
            ASSERT_TRUE(dtmfgen::sys::fail_call(call, EOPNOTSUPP, 0)) << call;
        EXPECT_EQ(dtmfgen::replace(out.c_str(), fresh.size(), write_fresh), 0) << r.what;
        dtmfgen::sys::reset_calls();
        EXPECT_EQ(text(out), fresh) << r.what;
        EXPECT_EQ(text(other), r.in_place ? fresh : precious) << r.what;
        EXPECT_EQ(listing(dir), (std::set<std::string>{"out.aiff", "other.aiff"})) << r.what;
    }
}

// A regular file written through a descriptor of the program's own (`> f`,
// /dev/fd/N) is flushed as every file it writes: a flush that fails fails
// the run, the bytes written staying in the file as written. A pipe has no
// flush to ask for.
TEST_F(Calls, ARegularFileWrittenThroughADescriptorIsFlushed) {
    struct Row {
        bool pipe;
        bool refused; // every fsync fails
        int status;
    };
    for (const Row r : {Row{false, false, 0}, Row{false, true, 1}, Row{true, true, 0}}) {
        const std::string what =
            std::string(r.pipe ? "a pipe" : "a file") + (r.refused ? ", the flush refused" : "");
        int ends[2] = {-1, -1};
        if (r.pipe) {
            ASSERT_EQ(pipe(ends), 0);
        } else {
            ends[1] = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        }
        ASSERT_GE(ends[1], 0);
        dtmfgen::sys::reset_calls();
        if (r.refused) {
            ASSERT_TRUE(dtmfgen::sys::fail_call("fsync", EIO, 0));
        }
        const std::string name = "/dev/fd/" + std::to_string(ends[1]);
        EXPECT_EQ(dtmfgen::replace(name.c_str(), fresh.size(), write_fresh), r.status) << what;
        const unsigned long flushes = dtmfgen::sys::calls_made("fsync");
        dtmfgen::sys::reset_calls();
        close(ends[1]);
        if (r.pipe) {
            std::string got(fresh.size() + 1, '\0');
            EXPECT_EQ(read(ends[0], got.data(), got.size()), static_cast<ssize_t>(fresh.size()));
            EXPECT_EQ(got.substr(0, fresh.size()), fresh);
            EXPECT_EQ(flushes, 0U) << what;
            close(ends[0]);
        } else {
            EXPECT_EQ(text(out), fresh) << what;
            EXPECT_EQ(flushes, 1U) << what;
            EXPECT_EQ(listing(dir), std::set<std::string>{"out.aiff"}) << what;
        }
    }
}
#endif

} // namespace
