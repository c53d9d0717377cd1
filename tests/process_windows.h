// Starting programs on Windows, for the tests: CreateProcessW with the
// argument vector quoted as the C library splits it again, standard output
// captured in a file, and files in memory. util.h includes it.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "os/names.h"

namespace testutil {

// The UTF-16 of the WTF-8 bytes s.
inline std::wstring wide(const std::string& s) {
    std::u16string units;
    EXPECT_TRUE(dtmfgen::sys::from_wtf8(s, units)) << s;
    return {units.begin(), units.end()};
}

// A new empty file, open for reading and writing, gone once closed; -1 on
// failure.
inline int memory_file() {
    const auto dir = std::filesystem::temp_directory_path();
    wchar_t name[MAX_PATH + 1];
    if (GetTempFileNameW(dir.wstring().c_str(), L"dtm", 0, name) == 0)
        return -1;
    const HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd < 0)
        CloseHandle(h);
    return fd;
}

// All of the file fd, which is closed.
inline std::string contents(int fd) {
    std::string out(static_cast<std::size_t>(_lseeki64(fd, 0, SEEK_END)), '\0');
    _lseeki64(fd, 0, SEEK_SET);
    std::size_t got = 0;
    while (got < out.size()) {
        const int n = _read(fd, out.data() + got, static_cast<unsigned>(out.size() - got));
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, out.size());
    _close(fd);
    return out;
}

// How the child is started.
struct Limits {
    Output out = {};
    Output err = {};                   // its standard error: NUL or a descriptor
    std::vector<std::string> env = {}; // NAME=VALUE set in its environment
    bool no_arguments = false;         // started with an empty command line
    bool ignore_ctrl_c = false;        // started with Ctrl-C ignored, as start /b does
};

// One argument quoted for the command line, so that the C library's
// splitting gives it back as it was.
inline std::wstring quoted(const std::wstring& a) {
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return a;
    std::wstring q = L"\"";
    for (std::size_t k = 0;; ++k) {
        std::size_t slashes = 0;
        for (; k < a.size() && a[k] == L'\\'; ++k)
            ++slashes;
        if (k == a.size()) {
            q.append(2 * slashes, L'\\');
            break;
        }
        if (a[k] == L'"')
            q.append(2 * slashes + 1, L'\\');
        else
            q.append(slashes, L'\\');
        q += a[k];
    }
    return q + L"\"";
}

// A started child, and its captured standard output.
struct Child {
    HANDLE process = nullptr;
    int capture = -1;
};

// Starts program (a path) with the argument vector argv, set up as lim
// says.
inline Child start(const std::string& program, const std::vector<std::string>& argv,
                   const Limits& lim = {}) {
    Child c;
    std::wstring line;
    for (const std::string& a : argv)
        line += (line.empty() ? L"" : L" ") + quoted(wide(a));
    if (lim.no_arguments)
        line.clear();
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE null =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
    const auto handle = [&](const Output& o) {
        if (o.kind == Output::closed)
            return INVALID_HANDLE_VALUE;
        if (o.kind == Output::descriptor) {
            const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(o.fd));
            SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
            return h;
        }
        return null;
    };
    Output out = lim.out;
    if (out.kind == Output::discarded) {
        c.capture = memory_file();
        out = to_descriptor(c.capture);
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = null;
    si.hStdOutput = handle(out);
    si.hStdError = handle(lim.err);
    std::wstring env;
    if (!lim.env.empty()) {
        for (const wchar_t* e = GetEnvironmentStringsW(); *e != L'\0'; e += std::wcslen(e) + 1)
            env.append(e).push_back(L'\0');
        for (const std::string& e : lim.env)
            env.append(wide(e)).push_back(L'\0');
        env.push_back(L'\0');
    }
    if (lim.ignore_ctrl_c)
        SetConsoleCtrlHandler(nullptr, TRUE); // inherited, then given back
    PROCESS_INFORMATION pi{};
    const BOOL made = CreateProcessW(wide(program).c_str(), line.data(), nullptr, nullptr, TRUE,
                                     env.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT,
                                     env.empty() ? nullptr : env.data(), nullptr, &si, &pi);
    if (lim.ignore_ctrl_c)
        SetConsoleCtrlHandler(nullptr, FALSE);
    EXPECT_NE(made, 0) << program << ": error " << GetLastError();
    CloseHandle(null);
    if (made != 0) {
        CloseHandle(pi.hThread);
        c.process = pi.hProcess;
    }
    return c;
}

// Waits for the child c; its exit code, and its output where it was
// captured.
inline Outcome finish(Child& c) {
    Outcome o{-1, {}};
    DWORD code = 0;
    if (c.process != nullptr && WaitForSingleObject(c.process, INFINITE) == WAIT_OBJECT_0 &&
        GetExitCodeProcess(c.process, &code) != 0)
        o.status = static_cast<int>(code);
    if (c.process != nullptr)
        CloseHandle(c.process);
    if (c.capture >= 0)
        o.out = contents(c.capture);
    c = {};
    return o;
}

// Runs program to its end; its standard output is captured unless lim
// sends it elsewhere.
inline Outcome spawn(const std::string& program, const std::vector<std::string>& argv,
                     const Limits& lim = {}) {
    Child c = start(program, argv, lim);
    return finish(c);
}

// No tool of the build machine's is on a Windows PATH.
inline bool on_path(const std::string& /*tool*/) { return false; }

} // namespace testutil
