// Between the POSIX files of the system layer (os.h): what posix.cpp
// needs of a POSIX system beyond POSIX itself, the calls that differ
// between Linux (linux.cpp) and macOS and the BSDs (bsd.cpp). The layer's
// own: nothing above it includes this.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "os/calls.h"
#include "os/os.h"

// Each call sets errno where it fails.
namespace dtmfgen::posix {

// The flags of mmap() for a thread's stack.
int stack_flags();

// The memory's alignment that take_pages() gives, and the hint that asks
// for huge pages there (where the system has none: 1 and nothing).
std::size_t huge_page();
void ask_huge_pages(void* p, std::size_t size);

// A descriptor on the folder path (relative to the folder dir where it is
// relative) to work in by name, for which search permission is enough;
// -1 on failure.
int open_folder(int dir, const char* path);

// The descriptor that name, a number of at most 9 digits, in the folder
// dir names, where dir is a folder of this process's own descriptors
// (/proc/self/fd and its other names, /dev/fd); -1 otherwise, and -2 where
// that cannot be told (a look at the folders failed), which fails the run
// rather than guess.
int descriptor_named(int dir, const std::string& name);

// Whether the file name in the folder dir (on device file; the folder's,
// folder) is a mount of its own, such as a file bind-mounted over the
// name, which a rename cannot replace: told by the mount the system says
// it is on where it says (a file of a layered file system, overlayfs, has
// the device of its layer), else by its device.
bool own_mount(int dir, const char* name, dev_t file, dev_t folder);

// True when the folder dir keeps every name made in it (append-only or
// immutable), as far as the system tells.
bool keeps_names(int dir);

// A new file without a name in the folder dir, open for writing, of mode
// mode; -1 where none can be made, with errno EOPNOTSUPP where the system
// or the file system has no such files.
int unnamed_file(int dir, mode_t mode);

// Gives the unnamed file fd the name `name` in the folder dir; false where
// it cannot (errno EEXIST: the name is taken). Allocates nothing.
bool name_file(int fd, int dir, const char* name);

// A descriptor that stays on the file `name` in the folder dir (a link is
// not followed) and through which its attributes are read; -1 on failure.
int open_kept(int dir, const char* name);

// The file `name` in dir opened to be kept where no O_PATH serves: for
// reading, or for writing where the file may only be written (nothing is
// written through it). For the system files' open_kept().
inline int open_read_or_write(int dir, const char* name) {
    const int fd = os::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    return fd < 0 && errno == EACCES
               ? os::openat(dir, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
               : fd;
}

// The extended attributes as the system has them, for the identity that
// posix.cpp carries: the names of those of the file fd, or of the file
// that a descriptor of open_kept() keeps (as listxattr gives them:
// NUL-separated, the size first with no buffer), and a value (as
// getxattr); one set on, or removed from, the file fd. -1, with errno,
// on failure. acl_unsupported(): whether the ACL of the file kept by fd
// cannot be read as its file system has none (EOPNOTSUPP from a file
// system that refuses so for want of them, Linux's FUSE), where its
// attributes cannot be listed (both_names() in posix.cpp). copy_acl():
// gives fd the ACL of from where the system keeps ACLs apart from the
// extended attributes: 0, or the errno of what failed.
ssize_t list_attributes(int fd, char* names, std::size_t size);
ssize_t get_attribute(int fd, const char* name, void* value, std::size_t size);
int set_attribute(int fd, const char* name, const void* value, std::size_t size);
int remove_attribute(int fd, const char* name);
bool acl_unsupported(int fd);
int copy_acl(int from, int fd);

// Exchanges the names a and b in the folder dir at once (both must exist),
// or, with rename_noreplace(), renames a to b where b does not exist: 0,
// or the errno of the failure (EEXIST: b exists; ENOTSUP or EINVAL where
// the system or the file system cannot, which a plain rename then does).
int rename_exchange(int dir, const char* a, const char* b);
int rename_noreplace(int dir, const char* a, const char* b);

// Reserves the blocks of the first len bytes of the file fd: 0, or the
// errno of the failure (ENOSPC: no room).
int allocate(int fd, off_t len);

// True when writing over the first n bytes of the file fd will find the
// blocks it needs where the file system copies what is written over, the
// file to grow by growth bytes too. Asked before those are reserved: such
// a file system may report its free space late, the reservation not yet
// counted.
bool room_to_overwrite(int fd, off_t n, off_t growth);

// For room_to_overwrite() where the file system copies every block: free
// bytes hold n bytes written over and growth more, with a margin for what
// records them.
inline bool holds(std::uint64_t free, off_t n, off_t growth) {
    const auto need = static_cast<std::uint64_t>(n) + static_cast<std::uint64_t>(growth);
    const std::uint64_t margin = need / 16 + (std::uint64_t{1} << 20);
    return free >= need + margin;
}

// Whether the kernel lets this process follow the link name in the folder
// dir, as its open of a path that ends there would: false where it
// refuses (EACCES, Linux's fs.protected_symlinks in a sticky folder,
// judged by the ids the kernel compares in every user namespace and on
// idmapped mounts), or where that cannot be told.
bool may_follow(int dir, const char* name);

// Whether the links in the folder dir name what the kernel resolves them
// to rather than their text (procfs: /proc/PID/fd/N of a deleted file or
// a pipe, /proc/PID/exe): 1 or 0, and -1 where that cannot be told. Only
// the kernel makes links there, so that one is opened as it resolves it.
int kernel_links(int dir);

// The text of the link at name in the folder dir (a path, with dir
// AT_FDCWD), into out; false on failure.
inline bool link_text(int dir, const char* name, std::string& out) {
    std::vector<char> buf(PATH_MAX);
    const ssize_t n = os::readlinkat(dir, name, buf.data(), buf.size());
    if (n <= 0 || static_cast<std::size_t>(n) == buf.size())
        return false;
    out.assign(buf.data(), static_cast<std::size_t>(n));
    return true;
}

} // namespace dtmfgen::posix
