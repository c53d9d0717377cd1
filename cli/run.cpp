#include "cli/run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "crew/parallel.h"
#include "synth/synth.h"
#include "writer/writer.h"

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

// The command of args, run: a generated signal (none when it was refused)
// written to its file. Throws std::bad_alloc.
int command(std::span<const char* const> args) {
    std::int32_t ns = 0; // the generators' count; the signal carries its own

    std::optional<Signal> p;
    if (args.size() == 6) {
        const double dlzka = number(args[3]);
        const double pauza = number(args[4]);
        p = vytoc(args[2], ns, dlzka, pauza);
    } else {
        const double dlzka = number(args[3]);
        const double f = number(args[2]);
        p = vlna(f, ns, dlzka);
    }
    if (!p)
        return 1;
    // The threads for the whole run: those the system gives it, no more
    // than the signal is worth.
    return zapis(args[args.size() - 1], *p, threads(aiff_threads(*p)));
}

} // namespace

int run(std::span<const char* const> args) {
    const bool dtmf = args.size() == 6 && std::strcmp(args[1], "dtmf") == 0;
    const bool sin = args.size() == 5 && std::strcmp(args[1], "sin") == 0;
    if (!dtmf && !sin) // an empty name is no name
        return usage(args.empty() || args[0] == nullptr || args[0][0] == '\0' ? "dtmfgen"
                                                                              : args[0]);
    // Out of memory anywhere in a run is a failure like any other: exit 1,
    // silently, with every file as a failed write leaves it. So is a run
    // that has no stack to run on.
    struct Call {
        std::span<const char* const> args;
        int status;
    } call{args, 1};
    const auto body = [](void* p) {
        Call& c = *static_cast<Call*>(p);
        try {
            c.status = command(c.args);
        } catch (const std::bad_alloc&) {
            c.status = 1;
        }
    };
    return with_room(body, &call) ? call.status : 1;
}

} // namespace dtmfgen
