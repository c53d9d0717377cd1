// The safe replace on its own, with writers that know nothing of sound:
// what a writer writes is what the file holds, and a writer that fails or
// throws leaves the old file and nothing beside it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <new>
#include <set>
#include <string>
#include <string_view>

#include "replace.h"
#include "replace/replace.h"

namespace {

using namespace replace_test;

// The most that any writer here writes.
constexpr std::uint64_t room = 64;

// A writer of text, which reports how it was called.
struct Calls {
    int n = 0;
    bool header_last = false;
};

dtmfgen::Writer text_writer(std::string_view text, Calls& calls, bool ok = true) {
    return [text, &calls, ok](int fd, const dtmfgen::Stops&, bool header_last) {
        ++calls.n;
        calls.header_last = header_last;
        return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ok;
    };
}

TEST_F(Replace, WritesWhatTheWriterWritesAndKeepsThePermissions) {
    const std::string out = path("out");
    testutil::spit(out, precious);
    fs::permissions(out, fs::perms(0640));
    Calls calls;
    EXPECT_EQ(dtmfgen::replace(out.c_str(), room, text_writer("new contents", calls)), 0);
    EXPECT_EQ(text(out), "new contents");
    EXPECT_EQ(fs::status(out).permissions(), fs::perms(0640));
    EXPECT_EQ(calls.n, 1);
    EXPECT_FALSE(calls.header_last); // a rename: the header may go first
    EXPECT_EQ(listing(dir), std::set<std::string>{"out"});
}

TEST_F(Replace, AWriterThatFailsLeavesTheOldFileAndNothingBeside) {
    const std::string out = path("out");
    testutil::spit(out, precious);
    Calls calls;
    EXPECT_EQ(dtmfgen::replace(out.c_str(), room, text_writer("half of it", calls, false)), 1);
    EXPECT_EQ(text(out), precious);
    EXPECT_EQ(listing(dir), std::set<std::string>{"out"});
    // And a new name stays absent.
    EXPECT_EQ(dtmfgen::replace(path("new").c_str(), room, text_writer("x", calls, false)), 1);
    EXPECT_EQ(listing(dir), std::set<std::string>{"out"});
}

// Out of memory inside the writer unwinds through the replace with the
// temporary file gone and the signals unheld; the old file stays.
TEST_F(Replace, AWriterThatThrowsLeavesTheOldFileAndNothingBeside) {
    const std::string out = path("out");
    testutil::spit(out, precious);
    const dtmfgen::Writer throws = [](int fd, const dtmfgen::Stops&, bool) -> bool {
        [[maybe_unused]] const ssize_t w = write(fd, "partial", 7);
        throw std::bad_alloc();
    };
    EXPECT_THROW(dtmfgen::replace(out.c_str(), room, throws), std::bad_alloc);
    EXPECT_EQ(text(out), precious);
    EXPECT_EQ(listing(dir), std::set<std::string>{"out"});
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    EXPECT_EQ(sigismember(&now, SIGTERM), 0) << "the stop signals are still held";
}

TEST_F(Replace, ADevicesNameIsWrittenDirectly) {
    Calls calls;
    EXPECT_EQ(dtmfgen::replace("/dev/null", room, text_writer("anything", calls)), 0);
    EXPECT_EQ(calls.n, 1);
    EXPECT_FALSE(calls.header_last);
    EXPECT_EQ(dtmfgen::replace("/dev/full", room, text_writer("anything", calls)), 1);
    EXPECT_TRUE(fs::exists("/dev/full"));
}

TEST_F(Replace, ANameThatCannotBeAFileIsRefusedBeforeTheWriterRuns) {
    Calls calls;
    for (const std::string& bad : {std::string(), path("missing/out"), path("out/"), dir.string()})
        EXPECT_EQ(dtmfgen::replace(bad.c_str(), room, text_writer("x", calls)), 1) << bad;
    EXPECT_EQ(calls.n, 0);
    EXPECT_TRUE(fs::is_empty(dir));
}

} // namespace
