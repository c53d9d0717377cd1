// The rules of replace.h in Windows terms. Where they differ, it is
// because Windows differs:
//  1. The name is WTF-8 (names.h) and goes to the wide calls as the code
//     units it came from, as a full path in the \\?\ form, so that no
//     length limit applies. A name given in that form is taken as it is;
//     any other is made full by GetFullPathNameW, which, as Windows does
//     with every such path, drops trailing dots and spaces ("trail. " is
//     written as "trail").
//  2. The temporary file is `.NAME.PID-K`, made with CREATE_NEW, open to
//     no other process, readable by its owner alone (the OWNER RIGHTS
//     ACE) and marked for deletion until it is complete, so that a
//     process killed outright leaves no temporary behind. It is flushed
//     (FlushFileBuffers), closed, and put in the old file's place by
//     ReplaceFileW, which gives it the old file's security descriptor,
//     attributes and streams; a new name is made by MoveFileExW with
//     MOVEFILE_WRITE_THROUGH, which never replaces a file that came
//     meanwhile.
//  3. A file is written in place, under LockFileEx, where it cannot be
//     replaced: another process holds it open, it has more than one name
//     (a hard link, which a replace would part from the others), it is
//     another user's, or its folder refuses a new file. Its whole new
//     length is reserved (the allocation size) before a byte is touched.
//  4. A read-only file is not replaced.
//  5. A device (NUL, CON, a pipe by name) is written directly. Windows
//     names no descriptor of a process's own as /dev/fd does.
//  6. Links (symbolic links, junctions) are followed by the system; the
//     file replaced is the one the path finally names
//     (GetFinalPathNameByHandleW), and the links stay.
//  7. The stops are the console's events: Ctrl-C, Ctrl-Break, and the
//     console closed, the user logged off or the system shut down. While
//     held, a console handler notes them; the writer stops, the temporary
//     file is removed (a file written in place is emptied), and the
//     process then ends as the event would have ended it, with status
//     STATUS_CONTROL_C_EXIT. On a close, the system ends the process as
//     the handler returns: the handler waits for the clean-up (up to the
//     system's five seconds) first. A process started with Ctrl-C
//     ignored receives none.
#include "replace/replace.h"

#include <windows.h>

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cwchar>
#include <functional>
#include <memory>
#include <string>

#include "replace/names.h"

namespace dtmfgen {

// The console's stop events as the replace holds them. The console calls
// its handlers with no argument of ours: what they note is kept in the one
// record the process has of them.
struct Stops {
    std::atomic<bool> came{false};    // a stop event came while held
    std::atomic<bool> holding{false}; // a handler is set
    HANDLE cleaned = nullptr;         // set once nothing is left to clean up
};

namespace {

// ---- the stop events ------------------------------------------------------------

Stops& record() {
    static Stops stops;
    return stops;
}

BOOL WINAPI on_stop(DWORD event) {
    Stops& s = record();
    if (!s.holding.load())
        return FALSE; // the next handler's (the default ends the process)
    s.came.store(true);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        return TRUE;
    // Closed, logged off, shut down: the process ends as this returns.
    WaitForSingleObject(s.cleaned, 4500);
    return TRUE;
}

// While it lives, the stop events held (when hold). Its end lets a stop
// that came meanwhile end the process as it would have (by then nothing
// of ours is left to clean up), unless the file was committed.
struct Held {
    Stops& stops;
    bool hold;
    bool committed = false;
    Held(Stops& s, bool h) : stops(s), hold(h) {
        if (!hold)
            return;
        if (stops.cleaned == nullptr)
            stops.cleaned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ResetEvent(stops.cleaned);
        stops.came.store(false);
        stops.holding.store(true);
        SetConsoleCtrlHandler(on_stop, TRUE);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        if (!hold)
            return;
        SetConsoleCtrlHandler(on_stop, FALSE);
        stops.holding.store(false);
        SetEvent(stops.cleaned);
        if (stops.came.load() && !committed)
            ExitProcess(STATUS_CONTROL_C_EXIT);
    }
};

// ---- names ----------------------------------------------------------------------

// A handle, closed when it goes out of scope.
struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    Handle() = default;
    explicit Handle(HANDLE x) : h(x) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (ok())
            CloseHandle(h);
    }
    [[nodiscard]] bool ok() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

std::wstring wide(const std::u16string& s) { return {s.begin(), s.end()}; }

// The full path of name in the form the wide calls take at any length
// (\\?\C:\... or \\?\UNC\server\share\...); a device (\\.\NUL) as it is. A
// name not yet in that form loses its trailing dots and spaces, as in
// every other program (rule 1).
bool full_path(const std::wstring& name, std::wstring& out) {
    if (name.rfind(LR"(\\?\)", 0) == 0) {
        out = name;
        return true;
    }
    const DWORD n = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return false;
    std::wstring full(n, L'\0');
    const DWORD got = GetFullPathNameW(name.c_str(), n, full.data(), nullptr);
    if (got == 0 || got >= n)
        return false;
    full.resize(got);
    if (full.rfind(LR"(\\.\)", 0) == 0)
        out = full;
    else if (full.rfind(LR"(\\)", 0) == 0)
        out = LR"(\\?\UNC\)" + full.substr(2);
    else
        out = LR"(\\?\)" + full;
    return true;
}

// The path that the open handle h finally names, links followed.
bool final_path(HANDLE h, std::wstring& out) {
    // The size it needs, where the system says it (wine says only that it
    // needs more), up to the longest path there is.
    for (DWORD n = MAX_PATH + 1; n <= 1U << 16; n *= 2) {
        out.assign(n, L'\0');
        const DWORD got = GetFinalPathNameByHandleW(h, out.data(), n, FILE_NAME_NORMALIZED);
        if (got == 0 && GetLastError() != ERROR_MORE_DATA &&
            GetLastError() != ERROR_NOT_ENOUGH_MEMORY)
            return false;
        if (got > 0 && got < n) {
            out.resize(got);
            return true;
        }
        if (got >= n)
            n = got / 2 + 1; // doubled to what it needs, and more
    }
    return false;
}

std::wstring folder_of(const std::wstring& path) { return path.substr(0, path.rfind(L'\\')); }

std::wstring base_of(const std::wstring& path) { return path.substr(path.rfind(L'\\') + 1); }

// ---- the target -----------------------------------------------------------------

enum class Kind { none, file, device, other };

struct Target {
    std::wstring path; // the full path the name finally leads to
    Kind kind = Kind::none;
    BY_HANDLE_FILE_INFORMATION info{}; // of a file
};

// Looks at what the name full names now.
bool look(const std::wstring& full, Target& t) {
    t = {};
    t.path = full;
    const Handle h(CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.ok())
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    switch (GetFileType(h.h)) {
    case FILE_TYPE_DISK:
        if (GetFileInformationByHandle(h.h, &t.info) == 0)
            return false;
        // Where the system cannot tell (wine, past MAX_PATH), the path as
        // given.
        if (std::wstring final; final_path(h.h, final))
            t.path = final;
        t.kind = t.info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? Kind::other : Kind::file;
        return true;
    case FILE_TYPE_CHAR:
    case FILE_TYPE_PIPE: t.kind = Kind::device; return true;
    default: t.kind = Kind::other; return true;
    }
}

bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

enum class Replaced { done, failed, in_place, changed };

// The C library's descriptor over h, which then owns h; -1 on failure (h
// then still the caller's).
int descriptor_of(Handle& h) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h.h), _O_WRONLY | _O_BINARY);
    if (fd >= 0)
        h.h = INVALID_HANDLE_VALUE;
    return fd;
}

// A descriptor, closed when it goes out of scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0)
            _close(fd);
    }
    bool release() {
        const int f = fd;
        fd = -1;
        return f < 0 || _close(f) == 0;
    }
    [[nodiscard]] HANDLE handle() const { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }
};

// ---- written directly, or in place ------------------------------------------------

Replaced direct(const Target& t, const Writer& write, Stops& stops) {
    Handle h(CreateFileW(t.path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr));
    if (!h.ok())
        return Replaced::failed;
    if (GetFileType(h.h) == FILE_TYPE_DISK)
        return Replaced::changed;
    Fd f(descriptor_of(h));
    if (f.fd < 0)
        return Replaced::failed;
    bool ok = write(f.fd, stops, false);
    if (!f.release())
        ok = false;
    return ok ? Replaced::done : Replaced::failed;
}

bool set_length(HANDLE h, std::uint64_t len) {
    FILE_END_OF_FILE_INFO eof{};
    eof.EndOfFile.QuadPart = static_cast<LONGLONG>(len);
    return SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof) != 0;
}

bool set_deleted(HANDLE h, bool deleted) {
    FILE_DISPOSITION_INFO d{};
    d.DeleteFile = deleted ? TRUE : FALSE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d) != 0;
}

// Reserves the blocks of the first len bytes of the file h: by its
// allocation size, or where the system has no such call (wine), by its
// length, which a file system that allocates what a file's length covers
// (NTFS) reserves too. False where there is no room.
bool reserve(HANDLE h, std::uint64_t len) {
    FILE_ALLOCATION_INFO room{};
    room.AllocationSize.QuadPart = static_cast<LONGLONG>(len);
    if (SetFileInformationByHandle(h, FileAllocationInfo, &room, sizeof room) != 0)
        return true;
    const DWORD e = GetLastError();
    return e != ERROR_DISK_FULL && e != ERROR_HANDLE_DISK_FULL && set_length(h, len);
}

// The file t written in place, under a lock that other runs wait for; its
// whole length reserved first, so that where there is no room the old file
// stays whole. On a failure after that, a file we created is removed and
// any other emptied.
Replaced in_place(const Target& t, std::uint64_t size, const Writer& write, Stops& stops) {
    const bool created = t.kind == Kind::none;
    // Deleting is asked only of a file made here: another process that has
    // the file open may share its writing and not its deletion.
    Handle h(CreateFileW(t.path.c_str(), GENERIC_WRITE | (created ? DELETE : 0),
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         created ? CREATE_NEW : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.ok())
        return GetLastError() == ERROR_FILE_EXISTS ? Replaced::changed : Replaced::failed;
    BY_HANDLE_FILE_INFORMATION mine{};
    if (GetFileInformationByHandle(h.h, &mine) == 0 || (!created && !same_file(mine, t.info)))
        return Replaced::changed;
    OVERLAPPED whole{};
    // Without the lock (a file system that has none) the write goes ahead.
    [[maybe_unused]] const bool locked =
        LockFileEx(h.h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) != 0;
    Held held(stops, true);
    const std::uint64_t old_size = std::uint64_t{mine.nFileSizeHigh} << 32 | mine.nFileSizeLow;
    if (size > static_cast<std::uint64_t>(INT64_MAX) || !reserve(h.h, std::max(size, old_size))) {
        // Nothing of the old contents was touched; a length the attempt
        // grew is given back.
        if (!(created && set_deleted(h.h, true)))
            set_length(h.h, old_size);
        return Replaced::failed;
    }
    const HANDLE raw = h.h;
    const std::function<void()> undo = [&] {
        if (!(created && set_deleted(raw, true)))
            set_length(raw, 0);
    };
    Fd f(descriptor_of(h));
    if (f.fd < 0) {
        undo();
        return Replaced::failed;
    }
    bool ok = false;
    try {
        ok = set_length(raw, size) && write(f.fd, stops, true);
    } catch (...) {
        undo();
        throw;
    }
    if (!ok)
        undo();
    if (!f.release())
        ok = false;
    held.committed = ok;
    return ok ? Replaced::done : Replaced::failed;
}

// ---- replaced -------------------------------------------------------------------

// What this process's token says of what (TokenUser, TokenOwner,
// TokenGroups), empty where it cannot be read.
std::unique_ptr<unsigned char[]> token_info(TOKEN_INFORMATION_CLASS what) {
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0)
        return nullptr;
    const Handle kept(token);
    DWORD n = 0;
    GetTokenInformation(token, what, nullptr, 0, &n);
    auto info = std::make_unique<unsigned char[]>(n > 0 ? n : 1);
    if (GetTokenInformation(token, what, info.get(), n, &n) == 0)
        return nullptr;
    return info;
}

// The user this process runs as.
std::unique_ptr<unsigned char[]> token_user() { return token_info(TokenUser); }

PSID sid_of(const std::unique_ptr<unsigned char[]>& user) {
    return reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid;
}

// A security descriptor that lets this process's user alone at a file.
struct UserOnly {
    PSECURITY_DESCRIPTOR sd = nullptr;
    UserOnly() {
        const auto user = token_user();
        LPWSTR sid = nullptr;
        if (user == nullptr || ConvertSidToStringSidW(sid_of(user), &sid) == 0)
            return;
        const std::wstring text = L"D:P(A;;FRFWSDRCWD;;;" + std::wstring(sid) + L")";
        LocalFree(sid);
        ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &sd,
                                                             nullptr);
    }
    UserOnly(const UserOnly&) = delete;
    UserOnly& operator=(const UserOnly&) = delete;
    ~UserOnly() { LocalFree(sd); }
};

// A temporary file beside the target, removed when it goes out of scope
// unless it has become the target.
struct Temp {
    std::wstring path;
    Fd file;
    bool named = false;
    Temp() = default;
    Temp(const Temp&) = delete;
    Temp& operator=(const Temp&) = delete;
    ~Temp() {
        if (file.fd >= 0)
            set_deleted(file.handle(), true);
        file.release();
        if (named)
            DeleteFileW(path.c_str());
    }
};

// The k-th name for a temporary file beside path: `.NAME.PID-K` with at
// most 200 units of NAME (a surrogate pair kept whole), within the 255 a
// name may have.
std::wstring temp_name(const std::wstring& path, unsigned k) {
    std::wstring name = base_of(path);
    if (name.size() > 200)
        name.resize(name[199] >= 0xD800 && name[199] < 0xDC00 ? 199 : 200);
    return folder_of(path) + L"\\." + name + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(k);
}

// Makes t's file beside target: readable by its owner alone where it
// replaces a file, as the folder gives it for a new name; to be deleted
// when closed, until it is complete. False when none can be made (error
// left in GetLastError()).
bool make_temp(Temp& t, const std::wstring& target, bool replacing) {
    const UserOnly user;
    SECURITY_ATTRIBUTES sa{sizeof sa, user.sd, FALSE};
    for (unsigned k = 0; k < 100; ++k) {
        const std::wstring p = temp_name(target, k);
        Handle h(CreateFileW(p.c_str(), GENERIC_WRITE | DELETE, 0,
                             replacing && user.sd != nullptr ? &sa : nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!h.ok()) {
            if (GetLastError() == ERROR_FILE_EXISTS)
                continue;
            return false;
        }
        t.path = p;
        t.named = true;
        [[maybe_unused]] const bool marked = set_deleted(h.h, true);
        t.file.fd = descriptor_of(h);
        return t.file.fd >= 0;
    }
    return false;
}

// True when the file h is owned by an owner this process's files may
// have: its user, its token's default owner (the Administrators group for
// an elevated administrator, whose files that group owns), or a group of
// its token that may own objects (SE_GROUP_OWNER); or where the file
// system keeps no owner.
bool ours(HANDLE h) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &sd) != ERROR_SUCCESS)
        return true;
    const std::unique_ptr<void, decltype(&LocalFree)> kept(sd, LocalFree);
    if (const auto user = token_user(); user != nullptr && EqualSid(sid_of(user), owner) != 0)
        return true;
    if (const auto def = token_info(TokenOwner);
        def != nullptr && EqualSid(reinterpret_cast<TOKEN_OWNER*>(def.get())->Owner, owner) != 0)
        return true;
    const auto groups = token_info(TokenGroups);
    if (groups == nullptr)
        return false;
    const auto* g = reinterpret_cast<const TOKEN_GROUPS*>(groups.get());
    for (DWORD i = 0; i < g->GroupCount; ++i)
        if ((g->Groups[i].Attributes & SE_GROUP_OWNER) != 0 &&
            EqualSid(g->Groups[i].Sid, owner) != 0)
            return true;
    return false;
}

// Where the file t cannot be replaced and is written in place instead:
// one of several names of the file, open in another process that does not
// share its deletion (which ReplaceFileW would be refused), or another
// user's.
bool keeps_its_place(const Target& t) {
    if (t.info.nNumberOfLinks > 1)
        return true;
    {
        const Handle del(CreateFileW(t.path.c_str(), DELETE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!del.ok() && GetLastError() == ERROR_SHARING_VIOLATION)
            return true;
    }
    const Handle h(CreateFileW(t.path.c_str(), READ_CONTROL,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return h.ok() && !ours(h.h);
}

// Writes the target beside it and puts the result in its place: written
// whole, flushed, closed, and only then moved over the name, so that a
// power cut leaves the old file or the new one.
Replaced by_rename(const Target& t, const Writer& write, Stops& stops) {
    const bool replacing = t.kind == Kind::file;
    if (replacing) { // still the file looked at
        const Handle old(CreateFileW(t.path.c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        BY_HANDLE_FILE_INFORMATION now{};
        if (!old.ok())
            return GetLastError() == ERROR_FILE_NOT_FOUND ? Replaced::changed : Replaced::failed;
        if (GetFileInformationByHandle(old.h, &now) == 0 || !same_file(now, t.info))
            return Replaced::changed;
    }
    Held held(stops, true);
    Temp temp;
    if (!make_temp(temp, t.path, replacing)) {
        const DWORD e = GetLastError();
        return e == ERROR_ACCESS_DENIED || e == ERROR_WRITE_PROTECT ? Replaced::in_place
                                                                    : Replaced::failed;
    }
    if (!write(temp.file.fd, stops, false) || FlushFileBuffers(temp.file.handle()) == 0 ||
        stop_pending(stops) || !set_deleted(temp.file.handle(), false) || !temp.file.release() ||
        stop_pending(stops))
        return Replaced::failed;
    if (!replacing) {
        if (MoveFileExW(temp.path.c_str(), t.path.c_str(), MOVEFILE_WRITE_THROUGH) == 0) {
            const DWORD e = GetLastError();
            return e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS ? Replaced::changed
                                                                       : Replaced::failed;
        }
    } else if (ReplaceFileW(t.path.c_str(), temp.path.c_str(), nullptr, 0, nullptr, nullptr) == 0) {
        switch (GetLastError()) {
        case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
            // The old file is gone, and the new one still has its
            // temporary name: it is put in place, or kept there.
            if (MoveFileExW(temp.path.c_str(), t.path.c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0)
                break;
            temp.named = false;
            return Replaced::failed;
        case ERROR_FILE_NOT_FOUND: return Replaced::changed; // removed meanwhile
        case ERROR_UNABLE_TO_REMOVE_REPLACED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_ACCESS_DENIED:
        case ERROR_LOCK_VIOLATION: return Replaced::in_place; // open in another process
        default: return Replaced::failed;
        }
    }
    temp.named = false; // it is the target now
    held.committed = true;
    return Replaced::done;
}

// One look at the target, written as the rules say.
Replaced write_target(const Target& t, std::uint64_t size, const Writer& write, Stops& stops) {
    switch (t.kind) {
    case Kind::device: return direct(t, write, stops);
    case Kind::other: return Replaced::failed; // a folder
    case Kind::file:
        if (t.info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
            return Replaced::failed;
        if (keeps_its_place(t))
            return in_place(t, size, write, stops);
        break;
    case Kind::none: break;
    }
    const Replaced done = by_rename(t, write, stops);
    return done == Replaced::in_place ? in_place(t, size, write, stops) : done;
}

} // namespace

void let_in(const Stops& /*stops*/) noexcept {} // an event reaches the process, not a thread

bool stop_pending(const Stops& stops) { return stops.came.load(); }

int replace(const char* meno, std::uint64_t size, const Writer& write) {
    std::u16string units;
    std::wstring full;
    if (meno == nullptr || meno[0] == '\0' || !from_wtf8(meno, units) ||
        !full_path(wide(units), full))
        return 1;
    Stops& stops = record();
    for (int looks = 1;; ++looks) {
        Target t;
        if (!look(full, t))
            return 1;
        const Replaced done = write_target(t, size, write, stops);
        if (done != Replaced::changed || looks == 10)
            return done == Replaced::done ? 0 : 1;
    }
}

} // namespace dtmfgen
