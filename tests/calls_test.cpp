// The replace with each of the system's calls failing in turn, through the
// system layer's table of calls, on every build (Windows under wine and
// the static musl build included): whatever call fails, at whatever step,
// the run's status says what the name holds, the old file whole or the
// new one, and no temporary is left beside it.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "os/os.h"
#include "replace/replace.h"
#include "util.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif
#ifdef __linux__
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
    // What the name holds after a run of that status, and nothing beside.
    void expect_as_said(int status, bool old, const std::string& what) {
        if (status == 0)
            EXPECT_EQ(text(out), fresh) << what;
        else if (old)
            EXPECT_EQ(text(out), precious) << what;
        else
            EXPECT_FALSE(std::filesystem::exists(out)) << what;
        const std::set<std::string> alone = {"out.aiff"};
        EXPECT_EQ(listing(dir), status == 0 || old ? alone : std::set<std::string>{}) << what;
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
                expect_as_said(status, old, what);
                failures += status != 0;
            }
        }
    }
    // The table reaches the run's calls: some of them fail it.
    EXPECT_GT(failures, 0);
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
    {"rename", {"ReplaceFileW", "MoveFileExW"}, lost},
    {"close", {"_close"}, lost},
#else
    {"disk_full", {"writev"}, full},
    {"flush", {"fsync"}, lost},
    {"rename", {"renameat2", "renameat"}, lost},
    {"close", {"close"}, lost},
#endif
};

INSTANTIATE_TEST_SUITE_P(Steps, Failing, ::testing::ValuesIn(steps),
                         [](const auto& info) { return std::string(info.param.name); });

#ifdef __linux__
// A call that fails, every time, as a file is replaced (its old contents
// also reached through a hard link, an attribute on it where the file
// system has them): exit 0 means the new file under the name and its
// folder flushed too, so that the rename outlasts a power cut; exit 1
// means the old file under both names; and nothing beside it.
struct Refusal {
    const char* name;
    const char* call; // the call refused, or none
    int error;
    int status;
    bool needs_attribute = false; // the fault is in carrying an attribute
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class Refused : public Calls, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, LeavesTheFileItsStatusSays) {
    const Refusal& c = GetParam();
    const std::string other = path("other.aiff");
    testutil::spit(out, precious);
    ASSERT_EQ(link(out.c_str(), other.c_str()), 0);
    const bool attribute = setxattr(out.c_str(), "user.kept", "1", 1, 0) == 0;
    if (!attribute && c.needs_attribute)
        GTEST_SKIP() << "this file system has no user attributes";
    dtmfgen::sys::reset_calls();
    if (*c.call != '\0') {
        ASSERT_TRUE(dtmfgen::sys::fail_call(c.call, c.error, 0));
    }
    EXPECT_EQ(dtmfgen::replace(out.c_str(), fresh.size(), write_fresh), c.status);
    EXPECT_EQ(text(other), precious);
    if (c.status == 0) {
        EXPECT_EQ(text(out), fresh);
        // The new file's flush, and its folder's.
        EXPECT_GE(dtmfgen::sys::calls_made("fsync"), 2u) << "the folder was not flushed";
    } else {
        EXPECT_EQ(text(out), precious);
    }
    EXPECT_EQ(listing(dir), (std::set<std::string>{"out.aiff", "other.aiff"}));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Refused,
    ::testing::Values(Refusal{"none", "", 0, 0}, Refusal{"flush", "fsync", EIO, 1},
                      Refusal{"no_room_for_an_attribute", "fsetxattr", ENOSPC, 1, true},
                      // A kernel or a file system without renameat2's
                      // flags: the plain rename replaces the name.
                      Refusal{"rename_flags_invalid", "renameat2", EINVAL, 0},
                      Refusal{"rename_flags_unknown", "renameat2", ENOSYS, 0},
                      // A sandbox that refuses renameat2 itself (EPERM):
                      // still no write in place, which the other name
                      // would see.
                      Refusal{"rename_flags_refused", "renameat2", EPERM, 0}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

} // namespace
