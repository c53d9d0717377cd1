#!/usr/bin/env python3
"""Whole-process comparison of dtmfgen with sox and with yardsticks.

Each signal is rendered by dtmfgen and by its yardsticks in alternating
runs, several pairs; per signal the script prints the median wall time of
dtmfgen, the median of the per-pair time ratios against each yardstick, and
the peak resident memory. First it checks that dtmfgen's file is
byte-identical to the plain rendering's (the straightforward loops the
tests keep), for the signals short enough to render that way, and to
--before's.

Yardsticks: sox rendering the same signal; `write`, a program that only
writes as many bytes from memory (bench/write_floor.cpp); and `before`,
another build of dtmfgen given with --before (say, the last release), to
show that a change is no slower. Some signals run under taskset on 1 or 2
CPUs, with their yardsticks; the long ones are measured for their memory.
Last, the start: a run of the shortest sine over a start of /bin/true,
for dtmfgen and for --static's program.

Usage: bench/compare.py [--build build/bench] [--pairs 9] [--before OLD_DTMFGEN] [--only TEXT]
                        [--static STATIC_DTMFGEN]
(build the bench preset first: cmake --preset bench && cmake --build --preset bench;
needs sox, cmp and GNU time: apt-get install sox time)
"""
import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

KEYPAD = "123A456B789C*0#D"
ROW = {k: [697, 770, 852, 941][i // 4] for i, k in enumerate(KEYPAD)}
COL = {k: [1209, 1336, 1477, 1633][i % 4] for i, k in enumerate(KEYPAD)}


def run(cmd):
    """Wall seconds and peak resident KiB of one run of cmd, after removing
    the file it writes (its last argument), so that no run pays for
    truncating an old one.

    The peak comes from GNU time, which starts the program from a small
    process: a child forked from this script would count the script's own
    pages as its peak."""
    if os.path.exists(cmd[-1]) and cmd[-1].endswith(".aiff"):
        os.remove(cmd[-1])
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.perf_counter()
        code = subprocess.call(["/usr/bin/time", "-f", "%M", "-o", report.name] + cmd,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wall = time.perf_counter() - start
        if code != 0:
            sys.exit(f"failed ({code}): {' '.join(c[:20] for c in cmd[:5])} ...")
        return wall, int(report.read().split()[-1])


def sox_dialling(keys, out):
    cmd = ["sox", "-n", "-r", "44100", "-b", "16", "-c", "1", out]
    for i, k in enumerate(keys):
        if i:
            cmd.append(":")
        cmd += ["synth", "0.3", "sine", str(ROW[k]), "sine", str(COL[k]),
                "remix", "-", "gain", "-6", "pad", "0", "0.1"]
    return cmd


def starts(args, exe, out, programs, runs=300, bound_ms=0.15):
    """A run's cost over starting /bin/true, for each program: the shortest
    sine, each of runs runs in one shell (so that the shell's start is
    paid once), against as many of /bin/true, alternating, --pairs pairs."""
    loop = lambda c: ["sh", "-c", f'i=0; while [ $i -lt {runs} ]; do "$@"; i=$((i+1)); done', "-"] + c
    ok = True
    for program in programs:
        over = []
        for _ in range(args.pairs):
            t, _ = run(loop([program, "sin", "2600", "0.001", out("start.aiff")]))
            u, _ = run(loop(["/bin/true", "sin", "2600", "0.001", out("start.aiff")]))
            over.append((t - u) / runs * 1e3)
        if os.path.exists(out("start.aiff")):
            os.remove(out("start.aiff"))
        o = statistics.median(over)
        line = f"start: {program} sin 2600 0.001: {o:.3f} ms a run over /bin/true"
        if o > bound_ms:
            line += f" MISSED (target {bound_ms} ms)"
            ok = False
        print(line, flush=True)
    return ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/bench")
    ap.add_argument("--pairs", type=int, default=9)
    ap.add_argument("--before", help="another dtmfgen binary to compare with")
    ap.add_argument("--only", help="measure only the signals whose name holds this text")
    ap.add_argument("--static", help="a static dtmfgen (build/musl-x86_64/dtmfgen) whose start is timed too")
    ap.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None,
                    help="where the files go (default: memory, so that disk writeback is not measured)")
    args = ap.parse_args()
    exe = lambda name: os.path.join(args.build, name)
    tmp = tempfile.mkdtemp(prefix="dtmfgen-bench-", dir=args.dir)
    out = lambda name: os.path.join(tmp, name)

    random.seed(1)
    keys = "".join(random.choice(KEYPAD) for _ in range(1000))
    many = "".join(random.choice(KEYPAD) for _ in range(20000))
    dial_ns = lambda n: n * (13229 + 4410) + 10
    sec = lambda s: int(s * 44100) + 10
    write = lambda ns: [exe("bench/dtmfgen_write"), str(54 + 2 * ns), out("write.aiff")]
    disk = tempfile.mkdtemp(prefix="dtmfgen-bench-", dir=os.path.dirname(os.path.abspath(args.build)))
    sine600 = ["sin", "2600", "600"]
    sox600 = ["sox", "-n", "-r", "44100", "-b", "16", "-c", "1", out("sox.aiff"), "synth", "600", "sine", "2600"]

    # name, dtmfgen's arguments, samples, yardsticks {name: command}, targets
    # {yardstick: highest allowed time ratio dtmfgen/yardstick}, memory bound
    # in MiB, CPUs (a taskset list, or None for all), pairs (None: --pairs),
    # whether the file is checked against the plain rendering, folder
    signals = [
        ("the usage example", ["dtmf", KEYPAD, ".3", ".1"], 16 * (13229 + 4410) + 10, {},
         {"before": 1.1}, 32, None, None, True, tmp),
        ("  the same on 1 core", ["dtmf", KEYPAD, ".3", ".1"], 16 * (13229 + 4410) + 10, {},
         {"before": 1.1}, 32, "0", None, False, tmp),
        ("dialling 100 keys .3/.1", ["dtmf", keys[:100], ".3", ".1"], dial_ns(100),
         {"write": write(dial_ns(100))}, {"write": 1.35, "before": 1.05}, 32, None, 21, True,
         tmp),
        ("dialling 1000 keys .3/.1", ["dtmf", keys, ".3", ".1"], dial_ns(1000),
         {"sox": sox_dialling(keys, out("sox.aiff")), "write": write(dial_ns(1000))},
         {"sox": 1 / 50, "write": 1.06, "before": 1.05}, 32, None, None, True, tmp),
        ("dialling 1000 keys, disk", ["dtmf", keys, ".3", ".1"], dial_ns(1000), {},
         {"before": 1.05}, 32, None, None, False, disk),
        ("dialling 20000 keys .3/.1", ["dtmf", many, ".3", ".1"], dial_ns(20000),
         {"write": write(dial_ns(20000))}, {"before": 1.05}, 32, None, 3, False, tmp),
        ("one key, 600 s", ["dtmf", "5", "600", "0"], sec(600), {}, {"before": 1.05}, 32,
         None, None, True, tmp),
        ("  the same on 1 core", ["dtmf", "5", "600", "0"], sec(600), {}, {"before": 1.1}, 32,
         "0", 3, False, tmp),
        ("16 keys of 30 s", ["dtmf", KEYPAD, "30", "0"], 16 * 1323000 + 10, {}, {"before": 1.1},
         32, None, None, False, tmp),
        ("  the same on 1 core", ["dtmf", KEYPAD, "30", "0"], 16 * 1323000 + 10, {},
         {"before": 1.1}, 32, "0", 3, False, tmp),
        ("one key, 3600 s", ["dtmf", "5", "3600", "0"], sec(3600), {}, {"before": 1.05}, 32, None,
         1, False, tmp),
        ("16 keys of 100 s", ["dtmf", KEYPAD, "100", "0"], 16 * 4410000 + 10, {},
         {"before": 1.05}, 32, None, 1, False, tmp),
        ("sine 2600 Hz, 10 s", ["sin", "2600", "10"], sec(10), {"write": write(sec(10))},
         {"write": 1.5, "before": 1.05}, 32, None, 21, True, tmp),
        ("sine 2600 Hz, 600 s", sine600, sec(600),
         {"sox": sox600, "write": write(sec(600))},
         {"sox": 1 / 20, "write": 1.2, "before": 1.1}, 32, None, None, True, tmp),
        ("  the same on 2 cores", sine600, sec(600), {}, {"before": 1.1}, 32, "0,1", None, False,
         tmp),
        ("  the same on 1 core", sine600, sec(600), {"write": write(sec(600))},
         {"write": 2.3, "before": 1.1}, 32, "0", None, False, tmp),
        ("sine 2600 Hz, 3600 s", ["sin", "2600", "3600"], sec(3600), {}, {"before": 1.1}, 32, None,
         1, False, tmp),
        ("sine 1000 Hz, 48695.7 s", ["sin", "1000", "48695.7"], sec(48695.7), {}, {},
         32, None, 1, False, tmp),  # no --before: a build that holds the samples needs 17 GB
    ]

    ok = True
    print(f"cores: {len(os.sched_getaffinity(0))}, pairs: {args.pairs}")
    for name, cmd, ns, sticks, targets, mib, cpus, pairs, check, where in signals:
        if args.only and args.only not in name:
            continue
        place = lambda f: os.path.join(where, f)
        pin = (lambda c: ["taskset", "-c", cpus] + c) if cpus else (lambda c: c)
        mine = pin([exe("dtmfgen")] + cmd + [place("mine.aiff")])
        sticks = {s: pin(c) for s, c in sticks.items()}
        if args.before and "48695" not in cmd[-1]:
            sticks = dict(sticks, before=pin([args.before] + cmd + [place("before.aiff")]))
        else:
            targets = {s: r for s, r in targets.items() if s != "before"}
        if check:
            run([exe("bench/dtmfgen_plain")] + cmd + [place("plain.aiff")])
            run(mine)
            if subprocess.call(["cmp", "-s", place("mine.aiff"), place("plain.aiff")]) != 0:
                print(f"{name}: dtmfgen's file differs from the plain rendering")
                ok = False
            os.remove(place("plain.aiff"))
        times, peaks, ratios, stick_peak = [], [], {s: [] for s in sticks}, {}
        for _ in range(pairs or args.pairs):
            t, peak = run(mine)
            times.append(t)
            peaks.append(peak)
            for s, c in sticks.items():
                u, p = run(c)
                ratios[s].append(t / u)
                stick_peak[s] = max(stick_peak.get(s, 0), p)
        if os.path.getsize(place("mine.aiff")) != 54 + 2 * ns:
            print(f"{name}: {os.path.getsize(place('mine.aiff'))} bytes, expected {54 + 2 * ns}")
            ok = False
        if "before" in sticks and subprocess.call(["cmp", "-s", place("mine.aiff"), place("before.aiff")]) != 0:
            print(f"{name}: dtmfgen's file differs from the one of --before")
            ok = False
        for f in os.listdir(where):
            os.remove(place(f))
        peak = max(peaks) / 1024
        line = f"{name:27} {ns:>10} samples  {statistics.median(times):7.3f} s  peak {peak:6.1f} MiB (bound {mib})"
        for s in sticks:
            r = statistics.median(ratios[s])
            line += f"  {s} {r:.3f}x (worst {max(ratios[s]):.3f}x, {stick_peak[s] / 1024:.1f} MiB)"
            if s in targets and r > targets[s]:
                line += f" MISSED (target {targets[s]:.3f}x)"
                ok = False
        if peak > mib:
            line += " MEMORY MISSED"
            ok = False
        print(line, flush=True)
    ok = starts(args, exe, out, [exe("dtmfgen")] + ([args.static] if args.static else [])) and ok
    os.rmdir(disk)
    print("(ratios are dtmfgen's time over the yardstick's: below 1 is faster)")
    print("files identical to the plain rendering; all targets met" if ok else "FAILED")
    os.rmdir(tmp)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
