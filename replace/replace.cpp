// The rules of replace.h, for every system, in their order: the target is
// found, then written through a descriptor of ours, directly, by a rename,
// or in place. What each system does for a step is the system layer's
// (os/files.h).
#include "replace/replace.h"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "os/files.h"

namespace dtmfgen {

namespace {

using sys::Kind;
using sys::Look;
using sys::Outcome;
using sys::Place;
using sys::Stops;

// How often a name that changes meanwhile is met again: the target found
// and looked at again (rule 6 of replace.h); the file at the name looked
// at for the identity carried just before the rename; a name that comes
// or goes in the last instant put in place again the other way.
constexpr int target_looks = 10;
constexpr int identity_looks = 10;
constexpr int put_tries = 10;

// An open descriptor, closed when it goes out of scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0)
            sys::close_file(fd);
    }
    // Closes it now: false when the close reported a failure.
    bool release() {
        const int f = fd;
        fd = -1;
        return f < 0 || sys::close_file(f);
    }
};

// While it lives, the stops held (when hold) and the file-size signal
// ignored (rule 7). A run whose new file is in place marks it committed.
struct Held {
    Stops& stops;
    bool hold;
    bool committed = false;
    Held(Stops& s, bool h) : stops(s), hold(h) { sys::hold(stops, hold); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { sys::unhold(stops, hold, committed); }
};

// A temporary file beside the target, removed when it goes out of scope
// unless it has become the target.
struct Beside {
    const Place& place;
    sys::Temp file;
    explicit Beside(const Place& p) : place(p) {}
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;
    ~Beside() { sys::remove_temp(place, file); }
    // Closes it, complete: false when the close reported a failure.
    bool release() {
        const int f = file.fd;
        file.fd = -1;
        return sys::close_file(f);
    }
};

// ---- written through a descriptor of ours, directly, or in place --------------------

// Writes through a descriptor this process inherited (standard output
// under any of its names): at its offset, in its mode, never reopened,
// truncated or closed, so that what came before it stays. A regular file
// is flushed to the disk, as every file the run writes.
int through(int fd, const Writer& write, Stops& stops) {
    const Held held(stops, false);
    if (!write(fd, stops, false))
        return 1;
    Look l;
    return sys::look_open(fd, l) && (l.kind != Kind::file || sys::flush(fd)) ? 0 : 1;
}

// Writes a device or a FIFO, directly. Nothing is held there: a write into
// a stalled pipe must stay interruptible, and nothing would be left to
// clean up.
Outcome direct(const Place& p, const Writer& write, Stops& stops) {
    const Held held(stops, false);
    Fd f;
    if (const Outcome opened = sys::open_direct(p, f.fd); opened != Outcome::done)
        return opened;
    bool ok = write(f.fd, stops, false);
    if (!f.release())
        ok = false;
    return ok ? Outcome::done : Outcome::failed;
}

// Closes f, a file written in place, as a check that everything reached
// the file system (a file system that reports its failures on close does
// so for every close of the file): its duplicate spare, taken before a
// byte was touched, is closed first, while undo can still empty the file.
// The last close cannot fail the run any more: what it would report, the
// first has.
bool close_in_place(Fd& f, Fd& spare, const std::function<void()>& undo) {
    if (!spare.release()) {
        undo();
        return false;
    }
    [[maybe_unused]] const bool closed = f.release();
    return true;
}

// Rule 3 of replace.h: the file at p (l, as looked at) written in place
// with the size bytes the writer writes. The wait for another run's lock
// is not held (rule 7), since nothing has been touched yet.
Outcome in_place(const Place& p, const Look& l, std::uint64_t size, const Writer& write,
                 Stops& stops) {
    const bool created = l.kind == Kind::none;
    Fd f;
    if (const Outcome opened = sys::open_in_place(p, created, f.fd); opened != Outcome::done)
        return opened;
    const auto remove_created = [&] { return created && sys::remove_made(p, f.fd); };
    Look mine;
    Look named;
    if (!sys::lock_whole(f.fd) || !sys::look_open(f.fd, mine) || !sys::look(p, named)) {
        remove_created();
        return Outcome::failed;
    }
    if (!sys::same_file(named, mine) || (!created && !sys::same_file(mine, l)))
        return Outcome::changed; // replaced while this run waited, or before
    Held held(stops, true);
    if (mine.kind != Kind::file ||
        size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Outcome::failed;
    // Every descriptor the commit needs (a spare for the checked close) is
    // taken, and the space reserved, before a byte is touched: too few
    // descriptors, like too little room, fail the run with the old file
    // whole.
    Fd spare(sys::duplicate(f.fd));
    if (spare.fd < 0 || !sys::reserve(f.fd, size, mine.size)) {
        // Nothing of the old contents was touched; a size the attempt
        // grew is given back.
        [[maybe_unused]] const bool back = remove_created() || sys::set_length(f.fd, mine.size);
        return Outcome::failed;
    }
    const std::function<void()> undo = [&] {
        [[maybe_unused]] const bool emptied = remove_created() || sys::set_length(f.fd, 0);
    };
    // The file keeps at least its old length until the new contents are
    // whole, and only then is cut to theirs: whatever header it has at any
    // moment (the old one, the writer's that claims nothing, the new one)
    // claims no more than it holds.
    bool ok = false;
    try {
        ok = write(f.fd, stops, true) && sys::set_length(f.fd, size) && sys::flush(f.fd);
    } catch (...) {
        undo();
        throw;
    }
    if (!ok)
        undo();
    // The lock goes with the descriptor.
    if (ok && !close_in_place(f, spare, undo))
        ok = false;
    held.committed = ok;
    // A new name whose folder could not be flushed: the file stands,
    // complete, but its name may not outlast a power cut.
    if (ok && created && !sys::flush_folder(p))
        return Outcome::failed;
    return ok ? Outcome::done : Outcome::failed;
}

// ---- replaced by a rename -------------------------------------------------------

// The file l at p as it is now, through a descriptor that stays on it:
// done, or changed when it has been replaced meanwhile, or failed when it
// cannot be kept.
Outcome keep_old(const Place& p, const Look& l, Fd& old) {
    if (const Outcome kept = sys::keep_file(p, old.fd); kept != Outcome::done)
        return kept;
    Look now;
    if (!sys::look_open(old.fd, now))
        return Outcome::failed;
    return sys::same_file(now, l) ? Outcome::done : Outcome::changed;
}

// The identity of whatever regular file stands at p now, given to the
// temporary file fd, which carries that of old so far (none, where have
// is false): the file at the name may have been replaced while the new
// one was written, or its identity changed (chmod, setfacl), and the one
// carried is the one that stands now. done when fd carries the identity
// of the file there, which old and have then say (have false: none is
// there); changed when something else than a regular file is there, or
// the name keeps changing.
Outcome carry_latest(const Place& p, bool& have, Look& old, int fd) {
    for (int looks = 0; looks < identity_looks; ++looks) {
        Look now;
        if (!sys::look(p, now))
            return Outcome::failed;
        if (now.kind == Kind::none) {
            have = false;
            return Outcome::done;
        }
        if (now.kind != Kind::file)
            return Outcome::changed;
        const Outcome writable = sys::may_write(p, now);
        if (writable == Outcome::changed)
            continue;
        if (writable != Outcome::done)
            return writable;
        Fd kept;
        const Outcome got = keep_old(p, now, kept);
        if (got == Outcome::done) {
            have = true;
            old = now;
            return sys::carry_identity(fd, kept.fd, now);
        }
        if (got != Outcome::changed)
            return got;
    }
    return Outcome::changed;
}

// Whether the files a and b have the same owner, group and permission
// bits: what the new file carries of the one it replaces, but for its
// extended attributes (put_in_place asks of those apart).
bool same_identity(const Look& a, const Look& b) {
    return a.kind == Kind::file && b.kind == Kind::file && a.owner == b.owner &&
           a.group == b.group && a.mode == b.mode;
}

// Puts the complete temporary file t (mine, as looked at) over p, where
// the file last (none, where have is false) stands as far as the last look
// saw. Where the system can exchange two names at once, the name and t's
// are exchanged and what came out is looked at: the file last, or one
// whose owner, group and bits the new file carries, is replaced (it is
// removed with t's name); anything else, which took the name in the last
// instant (another user's file, a link), is put back, and the name is
// looked at again (changed); where the name changes hands meanwhile, what
// t's name then holds is renamed over it (or, refused, removed). A new
// name is renamed to where nothing may be; a name that comes or goes
// meanwhile is tried again the other way (put_tries). Elsewhere a
// plain rename: a file moved onto the name after the last look is then
// replaced with the identity of last, and one that came onto a new name
// is looked at again.
Outcome put_in_place(const Place& p, Beside& t, bool have, const Look& last, const Look& mine) {
    int put = 0;
    bool came = false; // a file came onto a new name meanwhile
    // Taken now: from the first change of the name to the commit nothing
    // may allocate (or throw), lest a failure leave the new file in place
    // and report the old.
    const Place out{p.dir, t.file.name};
    const bool mine_plain = sys::plain(out);
    for (int tries = 0; tries < put_tries; ++tries) {
        put = have ? sys::exchange(p, t.file) : sys::rename_new(p, t.file);
        if (put == ENOENT || put == EEXIST) { // gone, or come, in the last instant
            have = put == EEXIST;
            came = came || have;
            continue;
        }
        if (put != 0)
            break;
        if (!have)
            return Outcome::done; // it is the target now
        // What came out is the file last, or one that carries what the new
        // file carries, attributes included (another run's new file):
        // none where the new one has none.
        Look was;
        if (sys::look(out, was) && (sys::same_file(was, last) ||
                                    (same_identity(was, mine) && mine_plain && sys::plain(out))))
            return Outcome::done; // t's name, the old file's now, goes with t
        Look back;
        const int again = sys::exchange(p, t.file);
        if (again == 0 && !sys::look(out, back)) {
            t.file.name.clear(); // whose file it holds cannot be told
            return Outcome::changed;
        }
        if (again == 0 && sys::same_file(back, mine))
            return Outcome::changed; // put back; t's name is the new file's again
        // The name changed hands meanwhile: the new file went with it
        // (replaced, or removed), and what t's name holds took the name in
        // its turn (what came out, or, exchanged back, a third file that
        // replaced the new one). It takes the name again, over what holds
        // it now, as its own rename would; where that is refused, it goes
        // as a later rename would have replaced it. Nothing stays hidden:
        // where both names hold one file (a link of it took the name), the
        // rename does nothing, and t's name goes; a folder (the new file
        // removed, one made there), which no rename moves over a file, is
        // given the name back by an exchange, and what it held goes.
        Look now;
        Look left;
        const int over = sys::rename_over(p, t.file);
        if (over == ENOTDIR) [[maybe_unused]]
            const int given = sys::exchange(p, t.file);
        if (over != 0 || (sys::look(out, left) && left.kind != Kind::none && sys::look(p, now) &&
                          sys::same_file(left, now))) [[maybe_unused]]
            const bool gone = sys::remove_name(p, out.name);
        t.file.name.clear(); // (refused both: not ours to keep)
        return Outcome::changed;
    }
    // EPERM may be a sandbox that refuses the exchange's call outright,
    // where a plain rename is allowed; a sticky folder refuses that too.
    const bool by_plain_rename = put == ENOTSUP || put == EPERM;
    if (put == ENOENT || put == EEXIST || (by_plain_rename && came))
        return Outcome::changed;
    if (by_plain_rename)
        put = sys::rename_over(p, t.file);
    if (put == 0)
        return Outcome::done;
    if (put == ENOENT)
        return Outcome::changed;
    return put == EBUSY || put == EXDEV || put == EPERM ? Outcome::refused : Outcome::failed;
}

// Rule 1 of replace.h: the file l at p (none, for a new name), kept open
// in kept since its look, written beside it, given the identity of the
// file it replaces (the one at the name by then: rule 2), and renamed
// over it.
Outcome by_rename(const Place& p, const Look& l, Fd& kept, const Writer& write, Stops& stops) {
    const bool replacing = l.kind == Kind::file;
    Held held(stops, true);
    Beside t(p);
    if (const Outcome made = sys::make_temp(p, replacing, t.file); made != Outcome::done)
        return made;
    if (replacing) {
        const Outcome carried = sys::carry_identity(t.file.fd, kept.fd, l);
        if (carried != Outcome::done)
            return carried;
        [[maybe_unused]] const bool closed = kept.release(); // read from; not kept open meanwhile
    }
    if (!write(t.file.fd, stops, false) || !sys::flush(t.file.fd) || sys::stop_pending(stops))
        return Outcome::failed;
    Look last = l;
    bool have = replacing;
    const Outcome latest = carry_latest(p, have, last, t.file.fd);
    if (latest != Outcome::done)
        return latest;
    Look mine;
    if (!sys::look_open(t.file.fd, mine))
        return Outcome::failed;
    // A folder that refuses the new file its name is written in place.
    if (const Outcome named = sys::complete_temp(p, t.file); named != Outcome::done)
        return named;
    if (!t.release() || sys::stop_pending(stops))
        return Outcome::failed;
    const Outcome put = put_in_place(p, t, have, last, mine);
    if (put != Outcome::done)
        return put;
    held.committed = true;
    if (!t.file.name.empty() && sys::remove_name(p, t.file.name)) // the old file, exchanged out
        t.file.name.clear();
    // The new file stands; where its folder cannot be flushed, the rename
    // may not outlast a power cut, and the run does not claim it does.
    return sys::flush_folder(p) ? Outcome::done : Outcome::failed;
}

// One look at the target found, written as the rules say.
Outcome write_target(const Place& p, std::uint64_t size, const Writer& write, Stops& stops) {
    Look l;
    if (!sys::look(p, l))
        return Outcome::failed;
    Fd kept; // a file, kept from its look on: its identity is read through it
    Outcome got = Outcome::done;
    switch (l.kind) {
    case Kind::link: return Outcome::changed; // a link since it was found
    case Kind::other: return direct(p, write, stops);
    case Kind::file:
        if (const Outcome writable = sys::may_write(p, l); writable != Outcome::done)
            return writable;
        // Kept at once: on a name that changes again and again (a file
        // removed and made anew) every instant between the look and the
        // descriptor kept on it may cost a look.
        got = keep_old(p, l, kept);
        break;
    case Kind::none: break;
    }
    // What the system refuses, the name (a link the kernel resolves among
    // them, whatever the early keep found), the rename or the identity, is
    // written in place (rule 3).
    Outcome done = sys::replaceable(p, l);
    if (done == Outcome::done)
        done = got == Outcome::done ? by_rename(p, l, kept, write, stops) : got;
    if (done != Outcome::refused)
        return done;
    [[maybe_unused]] const bool closed = kept.release(); // in place takes descriptors of its own
    return in_place(p, l, size, write, stops);
}

} // namespace

int replace(const char* meno, std::uint64_t size, const Writer& write) {
    return sys::with_stops([&](Stops& stops) {
        // The name is found again at every look (rule 6 of replace.h), the
        // identity to carry over being the new file's.
        for (int looks = 1;; ++looks) {
            Place p;
            int ours = -1;
            if (meno == nullptr || !sys::find(meno, p, ours))
                return 1;
            const Fd dir(p.dir);
            if (ours >= 0)
                return through(ours, write, stops);
            const Outcome done = write_target(p, size, write, stops);
            if (done != Outcome::changed || looks == target_looks)
                return done == Outcome::done ? 0 : 1;
        }
    });
}

} // namespace dtmfgen
