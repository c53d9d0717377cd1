// The safe replace and the stops in Windows terms, through the program and
// through the replace itself: what the POSIX suites check with signals,
// users and mounts, checked with console events, share modes, attributes,
// hard links and long and foreign names.
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <io.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/test_calls.h"
#include "replace/replace.h"
#include "util.h"

namespace {

namespace fs = std::filesystem;
using testutil::Bytes;
using testutil::precious;

std::set<std::wstring> listing(const fs::path& dir) {
    std::set<std::wstring> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().wstring());
    return names;
}

using testutil::complete;
using testutil::text;

// The program's bytes of the path p (WTF-8, as the program is given it).
std::string bytes_of(const fs::path& p) {
    const std::wstring w = p.wstring();
    return dtmfgen::sys::to_wtf8({reinterpret_cast<const char16_t*>(w.data()), w.size()});
}

class Windows : public testutil::Scratch {
  protected:
    void TearDown() override {
        // Whatever a test left read-only goes with the folder.
        for (const auto& e : fs::recursive_directory_iterator(dir))
            SetFileAttributesW(e.path().c_str(), FILE_ATTRIBUTE_NORMAL);
        Scratch::TearDown();
    }
    // A signal long enough to be stopped in the middle of.
    static std::vector<std::string> long_run(const std::string& out) {
        return {"dtmfgen", "sin", "440", "20000", out};
    }
};

// ---- the replace itself --------------------------------------------------------

TEST_F(Windows, TheProgramWritesTheNullDevice) {
    EXPECT_EQ(testutil::run({"sin", "440", "1", "NUL"}), 0);
}

// ---- through the program --------------------------------------------------------

TEST_F(Windows, AReadOnlyFileIsNotReplaced) {
    const std::string out = path("out.aiff");
    testutil::spit(out, precious);
    ASSERT_NE(SetFileAttributesW(fs::path(out).c_str(), FILE_ATTRIBUTE_READONLY), 0);
    EXPECT_EQ(testutil::run({"sin", "2600", "0.1", out}), 1);
    EXPECT_EQ(text(out), precious);
    EXPECT_EQ(listing(dir), std::set<std::wstring>{L"out.aiff"});
}

// A file another process holds open: with writing shared, it cannot be
// replaced, and is written in place; without, it cannot be written at all
// and stays whole.
TEST_F(Windows, AFileHeldOpenIsWrittenInPlaceOrLeftWhole) {
    const fs::path out = path("out.aiff");
    struct Row {
        DWORD share;
        int status;
    };
    for (const Row row :
         {Row{FILE_SHARE_READ | FILE_SHARE_WRITE, 0}, Row{FILE_SHARE_READ, 1}, Row{0, 1}}) {
        testutil::spit(out, precious);
        const HANDLE held =
            CreateFileW(out.c_str(), GENERIC_READ, row.share, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        EXPECT_EQ(testutil::run({"sin", "2600", "0.1", out.string()}), row.status) << row.share;
        CloseHandle(held);
        const Bytes now = testutil::slurp(out);
        if (row.status == 0)
            EXPECT_TRUE(complete(now)) << row.share;
        else
            EXPECT_EQ(std::string(now.begin(), now.end()), precious) << row.share;
        EXPECT_EQ(listing(dir), std::set<std::wstring>{L"out.aiff"}) << row.share;
    }
}

// A file another program has mapped (a player, a previewer), sharing
// writing: it cannot be replaced, and is written in place; a mapped file
// cannot be cut, so where the new file is the shorter the run fails
// before a byte is written, and the old file stays whole.
TEST_F(Windows, AMappedFileIsWrittenInPlaceOrLeftWhole) {
    const fs::path out = path("out.aiff");
    struct Row {
        std::size_t old_size;
        int status;
    };
    for (const Row row : {Row{200000, 1}, Row{1000, 0}}) {
        std::string old(row.old_size, '\0');
        for (std::size_t i = 0; i < old.size(); ++i)
            old[i] = static_cast<char>(i * 131 % 251);
        testutil::spit(out, old);
        const HANDLE held =
            CreateFileW(out.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        const HANDLE map = CreateFileMappingW(held, nullptr, PAGE_READONLY, 0, 0, nullptr);
        ASSERT_NE(map, nullptr);
        const void* view = MapViewOfFile(map, FILE_MAP_READ, 0, 0, 0);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(testutil::run({"sin", "2600", "0.5", out.string()}), row.status) << row.old_size;
        UnmapViewOfFile(view);
        CloseHandle(map);
        CloseHandle(held);
        const Bytes now = testutil::slurp(out);
        if (row.status == 0)
            EXPECT_TRUE(complete(now)) << row.old_size;
        else
            EXPECT_TRUE(std::string(now.begin(), now.end()) == old)
                << row.old_size << " bytes, now " << now.size();
        EXPECT_EQ(listing(dir), std::set<std::wstring>{L"out.aiff"}) << row.old_size;
    }
}

// A scanner (an antivirus, an indexer, a sync client) that opens each new
// file of the folder the instant it can, sharing reading (and writing) but
// not deletion, and holds it 150 ms, past the 2 s waits (2.5 s) or far
// past them (5 s): the temporary is the run's alone until it is renamed,
// so the run replaces the file, or makes the new one, with nothing left
// beside it and the name never empty. A thread of this process is the
// scanner; the program is another process, whose temporary's name it
// knows from its process ID.
TEST_F(Windows, AScannerThatOpensEachNewFileNeverCostsAFile) {
    const fs::path out = path("out.aiff");
    for (const DWORD share : {DWORD{FILE_SHARE_READ}, DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE}}) {
        for (const int hold : {150, 2500, 5000}) {
            for (const bool old : {true, false}) {
                if (old)
                    testutil::spit(out, precious);
                else
                    fs::remove(out);
                testutil::Child c =
                    testutil::start(DTMFGEN_BIN, {"dtmfgen", "sin", "2600", "0.5", out.string()});
                const fs::path temp =
                    dir / (L".out.aiff." + std::to_wstring(GetProcessId(c.process)) + L"-0");
                std::atomic<bool> done{false};
                bool scanned = false;
                std::thread scanner([&] {
                    while (!done.load()) {
                        const HANDLE h = CreateFileW(temp.c_str(), GENERIC_READ, share, nullptr,
                                                     OPEN_EXISTING, 0, nullptr);
                        if (h == INVALID_HANDLE_VALUE)
                            continue; // not there yet, or still the program's alone
                        scanned = true;
                        std::this_thread::sleep_for(std::chrono::milliseconds(hold));
                        CloseHandle(h);
                        return;
                    }
                });
                const testutil::Outcome o = testutil::finish(c);
                done.store(true);
                scanner.join();
                const std::string what = std::to_string(share) + " " + std::to_string(hold) +
                                         " ms" + (old ? " over a file" : " on a new name");
                EXPECT_FALSE(scanned) << what << ": another program had the temporary";
                EXPECT_EQ(o.status, 0) << what;
                EXPECT_TRUE(complete(testutil::slurp(out))) << what;
                EXPECT_EQ(listing(dir), std::set<std::wstring>{L"out.aiff"}) << what;
            }
        }
    }
}

// A previewer (Explorer's preview pane, an audio player's library) that
// opens the file for 50 ms of every 100, sharing only reading: the run
// waits for the moments it lets go, and writes the file.
TEST_F(Windows, AFileOpenedNowAndThenIsWritten) {
    const fs::path out = path("out.aiff");
    testutil::spit(out, precious);
    std::atomic<bool> done{false};
    std::thread previewer([&] {
        while (!done.load()) {
            const HANDLE h = CreateFileW(out.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::vector<int> statuses;
    for (int k = 0; k < 5; ++k)
        statuses.push_back(testutil::run({"sin", "2600", "0.5", out.string()}));
    done.store(true);
    previewer.join();
    EXPECT_EQ(statuses, std::vector<int>(5, 0));
    EXPECT_TRUE(complete(testutil::slurp(out)));
    EXPECT_EQ(listing(dir), std::set<std::wstring>{L"out.aiff"});
}

// Eight runs on one name at once, three times over: each ends with 0, and
// what is left is one of them, whole, with nothing of theirs beside it.
TEST_F(Windows, EightRunsOnOneNameLeaveOneWholeFile) {
    const fs::path out = path("c.aiff");
    std::set<std::uint32_t> lengths; // in frames, of the eight renders
    for (int k = 1; k <= 8; ++k)
        lengths.insert(static_cast<std::uint32_t>(k * (13229 + 4410) + 10));
    for (int round = 0; round < 3; ++round) {
        std::vector<testutil::Child> runs;
        for (int k = 1; k <= 8; ++k)
            runs.push_back(testutil::start(
                DTMFGEN_BIN, {"dtmfgen", "dtmf", std::string(static_cast<std::size_t>(k), '0'),
                              ".3", ".1", out.string()}));
        for (testutil::Child& c : runs)
            EXPECT_EQ(testutil::finish(c).status, 0) << "round " << round;
        const Bytes f = testutil::slurp(out);
        ASSERT_GE(f.size(), 54u);
        EXPECT_TRUE(complete(f)) << "round " << round;
        EXPECT_EQ(lengths.count(testutil::be32(f, 22)), 1u) << "round " << round;
        EXPECT_EQ(listing(dir), std::set<std::wstring>{L"c.aiff"}) << "round " << round;
    }
}

// A file of two names is written in place, so that both keep naming it.
TEST_F(Windows, AHardLinkedFileIsWrittenInPlace) {
    const fs::path a = path("a.aiff");
    const fs::path b = path("b.aiff");
    testutil::spit(a, precious);
    ASSERT_NE(CreateHardLinkW(b.c_str(), a.c_str(), nullptr), 0);
    EXPECT_EQ(testutil::run({"sin", "2600", "0.1", a.string()}), 0);
    EXPECT_TRUE(complete(testutil::slurp(a)));
    EXPECT_EQ(testutil::slurp(a), testutil::slurp(b));
    EXPECT_EQ(listing(dir), (std::set<std::wstring>{L"a.aiff", L"b.aiff"}));
}

constexpr DWORD every_share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The file's identity in Windows terms: its volume and index.
std::pair<DWORD, std::uint64_t> identity_of(const fs::path& p) {
    const HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, every_share, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    if (h != INVALID_HANDLE_VALUE) {
        GetFileInformationByHandle(h, &info);
        CloseHandle(h);
    }
    return {info.dwVolumeSerialNumber,
            std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
}

// An old file of size bytes, none of them the new file's.
std::string old_of(std::size_t size) {
    std::string old(size, '\0');
    for (std::size_t i = 0; i < old.size(); ++i)
        old[i] = static_cast<char>(i * 131 % 251 + 1);
    return old;
}

// A holder: another program that has the file p open (sharing share) from
// now for ms milliseconds, on a thread of this process.
std::thread hold_for(const fs::path& p, DWORD share, int ms) {
    const HANDLE h =
        CreateFileW(p.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    return std::thread([h, ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        CloseHandle(h);
    });
}

// What `sin 2600 1` writes, made on a name of its own in dir.
Bytes one_second(const fs::path& dir) {
    const fs::path made = dir / "new.aiff";
    EXPECT_EQ(testutil::run({"sin", "2600", "1", made.string()}), 0);
    const Bytes bytes = testutil::slurp(made);
    fs::remove(made);
    return bytes;
}

// Every route to writing in place (a second name; another program holding
// the file, sharing writing but not deletion, past the 2 s wait), over an
// old file shorter than the new one, as long, and much longer: the file is
// the new one byte for byte. (Another user's file is a route too, which
// wine cannot show: it gives every file its user as owner.)
TEST_F(Windows, AFileWrittenInPlaceIsTheNewOneByteForByte) {
    const Bytes expected = one_second(dir);
    const fs::path out = path("out.aiff");
    const fs::path other = path("other.aiff");
    for (const bool linked : {true, false}) {
        for (const std::size_t size : {std::size_t{1000}, expected.size(), std::size_t{1} << 20}) {
            const std::string what = std::to_string(size) + (linked ? " linked" : " held");
            testutil::spit(out, old_of(size));
            if (linked) {
                ASSERT_NE(CreateHardLinkW(other.c_str(), out.c_str(), nullptr), 0);
            }
            std::thread holder;
            if (!linked)
                holder = hold_for(out, FILE_SHARE_READ | FILE_SHARE_WRITE, 3000);
            EXPECT_EQ(testutil::run({"sin", "2600", "1", out.string()}), 0) << what;
            if (holder.joinable())
                holder.join();
            EXPECT_TRUE(testutil::slurp(out) == expected) << what;
            if (linked) {
                EXPECT_TRUE(testutil::slurp(other) == expected) << what;
                fs::remove(other);
            }
            EXPECT_EQ(listing(dir), std::set<std::wstring>{L"out.aiff"}) << what;
        }
    }
}

// The temporary of the run p, once it exists (false after 10 s).
bool temp_appears(const fs::path& dir, DWORD pid) {
    const fs::path temp = dir / (L".out.aiff." + std::to_wstring(pid) + L"-0");
    for (int k = 0; k < 100000; ++k) {
        if (GetFileAttributesW(temp.c_str()) != INVALID_FILE_ATTRIBUTES)
            return true;
        if (k > 1000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A program that opens the old file once the run has begun its temporary
// (after the run judged the file replaceable), sharing writing but not
// deletion, refuses the rename over it: the rename waits for it as the
// other waits do (2 s), so a holder that lets go at 1.9 s costs nothing;
// one that holds 5 s fails the run with the old file whole and nothing
// beside, never answered by writing in place. (At 2.1 s either may come.)
// One that shares deletion is moved aside with the old file.
TEST_F(Windows, AReplaceRefusedByAHolderIsNeverAnsweredInPlace) {
    const fs::path out = path("out.aiff");
    struct Row {
        DWORD share;
        int ms;
        int status; // -1: either
    };
    const DWORD no_delete = FILE_SHARE_READ | FILE_SHARE_WRITE;
    for (const Row row : {Row{no_delete, 1900, 0}, Row{no_delete, 2100, -1},
                          Row{no_delete, 5000, 1}, Row{no_delete | FILE_SHARE_DELETE, 5000, 0}}) {
        const std::string what = std::to_string(row.share) + " " + std::to_string(row.ms) + " ms";
        testutil::spit(out, old_of(300000));
        const auto was = identity_of(out);
        testutil::Child c =
            testutil::start(DTMFGEN_BIN, {"dtmfgen", "sin", "2600", "30", out.string()});
        ASSERT_TRUE(temp_appears(dir, GetProcessId(c.process))) << what;
        std::thread holder = hold_for(out, row.share, row.ms);
        const testutil::Outcome o = testutil::finish(c);
        holder.join();
        if (row.status >= 0) {
            EXPECT_EQ(o.status, row.status) << what;
        }
        if (o.status == 0) {
            EXPECT_TRUE(complete(testutil::slurp(out))) << what;
            EXPECT_NE(identity_of(out), was) << what << ": written in place";
        } else {
            EXPECT_EQ(o.status, 1) << what;
            EXPECT_TRUE(text(out) == old_of(300000)) << what;
        }
        EXPECT_EQ(listing(dir), std::set<std::wstring>{L"out.aiff"}) << what;
    }
}

// A run killed outright at a random instant, while a holder of the old
// file (past the 2 s wait) makes its rename wait: nothing of the run's is
// left beside the name, which holds the old file or the new one.
TEST_F(Windows, ARunKilledAtAnyInstantLeavesNothingOfItsOwn) {
    const fs::path out = path("out.aiff");
    std::mt19937 random(std::random_device{}());
    for (int k = 0; k < 8; ++k) {
        const int at = std::uniform_int_distribution<int>(0, 2500)(random);
        const std::string what = "killed at " + std::to_string(at) + " ms";
        testutil::spit(out, precious);
        testutil::Child c =
            testutil::start(DTMFGEN_BIN, {"dtmfgen", "sin", "2600", "30", out.string()});
        const auto started = std::chrono::steady_clock::now();
        std::thread holder;
        if (temp_appears(dir, GetProcessId(c.process)))
            holder = hold_for(out, FILE_SHARE_READ | FILE_SHARE_WRITE, 3000);
        std::this_thread::sleep_until(started + std::chrono::milliseconds(at));
        TerminateProcess(c.process, 9);
        testutil::finish(c);
        if (holder.joinable())
            holder.join();
        for (int n = 0; n < 200 && listing(dir).size() > 1; ++n)
            std::this_thread::sleep_for(std::chrono::milliseconds(10)); // its handles closed
        const Bytes now = testutil::slurp(out);
        EXPECT_TRUE(std::string(now.begin(), now.end()) == precious || complete(now)) << what;
        EXPECT_EQ(listing(dir), std::set<std::wstring>{L"out.aiff"}) << what;
    }
}

// Another program's byte-range lock on a file written in place (a second
// name) is waited for as any holder is: let go at 1.9 s, the file is
// written; held 8 s, the run ends before it is let go, with exit 1 and
// the old file whole. So is one on the byte far past the end by which
// runs take turns (1 << 62) alone; another run, which holds that byte and
// every byte before it, is waited for however long it takes (here 3 s).
TEST_F(Windows, AnotherProgramsLockIsWaitedForTwoSeconds) {
    const Bytes expected = one_second(dir);
    const fs::path out = path("out.aiff");
    const fs::path other = path("other.aiff");
    constexpr std::uint64_t turn = std::uint64_t{1} << 62;
    struct Row {
        std::uint64_t at, n;
        DWORD how;
        int ms;
        int status;
    };
    for (const Row row : {Row{0, 10, 0, 1900, 0}, Row{0, 10, 0, 8000, 1},
                          Row{turn, 1, LOCKFILE_EXCLUSIVE_LOCK, 1900, 0},
                          Row{turn, 1, LOCKFILE_EXCLUSIVE_LOCK, 8000, 1},
                          Row{0, turn + 1, LOCKFILE_EXCLUSIVE_LOCK, 3000, 0}}) {
        const int ms = row.ms;
        const std::string what =
            std::to_string(row.at) + "+" + std::to_string(row.n) + " " + std::to_string(ms) + " ms";
        testutil::spit(out, old_of(100000));
        ASSERT_NE(CreateHardLinkW(other.c_str(), out.c_str(), nullptr), 0);
        const HANDLE h =
            CreateFileW(out.c_str(), GENERIC_READ, every_share, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        OVERLAPPED o{};
        o.Offset = static_cast<DWORD>(row.at);
        o.OffsetHigh = static_cast<DWORD>(row.at >> 32);
        ASSERT_NE(LockFileEx(h, row.how, 0, static_cast<DWORD>(row.n),
                             static_cast<DWORD>(row.n >> 32), &o),
                  0)
            << what;
        std::atomic<bool> let_go{false};
        std::thread holder([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            let_go.store(true);
            OVERLAPPED u = o;
            UnlockFileEx(h, 0, static_cast<DWORD>(row.n), static_cast<DWORD>(row.n >> 32), &u);
        });
        const int status = testutil::run({"sin", "2600", "1", out.string()});
        const bool ended_first = !let_go.load();
        holder.join();
        CloseHandle(h);
        if (row.status == 0) {
            EXPECT_EQ(status, 0) << what;
            EXPECT_FALSE(ended_first) << what << ": the run went on before the lock went";
            EXPECT_TRUE(testutil::slurp(out) == expected) << what;
        } else {
            EXPECT_EQ(status, 1) << what;
            EXPECT_TRUE(ended_first) << what << ": the run waited for the lock to go";
            EXPECT_TRUE(text(out) == old_of(100000)) << what;
        }
        fs::remove(other);
    }
}

// Another program that holds the named mutex by which runs take turns at
// a name (Local\dtmfgen. and a hash of the full path) costs no file: a
// run holds it for one try, milliseconds, so one held for two seconds is
// not a run's, and the run goes on without it, over an old file or none.
TEST_F(Windows, AnotherProgramHoldingTheTurnCostsNoFile) {
    const fs::path out = path("out.aiff");
    const std::wstring full = LR"(\\?\)" + fs::absolute(out).wstring();
    const HANDLE squat = CreateMutexW(
        nullptr, TRUE,
        (L"Local\\dtmfgen." + std::to_wstring(std::hash<std::wstring>{}(full))).c_str());
    ASSERT_NE(squat, nullptr);
    for (const bool old : {false, true}) {
        if (old)
            testutil::spit(out, precious);
        EXPECT_EQ(testutil::run({"sin", "2600", "1", bytes_of(full)}), 0) << old;
        EXPECT_TRUE(complete(testutil::slurp(out))) << old;
        EXPECT_EQ(listing(dir), std::set<std::wstring>{L"out.aiff"}) << old;
        fs::remove(out);
    }
    CloseHandle(squat);
}

// The check that an old file longer than the new one can be cut (one
// another program has mapped cannot be) loses nothing, whatever fails: it
// frees no block, so that putting its byte back needs no room; a last byte
// alone in its block (4097 bytes), whose cut would free one that another
// program could take, is not tried, and the run fails with the old file
// whole. The disk is full for every write here.
TEST_F(Windows, TheCutCheckLosesNothing) {
    const fs::path out = path("out.aiff");
    const fs::path other = path("other.aiff");
    const std::string fresh(600, 'n');
    const auto write_fresh = [&](int fd, const dtmfgen::sys::Stops&, bool) {
        dtmfgen::sys::Part part{reinterpret_cast<const unsigned char*>(fresh.data()), fresh.size()};
        return dtmfgen::sys::write_parts(fd, {&part, 1});
    };
    for (const std::size_t size : {std::size_t{4097}, std::size_t{512 * 3 + 1}}) {
        testutil::spit(out, old_of(size));
        ASSERT_NE(CreateHardLinkW(other.c_str(), out.c_str(), nullptr), 0);
        dtmfgen::sys::reset_calls();
        ASSERT_TRUE(dtmfgen::sys::fail_call("WriteFile", ERROR_DISK_FULL, 0));
        EXPECT_EQ(dtmfgen::replace(out.string().c_str(), fresh.size(), write_fresh), 1) << size;
        dtmfgen::sys::reset_calls();
        EXPECT_TRUE(text(out) == old_of(size)) << size << " bytes, now " << fs::file_size(out);
        fs::remove(other);
    }
}

// A replace keeps the old file's attributes (hidden, archive) and its
// creation time.
TEST_F(Windows, AReplaceKeepsTheOldFilesAttributes) {
    const fs::path out = path("out.aiff");
    testutil::spit(out, precious);
    ASSERT_NE(SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE), 0);
    const DWORD was = GetFileAttributesW(out.c_str());
    ASSERT_EQ(testutil::run({"sin", "2600", "0.1", out.string()}), 0);
    EXPECT_TRUE(complete(testutil::slurp(out)));
    EXPECT_EQ(GetFileAttributesW(out.c_str()), was);
    EXPECT_EQ(listing(dir), std::set<std::wstring>{L"out.aiff"});
}

// Names in any language, and one that is not valid UTF-16 (a lone
// surrogate), reach the file as Windows gave them.
TEST_F(Windows, NamesInAnyLanguageAreKeptUnitForUnit) {
    ASSERT_EQ(testutil::run({"sin", "697", "0.05", path("plain.aiff")}), 0);
    const Bytes expected = testutil::slurp(path("plain.aiff"));
    for (const std::wstring& name :
         {std::wstring(L"\u0436\u00fc\u4e2d.aiff"), std::wstring(L"\U0001F600 key.aiff"),
          std::wstring(L"lone ") + wchar_t{0xD83D} + L".aiff"}) {
        const fs::path out = dir / name;
        // Where this file system cannot hold the name (wine's, on a Linux
        // one: names there are UTF-8), the program must refuse it too.
        const HANDLE probe = CreateFileW(out.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                         FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        const bool holds = probe != INVALID_HANDLE_VALUE;
        if (holds)
            CloseHandle(probe);
        EXPECT_EQ(testutil::run({"sin", "697", "0.05", bytes_of(out)}), holds ? 0 : 1)
            << bytes_of(out);
        if (!holds) {
            EXPECT_EQ(listing(dir), std::set<std::wstring>{L"plain.aiff"});
            continue;
        }
        EXPECT_EQ(testutil::slurp(out), expected) << bytes_of(out);
        EXPECT_EQ(listing(dir), (std::set<std::wstring>{name, L"plain.aiff"}));
        EXPECT_EQ(testutil::run({"sin", "697", "0.05", bytes_of(out)}), 0); // replaced
        EXPECT_EQ(listing(dir), (std::set<std::wstring>{name, L"plain.aiff"}));
        fs::remove(out);
    }
}

// A path far past MAX_PATH, given plainly and in the \\?\ form.
TEST_F(Windows, LongPathsWork) {
    std::wstring deep = LR"(\\?\)" + fs::absolute(dir).wstring();
    for (int k = 0; k < 12; ++k) {
        deep += L"\\" + std::wstring(40, static_cast<wchar_t>(L'a' + k));
        ASSERT_NE(CreateDirectoryW(deep.c_str(), nullptr), 0) << GetLastError();
    }
    const std::wstring plain = deep.substr(4) + L"\\x.aiff";
    ASSERT_GT(plain.size(), 500u);
    for (const std::wstring& name : {plain, deep + L"\\y.aiff"}) {
        EXPECT_EQ(testutil::run({"sin", "697", "0.05", bytes_of(name)}), 0);
        const std::wstring full = name.rfind(LR"(\\?\)", 0) == 0 ? name : LR"(\\?\)" + name;
        EXPECT_NE(GetFileAttributesW(full.c_str()), INVALID_FILE_ATTRIBUTES);
    }
    // Replaced there too, with nothing left beside.
    EXPECT_EQ(testutil::run({"sin", "697", "0.05", bytes_of(plain)}), 0);
    std::set<std::wstring> names;
    WIN32_FIND_DATAW found;
    const HANDLE list = FindFirstFileW((deep + L"\\*").c_str(), &found);
    ASSERT_NE(list, INVALID_HANDLE_VALUE);
    do
        if (found.cFileName != std::wstring(L".") && found.cFileName != std::wstring(L".."))
            names.insert(found.cFileName);
    while (FindNextFileW(list, &found) != 0);
    FindClose(list);
    EXPECT_EQ(names, (std::set<std::wstring>{L"x.aiff", L"y.aiff"}));
    // Deeper than the library's own calls reach: removed here.
    DeleteFileW((deep + L"\\x.aiff").c_str());
    DeleteFileW((deep + L"\\y.aiff").c_str());
    for (; deep.size() > 4 + fs::absolute(dir).wstring().size(); deep.resize(deep.rfind(L'\\')))
        RemoveDirectoryW(deep.c_str());
}

// Gives the folder p an access list of the SDDL text sddl, inherited by
// nothing: true where it took.
bool set_access(const fs::path& p, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr) ==
        0)
        return false;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    std::wstring name = p.wstring();
    const DWORD e =
        SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr);
    LocalFree(sd);
    return e == ERROR_SUCCESS;
}

// A folder that refuses new files (everyone may read it and search it,
// no one add to it): the file in it cannot be replaced, and is written in
// place where it may be written; a new name fails, with nothing made.
TEST_F(Windows, AFolderThatRefusesNewFilesLeavesTheOldFile) {
    const fs::path sub = dir / "ro";
    fs::create_directory(sub);
    const fs::path out = sub / "out.aiff";
    testutil::spit(out, precious);
    ASSERT_TRUE(set_access(sub, L"D:P(A;;FRFX;;;WD)"));
    const fs::path probe = sub / "probe";
    const HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        DeleteFileW(probe.c_str());
        set_access(sub, L"D:P(A;OICI;FA;;;WD)");
        GTEST_SKIP() << "this user's folders refuse it nothing (an administrator; or wine, "
                        "which keeps no access list on a folder: CI checks the case as "
                        "another user, in a folder wine may not write)";
    }
    EXPECT_EQ(testutil::run({"sin", "2600", "0.1", path("ro\\new.aiff")}), 1);
    const int status = testutil::run({"sin", "2600", "0.1", out.string()});
    const Bytes now = testutil::slurp(out);
    EXPECT_TRUE(status == 0 ? complete(now) : std::string(now.begin(), now.end()) == precious);
    EXPECT_TRUE(set_access(sub, L"D:P(A;OICI;FA;;;WD)"));
    EXPECT_EQ(listing(sub), std::set<std::wstring>{L"out.aiff"});
}

// ---- the stops ----------------------------------------------------------------------

// The temporary file of a run writing out, once it exists.
bool writing(const fs::path& dir, const std::wstring& out) {
    for (int k = 0; k < 2000; ++k) {
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().wstring().rfind(L"." + out + L".", 0) == 0)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// True when this process has a console to send events in (a terminal, or
// a console of Windows's own). Without one, the test is skipped, unless
// DTMFGEN_CONSOLE says the run has one.
bool have_console() {
    DWORD ids[4];
    return GetConsoleProcessList(ids, 4) > 0;
}

#define REQUIRE_CONSOLE()                                                                          \
    do {                                                                                           \
        if (!have_console()) {                                                                     \
            if (std::getenv("DTMFGEN_CONSOLE") != nullptr)                                         \
                FAIL() << "no console, and DTMFGEN_CONSOLE is set";                                \
            GTEST_SKIP() << "no console to send Ctrl-C in (run under a terminal)";                 \
        }                                                                                          \
    } while (0)

// A console handler that takes every event, for the events this process
// sends.
BOOL WINAPI taken(DWORD /*event*/) { return TRUE; }

// The size of the file at p now, -1 where there is none.
long long size_of(const fs::path& p) {
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &d) == 0)
        return -1;
    return static_cast<long long>(d.nFileSizeHigh) << 32 | d.nFileSizeLow;
}

// Ctrl-C in the middle of a long run: it ends at once with the status of a
// Ctrl-C, the old file whole and no temporary file beside it; a file
// written in place (of two names) is emptied, never left claiming what it
// does not hold.
TEST_F(Windows, CtrlCStopsARunAndLeavesTheOldFile) {
    REQUIRE_CONSOLE();
    const fs::path out = path("long.aiff");
    struct Row {
        DWORD event;
        bool linked;
    };
    for (const auto [event, linked] : {Row{CTRL_C_EVENT, false}, Row{CTRL_C_EVENT, true}}) {
        testutil::spit(out, precious);
        if (linked) {
            ASSERT_NE(CreateHardLinkW(fs::path(path("other.aiff")).c_str(), out.c_str(), nullptr),
                      0);
        }
        testutil::Child c = testutil::start(DTMFGEN_BIN, long_run(out.string()));
        if (linked) // under way once the file has its new length
            for (int k = 0; k < 2000 && size_of(out) < 1 << 20; ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        else
            ASSERT_TRUE(writing(dir, L"long.aiff"));
        // The event goes to all of the console: this process takes it.
        SetConsoleCtrlHandler(taken, TRUE);
        const auto sent = std::chrono::steady_clock::now();
        EXPECT_NE(GenerateConsoleCtrlEvent(event, 0), 0) << GetLastError();
        const testutil::Outcome o = testutil::finish(c);
        const auto took = std::chrono::steady_clock::now() - sent;
        SetConsoleCtrlHandler(taken, FALSE);
        EXPECT_EQ(static_cast<DWORD>(o.status), static_cast<DWORD>(STATUS_CONTROL_C_EXIT))
            << event << " " << linked;
        EXPECT_LT(took, std::chrono::seconds(5)) << "a stop is taken within a piece of work";
        if (linked) {
            EXPECT_EQ(size_of(out), 0);
            EXPECT_EQ(size_of(path("other.aiff")), 0);
            EXPECT_EQ(listing(dir), (std::set<std::wstring>{L"long.aiff", L"other.aiff"}));
            fs::remove(path("other.aiff"));
        } else {
            EXPECT_EQ(text(out), precious);
            EXPECT_EQ(listing(dir), std::set<std::wstring>{L"long.aiff"});
        }
    }
}

// A run killed outright (Task Manager, taskkill /f) leaves no temporary:
// it is marked for deletion until it is complete.
TEST_F(Windows, ARunKilledOutrightLeavesTheOldFileAndNoTemporary) {
    const fs::path out = path("long.aiff");
    testutil::spit(out, precious);
    testutil::Child c = testutil::start(DTMFGEN_BIN, long_run(out.string()));
    ASSERT_TRUE(writing(dir, L"long.aiff"));
    ASSERT_NE(TerminateProcess(c.process, 9), 0);
    EXPECT_EQ(testutil::finish(c).status, 9);
    for (int k = 0; k < 200 && listing(dir).size() > 1; ++k) // the system closes its handles
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(text(out), precious);
    EXPECT_EQ(listing(dir), std::set<std::wstring>{L"long.aiff"});
}

// A run started with Ctrl-C ignored (start /b, a service) takes none as a
// request to stop.
// Ctrl-C where nothing is held (the null device written directly): the
// run ends with the status a Ctrl-C gives, on every system (wine's own
// default would end it with 0).
TEST_F(Windows, CtrlCWhereNothingIsHeldEndsWithItsStatus) {
    REQUIRE_CONSOLE();
    testutil::Child c = testutil::start(DTMFGEN_BIN, {"dtmfgen", "sin", "2600", "40000", "NUL"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    SetConsoleCtrlHandler(taken, TRUE);
    EXPECT_NE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0), 0) << GetLastError();
    const testutil::Outcome o = testutil::finish(c);
    SetConsoleCtrlHandler(taken, FALSE);
    EXPECT_EQ(static_cast<DWORD>(o.status), static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
}

TEST_F(Windows, CtrlCIgnoredByTheCallerIsNoStop) {
    REQUIRE_CONSOLE();
    const fs::path out = path("long.aiff");
    testutil::spit(out, precious);
    testutil::Child c = testutil::start(
        DTMFGEN_BIN, {"dtmfgen", "sin", "440", "2000", out.string()}, {.ignore_ctrl_c = true});
    ASSERT_TRUE(writing(dir, L"long.aiff"));
    SetConsoleCtrlHandler(nullptr, TRUE);
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    const testutil::Outcome o = testutil::finish(c);
    SetConsoleCtrlHandler(nullptr, FALSE);
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(complete(testutil::slurp(out)));
    EXPECT_EQ(listing(dir), std::set<std::wstring>{L"long.aiff"});
}

} // namespace
