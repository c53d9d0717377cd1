// The safe replace on its own, with writers that know nothing of sound, on
// every system: what a writer writes is what the file holds, and a writer
// that fails or throws leaves the old file and nothing beside it.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <io.h>
#else
#include <csignal>
#include <unistd.h>
#endif

#include <filesystem>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "replace/replace.h"
#include "util.h"

namespace {

namespace fs = std::filesystem;
using testutil::listing;
using testutil::precious;
using testutil::text;

// The most that any writer here writes.
constexpr std::uint64_t room = 64;

#ifdef _WIN32
bool put(int fd, std::string_view t) {
    return _write(fd, t.data(), static_cast<unsigned>(t.size())) == static_cast<int>(t.size());
}
constexpr const char* separator = "\\";
#else
bool put(int fd, std::string_view t) {
    return write(fd, t.data(), t.size()) == static_cast<ssize_t>(t.size());
}
constexpr const char* separator = "/";
#endif

// A writer of text, which reports how it was called.
struct Calls {
    int n = 0;
    bool header_last = false;
};

dtmfgen::Writer text_writer(std::string_view text, Calls& calls, bool ok = true) {
    return [text, &calls, ok](int fd, const dtmfgen::sys::Stops&, bool header_last) {
        ++calls.n;
        calls.header_last = header_last;
        return put(fd, text) && ok;
    };
}

using Writers = testutil::Scratch;

TEST_F(Writers, WritesWhatTheWriterWritesByARename) {
    const std::string out = path("out");
    testutil::spit(out, precious);
#ifndef _WIN32
    fs::permissions(out, fs::perms(0640));
#endif
    Calls calls;
    EXPECT_EQ(dtmfgen::replace(out.c_str(), room, text_writer("new contents", calls)), 0);
    EXPECT_EQ(text(out), "new contents");
#ifndef _WIN32
    EXPECT_EQ(fs::status(out).permissions(), fs::perms(0640));
#endif
    EXPECT_EQ(calls.n, 1);
    EXPECT_FALSE(calls.header_last); // a rename: the header may go first
    EXPECT_EQ(listing(dir), std::set<std::string>{"out"});
    // And a new name.
    EXPECT_EQ(dtmfgen::replace(path("new").c_str(), room, text_writer("fresh", calls)), 0);
    EXPECT_EQ(text(path("new")), "fresh");
    EXPECT_EQ(listing(dir), (std::set<std::string>{"new", "out"}));
}

TEST_F(Writers, AWriterThatFailsLeavesTheOldFileAndNothingBeside) {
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
// temporary file gone and the stops unheld; the old file stays.
TEST_F(Writers, AWriterThatThrowsLeavesTheOldFileAndNothingBeside) {
    const std::string out = path("out");
    testutil::spit(out, precious);
    const dtmfgen::Writer throws = [](int fd, const dtmfgen::sys::Stops&, bool) -> bool {
        [[maybe_unused]] const bool partly = put(fd, "partial");
        throw std::bad_alloc();
    };
    EXPECT_THROW(dtmfgen::replace(out.c_str(), room, throws), std::bad_alloc);
    EXPECT_EQ(text(out), precious);
    EXPECT_EQ(listing(dir), std::set<std::string>{"out"});
#ifndef _WIN32
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    EXPECT_EQ(sigismember(&now, SIGTERM), 0) << "the stop signals are still held";
#endif
}

TEST_F(Writers, ADevicesNameIsWrittenDirectly) {
#ifdef _WIN32
    const std::vector<std::pair<const char*, int>> devices = {{"NUL", 0}};
#else
    const std::vector<std::pair<const char*, int>> devices = {{"/dev/null", 0}, {"/dev/full", 1}};
#endif
    for (const auto& [device, status] : devices) {
        Calls calls;
        EXPECT_EQ(dtmfgen::replace(device, room, text_writer("anything", calls)), status) << device;
        EXPECT_EQ(calls.n, 1) << device;
        EXPECT_FALSE(calls.header_last) << device;
#ifndef _WIN32
        EXPECT_TRUE(fs::exists(device)) << device; // never replaced by a file
#endif
    }
}

TEST_F(Writers, ANameThatCannotBeAFileIsRefusedBeforeTheWriterRuns) {
    Calls calls;
    std::vector<std::string> bad = {std::string(), path("missing") + separator + "out",
                                    path("out") + separator, dir.string()};
#ifdef _WIN32
    bad.emplace_back("a\xc3"); // no WTF-8: no name Windows can be given
#endif
    for (const std::string& name : bad)
        EXPECT_EQ(dtmfgen::replace(name.c_str(), room, text_writer("x", calls)), 1) << name;
    EXPECT_EQ(calls.n, 0);
    EXPECT_TRUE(fs::is_empty(dir));
}

} // namespace
