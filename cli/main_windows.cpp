// The entry point on Windows: the arguments as Windows gives them, in
// UTF-16, carried as WTF-8 (os/os.h), so that a name in any
// language, or one that is not valid UTF-16, reaches the file calls unit
// for unit; standard output in binary, so that its bytes are the same as
// on every other system.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "cli/run.h"
#include "os/names.h"

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    std::vector<std::string> args;
    std::vector<const char*> c_args;
    try {
        for (int k = 0; k < argc; ++k) {
            const std::wstring_view w(argv[k]);
            args.push_back(
                dtmfgen::sys::to_wtf8({reinterpret_cast<const char16_t*>(w.data()), w.size()}));
        }
        for (const std::string& a : args)
            c_args.push_back(a.c_str());
    } catch (const std::bad_alloc&) {
        return 1;
    }
    return dtmfgen::run({c_args.data(), c_args.size()});
}
