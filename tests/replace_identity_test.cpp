// What a replaced file carries over from the old one (owner, group,
// permission bits, ACL and attributes), and what a new one gets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "replace.h"

namespace {

using testutil::Bytes;
using testutil::precious;
namespace fs = std::filesystem;
using namespace replace_test;

TEST_F(Replace, NewFileGetsTheUsualPermissions) {
    const mode_t mask = umask(027);
    const auto r = testutil::spawn(DTMFGEN_BIN, {"dtmfgen", "sin", "440", ".1", path("new.aiff")});
    umask(mask);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fs::status(path("new.aiff")).permissions(), fs::perms(0640));
    EXPECT_TRUE(complete(path("new.aiff")));
}

TEST_F(Permissions, ReadOnlyFileIsNotReplaced) {
    // The folder would allow a rename over it, but a file the user may not
    // write stays as it is, as with a shell's redirection.
    make(0777, 0444);
    EXPECT_EQ(run({"dtmf", "1", ".1", ".1", file.string()}), 1);
    EXPECT_EQ(text(file), precious);
    EXPECT_EQ(listing(folder), std::set<std::string>{"out.aiff"});
}

TEST_F(AsRoot, GroupMembersWriteTheFileAndOwnerAndGroupStay) {
    const group* audio = getgrnam("audio");
    if (audio == nullptr)
        GTEST_SKIP() << "no group audio";
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms(0777));
    const std::string out = (shared / "out.aiff").string();
    testutil::spit(out, precious);
    ASSERT_EQ(chown(out.c_str(), 1, audio->gr_gid), 0); // daemon:audio
    fs::permissions(out, fs::perms(0664));
    EXPECT_EQ(run({"sin", "440", ".1", out}, {.user = nobody->pw_uid, .group = audio->gr_gid}), 0);
    EXPECT_TRUE(complete(out));
    EXPECT_EQ(info(out).st_uid, 1u);
    EXPECT_EQ(info(out).st_gid, audio->gr_gid);
    EXPECT_EQ(info(out).st_mode & 07777, 0664u);
    // Root may give the file away: it is replaced, owner and group kept.
    EXPECT_EQ(run({"sin", "440", ".2", out}), 0);
    EXPECT_EQ(fs::file_size(out), 54u + 2 * (8820 + 10));
    EXPECT_EQ(info(out).st_uid, 1u);
    EXPECT_EQ(info(out).st_gid, audio->gr_gid);
    EXPECT_EQ(listing(shared), std::set<std::string>{"out.aiff"});
}

// Root's new file gets the owner and the group of the file it replaces,
// whichever of them differs from its own: the group alone, the owner
// alone, or both.
TEST_F(AsRoot, TheOwnerAndTheGroupAreCarriedWhicheverDiffers) {
    const fs::path folder = dir / "files";
    fs::create_directory(folder);
    const std::string out = (folder / "out.aiff").string();
    for (const auto& [uid, gid] :
         {std::pair<uid_t, gid_t>{0, 4242}, std::pair<uid_t, gid_t>{4242, 0},
          std::pair<uid_t, gid_t>{4242, 4343}, std::pair<uid_t, gid_t>{0, 0}}) {
        testutil::spit(out, precious);
        ASSERT_EQ(chown(out.c_str(), uid, gid), 0);
        EXPECT_EQ(run({"sin", "440", ".1", out}), 0) << uid << ":" << gid;
        EXPECT_TRUE(complete(out)) << uid << ":" << gid;
        EXPECT_EQ(info(out).st_uid, uid);
        EXPECT_EQ(info(out).st_gid, gid);
    }
    EXPECT_EQ(listing(folder), std::set<std::string>{"out.aiff"});
}

TEST_F(AsRoot, AclAndAttributesAreCarriedOverAndADefaultAclAppliesToNewFiles) {
    REQUIRE_TOOL(testutil::on_path("setfacl") && testutil::on_path("getfacl"), "acl");
    REQUIRE_TOOL(testutil::on_path("setfattr") && testutil::on_path("getfattr"), "attr");
    const std::string out = path("out.aiff");
    testutil::spit(out, precious);
    fs::permissions(out, fs::perms(0640));
    if (testutil::spawn("setfacl", {"setfacl", "-m", "u:nobody:rw", out}).status != 0)
        GTEST_SKIP() << "this file system has no ACLs";
    ASSERT_EQ(testutil::spawn("setfattr", {"setfattr", "-n", "user.tag", "-v", "kept", out}).status,
              0);
    const std::string acl = of("getfacl", {"-p", out});
    const mode_t mode = info(out).st_mode;
    for (const uid_t user : {uid_t{0}, nobody->pw_uid}) { // replaced, then in place
        EXPECT_EQ(run({"sin", "440", ".1", out}, {.user = user}), 0);
        EXPECT_TRUE(complete(out));
        EXPECT_EQ(of("getfacl", {"-p", out}), acl);
        EXPECT_EQ(of("getfattr", {"--only-values", "-n", "user.tag", out}), "kept");
        EXPECT_EQ(info(out).st_mode, mode); // the group bits are the mask: never wider
    }
    // A new file in a folder with a default ACL gets what touch gives it.
    const fs::path inherit = dir / "inherit";
    fs::create_directory(inherit);
    ASSERT_EQ(
        testutil::spawn("setfacl", {"setfacl", "-d", "-m", "u:nobody:rw", inherit.string()}).status,
        0);
    EXPECT_EQ(run({"sin", "440", ".1", (inherit / "new.aiff").string()}), 0);
    testutil::spit(inherit / "touched", "");
    const auto body = [](const std::string& a) {
        return a.substr(a.find('\n'));
    }; // without "# file:"
    EXPECT_EQ(body(of("getfacl", {"-p", (inherit / "new.aiff").string()})),
              body(of("getfacl", {"-p", (inherit / "touched").string()})));
    EXPECT_EQ(info((inherit / "new.aiff").string()).st_mode,
              info((inherit / "touched").string()).st_mode);
    // An old file there without the folder's entries gets none of them.
    const std::string plain = (inherit / "plain.aiff").string();
    testutil::spit(plain, precious);
    ASSERT_EQ(testutil::spawn("setfacl", {"setfacl", "-b", plain}).status, 0);
    const std::string before = body(of("getfacl", {"-p", plain}));
    EXPECT_EQ(run({"sin", "440", ".1", plain}), 0);
    EXPECT_TRUE(complete(plain));
    EXPECT_EQ(body(of("getfacl", {"-p", plain})), before);
}

// In a user namespace that maps only the caller (`unshare -U -r`: a
// rootless container, a build sandbox), another user's file, or a group
// the namespace does not map, shows as the overflow id, which no file can
// be given (fchown: EINVAL), and so does a user an ACL entry names, which
// no ACL can name (fsetxattr: EINVAL): the file is written in place, as
// the shell's `>` writes it, its owner, group, bits and ACL as they were.
TEST_F(AsRoot, AnIdentityTheUserNamespaceCannotGiveIsWrittenInPlace) {
    if (testutil::emulated)
        GTEST_SKIP() << "needs the program itself, in namespaces of its own";
    REQUIRE_TOOL(testutil::on_path("unshare"), "unshare");
    if (testutil::spawn("unshare", {"unshare", "-U", "-r", "true"}).status != 0)
        GTEST_SKIP() << "no user namespace can be made here";
    struct Case {
        const char* name;
        uid_t owner;
        gid_t group;
        unsigned mode;
        const char* acl; // set with setfacl -m, or none
    };
    // Another user's file that all may write; our own, of a group not
    // ours; our own, whose ACL keeps another user out.
    for (const Case c :
         {Case{"theirs.aiff", 1, 1, 0666, nullptr}, Case{"mine.aiff", 0, 1, 0644, nullptr},
          Case{"denied.aiff", 0, 0, 0644, "u:1:---"}}) {
        const std::string out = path(c.name);
        testutil::spit(out, precious);
        ASSERT_EQ(chown(out.c_str(), c.owner, c.group), 0);
        fs::permissions(out, fs::perms(c.mode));
        std::string acl;
        if (c.acl != nullptr) {
            REQUIRE_TOOL(testutil::on_path("setfacl") && testutil::on_path("getfacl"), "acl");
            if (testutil::spawn("setfacl", {"setfacl", "-m", c.acl, out}).status != 0)
                GTEST_SKIP() << "this file system has no ACLs";
            acl = of("getfacl", {"-p", out});
        }
        const ino_t before = info(out).st_ino;
        const auto r = testutil::spawn(
            "unshare", {"unshare", "-U", "-r", program.string(), "sin", "440", ".1", out});
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_TRUE(complete(out)) << c.name;
        const struct stat after = info(out);
        EXPECT_EQ(after.st_ino, before) << c.name << " was replaced, not written in place";
        EXPECT_EQ(after.st_uid, c.owner) << c.name;
        EXPECT_EQ(after.st_gid, c.group) << c.name;
        if (c.acl != nullptr)
            EXPECT_EQ(of("getfacl", {"-p", out}), acl) << c.name;
        else
            EXPECT_EQ(after.st_mode & 07777, c.mode) << c.name;
    }
    EXPECT_EQ(listing(dir),
              (std::set<std::string>{"denied.aiff", "dtmfgen", "mine.aiff", "theirs.aiff"}));
}

// The old file out (mode from) and a file moved, of mode to and with the
// attribute user.tag, to be moved onto its name: false where the file
// system has no user attributes.
bool old_and_moved(const std::string& out, unsigned from, const std::string& moved, unsigned to) {
    testutil::spit(out, precious);
    fs::permissions(out, fs::perms(from));
    testutil::spit(moved, "moved");
    fs::permissions(moved, fs::perms(to));
    return testutil::spawn("setfattr", {"setfattr", "-n", "user.tag", "-v", "moved", moved})
               .status == 0;
}

// The new file at out, carrying the moved file's identity (mode to, its
// attribute), alone in the folder dir.
void expect_moved_identity(const fs::path& dir, const std::string& out, unsigned to) {
    EXPECT_TRUE(complete(out));
    EXPECT_EQ(fs::status(out).permissions(), fs::perms(to));
    EXPECT_EQ(of("getfattr", {"--only-values", "-n", "user.tag", out}), "moved");
    EXPECT_EQ(listing(dir), std::set<std::string>{"out.aiff"});
}

// A file moved onto the name while the run renders (mv secret out.aiff)
// is the file replaced: the new file carries its identity, never the one
// of the file that stood there when the run began.
TEST_F(Replace, AFileMovedOntoTheNameMeanwhileGivesItsIdentity) {
    REQUIRE_TOOL(testutil::on_path("setfattr") && testutil::on_path("getfattr"), "attr");
    const std::string out = path("out.aiff");
    const std::string secret = path("secret");
    if (!old_and_moved(out, 0644, secret, 0600))
        GTEST_SKIP() << "this file system has no user attributes";
    const pid_t pid = testutil::start(DTMFGEN_BIN, {"dtmfgen", "sin", "2600", "600", out},
                                      {.out = testutil::closed_output});
    ASSERT_TRUE(wait_written(pid, 8 << 20));
    ASSERT_EQ(rename(secret.c_str(), out.c_str()), 0);
    EXPECT_EQ(testutil::finish(pid), 0);
    expect_moved_identity(dir, out, 0600);
}

// The set-id and sticky bits of a file replaced are not carried: the new
// file is a sound file, never a program that runs as its owner.
TEST_F(Replace, SetIdAndStickyBitsAreNotCarried) {
    const std::string out = path("out.aiff");
    testutil::spit(out, precious);
    const auto mode = [&] {
        struct stat st {};
        EXPECT_EQ(stat(out.c_str(), &st), 0);
        return st.st_mode & 07777;
    };
    ASSERT_EQ(chmod(out.c_str(), 07755), 0);
    if (mode() != 07755)
        GTEST_SKIP() << "the set-id bits cannot be set here";
    EXPECT_EQ(testutil::run({"sin", "2600", ".1", out}), 0);
    EXPECT_TRUE(complete(out));
    EXPECT_EQ(mode(), 0755u);
}

#ifdef DTMFGEN_FILE_FAULTS
// A file moved onto the name in the last instant before the rename (the
// shim moves it there), or a link put there, is never replaced with what
// the run carried from the file before: the moved file's identity is the
// one carried, and the link stays a link, the new file written where it
// leads.
TEST_F(Replace, WhatTakesTheNameInTheLastInstantIsLookedAtAgain) {
    REQUIRE_TOOL(testutil::on_path("setfattr") && testutil::on_path("getfattr"), "attr");
    const std::string out = path("out.aiff");
    const std::string moved = path("moved");
    if (!old_and_moved(out, 0640, moved, 0604))
        GTEST_SKIP() << "this file system has no user attributes";
    EXPECT_EQ(testutil::run(
                  {"sin", "2600", "1", out},
                  {.env = {"LD_PRELOAD=" DTMFGEN_FILE_FAULTS, "DTMFGEN_MOVE_AT_RENAME=" + moved}}),
              0);
    expect_moved_identity(dir, out, 0604);
    // The same owner, group and bits as the new file carries, but an
    // attribute (an ACL, say) of its own: its identity is carried all the
    // same, the attribute included.
    fs::remove(out); // (a new old file: the last one carries the attribute)
    ASSERT_TRUE(old_and_moved(out, 0640, moved, 0640));
    EXPECT_EQ(testutil::run(
                  {"sin", "2600", "1", out},
                  {.env = {"LD_PRELOAD=" DTMFGEN_FILE_FAULTS, "DTMFGEN_MOVE_AT_RENAME=" + moved}}),
              0);
    expect_moved_identity(dir, out, 0640);
    // Moved there, and the name removed before it is exchanged back: it
    // gets its name back, never left hidden beside it, and is replaced.
    ASSERT_TRUE(old_and_moved(out, 0640, moved, 0604));
    EXPECT_EQ(testutil::run({"sin", "2600", "1", out}, {.env = {"LD_PRELOAD=" DTMFGEN_FILE_FAULTS,
                                                                "DTMFGEN_MOVE_AT_RENAME=" + moved,
                                                                "DTMFGEN_REMOVE_AT_RENAME=2"}}),
              0);
    expect_moved_identity(dir, out, 0604);

    const std::string linked = path("linked.aiff");
    EXPECT_EQ(testutil::run(
                  {"sin", "2600", "1", out},
                  {.env = {"LD_PRELOAD=" DTMFGEN_FILE_FAULTS, "DTMFGEN_LINK_AT_RENAME=" + linked}}),
              0);
    EXPECT_TRUE(fs::is_symlink(out));
    EXPECT_TRUE(complete(linked));
    EXPECT_EQ(listing(dir), (std::set<std::string>{"out.aiff", "linked.aiff"}));
}

// The name changing hands again while an exchange is undone: a link (or
// another's file) took it in the last instant and is being put back, and a
// third file takes the name meanwhile, replacing the new file, or comes
// after the name was removed, or a link of the very file being put back
// (ln -f again: both names hold one file, where a rename does nothing).
// Nothing is left beside the name, which ends
// holding one of the files that took it (the one exchanged out, renamed
// back over what holds it then); the run, looking again, replaces that
// file, its identity carried.
TEST_F(Replace, ANameThatChangesHandsAsAnExchangeIsUndoneKeepsNothingHidden) {
    REQUIRE_TOOL(testutil::on_path("setfattr") && testutil::on_path("getfattr"), "attr");
    const std::string out = path("out.aiff");
    const std::string moved = path("moved");
    const std::string third = path("third");
    struct Turn {
        const char* what;
        std::vector<std::string> env;
        bool another; // a third file of its own, with no attribute (else the moved file is it)
        bool linked = false; // the third file a link of the moved one
    };
    const Turn turns[] = {
        {"a link, then a file that replaces the new one",
         {"DTMFGEN_LINK_AT_RENAME=" + path("linked.aiff"), "DTMFGEN_THIRD=" + moved,
          "DTMFGEN_THIRD_AT_RENAME=2"},
         false},
        {"another's file, the name removed, then a third file",
         {"DTMFGEN_MOVE_AT_RENAME=" + moved, "DTMFGEN_REMOVE_AT_RENAME=2", "DTMFGEN_THIRD=" + third,
          "DTMFGEN_THIRD_AT_RENAME=3"},
         true},
        {"another's file, then a link of it that replaces the new one",
         {"DTMFGEN_MOVE_AT_RENAME=" + moved, "DTMFGEN_THIRD=" + third, "DTMFGEN_THIRD_AT_RENAME=2"},
         false,
         true},
    };
    for (const Turn& turn : turns) {
        SCOPED_TRACE(turn.what);
        for (const std::string& name : listing(dir)) // what the turn before left
            fs::remove_all(dir / name);
        if (!old_and_moved(out, 0640, moved, 0604))
            GTEST_SKIP() << "this file system has no user attributes";
        if (turn.another) {
            testutil::spit(third, "third");
            fs::permissions(third, fs::perms(0606));
        }
        if (turn.linked)
            fs::create_hard_link(moved, third);
        std::vector<std::string> env = turn.env;
        env.emplace_back("LD_PRELOAD=" DTMFGEN_FILE_FAULTS);
        EXPECT_EQ(testutil::run({"sin", "2600", "1", out}, {.env = env}), 0);
        expect_moved_identity(dir, out, 0604);
    }
}

// A folder takes the name as an exchange is undone (the new file removed,
// a folder made there): the folder is given the name back, as no rename
// could move it from there, and the file put back goes; nothing is left
// beside the name, and the run fails as `>` fails on a folder.
TEST_F(Replace, AFolderThatTakesTheNameAsAnExchangeIsUndoneKeepsIt) {
    const std::string out = path("out.aiff");
    const std::string moved = path("moved");
    const std::string folder = path("folder");
    testutil::spit(out, precious);
    testutil::spit(moved, "moved");
    fs::permissions(moved, fs::perms(0604)); // not the new file's: put back
    fs::create_directory(folder);
    std::vector<std::string> env = {"DTMFGEN_MOVE_AT_RENAME=" + moved, "DTMFGEN_REMOVE_AT_RENAME=2",
                                    "DTMFGEN_THIRD=" + folder, "DTMFGEN_THIRD_AT_RENAME=2"};
    env.emplace_back("LD_PRELOAD=" DTMFGEN_FILE_FAULTS);
    EXPECT_NE(
        testutil::run({"sin", "2600", "1", out}, {.out = testutil::closed_output, .env = env}), 0);
    EXPECT_TRUE(fs::is_directory(out));
    EXPECT_EQ(listing(dir), std::set<std::string>{"out.aiff"});
}

// The old file's identity changed while the run writes (its bits narrowed,
// an attribute added and one removed): the new file carries the identity
// that stands at the name when it is put in place, not the one the run
// began with.
TEST_F(Replace, AnIdentityChangedDuringTheRunIsTheOneCarried) {
    const std::string out = path("out.aiff");
    testutil::spit(out, precious);
    fs::permissions(out, fs::perms(0644));
    if (setxattr(out.c_str(), "user.early", "1", 1, 0) != 0)
        GTEST_SKIP() << "this file system has no user attributes";
    const pid_t pid =
        testutil::start(DTMFGEN_BIN, {"dtmfgen", "sin", "2600", "60", out},
                        {.out = testutil::closed_output,
                         .env = {"LD_PRELOAD=" DTMFGEN_FILE_FAULTS, "DTMFGEN_PAUSE_AT_WRITE=3"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // well into its pause
    fs::permissions(out, fs::perms(0600));
    ASSERT_EQ(setxattr(out.c_str(), "user.late", "2", 1, 0), 0);
    ASSERT_EQ(removexattr(out.c_str(), "user.early"), 0);
    EXPECT_EQ(testutil::finish(pid), 0);
    EXPECT_TRUE(complete(out));
    EXPECT_EQ(fs::status(out).permissions(), fs::perms(0600));
    char value[4];
    EXPECT_EQ(getxattr(out.c_str(), "user.late", value, sizeof value), 1);
    EXPECT_LT(getxattr(out.c_str(), "user.early", value, sizeof value), 0);
    EXPECT_EQ(listing(dir), std::set<std::string>{"out.aiff"});
}
#endif

} // namespace
