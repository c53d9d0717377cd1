// libFuzzer target over the entry function: the input bytes, split at NUL,
// are the argument vector. Renders whose sample count exceeds max_samples
// are skipped (they only slow the search).
//
// The output name is fuzzed too, but always lands in a scratch folder: its
// components, without "." and "..", are taken below it. The folder holds a
// subfolder with an old file and symlinks to it, to nothing, to themselves
// and to the subfolder. After every run nothing but the output may have
// appeared, a failed run must have left the old file as it was, and the
// folder is put back. The scratch folder is removed at exit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "cli/run.h"
#include "synth/synth.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t max_samples = 300000;
const std::string old_contents = "old";

const fs::path& scratch() {
    static const fs::path dir = [] {
        std::string t = "/tmp/dtmfgen-fuzz-XXXXXX";
        if (mkdtemp(t.data()) == nullptr)
            std::abort();
        return fs::path(t);
    }();
    return dir;
}

void remove_scratch() {
    std::error_code ec;
    fs::remove_all(scratch(), ec);
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names in the scratch folder before any run, relative to it.
const std::set<std::string> fixtures = {"sub",      "sub/old.aiff", "link.aiff",
                                        "dangling", "loop",         "up"};

void set_up() {
    const fs::path& d = scratch();
    fs::create_directory(d / "sub");
    std::ofstream(d / "sub/old.aiff", std::ios::binary) << old_contents;
    fs::create_symlink("sub/old.aiff", d / "link.aiff");
    fs::create_symlink("sub/none.aiff", d / "dangling");
    fs::create_symlink("loop", d / "loop");
    fs::create_directory_symlink("sub", d / "up");
}

// Every name below the scratch folder, not following symlinks.
std::set<std::string> names() {
    std::set<std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(scratch()))
        all.insert(e.path().lexically_relative(scratch()).string());
    return all;
}

// The fuzzed output name, below the scratch folder.
std::string inside(const std::string& name) {
    std::string p = scratch().string();
    std::size_t at = 0;
    while (at <= name.size()) {
        const std::size_t end = std::min(name.find('/', at), name.size());
        const std::string c = name.substr(at, end - at);
        if (!c.empty() && c != "." && c != "..")
            p += "/" + c;
        at = end + 1;
    }
    return p;
}

bool too_long(const std::vector<std::string>& a) {
    std::optional<std::int32_t> ns;
    if (a.size() == 6 && a[1] == "dtmf")
        ns = dtmfgen::vytoc_ns(a[2].size(), std::strtod(a[3].c_str(), nullptr),
                               std::strtod(a[4].c_str(), nullptr));
    else if (a.size() == 5 && a[1] == "sin")
        ns = dtmfgen::vlna_ns(std::strtod(a[3].c_str(), nullptr));
    return ns && *ns > max_samples;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // The usage text would flood the fuzzer's own output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    set_up();
    std::atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            args.emplace_back();
        else
            args.back() += static_cast<char>(data[i]);
    }
    if (args.size() > 16 || too_long(args))
        return 0;
    if (!args.back().empty() && args.size() >= 5)
        args.back() = inside(args.back());
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const auto& a : args)
        argv.push_back(a.c_str());
    const int status = dtmfgen::run(argv);
    if (status != 0 && status != 1)
        std::abort();

    // Only the output itself may be new, where its name (or the link it
    // names) leads; a failed run leaves the old file alone.
    const fs::path& d = scratch();
    for (const std::string& n : names()) {
        if (fixtures.contains(n))
            continue;
        const fs::path p = d / n;
        std::error_code ec;
        if (p != fs::path(args.back()) && p != fs::weakly_canonical(args.back(), ec))
            std::abort();
    }
    if (status != 0 && read(d / "sub/old.aiff") != old_contents)
        std::abort();
    for (const std::string& n : names())
        if (!fixtures.contains(n))
            fs::remove_all(d / n);
    std::ofstream(d / "sub/old.aiff", std::ios::binary | std::ios::trunc) << old_contents;
    return 0;
}
