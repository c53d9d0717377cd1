// The system layer (os.h) on Windows. Where Windows differs from a rule of
// the replace, replace/replace.h says how.
//
//   the stop events          the console's, noted by a handler set for the
//                            whole run
//   names and handles        full paths in the \\?\ form, from WTF-8;
//                            waits for a file held a moment
//   users                    the owner and the security a new file carries
//   the target               found by its full path (the system follows
//                            the links)
//   written directly, or in place   open, LockFileEx, the allocation size
//   replaced by a rename     a temporary marked for deletion until it is
//                            renamed, through its own handle
//   a writer's output        through the file handle under each descriptor
//   threads and their stacks   reserved by the system; slim locks
//   memory                   VirtualAlloc
//   what a run may use       the affinity mask, and no cgroups
#include <windows.h>

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <pthread.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "os/calls.h"
#include "os/os.h"

namespace dtmfgen::sys {

// The console's stop events as the replace holds them. The console calls
// its handlers with no argument of ours: what they note is kept in the one
// record the process has of them.
struct Stops {
    std::atomic<bool> came{false};      // a stop event came while held
    std::atomic<bool> holding{false};   // the stops are held
    std::atomic<bool> committed{false}; // the new file is in place: too late to stop
    HANDLE cleaned = nullptr;           // set once nothing is left to clean up
};

namespace {

// ---- the stop events ------------------------------------------------------------

Stops& record() {
    static Stops stops;
    return stops;
}

// Set for the whole run, so that a stop outside the held stretches ends
// the process with the status a Ctrl-C gives on every system (wine's own
// default would end it with 0), and one after the commit is too late.
BOOL WINAPI on_stop(DWORD event) {
    Stops& s = record();
    const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    if (s.committed.load())
        return TRUE; // the run ends as the completed write it is
    if (!s.holding.load()) {
        if (interrupt)
            ExitProcess(STATUS_CONTROL_C_EXIT); // nothing is left to clean up
        return FALSE;                           // the next handler's (the default ends the process)
    }
    s.came.store(true);
    if (interrupt)
        return TRUE;
    // Closed, logged off, shut down: the process ends as this returns.
    WaitForSingleObject(s.cleaned, 4500);
    return TRUE;
}

// ---- names and handles ----------------------------------------------------------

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

// The wide path of a place's WTF-8 name, and back.
std::wstring wide(const std::string& name) {
    std::u16string units;
    if (!from_wtf8(name, units))
        return {};
    return {units.begin(), units.end()};
}

std::string narrow(const std::wstring& path) {
    const std::u16string units(path.begin(), path.end());
    return to_wtf8(units);
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// The C library's descriptor over h, which then owns h; -1 on failure (h
// then still the caller's).
int descriptor_of(Handle& h, int flags) {
    const int fd = os::_open_osfhandle(reinterpret_cast<intptr_t>(h.h), flags | _O_BINARY);
    if (fd >= 0)
        h.h = INVALID_HANDLE_VALUE;
    return fd;
}

// Opens path for reading what it is (its attributes, its security), a
// folder too.
HANDLE open_to_look(const std::wstring& path, DWORD access) {
    return os::CreateFileW(path.c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The full path of name in the form the wide calls take at any length
// (\\?\C:\... or \\?\UNC\server\share\...); a device (\\.\NUL) as it is. A
// name not yet in that form loses its trailing dots and spaces, as in
// every other program (replace.h, rule 1).
bool full_path(const std::wstring& name, std::wstring& out) {
    if (name.rfind(LR"(\\?\)", 0) == 0) {
        out = name;
        return true;
    }
    const DWORD n = os::GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return false;
    std::wstring full(n, L'\0');
    const DWORD got = os::GetFullPathNameW(name.c_str(), n, full.data(), nullptr);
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
        const DWORD got = os::GetFinalPathNameByHandleW(h, out.data(), n, FILE_NAME_NORMALIZED);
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

bool describe(HANDLE h, Look& l) {
    l = {};
    if (GetFileType(h) != FILE_TYPE_DISK) {
        l.kind = Kind::other; // a device, a pipe
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (os::GetFileInformationByHandle(h, &info) == 0)
        return false;
    l.kind = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? Kind::other : Kind::file;
    l.volume = info.dwVolumeSerialNumber;
    l.index = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
    l.size = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
    return true;
}

bool set_end(HANDLE h, std::uint64_t len) {
    FILE_END_OF_FILE_INFO eof{};
    eof.EndOfFile.QuadPart = static_cast<LONGLONG>(len);
    return os::SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof) != 0;
}

bool set_deleted(HANDLE h, bool deleted) {
    FILE_DISPOSITION_INFO d{};
    d.DeleteFile = deleted ? TRUE : FALSE;
    return os::SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d) != 0;
}

// ---- users ------------------------------------------------------------------------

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

// A security descriptor that lets this process's user alone at a file: an
// entry for that user and no other, inherited from nothing.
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

// True when the file h is owned by an owner this process's files may
// have: its user, its token's default owner (the Administrators group for
// an elevated administrator, whose files that group owns), or a group of
// its token that may own objects (SE_GROUP_OWNER); or where the file
// system keeps no owner.
bool ours(HANDLE h) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (os::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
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

// A file another program holds open for a moment: an antivirus scanner,
// an indexer, a sync client or a previewer opens each new file as it is
// closed, for milliseconds, and Windows programs try a refused rename or
// deletion again for a while, as this one does: up to two seconds, which
// every try of one step shares (in_two_seconds()).
bool sharing(DWORD e) { return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION; }

bool held_open(DWORD e) {
    return sharing(e) || e == ERROR_ACCESS_DENIED || e == ERROR_UNABLE_TO_REMOVE_REPLACED;
}

ULONGLONG in_two_seconds() { return GetTickCount64() + 2000; }

// Calls step until it succeeds, or fails otherwise than held(GetLastError()),
// or the moment until has passed; true when it succeeded (GetLastError()
// tells why not).
template <class Step> bool again_while(bool (*held)(DWORD), ULONGLONG until, const Step& step) {
    for (;;) {
        if (step())
            return true;
        if (!held(GetLastError()) || GetTickCount64() >= until)
            return false;
        Sleep(20);
    }
}

} // namespace

// ---- the stops ---------------------------------------------------------------

int with_stops(const std::function<int(Stops&)>& run) {
    Stops& s = record();
    if (s.cleaned == nullptr)
        s.cleaned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_stop, TRUE);
    return run(s);
}

void hold(Stops& s, bool stops) {
    if (!stops)
        return;
    ResetEvent(s.cleaned);
    s.came.store(false);
    s.holding.store(true);
}

void unhold(Stops& s, bool stops, bool committed) {
    if (!stops)
        return;
    if (committed)
        s.committed.store(true);
    s.holding.store(false);
    SetEvent(s.cleaned);
    if (s.came.load() && !committed)
        ExitProcess(STATUS_CONTROL_C_EXIT);
}

void let_in(const Stops& /*stops*/) noexcept {} // an event reaches the process, not a thread

bool stop_pending(const Stops& stops) { return stops.came.load(); }

// ---- the target -----------------------------------------------------------------

// The full path, and the path it finally names where something is there
// (where the system cannot tell: wine past MAX_PATH, the path as given).
bool find(const char* meno, Place& p, int& ours) {
    ours = -1;
    std::u16string units;
    std::wstring full;
    if (meno[0] == '\0' || !from_wtf8(meno, units) ||
        !full_path(std::wstring(units.begin(), units.end()), full))
        return false;
    const Handle h(open_to_look(full, FILE_READ_ATTRIBUTES));
    if (std::wstring final; h.ok() && GetFileType(h.h) == FILE_TYPE_DISK && final_path(h.h, final))
        full = final;
    p.dir = -1;
    p.name = narrow(full);
    return true;
}

bool look(const Place& p, Look& l) {
    l = {};
    const Handle h(open_to_look(wide(p.name), FILE_READ_ATTRIBUTES | READ_CONTROL));
    if (!h.ok())
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    return describe(h.h, l);
}

bool look_open(int fd, Look& l) {
    const HANDLE h = handle_of(fd);
    return h != INVALID_HANDLE_VALUE && describe(h, l);
}

Outcome may_write(const Place& p, const Look& /*l*/) {
    const DWORD a = os::GetFileAttributesW(wide(p.name).c_str());
    if (a == INVALID_FILE_ATTRIBUTES)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? Outcome::changed : Outcome::failed;
    return a & FILE_ATTRIBUTE_READONLY ? Outcome::failed : Outcome::done;
}

// A file with more than one name (a hard link, which a replace would part
// from the others), open in another process that does not share its
// deletion (which a rename over it would be refused), or another user's.
Outcome replaceable(const Place& p, const Look& l) {
    if (l.kind != Kind::file)
        return Outcome::done;
    const std::wstring path = wide(p.name);
    {
        const Handle h(open_to_look(path, FILE_READ_ATTRIBUTES));
        BY_HANDLE_FILE_INFORMATION info{};
        if (h.ok() && os::GetFileInformationByHandle(h.h, &info) != 0 && info.nNumberOfLinks > 1)
            return Outcome::refused;
    }
    // Open in another process that does not share its deletion: for a
    // moment (a previewer, a scanner), which is waited for, or for good
    // (a player), which a write in place answers.
    if (!again_while(sharing, in_two_seconds(),
                     [&] { return Handle(open_to_look(path, DELETE)).ok(); }) &&
        sharing(GetLastError()))
        return Outcome::refused;
    const Handle h(open_to_look(path, READ_CONTROL));
    return h.ok() && !ours(h.h) ? Outcome::refused : Outcome::done;
}

bool close_file(int fd) { return os::_close(fd) == 0; }

int duplicate(int fd) { return os::_dup(fd); }

// ---- written directly, or in place ------------------------------------------------

Outcome open_direct(const Place& p, int& fd) {
    Handle h(os::CreateFileW(wide(p.name).c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                             nullptr));
    if (!h.ok())
        return Outcome::failed;
    if (GetFileType(h.h) == FILE_TYPE_DISK)
        return Outcome::changed;
    fd = descriptor_of(h, _O_WRONLY);
    return fd >= 0 ? Outcome::done : Outcome::failed;
}

namespace {

// The file h locked from offset at, for n bytes, exclusively or shared,
// where it can be had now.
bool lock_range(HANDLE h, std::uint64_t at, std::uint64_t n, bool exclusive = true) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(at);
    o.OffsetHigh = static_cast<DWORD>(at >> 32);
    return os::LockFileEx(h, (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY,
                          0, static_cast<DWORD>(n), static_cast<DWORD>(n >> 32), &o) != 0;
}

// A byte far past any file's end, by which runs take turns (lock_whole).
constexpr std::uint64_t turn_byte = std::uint64_t{1} << 62;

} // namespace

// Deleting is asked only of a file made here: another process that has
// the file open may share its writing and not its deletion.
Outcome open_in_place(const Place& p, bool create, int& fd) {
    const std::wstring path = wide(p.name);
    const auto opened = [&](DWORD reading) {
        return os::CreateFileW(path.c_str(), GENERIC_WRITE | reading | (create ? DELETE : 0),
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               create ? CREATE_NEW : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    // Held a moment by a program that shares no writing: waited for. An old
    // file is opened for reading too where it can be, so that its cut can
    // be tried before a byte is written (reserve).
    Handle h;
    again_while(sharing, in_two_seconds(), [&] {
        h.h = opened(create ? 0 : GENERIC_READ);
        if (!h.ok() && !create)
            h.h = opened(0);
        return h.ok();
    });
    if (!h.ok()) {
        const DWORD e = GetLastError();
        return e == ERROR_FILE_EXISTS || e == ERROR_FILE_NOT_FOUND ? Outcome::changed
                                                                   : Outcome::failed;
    }
    fd = descriptor_of(h, _O_WRONLY);
    return fd >= 0 ? Outcome::done : Outcome::failed;
}

// Runs writing a file in place take turns by a lock on one byte far past
// any file's end, waited for as long as the run before takes: a run that
// has it locks the file's own bytes too within its two seconds, so a turn
// byte held while the first byte stays free for two seconds is another
// program's lock. The file's own bytes are then locked, and another
// program's lock on any of them (a byte-range lock, LockFileEx) is waited
// for as any other holder is, for two seconds: false where either is held
// longer.
bool lock_whole(int fd) {
    const HANDLE h = handle_of(fd);
    ULONGLONG until = in_two_seconds();
    while (!lock_range(h, turn_byte, 1)) {
        if (!sharing(GetLastError()))
            return false;
        if (!lock_range(h, 0, 1, false)) {
            until = in_two_seconds(); // another run's turn
        } else {
            OVERLAPPED o{};
            UnlockFileEx(h, 0, 1, 0, &o);
            if (GetTickCount64() >= until)
                return false;
        }
        Sleep(20);
    }
    return again_while(sharing, in_two_seconds(), [&] { return lock_range(h, 0, turn_byte); });
}

namespace {

// Whether the file h, len bytes long, can be cut shorter, as a file that
// another program has mapped cannot be (ERROR_USER_MAPPED_FILE): tried on
// its last byte, which is read first, cut, and put back. The cut frees no
// block of the file (the byte shares its 512 bytes, and so any block, with
// the byte before it), so that putting it back needs no room that another
// program could have taken meanwhile; a byte alone in its 512 is not tried,
// and the file is taken as one that cannot be cut. The handle's pointer,
// where the writer writes, is left where it stands. A file this handle
// cannot read is not tried.
bool can_be_cut(HANDLE h, std::uint64_t len) {
    const auto at = [](std::uint64_t offset) {
        OVERLAPPED o{};
        o.Offset = static_cast<DWORD>(offset);
        o.OffsetHigh = static_cast<DWORD>(offset >> 32);
        return o;
    };
    if ((len - 1) % 512 == 0)
        return false;
    LARGE_INTEGER was{};
    if (os::SetFilePointerEx(h, LARGE_INTEGER{}, &was, FILE_CURRENT) == 0)
        return false;
    unsigned char last = 0;
    DWORD n = 0;
    OVERLAPPED from = at(len - 1);
    bool cut = true;
    if (os::ReadFile(h, &last, 1, &n, &from) != 0 && n == 1 && set_end(h, len - 1)) {
        // A zero comes back with the length alone; any other byte is
        // written where it was.
        OVERLAPPED back = at(len - 1);
        cut = last == 0 ? set_end(h, len) : os::WriteFile(h, &last, 1, &n, &back) != 0 && n == 1;
    } else if (n == 1) {
        cut = false; // refused: mapped
    }
    return os::SetFilePointerEx(h, was, nullptr, FILE_BEGIN) != 0 && cut;
}

} // namespace

// By the allocation size, which keeps the old length's blocks too until
// the file is cut to its new one; or where the system has no such call
// (wine), by the length, which a file system that allocates what a file's
// length covers (NTFS) reserves too.
bool reserve(int fd, std::uint64_t size, std::uint64_t old) {
    const std::uint64_t len = std::max(size, old);
    if (len > static_cast<std::uint64_t>(INT64_MAX))
        return false;
    const HANDLE h = handle_of(fd);
    if (size < old && !can_be_cut(h, old))
        return false;
    FILE_ALLOCATION_INFO room{};
    room.AllocationSize.QuadPart = static_cast<LONGLONG>(len);
    if (os::SetFileInformationByHandle(h, FileAllocationInfo, &room, sizeof room) != 0)
        return true;
    const DWORD e = GetLastError();
    return e != ERROR_DISK_FULL && e != ERROR_HANDLE_DISK_FULL && set_end(h, len);
}

bool set_length(int fd, std::uint64_t size) {
    return size <= static_cast<std::uint64_t>(INT64_MAX) && set_end(handle_of(fd), size);
}

// Marked for deletion as its handles close: the handle is the file's own,
// which no other name can have taken.
bool remove_made(const Place& /*p*/, int fd) { return set_deleted(handle_of(fd), true); }

bool flush(int fd) { return os::FlushFileBuffers(handle_of(fd)) != 0; }

// The name is flushed with the renamed file, through its handle (rename_over).
bool flush_folder(const Place& /*p*/) { return true; }

// ---- replaced by a rename -------------------------------------------------------

// Made with CREATE_NEW, open to no other process, and marked for deletion
// until the instant it is renamed (through its own handle, which it keeps
// to the end), so that a run that ends in any way, or a process killed
// outright, leaves no temporary behind, and no other program (a scanner
// that opens each new file) can hold it meanwhile.
Outcome make_temp(const Place& p, bool replacing, Temp& t) {
    const UserOnly user;
    SECURITY_ATTRIBUTES sa{sizeof sa, user.sd, FALSE};
    const std::wstring target = wide(p.name);
    for (unsigned k = 0; k < 100; ++k) {
        const std::wstring path = temp_name(target, k);
        Handle h(os::CreateFileW(path.c_str(),
                                 GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC | WRITE_OWNER, 0,
                                 replacing && user.sd != nullptr ? &sa : nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!h.ok()) {
            const DWORD e = GetLastError();
            if (e == ERROR_FILE_EXISTS)
                continue;
            return e == ERROR_ACCESS_DENIED || e == ERROR_WRITE_PROTECT ? Outcome::refused
                                                                        : Outcome::failed;
        }
        t.name = narrow(path);
        [[maybe_unused]] const bool marked = set_deleted(h.h, true);
        t.fd = descriptor_of(h, _O_WRONLY);
        return t.fd >= 0 ? Outcome::done : Outcome::failed;
    }
    return Outcome::failed;
}

// The file is kept open (its own handle, still marked for deletion) after
// the replace closes its descriptor, until it is renamed through it.
Outcome complete_temp(const Place& /*p*/, Temp& t) {
    t.kept = duplicate(t.fd);
    return t.kept >= 0 ? Outcome::done : Outcome::failed;
}

void remove_temp(const Place& /*p*/, Temp& t) noexcept {
    bool marked = false;
    for (int* fd : {&t.fd, &t.kept})
        if (*fd >= 0) {
            marked = set_deleted(handle_of(*fd), true) || marked;
            os::_close(*fd);
            *fd = -1;
        }
    if (!t.name.empty() && !marked) {
        const std::wstring path = wide(t.name);
        again_while(held_open, in_two_seconds(),
                    [&] { return os::DeleteFileW(path.c_str()) != 0; });
    }
}

Outcome keep_file(const Place& p, int& fd) {
    Handle h(open_to_look(wide(p.name), FILE_READ_ATTRIBUTES | READ_CONTROL));
    if (!h.ok())
        return GetLastError() == ERROR_FILE_NOT_FOUND ? Outcome::changed : Outcome::failed;
    fd = descriptor_of(h, _O_RDONLY);
    return fd >= 0 ? Outcome::done : Outcome::failed;
}

// The old file's attributes (hidden, system, not indexed; archive, as a
// changed file has it) and creation time, and its security descriptor:
// its owner, group and access list, inherited or protected as the old
// one's is. An owner or access list the system refuses the new file
// leaves the old file to be written in place (rule 3). Named streams (a
// downloaded file's Zone.Identifier) are not carried: the contents are the
// program's own.
Outcome carry_identity(int fd, int old, const Look& /*l*/) {
    const HANDLE to = handle_of(fd);
    const HANDLE from = handle_of(old);
    FILE_BASIC_INFO was{};
    if (os::GetFileInformationByHandleEx(from, FileBasicInfo, &was, sizeof was) == 0)
        return Outcome::failed;
    constexpr DWORD carried =
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO now{};
    now.CreationTime = was.CreationTime;
    now.FileAttributes = (was.FileAttributes & carried) | FILE_ATTRIBUTE_ARCHIVE;
    if (os::SetFileInformationByHandle(to, FileBasicInfo, &now, sizeof now) == 0)
        return Outcome::failed;
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    constexpr SECURITY_INFORMATION what =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    if (os::GetSecurityInfo(from, SE_FILE_OBJECT, what, &owner, &group, &dacl, nullptr, &sd) !=
        ERROR_SUCCESS)
        return Outcome::failed;
    const std::unique_ptr<void, decltype(&LocalFree)> kept(sd, LocalFree);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    const SECURITY_INFORMATION set =
        what | (control & SE_DACL_PROTECTED ? PROTECTED_DACL_SECURITY_INFORMATION
                                            : UNPROTECTED_DACL_SECURITY_INFORMATION);
    return os::SetSecurityInfo(to, SE_FILE_OBJECT, set, owner, group, dacl, nullptr) ==
                   ERROR_SUCCESS
               ? Outcome::done
               : Outcome::refused;
}

int exchange(const Place& /*p*/, Temp& /*t*/) { return ENOTSUP; }

bool plain(const Place& /*p*/) { return false; } // (asked after an exchange alone)

namespace {

// Renames the open file h to path (over a file there, with over); false
// with GetLastError() set where it was refused.
bool rename_to(HANDLE h, const std::wstring& path, bool over) {
    const std::size_t bytes = path.size() * sizeof(wchar_t);
    const std::size_t size = offsetof(FILE_RENAME_INFO, FileName) + bytes + sizeof(wchar_t);
    alignas(FILE_RENAME_INFO) unsigned char room[sizeof(FILE_RENAME_INFO) + 2 * 32768];
    if (size > sizeof room) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    std::memset(room, 0, size);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(room);
    info->ReplaceIfExists = over ? TRUE : FALSE;
    info->FileNameLength = static_cast<DWORD>(bytes);
    std::memcpy(info->FileName, path.data(), bytes);
    return os::SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(size)) != 0;
}

// Renames the complete temporary t to p through its own handle, taken off
// the list for deletion for that instant alone: over a file there with
// over. Where a file there is open in another program (which Windows
// refuses a rename over, even where that program shares deletion), the old
// file is first renamed aside to a temporary name through a handle of its
// own, the new one renamed to the name, and the old one then deleted (it
// goes as its last holder lets go); should the new one fail to go in, the
// old one goes back, or goes where another file (another run's) took the
// name in that instant. A holder that shares no deletion is waited for, for
// two seconds. 0, EEXIST (a file is there, without over), or EIO.
int put_temp(const Place& p, Temp& t, bool over) {
    const std::wstring target = wide(p.name);
    const HANDLE h = handle_of(t.kept);
    const auto renamed = [&](bool replacing) {
        if (!set_deleted(h, false))
            return false;
        if (rename_to(h, target, replacing))
            return true;
        const DWORD e = GetLastError();
        [[maybe_unused]] const bool marked = set_deleted(h, true);
        SetLastError(e);
        return false;
    };
    // Moves the old file aside, then the new one in: true where the new
    // one is in.
    const auto aside = [&] {
        const Handle old(open_to_look(target, DELETE));
        if (!old.ok())
            return false;
        for (unsigned k = 1; k < 100; ++k) {
            const std::wstring away = temp_name(target, k);
            if (!rename_to(old.h, away, false)) {
                if (GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS)
                    continue;
                return false;
            }
            if (renamed(false)) {
                [[maybe_unused]] const bool gone = set_deleted(old.h, true);
                return true;
            }
            // Another file took the name in that instant (another run's):
            // the old file, replaced by it, goes; the new one is tried
            // again over it.
            const DWORD e = GetLastError();
            const auto taken = [](DWORD x) {
                return x == ERROR_ALREADY_EXISTS || x == ERROR_FILE_EXISTS;
            };
            if (!rename_to(old.h, target, false) && taken(GetLastError()))
                set_deleted(old.h, true);
            SetLastError(taken(e) ? ERROR_SHARING_VIOLATION : e);
            return false;
        }
        return false;
    };
    // The new file is taken off the list for deletion only for a rename
    // that can be had: over a file that no other program has open (which
    // an open of it that shares nothing finds), or, where every holder
    // shares its deletion, after the old one is aside. A holder that
    // shares no deletion is waited for with the new file still on it.
    const auto unheld = [&] {
        const Handle h(os::CreateFileW(target.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        return h.ok() || GetLastError() == ERROR_FILE_NOT_FOUND;
    };
    // Runs that put a file at this name take turns at each try, so that
    // another run's file never takes the name in the instant this one's
    // old file is aside. A run has the turn for one try, milliseconds: a
    // turn held for two seconds is another program's, and the run goes on
    // without turns.
    const Handle turn(CreateMutexW(
        nullptr, FALSE,
        (L"Local\\dtmfgen." + std::to_wstring(std::hash<std::wstring>{}(target))).c_str()));
    bool turns = turn.ok();
    if (!again_while(held_open, in_two_seconds(), [&] {
            turns = turns && WaitForSingleObject(turn.h, 2000) != WAIT_TIMEOUT;
            const bool put = !over || unheld() ? renamed(over) : sharing(GetLastError()) && aside();
            const DWORD e = GetLastError();
            if (turns)
                ReleaseMutex(turn.h);
            SetLastError(e);
            return put;
        })) {
        const DWORD e = GetLastError();
        return e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS ? EEXIST : EIO;
    }
    // The name written through with the file, as the renamed file's
    // metadata.
    [[maybe_unused]] const bool flushed = os::FlushFileBuffers(h) != 0;
    os::_close(t.kept);
    t.kept = -1;
    t.name.clear();
    return 0;
}

} // namespace

// A file that came meanwhile is never replaced.
int rename_new(const Place& p, Temp& t) { return put_temp(p, t, false); }

// The name never empty but for the instant of a rename aside (put_temp);
// a replace refused for longer than the wait fails the run (it is never
// answered by writing in place).
int rename_over(const Place& p, Temp& t) { return put_temp(p, t, true); }

bool remove_name(const Place& /*p*/, const std::string& name) {
    const std::wstring path = wide(name);
    return again_while(held_open, in_two_seconds(),
                       [&] { return os::DeleteFileW(path.c_str()) != 0; });
}

// ---- a writer's output ----------------------------------------------------------

namespace {

bool write_all(HANDLE h, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const auto n = static_cast<DWORD>(std::min<std::size_t>(size, 1U << 30));
        DWORD got = 0;
        if (os::WriteFile(h, data, n, &got, nullptr) == 0 || got == 0)
            return false;
        data += got;
        size -= got;
    }
    return true;
}

} // namespace

bool write_parts(int fd, std::span<Part> parts) {
    const HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    for (const Part& p : parts)
        if (!write_all(h, p.data, p.size))
            return false;
    return true;
}

std::int64_t offset_of(int fd) {
    const HANDLE h = handle_of(fd);
    LARGE_INTEGER at{};
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK ||
        os::SetFilePointerEx(h, LARGE_INTEGER{}, &at, FILE_CURRENT) == 0)
        return -1;
    return at.QuadPart;
}

bool set_offset(int fd, std::int64_t at) {
    LARGE_INTEGER to{};
    to.QuadPart = at;
    const HANDLE h = handle_of(fd);
    return h != INVALID_HANDLE_VALUE && os::SetFilePointerEx(h, to, nullptr, FILE_BEGIN) != 0;
}

bool write_at(int fd, const unsigned char* data, std::size_t size, std::int64_t at) {
    const std::int64_t was = offset_of(fd);
    if (was < 0 || !set_offset(fd, at))
        return false;
    const bool ok = write_all(handle_of(fd), data, size);
    return set_offset(fd, was) && ok;
}

// The program opens its files without _O_APPEND: a file on a disk is
// written over where it stands.
bool rewritable(int fd) { return offset_of(fd) >= 0; }

// ---- threads and their stacks -------------------------------------------------------

static_assert(sizeof(pthread_t) <= sizeof(Worker::id) && alignof(pthread_t) <= 8);

namespace {

struct Waits {
    SRWLOCK m;
    CONDITION_VARIABLE turned[2];
};
static_assert(sizeof(Waits) <= sizeof(Turns::bytes) && alignof(Waits) <= alignof(Turns));

Waits& waits(Turns& t) { return *std::launder(reinterpret_cast<Waits*>(t.bytes)); }

} // namespace

void open_turns(Turns& t) {
    Waits& w = *new (t.bytes) Waits;
    InitializeSRWLock(&w.m);
    InitializeConditionVariable(&w.turned[0]);
    InitializeConditionVariable(&w.turned[1]);
}
void close_turns(Turns& /*t*/) noexcept {} // neither holds anything of the system's
void lock_turns(Turns& t) { AcquireSRWLockExclusive(&waits(t).m); }
void unlock_turns(Turns& t) { ReleaseSRWLockExclusive(&waits(t).m); }
void wake_turn(Turns& t, unsigned which) { WakeConditionVariable(&waits(t).turned[which]); }
void wait_turn(Turns& t, unsigned which) {
    SleepConditionVariableSRW(&waits(t).turned[which], &waits(t).m, INFINITE, 0);
}

bool start_worker(Worker& w, void* (*body)(void*), void* arg, std::size_t wanted) {
    pthread_attr_t attr;
    pthread_t id{};
    if (pthread_attr_init(&attr) != 0)
        return false;
    const bool ok = pthread_attr_setstacksize(&attr, wanted) == 0 &&
                    os::pthread_create(&id, &attr, body, arg) == 0;
    pthread_attr_destroy(&attr);
    std::memcpy(w.id, &id, sizeof id);
    w.stack = nullptr;
    w.size = wanted;
    return ok;
}

void join_worker(Worker& w) {
    pthread_t id;
    std::memcpy(&id, w.id, sizeof id);
    pthread_join(id, nullptr);
}

long long stack_limit() {
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    return static_cast<long long>(high - low);
}

// ---- memory ------------------------------------------------------------------------------

// Committed pages, zero to begin with, touched as they are written (large
// pages need a privilege no user has by default).
void* take_pages(std::size_t size) {
    return os::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void give_pages(void* p, std::size_t /*size*/) noexcept {
    if (p != nullptr)
        VirtualFree(p, 0, MEM_RELEASE);
}

// ---- what a run may use ---------------------------------------------------------------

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

Limits cgroup_limits() { return {}; }
Limits cgroup_limits(const std::string&, const std::string&) { return {}; }

} // namespace dtmfgen::sys
