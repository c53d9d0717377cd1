// Opening and closing the output file: how zapis() makes sure that a failed,
// interrupted or concurrent run never damages what was there.
//
// A regular file, or a name where nothing exists yet, is written beside the
// target: into an unnamed temporary file in the target's folder (O_TMPFILE)
// where the file system has them, else into a named one, which is then
// given the target's permission bits, flushed to the disk, and renamed over
// the target. SIGINT, SIGTERM and SIGHUP are blocked meanwhile; the writer
// stops at the next piece once one is pending, the temporary file is
// removed, and unblocking lets the signal end the process as it would have.
// SIGXFSZ is ignored, so that a file-size limit is a failed write.
//
// Anything else (a device, a FIFO, a file this process has open already,
// such as /dev/stdout) is written directly and left alone on failure. A
// target whose folder does not let us create a file is written in place,
// and removed on failure only if its name still names the file written.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "aiff/aiff.h"

namespace dtmfgen {

namespace {

// True when some file descriptor of this process refers to the file st.
bool open_here(const struct stat& st) {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) { // no /proc: the usual descriptors at least
        for (int fd = 0; fd < 256; ++fd) {
            struct stat o {};
            if (fstat(fd, &o) == 0 && o.st_dev == st.st_dev && o.st_ino == st.st_ino)
                return true;
        }
        return false;
    }
    bool found = false;
    while (const dirent* e = readdir(d)) {
        struct stat o {};
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (*end == '\0' && fd != dirfd(d) && fstat(static_cast<int>(fd), &o) == 0 &&
            o.st_dev == st.st_dev && o.st_ino == st.st_ino)
            found = true;
    }
    closedir(d);
    return found;
}

// The name the path finally leads to, following symbolic links (the links
// themselves stay as they are); empty when they loop or cannot be read.
std::string resolve(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat l {};
        if (lstat(path.c_str(), &l) != 0 || !S_ISLNK(l.st_mode))
            return path;
        char link[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), link, sizeof link);
        if (n <= 0 || static_cast<std::size_t>(n) == sizeof link)
            return {};
        const std::string to(link, static_cast<std::size_t>(n));
        const auto slash = path.rfind('/');
        if (to[0] == '/' || slash == std::string::npos) {
            path = to;
        } else {
            path.resize(slash + 1);
            path += to;
        }
    }
    return {};
}

// The folder of path.
std::string folder(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// At most 200 bytes of the name, so that a temporary name made of it stays
// within the 255 bytes a file name may have.
std::string temp_prefix(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, base) + "." + path.substr(base, 200) + ".";
}

// The usual permission bits of a new file: 0666 less the umask.
mode_t new_file_mode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Signals that end the process while a temporary file exists, held (when
// hold) so that it is removed first; and SIGXFSZ ignored. Restored by
// unguard().
struct Guard {
    sigset_t old_mask;
    struct sigaction old_xfsz;
};

void guard(Guard& g, bool hold = true) {
    sigset_t block;
    sigemptyset(&block);
    if (hold) {
        sigaddset(&block, SIGINT);
        sigaddset(&block, SIGTERM);
        sigaddset(&block, SIGHUP);
    }
    sigprocmask(SIG_BLOCK, &block, &g.old_mask);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGXFSZ, &ign, &g.old_xfsz);
}

// Unblocking delivers a signal that came meanwhile: by then nothing of ours
// is left to clean up.
void unguard(const Guard& g) {
    sigaction(SIGXFSZ, &g.old_xfsz, nullptr);
    sigprocmask(SIG_SETMASK, &g.old_mask, nullptr);
}

// Writes a device, a FIFO or a file already open here, directly.
// Nothing is held there: a write into a stalled pipe must stay
// interruptible, and nothing would be left to clean up. A file-size limit
// still fails the write rather than ending the process.
int direct(const char* meno, const Signal& x) {
    Guard g{};
    guard(g, false);
    const int fd = open(meno, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool ok = fd >= 0 && Write_AIFF(fd, x, 44100);
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    unguard(g);
    return ok ? 0 : 1;
}

// Writes target in place. On failure the name is removed only if it still
// names the very file written (not a link, not a file put there since);
// where the folder does not let us remove it, it is emptied instead, so
// that no partial file claims the whole signal.
int in_place(const std::string& target, const Signal& x) {
    Guard g{};
    guard(g);
    int status = 1;
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) {
        if (Write_AIFF(fd, x, 44100)) {
            status = 0;
        } else {
            struct stat mine {};
            struct stat now {};
            if (fstat(fd, &mine) == 0 && lstat(target.c_str(), &now) == 0 && S_ISREG(now.st_mode) &&
                now.st_dev == mine.st_dev && now.st_ino == mine.st_ino &&
                unlink(target.c_str()) != 0 && ftruncate(fd, 0) != 0)
                status = 1; // neither removed nor emptied: nothing more to try
        }
        if (close(fd) != 0)
            status = 1;
    }
    unguard(g);
    return status;
}

// A temporary file beside target: unnamed where the file system allows it
// (named stays empty), else a new name, returned in named.
int make_temp(const std::string& target, std::string& named) {
    named.clear();
    if (access("/proc/self/fd", X_OK) == 0) {
        const int fd = open(folder(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0 || errno == EACCES || errno == EPERM || errno == EROFS)
            return fd;
    }
    std::string name = temp_prefix(target) + "XXXXXX";
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0)
        named = name;
    return fd;
}

// Gives the unnamed temporary file fd a name beside target, in named.
bool link_temp(int fd, const std::string& target, std::string& named) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    for (unsigned k = 0; k < 100; ++k) {
        const std::string name =
            temp_prefix(target) + std::to_string(getpid()) + "-" + std::to_string(k);
        if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            named = name;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// Writes target beside it and renames the result over it.
int replace(const std::string& target, const Signal& x, const struct stat* old) {
    Guard g{};
    guard(g);
    std::string named;
    const int fd = make_temp(target, named);
    if (fd < 0) {
        const bool folder_closed = errno == EACCES || errno == EPERM;
        unguard(g);
        return folder_closed ? in_place(target, x) : 1;
    }
    // The bits of the file replaced (without set-id and sticky bits), or a
    // new file's. The owner of the file replaced is kept where we may.
    bool ok = fchmod(fd, old != nullptr ? old->st_mode & 0777 : new_file_mode()) == 0;
    if (ok && old != nullptr) {
        struct stat mine {};
        if (fstat(fd, &mine) == 0 && (mine.st_uid != old->st_uid || mine.st_gid != old->st_gid)) {
            // A user may not give a file away: it is then the user's own.
            [[maybe_unused]] const bool kept = fchown(fd, old->st_uid, old->st_gid) == 0;
        }
    }
    // The data reaches the disk before the rename, so that a power cut
    // leaves the old file or the new one, never a new name for lost data.
    // An unnamed file is given its name only once it is complete.
    ok = ok && Write_AIFF(fd, x, 44100) && fsync(fd) == 0 &&
         (!named.empty() || link_temp(fd, target, named));
    if (close(fd) != 0)
        ok = false;
    if (ok && !stop_pending())
        ok = std::rename(named.c_str(), target.c_str()) == 0;
    else
        ok = false;
    if (!ok && !named.empty())
        unlink(named.c_str());
    unguard(g);
    return ok ? 0 : 1;
}

} // namespace

int zapis(const char* meno, const Signal& x) {
    if (!aiff_fits(sample_count(x)))
        return 1;
    struct stat st {};
    const bool exists = stat(meno, &st) == 0;
    if (exists && (!S_ISREG(st.st_mode) || open_here(st)))
        return direct(meno, x);
    if (!exists && errno != ENOENT)
        return 1;
    const std::string target = resolve(meno);
    if (target.empty() || target.back() == '/')
        return 1;
    // A file the user may not write is not replaced either, though its
    // folder would allow the rename: it stays, as with a redirection.
    if (exists && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        return 1;
    return replace(target, x, exists ? &st : nullptr);
}

} // namespace dtmfgen
