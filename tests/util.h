// Helpers shared by the tests: signals and files as bytes, starting the
// program (in the emulator of a cross build: process_posix.h,
// process_windows.h), and a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/block.h"
#include "core/signal.h"
#include "crew/parallel.h"
#include "writer/writer.h"

namespace testutil {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool address_sanitizer = true;
#else
inline constexpr bool address_sanitizer = false;
#endif

// ThreadSanitizer keeps a thread of its own and a shadow of all memory.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool thread_sanitizer = true;
#else
inline constexpr bool thread_sanitizer = false;
#endif

#ifdef DTMFGEN_EMULATOR
inline constexpr bool emulated = true;
#else
inline constexpr bool emulated = false;
#endif

// Built for another target than this machine's (under an emulator or not:
// a static musl build runs here natively).
#ifdef DTMFGEN_CROSS_BUILT
inline constexpr bool cross_built = true;
#else
inline constexpr bool cross_built = false;
#endif

// A parameterised test's instance named by its row's name field.
inline constexpr auto by_name = [](const auto& info) { return std::string(info.param.name); };

// The fields of s between the separators sep (an empty field counts).
inline std::vector<std::string> fields(const std::string& s, char sep) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at <= s.size();) {
        const std::size_t end = std::min(s.find(sep, at), s.size());
        out.push_back(s.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

struct Outcome {
    int status;      // exit status, or 128 + the signal that ended it, as a shell says; on
                     // Windows the exit code (STATUS_CONTROL_C_EXIT where a Ctrl-C ended it)
    std::string out; // standard output
};

// The child's standard output: the null device (spawn() captures it
// instead), closed, or a descriptor of ours.
struct Output {
    enum Kind { discarded, closed, descriptor } kind = discarded;
    int fd = -1; // for a descriptor
};
inline constexpr Output closed_output{Output::closed};
inline Output to_descriptor(int fd) { return {Output::descriptor, fd}; }

} // namespace testutil

// Starting the program, and files in memory: a file per system family.
#ifdef _WIN32
#include "process_windows.h"
#else
#include "process_posix.h"
#endif

namespace testutil {

// The samples of a signal, in order, as one flat buffer.
inline std::vector<double> flat(const dtmfgen::Signal& x) {
    std::vector<double> v;
    for (const auto& r : x.runs) {
        if (r.block == dtmfgen::silent) {
            v.insert(v.end(), static_cast<std::size_t>(r.length), 0.0);
        } else {
            const auto& b = x.blocks[static_cast<std::size_t>(r.block)];
            EXPECT_EQ(b.size, r.length);
            const std::size_t at = v.size();
            v.resize(at + static_cast<std::size_t>(b.size));
            dtmfgen::render(b, 0, {v.data() + at, static_cast<std::size_t>(b.size)});
        }
    }
    return v;
}

// A signal of one block holding samples.
inline dtmfgen::Signal one_block(std::span<const double> samples) {
    dtmfgen::Signal x;
    const auto n = static_cast<std::int32_t>(samples.size());
    x.blocks.push_back({std::make_unique<double[]>(samples.size()), n});
    std::copy(samples.begin(), samples.end(), x.blocks[0].samples.get());
    x.runs.push_back({0, n});
    return x;
}

using Bytes = std::vector<unsigned char>;

inline Bytes slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spit(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

inline std::uint32_t be32(const Bytes& b, std::size_t at) {
    return std::uint32_t{b.at(at)} << 24 | std::uint32_t{b.at(at + 1)} << 16 |
           std::uint32_t{b.at(at + 2)} << 8 | b.at(at + 3);
}

// The names in the folder dir.
inline std::set<std::string> listing(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

inline std::string text(const std::filesystem::path& p) {
    const Bytes b = slurp(p);
    return {b.begin(), b.end()};
}

// True when f is a whole AIFF file of the frames its header claims.
inline bool complete(const Bytes& f) {
    return f.size() >= 54 && f.size() == 54 + 2 * std::size_t{be32(f, 22)} &&
           be32(f, 4) == f.size() - 8;
}

// Signed 16-bit sample word k of a file.
inline int word(const Bytes& b, std::size_t k) {
    const auto v = static_cast<std::uint16_t>(b.at(54 + 2 * k) << 8 | b.at(55 + 2 * k));
    return static_cast<std::int16_t>(v);
}

// The file Write_AIFF writes for signal x at rate nfreq on the threads the
// process may use, through a file in memory.
inline Bytes render_signal(const dtmfgen::Signal& x, int nfreq = 44100) {
    const int fd = memory_file();
    EXPECT_GE(fd, 0);
    dtmfgen::Plan p = dtmfgen::aiff_plan(x, dtmfgen::threads());
    dtmfgen::Write_AIFF(fd, x, p, nfreq); // a refused signal gives an empty file
    std::string out = contents(fd);
    return {out.begin(), out.end()};
}

// n pseudo-random characters of pad, the same on every platform.
inline std::string random_keys(std::size_t n, std::uint32_t seed, const std::string& pad) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245 + 12345;
        s += pad[(seed >> 16) % pad.size()];
    }
    return s;
}

// The C strings of args, as an argument vector for the entry function.
inline std::vector<const char*> c_strings(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const auto& a : args)
        argv.push_back(a.c_str());
    return argv;
}

#ifdef DTMFGEN_BIN
// The program's exit status for the words args after its name, run as
// program (DTMFGEN_BIN, or a copy of it) under lim; unless lim sends it
// elsewhere, nothing may be printed.
inline int run(const std::vector<std::string>& args, const Limits& lim = {},
               const std::string& program = DTMFGEN_BIN) {
    std::vector<std::string> argv = {"dtmfgen"};
    argv.insert(argv.end(), args.begin(), args.end());
    const Outcome r = spawn(program, argv, lim);
    EXPECT_EQ(r.out, "");
    return r.status;
}
#endif

// Whether a test that repeats a race for its chance may try once more: it
// has made fewer than count tries, and either fewer than the first few or
// its time budget (counted from start) is not spent. Under an emulator on
// two busy cores a try can take seconds; the test still makes its first
// tries, and ends well within its CTest bound.
inline bool another_try(int tries, int count, std::chrono::steady_clock::time_point start,
                        std::chrono::seconds budget = std::chrono::seconds(30)) {
    return tries < count && (tries < 5 || std::chrono::steady_clock::now() - start < budget);
}

// The file that a failed or stopped run must leave as it was.
inline const std::string precious = "precious";

// The words of a command line, the long ones cut short, for test names.
inline void print_args(const std::vector<std::string>& args, std::ostream* os) {
    for (const auto& a : args)
        *os << (a.size() > 24 ? a.substr(0, 24) + "..." : a) << " ";
}

#define REQUIRE_TOOL(present, name)                                                                \
    do {                                                                                           \
        if (!(present)) {                                                                          \
            if (std::getenv("CI") != nullptr)                                                      \
                FAIL() << (name) << " is missing, and CI is set";                                  \
            GTEST_SKIP() << (name) << " is missing";                                               \
        }                                                                                          \
    } while (0)

// A copy of file in folder, which every user may read and run: a run as
// another user must reach the program, and what is preloaded into it,
// though the build tree may lie in a folder that only its owner can enter
// (a checkout under /root, or in a folder made by mktemp -d).
inline std::string reachable_copy(const std::filesystem::path& file,
                                  const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    const fs::path copy = folder / file.filename();
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms(0755));
    return copy.string();
}

// A fresh, empty folder for one test, removed after it.
class Scratch : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device seed;
        for (int tries = 0; dir.empty() && tries < 100; ++tries) {
            const auto d = std::filesystem::temp_directory_path() /
                           ("dtmfgen-" + std::to_string(seed()) + "-" + std::to_string(seed()));
            std::error_code e;
            if (std::filesystem::create_directory(d, e))
                dir = d;
        }
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    [[nodiscard]] std::string path(const std::string& name) const { return (dir / name).string(); }
    std::filesystem::path dir;
};

} // namespace testutil
