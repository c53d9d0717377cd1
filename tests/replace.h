// What the tests of the safe replace share: the folder's names, whole
// files, the progress of a running write, and the fixtures of the cases
// that switch users.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util.h"

namespace replace_test {

namespace fs = std::filesystem;
using testutil::Bytes;
using testutil::precious;

using testutil::complete;
using testutil::listing;
using testutil::text;

inline bool complete(const fs::path& p) { return complete(testutil::slurp(p)); }

// The file name in the folder at path, read relative to the folder: the
// whole path may be longer than a path may be.
inline Bytes slurp_at(const fs::path& folder, const std::string& name) {
    Bytes b;
    const int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int fd = dir < 0 ? -1 : openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC);
    unsigned char buf[65536];
    for (ssize_t n = 0; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;)
        b.insert(b.end(), buf, buf + n);
    if (fd >= 0)
        close(fd);
    if (dir >= 0)
        close(dir);
    return b;
}

// Bytes written so far by the running process pid (zero when unknown).
inline std::uint64_t written(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:")
            return value;
    return 0;
}

// Waits until the running process pid has written at least bytes; false
// when it ended first or took more than 30 s.
inline bool wait_written(pid_t pid, std::uint64_t bytes) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (written(pid) < bytes) {
        int ws = 0;
        if (waitpid(pid, &ws, WNOHANG) != 0 || std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A signal of 20000 keys: a 706 MB file, long enough to be interrupted.
inline std::vector<std::string> long_dialling(const std::string& out) {
    return {"dtmfgen", "dtmf", std::string(20000, '5'), ".3", ".1", out};
}

class Replace : public testutil::Scratch {};

// What the tool prints for args.
inline std::string of(const std::string& tool, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::spawn(tool, argv).out;
}

// True when the folder can hold unnamed temporary files, which not even
// SIGKILL leaves behind.
inline bool unnamed_temporaries(const fs::path& dir) {
    const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// A folder holding a file, with permission bits that the run must respect:
// as root, the run switches to the user nobody, for whom they count.
class Permissions : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() == 0) {
            const passwd* pw = getpwnam("nobody");
            if (pw == nullptr)
                GTEST_SKIP() << "running as root and there is no user nobody to switch to";
            user = pw->pw_uid;
        }
        std::string tmpl = "/tmp/dtmfgen-ro-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        base = tmpl;
        fs::permissions(base, fs::perms(0755));
        program = testutil::reachable_copy(DTMFGEN_BIN, base);
        folder = base / "ro";
        fs::create_directory(folder);
        file = folder / "out.aiff";
        testutil::spit(file, precious);
    }
    void make(unsigned folder_mode, unsigned file_mode) const {
        fs::permissions(file, fs::perms(file_mode));
        fs::permissions(folder, fs::perms(folder_mode));
    }
    void TearDown() override {
        if (!base.empty()) {
            fs::permissions(folder, fs::perms(0755));
            fs::remove_all(base);
        }
    }
    [[nodiscard]] int run(const std::vector<std::string>& args,
                          rlim_t limit = RLIM_INFINITY) const {
        return testutil::run(
            args, {.file_size = limit, .out = testutil::closed_output, .user = user}, program);
    }
    uid_t user = 0;
    fs::path base, program, folder, file;
};

// A fixture for the cases that need root: other users, mounts, file flags.
class AsRoot : public testutil::Scratch {
  protected:
    void SetUp() override {
        testutil::Scratch::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        fs::permissions(dir, fs::perms(0755));
        nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        program = testutil::reachable_copy(DTMFGEN_BIN, dir);
    }
    [[nodiscard]] int run(const std::vector<std::string>& args, testutil::Limits lim = {}) const {
        lim.out = testutil::closed_output;
        return testutil::run(args, lim, program);
    }
    static struct stat info(const std::string& p) {
        struct stat st {};
        EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
        return st;
    }
#ifdef DTMFGEN_FILE_FAULTS
    // The file faults preloaded into a run as the other user, from a copy
    // of the library that the user can reach.
    [[nodiscard]] std::string preload_file_faults() const {
        return "LD_PRELOAD=" + testutil::reachable_copy(DTMFGEN_FILE_FAULTS, dir);
    }
#endif
    const passwd* nobody = nullptr;
    fs::path program;
};

} // namespace replace_test
