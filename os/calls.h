// The table of the system's calls, the system files' own (nothing above
// os/ includes it; tests reach it through os/test_calls.h). Every call of
// the system's that the layer makes and that can fail goes through it, by
// the system's own name for it (SQLite's aSyscall[] is the model), so that
// a test can make any of them fail on every build, at the step it wants.
// The system files call the wrappers below, os::NAME(...), each of which
// counts the call and returns the call's own failure value, errno (and on
// Windows the last error too) set to the error asked for, where a test has
// asked it to fail now; else it makes the call. A refused call is not
// made, but for a close, which closes and then reports the failure, as a
// close that reports a lost write does.
//
// Not through it, as they fail only where the program itself is wrong, or
// each caller has an answer of its own for a failure: the threads
// library's attributes, joins, locks and conditions; the signals' mask and
// dispositions, and the console's handler and event; sysconf(),
// getrlimit(), the affinity mask and the stack's limits (the CPUs online,
// no limit); the huge pages' hint (madvise); the process's token and the
// security made from it (Windows: none asked for, or a file taken as
// another user's); CloseHandle() and VirtualFree() of what the layer
// holds.
#pragma once

#include <cerrno>
#include <cstddef>

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <io.h>
#include <pthread.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/stat.h>
#include <sys/ioctl.h>
#include <sys/quota.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#else
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/param.h>
#endif
#ifdef __APPLE__
#include <sys/acl.h>
#if __has_include(<sys/xattr.h>)
#include <sys/xattr.h>
#else
// The calls of libSystem as its manual pages give them, for the SDKs (zig's)
// whose headers leave sys/xattr.h out.
extern "C" {
ssize_t flistxattr(int fd, char* namebuf, size_t size, int options);
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size, u_int32_t position,
                  int options);
int fsetxattr(int fd, const char* name, const void* value, size_t size, u_int32_t position,
              int options);
int fremovexattr(int fd, const char* name, int options);
}
#endif
#endif
#endif

// The calls by name.
// clang-format off
#ifdef _WIN32
#define DTMFGEN_CALLS(X) \
    X(CreateFileW) \
    X(DeleteFileW) \
    X(FlushFileBuffers) \
    X(GetFileAttributesW) \
    X(GetFileInformationByHandle) \
    X(GetFileInformationByHandleEx) \
    X(GetFinalPathNameByHandleW) \
    X(GetFullPathNameW) \
    X(GetSecurityInfo) \
    X(LockFileEx) \
    X(ReadFile) \
    X(SetFileInformationByHandle) \
    X(SetFilePointerEx) \
    X(SetSecurityInfo) \
    X(VirtualAlloc) \
    X(WriteFile) \
    X(_close) \
    X(_dup) \
    X(_open_osfhandle) \
    X(pthread_create)
#else
#define DTMFGEN_CALLS(X) \
    X(access) \
    X(acl_get_fd_np) \
    X(acl_init) \
    X(acl_set_fd_np) \
    X(close) \
    X(faccessat) \
    X(fallocate) \
    X(fchmod) \
    X(fchown) \
    X(fcntl) \
    X(fgetxattr) \
    X(flistxattr) \
    X(flock) \
    X(fremovexattr) \
    X(fsetxattr) \
    X(fstat) \
    X(fstatat) \
    X(fstatfs) \
    X(fsync) \
    X(ftruncate) \
    X(getxattr) \
    X(ioctl) \
    X(lgetxattr) \
    X(linkat) \
    X(listxattr) \
    X(llistxattr) \
    X(lseek) \
    X(mmap) \
    X(mprotect) \
    X(munmap) \
    X(open) \
    X(openat) \
    X(posix_fallocate) \
    X(pread) \
    X(pthread_create) \
    X(pwrite) \
    X(quotactl) \
    X(quotactl_fd) \
    X(read) \
    X(readlinkat) \
    X(renameat) \
    X(renameat2) \
    X(stat) \
    X(statx) \
    X(unlinkat) \
    X(writev)
#endif
// clang-format on

namespace dtmfgen::sys {

enum class Call : unsigned char {
#define DTMFGEN_CALL(name) name,
    DTMFGEN_CALLS(DTMFGEN_CALL)
#undef DTMFGEN_CALL
};

// Counts the call c, and tells whether a test has asked it to fail now,
// errno (and on Windows the last error) then set to the error it asked
// for. For the wrappers alone.
bool refused(Call c) noexcept;

} // namespace dtmfgen::sys

// The wrappers, one a call, as the system declares it.
namespace dtmfgen::os {

using sys::Call;
using sys::refused;

inline int pthread_create(pthread_t* id, const pthread_attr_t* attr, void* (*body)(void*),
                          void* arg) {
    return refused(Call::pthread_create) ? errno : ::pthread_create(id, attr, body, arg);
}

#ifdef _WIN32

inline HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                          DWORD how, DWORD flags, HANDLE model) {
    return refused(Call::CreateFileW) ? INVALID_HANDLE_VALUE
                                      : ::CreateFileW(path, access, share, sa, how, flags, model);
}
inline BOOL DeleteFileW(LPCWSTR path) {
    return refused(Call::DeleteFileW) ? FALSE : ::DeleteFileW(path);
}
inline BOOL FlushFileBuffers(HANDLE h) {
    return refused(Call::FlushFileBuffers) ? FALSE : ::FlushFileBuffers(h);
}
inline DWORD GetFileAttributesW(LPCWSTR path) {
    return refused(Call::GetFileAttributesW) ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(path);
}
inline BOOL GetFileInformationByHandle(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info) {
    return refused(Call::GetFileInformationByHandle) ? FALSE
                                                     : ::GetFileInformationByHandle(h, info);
}
inline BOOL GetFileInformationByHandleEx(HANDLE h, FILE_INFO_BY_HANDLE_CLASS what, LPVOID info,
                                         DWORD size) {
    return refused(Call::GetFileInformationByHandleEx)
               ? FALSE
               : ::GetFileInformationByHandleEx(h, what, info, size);
}
inline DWORD GetFinalPathNameByHandleW(HANDLE h, LPWSTR out, DWORD n, DWORD flags) {
    return refused(Call::GetFinalPathNameByHandleW) ? 0
                                                    : ::GetFinalPathNameByHandleW(h, out, n, flags);
}
inline DWORD GetFullPathNameW(LPCWSTR name, DWORD n, LPWSTR out, LPWSTR* part) {
    return refused(Call::GetFullPathNameW) ? 0 : ::GetFullPathNameW(name, n, out, part);
}
inline DWORD GetSecurityInfo(HANDLE h, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID* owner,
                             PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* sd) {
    return refused(Call::GetSecurityInfo)
               ? GetLastError()
               : ::GetSecurityInfo(h, type, what, owner, group, dacl, sacl, sd);
}
inline BOOL LockFileEx(HANDLE h, DWORD flags, DWORD reserved, DWORD low, DWORD high,
                       LPOVERLAPPED at) {
    return refused(Call::LockFileEx) ? FALSE : ::LockFileEx(h, flags, reserved, low, high, at);
}
inline BOOL ReadFile(HANDLE h, LPVOID data, DWORD size, LPDWORD got, LPOVERLAPPED at) {
    return refused(Call::ReadFile) ? FALSE : ::ReadFile(h, data, size, got, at);
}
inline BOOL SetFileInformationByHandle(HANDLE h, FILE_INFO_BY_HANDLE_CLASS what, LPVOID info,
                                       DWORD size) {
    return refused(Call::SetFileInformationByHandle)
               ? FALSE
               : ::SetFileInformationByHandle(h, what, info, size);
}
inline BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER to, PLARGE_INTEGER at, DWORD from) {
    return refused(Call::SetFilePointerEx) ? FALSE : ::SetFilePointerEx(h, to, at, from);
}
inline DWORD SetSecurityInfo(HANDLE h, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID owner,
                             PSID group, PACL dacl, PACL sacl) {
    return refused(Call::SetSecurityInfo)
               ? GetLastError()
               : ::SetSecurityInfo(h, type, what, owner, group, dacl, sacl);
}
inline LPVOID VirtualAlloc(LPVOID at, SIZE_T size, DWORD type, DWORD protect) {
    return refused(Call::VirtualAlloc) ? nullptr : ::VirtualAlloc(at, size, type, protect);
}
inline BOOL WriteFile(HANDLE h, LPCVOID data, DWORD size, LPDWORD put, LPOVERLAPPED at) {
    return refused(Call::WriteFile) ? FALSE : ::WriteFile(h, data, size, put, at);
}
inline int _close(int fd) {
    const int r = ::_close(fd);
    return refused(Call::_close) ? -1 : r;
}
inline int _dup(int fd) { return refused(Call::_dup) ? -1 : ::_dup(fd); }
inline int _open_osfhandle(intptr_t h, int flags) {
    return refused(Call::_open_osfhandle) ? -1 : ::_open_osfhandle(h, flags);
}

#else

inline int access(const char* path, int mode) {
    return refused(Call::access) ? -1 : ::access(path, mode);
}
inline int close(int fd) {
    const int r = ::close(fd);
    return refused(Call::close) ? -1 : r;
}
inline int faccessat(int dir, const char* path, int mode, int flags) {
    return refused(Call::faccessat) ? -1 : ::faccessat(dir, path, mode, flags);
}
inline int fchmod(int fd, mode_t mode) { return refused(Call::fchmod) ? -1 : ::fchmod(fd, mode); }
inline int fchown(int fd, uid_t owner, gid_t group) {
    return refused(Call::fchown) ? -1 : ::fchown(fd, owner, group);
}
template <class... Arg> int fcntl(int fd, int command, Arg... arg) {
    return refused(Call::fcntl) ? -1 : ::fcntl(fd, command, arg...);
}
inline int fstat(int fd, struct stat* st) { return refused(Call::fstat) ? -1 : ::fstat(fd, st); }
inline int fstatat(int dir, const char* path, struct stat* st, int flags) {
    return refused(Call::fstatat) ? -1 : ::fstatat(dir, path, st, flags);
}
inline int fstatfs(int fd, struct statfs* fs) {
    return refused(Call::fstatfs) ? -1 : ::fstatfs(fd, fs);
}
inline int fsync(int fd) { return refused(Call::fsync) ? -1 : ::fsync(fd); }
inline int ftruncate(int fd, off_t size) {
    return refused(Call::ftruncate) ? -1 : ::ftruncate(fd, size);
}
inline off_t lseek(int fd, off_t at, int from) {
    return refused(Call::lseek) ? -1 : ::lseek(fd, at, from);
}
inline void* mmap(void* at, std::size_t size, int protect, int flags, int fd, off_t offset) {
    return refused(Call::mmap) ? MAP_FAILED : ::mmap(at, size, protect, flags, fd, offset);
}
inline int mprotect(void* at, std::size_t size, int protect) {
    return refused(Call::mprotect) ? -1 : ::mprotect(at, size, protect);
}
inline int munmap(void* at, std::size_t size) {
    return refused(Call::munmap) ? -1 : ::munmap(at, size);
}
inline int open(const char* path, int flags) {
    return refused(Call::open) ? -1 : ::open(path, flags);
}
inline int openat(int dir, const char* path, int flags, mode_t mode = 0) {
    return refused(Call::openat) ? -1 : ::openat(dir, path, flags, mode);
}
#ifndef __APPLE__ // which has F_PREALLOCATE instead
inline int posix_fallocate(int fd, off_t at, off_t size) {
    return refused(Call::posix_fallocate) ? errno : ::posix_fallocate(fd, at, size);
}
#endif
inline ssize_t pread(int fd, void* data, std::size_t size, off_t at) {
    return refused(Call::pread) ? -1 : ::pread(fd, data, size, at);
}
inline ssize_t pwrite(int fd, const void* data, std::size_t size, off_t at) {
    return refused(Call::pwrite) ? -1 : ::pwrite(fd, data, size, at);
}
inline ssize_t read(int fd, void* data, std::size_t size) {
    return refused(Call::read) ? -1 : ::read(fd, data, size);
}
inline ssize_t readlinkat(int dir, const char* path, char* out, std::size_t size) {
    return refused(Call::readlinkat) ? -1 : ::readlinkat(dir, path, out, size);
}
inline int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    return refused(Call::renameat) ? -1 : ::renameat(from_dir, from, to_dir, to);
}
inline int stat(const char* path, struct stat* st) {
    return refused(Call::stat) ? -1 : ::stat(path, st);
}
inline int unlinkat(int dir, const char* path, int flags) {
    return refused(Call::unlinkat) ? -1 : ::unlinkat(dir, path, flags);
}
inline ssize_t writev(int fd, const iovec* parts, int count) {
    return refused(Call::writev) ? -1 : ::writev(fd, parts, count);
}

#ifdef __linux__

inline int fallocate(int fd, int mode, off_t at, off_t size) {
    return refused(Call::fallocate) ? -1 : ::fallocate(fd, mode, at, size);
}
inline ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size) {
    return refused(Call::fgetxattr) ? -1 : ::fgetxattr(fd, name, value, size);
}
inline ssize_t flistxattr(int fd, char* names, std::size_t size) {
    return refused(Call::flistxattr) ? -1 : ::flistxattr(fd, names, size);
}
inline int fremovexattr(int fd, const char* name) {
    return refused(Call::fremovexattr) ? -1 : ::fremovexattr(fd, name);
}
inline int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) {
    return refused(Call::fsetxattr) ? -1 : ::fsetxattr(fd, name, value, size, flags);
}
inline ssize_t getxattr(const char* path, const char* name, void* value, std::size_t size) {
    return refused(Call::getxattr) ? -1 : ::getxattr(path, name, value, size);
}
template <class Request, class Arg> int ioctl(int fd, Request request, Arg arg) {
    return refused(Call::ioctl) ? -1 : ::ioctl(fd, request, arg);
}
inline ssize_t lgetxattr(const char* path, const char* name, void* value, std::size_t size) {
    return refused(Call::lgetxattr) ? -1 : ::lgetxattr(path, name, value, size);
}
inline int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    return refused(Call::linkat) ? -1 : ::linkat(from_dir, from, to_dir, to, flags);
}
inline ssize_t listxattr(const char* path, char* names, std::size_t size) {
    return refused(Call::listxattr) ? -1 : ::listxattr(path, names, size);
}
inline ssize_t llistxattr(const char* path, char* names, std::size_t size) {
    return refused(Call::llistxattr) ? -1 : ::llistxattr(path, names, size);
}
inline int quotactl(int command, const char* device, int id, char* data) {
    return refused(Call::quotactl) ? -1 : ::quotactl(command, device, id, data);
}
#ifdef SYS_quotactl_fd
inline int quotactl_fd(int fd, int command, unsigned id, char* data) {
    return refused(Call::quotactl_fd)
               ? -1
               : static_cast<int>(syscall(SYS_quotactl_fd, fd, command, id, data));
}
#endif
// The C library's where it has it (glibc), else by its number; where the
// headers lack that too, ENOSYS, as a kernel without it answers.
inline int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
#if defined(__GLIBC__)
    return refused(Call::renameat2) ? -1 : ::renameat2(from_dir, from, to_dir, to, flags);
#elif defined(SYS_renameat2)
    return refused(Call::renameat2)
               ? -1
               : static_cast<int>(syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
#else
    (void)from_dir, (void)from, (void)to_dir, (void)to, (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}
inline int statx(int dir, const char* path, int flags, unsigned mask, struct statx* out) {
    return refused(Call::statx) ? -1
                                : static_cast<int>(syscall(SYS_statx, dir, path, flags, mask, out));
}

#else // macOS and the BSDs

inline int flock(int fd, int how) { return refused(Call::flock) ? -1 : ::flock(fd, how); }
#ifdef __APPLE__
inline acl_t acl_get_fd_np(int fd, acl_type_t type) {
    return refused(Call::acl_get_fd_np) ? nullptr : ::acl_get_fd_np(fd, type);
}
inline acl_t acl_init(int count) { return refused(Call::acl_init) ? nullptr : ::acl_init(count); }
inline int acl_set_fd_np(int fd, acl_t acl, acl_type_t type) {
    return refused(Call::acl_set_fd_np) ? -1 : ::acl_set_fd_np(fd, acl, type);
}
inline ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size,
                         u_int32_t position, int options) {
    return refused(Call::fgetxattr) ? -1 : ::fgetxattr(fd, name, value, size, position, options);
}
inline ssize_t flistxattr(int fd, char* names, std::size_t size, int options) {
    return refused(Call::flistxattr) ? -1 : ::flistxattr(fd, names, size, options);
}
inline int fremovexattr(int fd, const char* name, int options) {
    return refused(Call::fremovexattr) ? -1 : ::fremovexattr(fd, name, options);
}
inline int fsetxattr(int fd, const char* name, const void* value, std::size_t size,
                     u_int32_t position, int options) {
    return refused(Call::fsetxattr) ? -1 : ::fsetxattr(fd, name, value, size, position, options);
}
#endif

#endif

#endif

} // namespace dtmfgen::os
