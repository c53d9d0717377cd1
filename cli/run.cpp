#include "cli/run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "aiff/aiff.h"
#include "synth/synth.h"

namespace dtmfgen {

namespace {

// The number in the leading part of s, 0 when there is none (atof's reading,
// without its undefined behaviour on values out of range).
double number(const char* s) { return std::strtod(s, nullptr); }

// Prints the usage text; 0, or 1 when standard output could not take it.
int usage(const char* self) {
    std::printf("%s - DTMF GENERATOR\n \nusage:\t%s dtmf [dtmf ton] .[dlzka tonu v sec.] "
                ".[dlzka pauzy] [vystup.au]\n\t%s sin [frekvencia] [dlzka tonu v sec.] "
                "[vystup.au]\n \nexamples: %s dtmf 0123456789ABCD*# .3 .1 /tmp/phone.au\n\t "
                "%s dtmf 0987654321 .2 .2 /dtmf/phone.au\n\t %s sin 2600 1 /tmp/2600.au\n",
                self, self, self, self, self, self);
    // A usage text that did not reach its reader is a failure, not success.
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
}

// Writes a generated signal (none when it was refused or could not be had).
int write(const char* meno, const std::optional<Signal>& p) {
    if (!p)
        return 1;
    return zapis(meno, *p);
}

} // namespace

int run(std::span<const char* const> args) {
    if (args.size() == 6 && std::strcmp(args[1], "dtmf") == 0) {
        const double dlzka = number(args[3]);
        const double pauza = number(args[4]);
        std::int32_t ns = 0;
        const auto p = vytoc(args[2], ns, dlzka, pauza);
        return write(args[5], p);
    }
    if (args.size() == 5 && std::strcmp(args[1], "sin") == 0) {
        const double dlzka = number(args[3]);
        const double f = number(args[2]);
        std::int32_t ns = 0;
        const auto p = vlna(f, ns, dlzka);
        return write(args[4], p);
    }
    return usage(args.empty() ? "dtmfgen" : args[0]);
}

} // namespace dtmfgen
