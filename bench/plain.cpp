// The plain rendering as a program, for comparing whole files: the same
// command line as dtmfgen (dtmf KEYS TONE PAUSE OUT, or sin FREQ LENGTH OUT),
// rendered by the straightforward loops the tests keep.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "reference.h"

namespace {

int count(const char* s) { return static_cast<int>(ref::count(std::strtod(s, nullptr), 44100)); }

} // namespace

int main(int argc, char** argv) {
    std::vector<double> x;
    const char* out = nullptr;
    if (argc == 6 && std::strcmp(argv[1], "dtmf") == 0) {
        x = ref::dial(argv[2], count(argv[3]), count(argv[4]));
        out = argv[5];
    } else if (argc == 5 && std::strcmp(argv[1], "sin") == 0) {
        x = ref::sine(std::strtod(argv[2], nullptr), count(argv[3]));
        out = argv[4];
    } else {
        std::fputs("usage: dtmfgen_plain dtmf KEYS TONE PAUSE OUT | sin FREQ LENGTH OUT\n", stderr);
        return 2;
    }
    std::FILE* f = std::fopen(out, "wb");
    if (f == nullptr)
        return 1;
    ref::write(f, x);
    return std::fclose(f) == 0 ? 0 : 1;
}
