// libFuzzer target over the entry function: the input bytes, split at NUL,
// are the argument vector. Renders whose sample count exceeds max_samples
// are skipped (they only slow the search), and the output file always goes
// into a scratch folder, whatever name the input gives.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "cli/run.h"
#include "synth/synth.h"

namespace {

constexpr std::int32_t max_samples = 300000;

std::string& scratch() {
    static std::string dir = [] {
        std::string t = "/tmp/dtmfgen-fuzz-XXXXXX";
        if (mkdtemp(t.data()) == nullptr)
            std::abort();
        return t;
    }();
    return dir;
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
    scratch();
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
    const std::string out = scratch() + "/out.aiff";
    if (!args.back().empty() && args.size() >= 5)
        args.back() = out;
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const auto& a : args)
        argv.push_back(a.c_str());
    const int status = dtmfgen::run(argv);
    if (status != 0 && status != 1)
        std::abort();
    std::remove(out.c_str());
    return 0;
}
