// The system layer on Linux, beside posix.cpp.
//
//   the POSIX files' calls   O_PATH and O_TMPFILE, the names of
//                            descriptors under /proc, statx and the inode
//                            flags, the xattr calls, the links the
//                            kernel judges or resolves itself (procfs),
//                            posix_fallocate, the file systems that copy
//                            on write, renameat2
//   the replace's steps      the attributes as they stand, OFD locks, fsync
//   memory                   transparent huge pages, asked by madvise
//   what a run may use       the affinity mask, and the cgroups (v1 and v2)
//                            of /proc/self/cgroup under /sys/fs/cgroup
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/fs.h>
#include <linux/stat.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "os/posix.h"

namespace dtmfgen::posix {

namespace {

bool have_proc_fd() { return os::access("/proc/self/fd", X_OK) == 0; }

// The text of the small file at path (a cgroup's or /proc's), and true;
// false where it cannot be read. Plain reads: a run pays for no stream.
bool text_of(const std::string& path, std::string& text) {
    const int fd = os::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    text.clear();
    char buf[4096];
    ssize_t got = 0;
    while ((got = os::read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20))
        text.append(buf, static_cast<std::size_t>(got));
    os::close(fd);
    return got == 0;
}

// What the mount of the file system numbered device (a file's st_dev) is
// of, as /proc/self/mountinfo names it ("36 35 98:0 /a /b rw - ext4
// /dev/sda1 rw": a disk's device), into source; false where no mount has
// that number.
bool mount_source(dev_t device, std::string& source) {
    std::string text;
    if (!text_of("/proc/self/mountinfo", text))
        return false;
    const std::string id = std::to_string(major(device)) + ":" + std::to_string(minor(device));
    for (std::size_t from = 0, end = 0; from < text.size(); from = end + 1) {
        end = std::min(text.find('\n', from), text.size());
        const std::string line = text.substr(from, end - from);
        const auto third = line.find(' ', line.find(' ') + 1) + 1; // 0 where there is none
        const auto dash = line.find(" - ");
        const auto type_end = dash == std::string::npos ? dash : line.find(' ', dash + 3);
        if (third == 0 || line.compare(third, id.size() + 1, id + " ") != 0 ||
            type_end == std::string::npos)
            continue;
        source = line.substr(type_end + 1, line.find(' ', type_end + 1) - type_end - 1);
        return !source.empty();
    }
    return false;
}

// Whether the folders at paths a and b from dir are one folder: 1 or 0, or
// -1 where it cannot be told (ENOENT: there is none there, which is an
// answer).
int same_folder(int dir, const char* a, const char* b) {
    struct stat st[2]{};
    const char* paths[2] = {a, b};
    for (int k = 0; k < 2; ++k) {
        const int f = os::openat(dir, paths[k], O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (f < 0)
            return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
        const bool got = os::fstat(f, &st[k]) == 0;
        os::close(f);
        if (!got)
            return -1;
    }
    return st[0].st_dev == st[1].st_dev && st[0].st_ino == st[1].st_ino ? 1 : 0;
}

} // namespace

int open_folder(int dir, const char* path) {
    return os::openat(dir, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The folder of this process's descriptors in a procfs mounted anywhere,
// for any PID namespace: ROOT/N/fd where ROOT/self is ROOT/N, or the fd
// folder of one of its threads, ROOT/N/task/T/fd. Told by the file
// system's type and the folders themselves, not by their names.
int descriptor_named(int dir, const std::string& name) {
    const int proc = kernel_links(dir);
    if (proc != 1)
        return proc == 0 ? -1 : -2;
    // ROOT/N/fd is ROOT/self/fd; ROOT/N/task/T/fd has ROOT/self/task two
    // folders up, and is its task's fd folder (not fdinfo).
    int ours = same_folder(dir, ".", "../../self/fd");
    if (ours == 0) {
        ours = same_folder(dir, "../..", "../../../../self/task");
        if (ours == 1)
            ours = same_folder(dir, ".", "../fd");
    }
    return ours == 1 ? std::stoi(name) : ours == 0 ? -1 : -2;
}

// statx's mount ID (Linux 5.8 and later), else the device.
bool own_mount(int dir, const char* name, dev_t file, dev_t folder) {
    struct statx f {};
    struct statx here {};
    if (os::statx(dir, name, AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &f) == 0 &&
        os::statx(dir, "", AT_EMPTY_PATH, STATX_MNT_ID, &here) == 0 &&
        (f.stx_mask & here.stx_mask & STATX_MNT_ID) != 0)
        return f.stx_mnt_id != here.stx_mnt_id;
    return file != folder;
}

// statx tells through the folder's descriptor, even when the folder cannot
// be read; where it does not know, the flags are asked of the folder
// opened.
bool keeps_names(int dir) {
    constexpr auto kept = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    struct statx sx {};
    // The system call itself: not every C library wraps it.
    if (os::statx(dir, "", AT_EMPTY_PATH, 0, &sx) == 0 && (sx.stx_attributes_mask & kept) == kept)
        return (sx.stx_attributes & kept) != 0;
    const int fd = os::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false; // not readable: its flags are not ours to know
    int flags = 0;
    const bool got = os::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    os::close(fd);
    return got && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

// O_TMPFILE, named later through /proc: without /proc it could never be
// named.
int unnamed_file(int dir, mode_t mode) {
    if (!have_proc_fd()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return os::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
}

bool name_file(int fd, int dir, const char* name) {
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return os::linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW) == 0;
}

// O_PATH, whose attributes are read through its name under /proc; without
// /proc, an open descriptor (open_read_or_write).
int open_kept(int dir, const char* name) {
    const int fd = os::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || have_proc_fd())
        return fd;
    os::close(fd);
    return open_read_or_write(dir, name);
}

// The attribute that holds a file's ACL.
constexpr const char* acl_access = "system.posix_acl_access";

// Every extended attribute, the ACL (system.posix_acl_access) and security
// labels among them. The file open_kept() keeps through O_PATH, which the
// f*xattr calls refuse, is read through its name under /proc.
namespace {
bool by_path(int fd) { return (os::fcntl(fd, F_GETFL) & O_PATH) == O_PATH; }
std::string path_of(int fd) { return "/proc/self/fd/" + std::to_string(fd); }
} // namespace

ssize_t list_attributes(int fd, char* names, std::size_t size) {
    return by_path(fd) ? os::listxattr(path_of(fd).c_str(), names, size)
                       : os::flistxattr(fd, names, size);
}

ssize_t get_attribute(int fd, const char* name, void* value, std::size_t size) {
    return by_path(fd) ? os::getxattr(path_of(fd).c_str(), name, value, size)
                       : os::fgetxattr(fd, name, value, size);
}

int set_attribute(int fd, const char* name, const void* value, std::size_t size) {
    return os::fsetxattr(fd, name, value, size, 0);
}

int remove_attribute(int fd, const char* name) { return os::fremovexattr(fd, name); }

namespace {
// Whether the file or folder fd is on FUSE, whose server may lack the
// attribute calls: only there is a refusal of them all none.
bool on_fuse(int fd) {
    constexpr unsigned long fuse_magic = 0x65735546; // FUSE_SUPER_MAGIC
    struct statfs fs {};
    return os::fstatfs(fd, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == fuse_magic;
}
} // namespace

// Only FUSE refuses them so for want of them (a server without the calls):
// a file system of the kernel's lists none rather than refusing, so that
// a refusal there is a filter's (seccomp), and what the file carries is
// not known.
bool acl_unsupported(int fd) {
    return get_attribute(fd, acl_access, nullptr, 0) < 0 && errno == EOPNOTSUPP && on_fuse(fd);
}

int copy_acl(int /*from*/, int /*fd*/) { return 0; } // an attribute, carried with them

// An open of the link that follows it (O_PATH: it opens nothing but a
// place), for the kernel to judge as it judges the caller's open: where
// it refuses, EACCES. Where the link leads nowhere (ENOENT, ENOTDIR) it
// let the link be followed.
bool may_follow(int dir, const char* name) {
    const int fd = os::openat(dir, name, O_PATH | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR;
    os::close(fd);
    return true;
}

// Told by the file system's type, not by the folder's name.
int kernel_links(int dir) {
    constexpr unsigned long proc_magic = 0x9fa0; // PROC_SUPER_MAGIC
    struct statfs fs {};
    if (os::fstatfs(dir, &fs) != 0)
        return -1;
    return static_cast<unsigned long>(fs.f_type) == proc_magic ? 1 : 0;
}

// renameat2 (Linux 3.15, in most file systems): the C library's where it
// has it (glibc), else the system call.
namespace {
int renamed(int dir, const char* a, const char* b, unsigned flags) {
#if defined(__GLIBC__)
    const int r = os::renameat2(dir, a, dir, b, flags);
#elif defined(SYS_renameat2)
    const auto r = os::renameat2(dir, a, dir, b, flags);
#else
    const int r = -1;
    errno = ENOSYS;
#endif
    return r == 0 ? 0 : errno;
}
} // namespace

int rename_exchange(int dir, const char* a, const char* b) {
    return renamed(dir, a, b, RENAME_EXCHANGE);
}

int rename_noreplace(int dir, const char* a, const char* b) {
    return renamed(dir, a, b, RENAME_NOREPLACE);
}

// posix_fallocate. Where the file system has no fallocate (ext2, ext3) and
// the C library does not make up for it (glibc does, musl does not), the
// blocks are taken as glibc takes them: every block of the first len bytes
// that reads as zero (a hole, or zeros) has a zero written over it, so that
// no byte changes, and the file reaches len. It reads the file: the file
// must be open for reading.
int allocate(int fd, off_t len) {
    const int e = os::posix_fallocate(fd, 0, len);
    if (e != EOPNOTSUPP && e != ENOSYS)
        return e;
    struct stat st {};
    if (os::fstat(fd, &st) != 0)
        return errno;
    const off_t step = st.st_blksize > 0 ? st.st_blksize : 4096;
    const unsigned char zero = 0;
    for (off_t at = 0; at < len; at += step) {
        unsigned char c = 0;
        const ssize_t got = at < st.st_size ? os::pread(fd, &c, 1, at) : 0;
        if (got < 0)
            return errno;
        if ((got == 0 || c == 0) && os::pwrite(fd, &zero, 1, at) != 1)
            return errno;
    }
    if (len > st.st_size && os::pwrite(fd, &zero, 1, len - 1) != 1)
        return errno;
    return 0;
}

namespace {

// Whether the file system of type type writes over a block where it lies,
// so that writing over a file takes no blocks beyond those it has: the
// types known to (XFS where no block of the file is shared any more, which
// unshared says). Every other type may copy what is written over: btrfs,
// bcachefs, ZFS, an overlay (whose upper layer may be any of them, and
// which copies a lower file up whole), FUSE, a network file system, and
// any type not known here.
bool overwrites_in_place(unsigned long type, bool unshared) {
    constexpr unsigned long in_place[] = {
        0xef53,     // ext2, ext3, ext4
        0x01021994, // tmpfs
        0x858458f6, // ramfs
        0x4d44,     // vfat, msdos
        0x2011bab0, // exfat
        0x5346544e, // ntfs
        0x7366746e, // ntfs3
        0x3153464a, // jfs
        0x52654973, // reiserfs
        0x4244,     // hfs
        0x482b,     // hfs+
    };
    constexpr unsigned long xfs = 0x58465342;
    return std::find(std::begin(in_place), std::end(in_place), type) != std::end(in_place) ||
           (type == xfs && unshared);
}

// The bytes that the quota of id (which: USRQUOTA, a user's; GRPQUOTA, a
// group's) leaves on the file system of fd, a mount of source (none: ""),
// as the system reports it to this process: its hard limit, or its soft
// one once the grace time is over, less what is used; none where no limit
// is set, quotas are off, or the system tells this process nothing
// (another user's, to a user). Asked of the device the mount is of
// (quotactl), or where that is no device here (a container's, a tmpfs) of
// the file itself (quotactl_fd, Linux 5.14).
std::uint64_t quota_room([[maybe_unused]] int fd, int which, unsigned id,
                         const std::string& source) {
    constexpr std::uint64_t none = UINT64_MAX;
    constexpr std::uint64_t block = 1024; // QIF_DQBLKSIZE, the unit of the limits
    struct dqblk q {};
    const int cmd = static_cast<int>(QCMD(Q_GETQUOTA, which));
    auto* const to = reinterpret_cast<char*>(&q);
    int r = source.empty() || os::quotactl(cmd, source.c_str(), static_cast<int>(id), to);
#ifdef SYS_quotactl_fd
    if (r != 0 && (source.empty() || errno == ENOENT || errno == ENOTBLK || errno == ENODEV))
        r = os::quotactl_fd(fd, cmd, id, to);
#endif
    if (r != 0 || (q.dqb_valid & QIF_SPACE) == 0 || (q.dqb_valid & QIF_BLIMITS) == 0)
        return none;
    const std::uint64_t hard = q.dqb_bhardlimit * block;
    const std::uint64_t soft = q.dqb_bsoftlimit * block;
    const std::uint64_t used = q.dqb_curspace;
    std::uint64_t limit = hard != 0 ? hard : none;
    if (soft != 0 && q.dqb_btime != 0 &&
        q.dqb_btime <= static_cast<std::uint64_t>(std::time(nullptr)))
        limit = std::min(limit, soft);
    return limit == none ? none : limit > used ? limit - used : 0;
}

// The number in the file at path (a line of sysfs) into v; false where
// there is none.
bool number_at_path(const std::string& path, std::uint64_t& v) {
    std::string text;
    if (!text_of(path, text) || text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    v = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

// The bytes that btrfs's qgroup of the subvolume of fd leaves: its limits
// of bytes referenced and exclusive, less those used and reserved, as
// /sys/fs/btrfs/FSID/qgroups/0_ID shows them to every user (Linux 5.9);
// none where no limit is set, or they cannot be read. (No quota call
// reports a qgroup, and the qgroups that hold others, 1/N, go unseen.)
std::uint64_t qgroup_room(int fd) {
    constexpr std::uint64_t none = UINT64_MAX;
    btrfs_ioctl_fs_info_args info{};
    btrfs_ioctl_ino_lookup_args where{}; // its subvolume, which any user may ask
    where.objectid = 256;                // BTRFS_FIRST_FREE_OBJECTID, a subvolume's root
    if (os::ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0 ||
        os::ioctl(fd, BTRFS_IOC_INO_LOOKUP, &where) != 0)
        return none;
    const unsigned char* u = info.fsid;
    char dir[128];
    std::snprintf(dir, sizeof dir,
                  "/sys/fs/btrfs/%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-"
                  "%02x%02x%02x%02x%02x%02x/qgroups/0_%llu/",
                  u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12],
                  u[13], u[14], u[15], static_cast<unsigned long long>(where.treeid));
    const std::string at = dir;
    std::uint64_t flags = 0;
    std::uint64_t reserved = 0;
    if (!number_at_path(at + "limit_flags", flags) || !number_at_path(at + "rsv_data", reserved))
        return none;
    std::uint64_t room = none;
    const auto within = [&](std::uint64_t flag, const char* limit, const char* used) {
        std::uint64_t most = 0;
        std::uint64_t now = 0;
        if ((flags & flag) != 0 && number_at_path(at + limit, most) &&
            number_at_path(at + used, now))
            room = std::min(room, most > now + reserved ? most - now - reserved : 0);
    };
    within(BTRFS_QGROUP_LIMIT_MAX_RFER, "max_referenced", "referenced");
    within(BTRFS_QGROUP_LIMIT_MAX_EXCL, "max_exclusive", "exclusive");
    return room;
}

// The room on the file system of fd (fs, as fstatfs gave it; device, the
// st_dev of fd) within the quotas of owner and group: its free space, those
// quotas, and on btrfs the qgroup of fd's subvolume.
std::uint64_t room_of(int fd, const struct statfs& fs, dev_t device, uid_t owner, gid_t group) {
    std::string source;
    if (!mount_source(device, source))
        source.clear();
    constexpr unsigned long btrfs = 0x9123683e;
    return std::min(
        {std::uint64_t{fs.f_bavail} * static_cast<std::uint64_t>(fs.f_bsize),
         quota_room(fd, USRQUOTA, owner, source), quota_room(fd, GRPQUOTA, group, source),
         static_cast<unsigned long>(fs.f_type) == btrfs ? qgroup_room(fd) : UINT64_MAX});
}

// The upper layer of the overlay whose file is fd, opened: the folder its
// mount's options name (upperdir=, in /proc/self/mountinfo, its line told
// by the mount's number, which statx gives), where its blocks go; -1 where
// there is none (an overlay of lower layers alone) or it cannot be opened
// here (a container's overlay, named by the host's paths).
int overlay_upper(int fd) {
    struct statx sx {};
    std::string text;
    if (os::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 ||
        (sx.stx_mask & STATX_MNT_ID) == 0 || !text_of("/proc/self/mountinfo", text))
        return -1;
    const std::string id = std::to_string(sx.stx_mnt_id) + " ";
    std::size_t line = 0;
    while (line < text.size() && text.compare(line, id.size(), id) != 0)
        line = std::min(text.find('\n', line), text.size()) + 1;
    const auto end = std::min(text.find('\n', line), text.size());
    const auto at = text.find(",upperdir=", text.find(" - ", line));
    if (line >= text.size() || at >= end)
        return -1;
    // The path as mountinfo escapes it: a space, a tab, a newline or a
    // backslash as a backslash and three octal digits.
    std::string upper;
    for (auto k = at + 10; k < end && text[k] != ',' && text[k] != ' '; ++k)
        if (text[k] == '\\' && k + 3 < end) {
            upper += static_cast<char>(std::strtol(text.substr(k + 1, 3).c_str(), nullptr, 8));
            k += 3;
        } else {
            upper += text[k];
        }
    return os::openat(AT_FDCWD, upper.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

// True when writing over the first n bytes of the file fd will find the
// blocks it needs. posix_fallocate() reserves the blocks a file lacks; a
// file system that copies on write takes new ones for every block written
// over, which it cannot reserve: a reflinked file's shared blocks are
// unshared now (XFS), and where every block may be copied (any file system
// not known to write in place) the free space must hold them and the
// growth, with a margin for what records them, as it stands before either
// is reserved; so must the quotas of the file's owner and group, which
// the blocks are counted against, and on an overlay those of its upper
// layer, which holds the blocks (a qgroup of btrfs there).
bool room_to_overwrite(int fd, off_t n, off_t growth) {
    if (n <= 0)
        return true;
    constexpr int unshare = 0x40; // FALLOC_FL_UNSHARE_RANGE
    const bool unshared = os::fallocate(fd, unshare, 0, n) == 0;
    if (!unshared && (errno == ENOSPC || errno == EDQUOT))
        return false;
    struct statfs fs {};
    struct stat st {};
    if (os::fstatfs(fd, &fs) != 0 || os::fstat(fd, &st) != 0)
        return false;
    if (overwrites_in_place(static_cast<unsigned long>(fs.f_type), unshared))
        return true;
    std::uint64_t room = room_of(fd, fs, st.st_dev, st.st_uid, st.st_gid);
    constexpr unsigned long overlay = 0x794c7630; // OVERLAYFS_SUPER_MAGIC
    if (static_cast<unsigned long>(fs.f_type) == overlay) {
        const int upper = overlay_upper(fd);
        struct statfs ufs {};
        struct stat ust {};
        if (upper >= 0 && os::fstatfs(upper, &ufs) == 0 && os::fstat(upper, &ust) == 0)
            room = std::min(room, room_of(upper, ufs, ust.st_dev, st.st_uid, st.st_gid));
        if (upper >= 0)
            os::close(upper);
    }
    return holds(room, n, growth);
}

} // namespace dtmfgen::posix

int dtmfgen::posix::stack_flags() { return MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK; }

// Transparent huge pages, where the system is set to give them (always,
// or on madvise); where it is not, the hint is a no-op.
std::size_t dtmfgen::posix::huge_page() { return std::size_t{2} << 20; }
void dtmfgen::posix::ask_huge_pages(void* p, std::size_t size) {
    [[maybe_unused]] const int asked = madvise(p, size, MADV_HUGEPAGE);
}

// ---- the replace's steps that differ between them ---------------------------------

namespace dtmfgen::sys {

// Through the folder's name under /proc, in a buffer of its own.
bool plain(const Place& p) {
    char path[320];
    const int n = std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", p.dir, p.name.c_str());
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path || !posix::have_proc_fd())
        return false;
    // A refused listing is none only where the ACL cannot be read either
    // (both_names()).
    const ssize_t names = os::llistxattr(path, nullptr, 0);
    return names == 0 || (names < 0 && errno == EOPNOTSUPP &&
                          os::lgetxattr(path, posix::acl_access, nullptr, 0) < 0 &&
                          errno == EOPNOTSUPP && posix::on_fuse(p.dir));
}

// An open-file-description lock, which does not meet a flock(1) lock the
// caller may hold, and goes with the descriptor.
bool lock_whole(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET; // l_start 0, l_len 0: the whole file
    int r = 0;
    while ((r = os::fcntl(fd, F_OFD_SETLKW, &lock)) != 0 && errno == EINTR) {
    }
    return r == 0;
}

bool flush(int fd) { return os::fsync(fd) == 0; }

// ---- what a run may use ---------------------------------------------------------------

namespace {

using posix::text_of;

// More CPUs than any count the program uses.
constexpr long long most = 1 << 16;

// The CPUs a quota of quota microseconds per period allows, rounded up;
// 0 for no quota.
unsigned cpus_of(long long quota, long long period) {
    if (quota <= 0 || period <= 0)
        return 0;
    const long long cpus = (quota + period - 1) / period;
    return cpus < most ? static_cast<unsigned>(cpus) : most;
}

// The number at the start of s (after white space) into v, and where it
// ends; null where there is none ("max").
const char* number_at(const char* s, long long& v) {
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(s, &end, 10);
    if (end == s || errno == ERANGE)
        return nullptr;
    v = n;
    return end;
}

// The first number in the file at path into v, and true; false where
// there is none (no such file, or "max").
bool number_in(const std::string& path, long long& v) {
    std::string text;
    return text_of(path, text) && number_at(text.c_str(), v) != nullptr;
}

// The CPUs of the quota set for the cgroup at dir (0 for none): cpu.max
// ("max 100000" or "150000 100000") under cgroup v2; cpu.cfs_quota_us and
// cpu.cfs_period_us (-1 for none) under v1.
unsigned quota_at(const std::string& dir, bool v2) {
    long long us = -1;
    long long period = 0;
    if (v2) {
        std::string text;
        const char* rest = text_of(dir + "/cpu.max", text) ? number_at(text.c_str(), us) : nullptr;
        return rest != nullptr && number_at(rest, period) != nullptr ? cpus_of(us, period) : 0;
    }
    return number_in(dir + "/cpu.cfs_quota_us", us) && number_in(dir + "/cpu.cfs_period_us", period)
               ? cpus_of(us, period)
               : 0;
}

// The bytes that the memory limit of the cgroup at dir leaves (-1 for
// none): memory.max less memory.current under v2, memory.limit_in_bytes
// less memory.usage_in_bytes under v1, which says "no limit" with a
// number near 2^63.
long long room_at(const std::string& dir, bool v2) {
    long long limit = -1;
    long long usage = -1;
    if (!number_in(dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes"), limit) || limit < 0 ||
        limit >= (1LL << 62) ||
        !number_in(dir + (v2 ? "/memory.current" : "/memory.usage_in_bytes"), usage) || usage < 0)
        return -1;
    return limit > usage ? limit - usage : 0;
}

// Calls at(dir, v2, cpu, memory) for the folder of every cgroup from the
// process's own up to the root of its hierarchy, for each hierarchy that
// holds the cpu or the memory controller: the one hierarchy of v2, or
// those of v1. The file own (/proc/self/cgroup) names the process's cgroup
// in each hierarchy: "0::/path" under v2, mounted at root (/sys/fs/cgroup,
// or root/unified), "N:cpu,cpuacct:/path" under v1, mounted at
// root/cpu,cpuacct (or root/cpu).
template <class At>
void each_cgroup(const std::string& own, const std::string& root, const At& at) {
    std::string text;
    if (!text_of(own, text))
        return;
    for (std::size_t from = 0, end = 0; from < text.size(); from = end + 1) {
        end = std::min(text.find('\n', from), text.size());
        const std::string line = text.substr(from, end - from);
        const auto c1 = line.find(':');
        const auto c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
        if (c2 == std::string::npos)
            continue;
        const std::string controllers = line.substr(c1 + 1, c2 - c1 - 1);
        std::string path = line.substr(c2 + 1);
        const bool v2 = controllers.empty();
        const std::string list = "," + controllers + ",";
        const bool cpu = v2 || list.find(",cpu,") != std::string::npos;
        const bool memory = v2 || list.find(",memory,") != std::string::npos;
        if (!cpu && !memory)
            continue;
        std::string mount;
        if (v2) {
            mount = root;
            if (os::access((mount + "/cgroup.controllers").c_str(), R_OK) != 0)
                mount = root + "/unified";
        } else {
            mount = root;
            mount += "/" + controllers;
            if (os::access((mount + "/cgroup.procs").c_str(), R_OK) != 0)
                mount = root + (cpu ? "/cpu" : "/memory");
        }
        if (path.empty() || path[0] != '/')
            continue;
        for (;;) {
            at(mount + (path == "/" ? "" : path), v2, cpu, memory);
            if (path == "/")
                break;
            const auto slash = path.rfind('/');
            path.resize(slash == 0 ? 1 : slash);
        }
    }
}

} // namespace

Limits cgroup_limits() { return cgroup_limits("/proc/self/cgroup", "/sys/fs/cgroup"); }

// Every cgroup's quota and limit bind, so the smallest of each counts. One
// walk reads both.
Limits cgroup_limits(const std::string& own, const std::string& root) {
    Limits l;
    each_cgroup(own, root, [&](const std::string& dir, bool v2, bool cpu, bool memory) {
        const unsigned q = cpu ? quota_at(dir, v2) : 0;
        if (q != 0 && (l.cpus == 0 || q < l.cpus))
            l.cpus = q;
        const long long left = memory ? room_at(dir, v2) : -1;
        if (left >= 0 && (l.room < 0 || left < l.room))
            l.room = left;
    });
    return l;
}

unsigned cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    // More CPUs than a cpu_set_t describes.
    const unsigned n = std::thread::hardware_concurrency();
    return n < 1 ? 1 : n;
}

} // namespace dtmfgen::sys
