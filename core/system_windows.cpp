// The system's answers on Windows: the process's affinity mask (which
// start /affinity sets), and no cgroups.
#include <windows.h>

#include <bit>

#include "core/system.h"

namespace dtmfgen::sys {

unsigned cpus() {
    DWORD_PTR mine = 0;
    DWORD_PTR all = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &mine, &all) == 0 || mine == 0) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return info.dwNumberOfProcessors < 1 ? 1 : info.dwNumberOfProcessors;
    }
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(mine)));
}

unsigned quota_cpus() { return 0; }

long long memory_room() { return -1; }

} // namespace dtmfgen::sys
