// The system layer on macOS and the BSDs, beside posix.cpp.
//
//   the POSIX files' calls   from macOS's documented calls: named temporary
//                            files only (there is no O_TMPFILE), /dev/fd as
//                            the folder of a process's descriptors,
//                            st_flags for the folders that keep their
//                            names, the xattr calls with their position and
//                            options and the ACL calls beside them (an ACL
//                            is no xattr there), F_PREALLOCATE
//   the replace's steps      flock, F_FULLFSYNC
//   what a run may use       the CPUs online, and no cgroups
// On another BSD the extended attributes are not carried over: a file
// whose identity cannot be told is written in place.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/param.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/acl.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "os/posix.h"

namespace dtmfgen::posix {

// For searching alone where the system has it, so that a folder one may
// search but not read (--x) is written into, as on Linux. The headers of
// systems before macOS 13 lack O_SEARCH; macOS 13's is O_EXEC | O_DIRECTORY,
// asked for where reading is refused.
int open_folder(int dir, const char* path) {
#ifdef O_SEARCH
    return os::openat(dir, path, O_SEARCH | O_DIRECTORY | O_CLOEXEC);
#else
    const int fd = os::openat(dir, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#ifdef __APPLE__
    constexpr int exec_only = 0x40000000; // O_EXEC
    if (fd < 0 && errno == EACCES)
        return os::openat(dir, path, exec_only | O_DIRECTORY | O_CLOEXEC);
#endif
    return fd;
#endif
}

// The kernel guards no sticky folder's links beyond its usual rules, and
// makes no links that name other than their text.
bool may_follow(int /*dir*/, const char* /*name*/) { return true; }
int kernel_links(int /*dir*/) { return 0; }

// Not done here: a plain rename does it.
int rename_exchange(int /*dir*/, const char* /*a*/, const char* /*b*/) { return ENOTSUP; }
int rename_noreplace(int /*dir*/, const char* /*a*/, const char* /*b*/) { return ENOTSUP; }

// The device: a mount has a device of its own.
bool own_mount(int /*dir*/, const char* /*name*/, dev_t file, dev_t folder) {
    return file != folder;
}

// /dev/fd, by its identity, however it was reached.
int descriptor_named(int dir, const std::string& name) {
    struct stat here {};
    struct stat fds {};
    if (os::fstat(dir, &here) != 0 || os::stat("/dev/fd", &fds) != 0)
        return -1;
    return here.st_dev == fds.st_dev && here.st_ino == fds.st_ino ? std::stoi(name) : -1;
}

bool keeps_names(int dir) {
    struct stat st {};
    return os::fstat(dir, &st) == 0 &&
           (st.st_flags & (UF_APPEND | SF_APPEND | UF_IMMUTABLE | SF_IMMUTABLE)) != 0;
}

int unnamed_file(int /*dir*/, mode_t /*mode*/) {
    errno = EOPNOTSUPP;
    return -1;
}

bool name_file(int /*fd*/, int /*dir*/, const char* /*name*/) {
    errno = EOPNOTSUPP;
    return false;
}

int open_kept(int dir, const char* name) { return open_read_or_write(dir, name); }

#ifdef __APPLE__
ssize_t list_attributes(int fd, char* names, std::size_t size) {
    return os::flistxattr(fd, names, size, 0);
}

ssize_t get_attribute(int fd, const char* name, void* value, std::size_t size) {
    return os::fgetxattr(fd, name, value, size, 0, 0);
}

int set_attribute(int fd, const char* name, const void* value, std::size_t size) {
    return os::fsetxattr(fd, name, value, size, 0, 0);
}

// What the system gave the new file and keeps (com.apple.provenance)
// stays: a refusal there is no reason to write in place.
int remove_attribute(int fd, const char* name) {
    const int r = os::fremovexattr(fd, name, 0);
    return r != 0 && errno == EPERM && std::strncmp(name, "com.apple.", 10) == 0 ? 0 : r;
}

// Where neither file can be listed, copy_acl() reads the ACL after all.
bool acl_unsupported(int /*fd*/) { return true; }

// Gives fd the extended ACL of from, or none where from has none.
int copy_acl(int from, int fd) {
    acl_t acl = os::acl_get_fd_np(from, ACL_TYPE_EXTENDED);
    if (acl == nullptr && errno != ENOENT)
        return errno;
    if (acl == nullptr) // none: and none inherited from the folder either
        acl = os::acl_init(0);
    if (acl == nullptr)
        return errno;
    const int r = os::acl_set_fd_np(fd, acl, ACL_TYPE_EXTENDED) == 0 ? 0 : errno;
    acl_free(acl);
    return r;
}
#else
// No extended attribute is carried over (the head of this file).
ssize_t list_attributes(int /*fd*/, char* /*names*/, std::size_t /*size*/) {
    errno = EOPNOTSUPP;
    return -1;
}

ssize_t get_attribute(int /*fd*/, const char* /*name*/, void* /*value*/, std::size_t /*size*/) {
    errno = EOPNOTSUPP;
    return -1;
}

int set_attribute(int /*fd*/, const char* /*name*/, const void* /*value*/, std::size_t /*size*/) {
    errno = EOPNOTSUPP;
    return -1;
}

int remove_attribute(int /*fd*/, const char* /*name*/) {
    errno = EOPNOTSUPP;
    return -1;
}

bool acl_unsupported(int /*fd*/) { return false; }

int copy_acl(int /*from*/, int /*fd*/) { return 0; }
#endif

int allocate(int fd, off_t len) {
#ifdef F_PREALLOCATE
    struct stat st {};
    if (os::fstat(fd, &st) != 0)
        return errno;
    if (len <= st.st_size)
        return 0;
    // F_PEOFPOSMODE counts from the end of the blocks the file has, which
    // may lie past its size.
    const auto allocated = static_cast<off_t>(st.st_blocks) * 512;
    if (len <= allocated)
        return 0;
    fstore_t store{};
    store.fst_flags = F_ALLOCATEALL;
    store.fst_posmode = F_PEOFPOSMODE;
    store.fst_offset = 0;
    store.fst_length = len - allocated;
    // A file system without it (ENOTSUP) fails the write in place cleanly,
    // the old file whole.
    return os::fcntl(fd, F_PREALLOCATE, &store) == -1 ? errno : 0;
#else
    return os::posix_fallocate(fd, 0, len);
#endif
}

// Every file system but those known to write over a block where it lies
// may copy what is written over (APFS, ZFS, FUSE, NFS, SMB, and any type
// not known here): the free space must hold it.
bool room_to_overwrite(int fd, off_t n, off_t growth) {
    if (n <= 0)
        return true;
    struct statfs fs {};
    if (os::fstatfs(fd, &fs) != 0)
        return false;
    constexpr const char* in_place[] = {"ufs",     "ffs",   "hfs",    "msdos",
                                        "msdosfs", "exfat", "ext2fs", "tmpfs"};
    for (const char* type : in_place)
        if (std::strcmp(fs.f_fstypename, type) == 0)
            return true;
    return holds(static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_bsize),
                 n, growth);
}

} // namespace dtmfgen::posix

int dtmfgen::posix::stack_flags() {
#ifdef MAP_STACK
    return MAP_PRIVATE | MAP_ANON | MAP_STACK;
#else // macOS: a stack is memory like any other
    return MAP_PRIVATE | MAP_ANON;
#endif
}

// No huge pages asked for: macOS gives them to no program, the BSDs as
// they see fit.
std::size_t dtmfgen::posix::huge_page() { return 1; }
void dtmfgen::posix::ask_huge_pages(void* /*p*/, std::size_t /*size*/) {}

// ---- the replace's steps that differ between them ---------------------------------

namespace dtmfgen::sys {

// (Asked after an exchange alone, which these systems have not.)
bool plain(const Place& /*p*/) { return false; }

// flock: the lock goes with the descriptor. It meets a flock(1) lock the
// caller may hold on the file.
bool lock_whole(int fd) {
    int r = 0;
    while ((r = os::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    return r == 0;
}

// F_FULLFSYNC asks the drive to write its cache to the media too; where
// the file system has no such call, fsync.
bool flush(int fd) {
#ifdef F_FULLFSYNC
    if (os::fcntl(fd, F_FULLFSYNC) == 0)
        return true;
#endif
    return os::fsync(fd) == 0;
}

// ---- what a run may use ---------------------------------------------------------------

unsigned cpus() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : n > 1 << 16 ? 1U << 16 : static_cast<unsigned>(n);
}

Limits cgroup_limits() { return {}; }
Limits cgroup_limits(const std::string&, const std::string&) { return {}; }

} // namespace dtmfgen::sys
