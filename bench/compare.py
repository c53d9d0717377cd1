#!/usr/bin/env python3
"""Whole-process comparison of dtmfgen with sox and with yardsticks.

Each signal is rendered by dtmfgen and by its yardsticks in alternating
runs, several pairs; per signal the script prints the median wall time of
dtmfgen, the median of the per-pair time ratios against each yardstick, and
the peak resident memory. First it checks that dtmfgen's file is
byte-identical to the plain rendering's (the straightforward loops the
tests keep).

Yardsticks: sox rendering the same signal; `write`, a program that only
writes as many bytes from memory (bench/write_floor.cpp); `floor`, the least
work an exact sine file needs (bench/floor.cpp); and `before`, another build
of dtmfgen given with --before (say, the last release), to show that a
change is no slower.

Usage: bench/compare.py [--build build/bench] [--pairs 9] [--before OLD_DTMFGEN]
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/bench")
    ap.add_argument("--pairs", type=int, default=9)
    ap.add_argument("--before", help="another dtmfgen binary to compare with")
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
    write = lambda ns: [exe("bench/dtmfgen_write"), str(54 + 2 * ns), out("write.aiff")]

    # name, dtmfgen's arguments, samples, yardsticks {name: command}, targets
    # {yardstick: highest allowed time ratio dtmfgen/yardstick}, memory bound in MiB
    signals = [
        ("dialling 1000 keys .3/.1", ["dtmf", keys, ".3", ".1"], dial_ns(1000),
         {"sox": sox_dialling(keys, out("sox.aiff")), "write": write(dial_ns(1000))},
         {"sox": 1 / 50, "write": 1.5}, 16),
        ("dialling 20000 keys .3/.1", ["dtmf", many, ".3", ".1"], dial_ns(20000),
         {"write": write(dial_ns(20000))}, {}, 16),
        ("one key, 600 s", ["dtmf", "5", "600", "0"], 26460000 + 10, {}, {}, None),
        ("sine 2600 Hz, 600 s", ["sin", "2600", "600"], 26460000 + 10,
         {"sox": ["sox", "-n", "-r", "44100", "-b", "16", "-c", "1", out("sox.aiff"),
                  "synth", "600", "sine", "2600"],
          "floor": [exe("bench/dtmfgen_floor"), "2600", "600", out("floor.aiff")]},
         {"sox": 1 / 4.5}, None),
    ]

    ok = True
    print(f"cores: {os.cpu_count()}, pairs: {args.pairs}")
    for name, cmd, ns, sticks, targets, mib in signals:
        mine = [exe("dtmfgen")] + cmd + [out("mine.aiff")]
        if args.before:
            sticks = dict(sticks, before=[args.before] + cmd + [out("before.aiff")])
            targets = dict(targets, before=1.05)
        run([exe("bench/dtmfgen_plain")] + cmd + [out("plain.aiff")])
        run(mine)
        if subprocess.call(["cmp", "-s", out("mine.aiff"), out("plain.aiff")]) != 0:
            print(f"{name}: dtmfgen's file differs from the plain rendering")
            ok = False
        if os.path.getsize(out("mine.aiff")) != 54 + 2 * ns:
            print(f"{name}: {os.path.getsize(out('mine.aiff'))} bytes, expected {54 + 2 * ns}")
            ok = False
        os.remove(out("plain.aiff"))
        times, peaks, ratios, stick_peak = [], [], {s: [] for s in sticks}, {}
        for _ in range(args.pairs):
            t, peak = run(mine)
            times.append(t)
            peaks.append(peak)
            for s, c in sticks.items():
                u, p = run(c)
                ratios[s].append(t / u)
                stick_peak[s] = max(stick_peak.get(s, 0), p)
        peak = max(peaks) / 1024
        bound = mib if mib is not None else (8 * ns + 8 * 2**20) / 2**20
        line = f"{name:27} {ns:>10} samples  {statistics.median(times):7.3f} s  peak {peak:7.1f} MiB (bound {bound:.1f})"
        for s in sticks:
            r = statistics.median(ratios[s])
            line += f"  {s} {r:.3f}x (worst {max(ratios[s]):.3f}x, {stick_peak[s] / 1024:.1f} MiB)"
            if s in targets and r > targets[s]:
                line += " MISSED"
                ok = False
        if peak > bound:
            line += " MEMORY MISSED"
            ok = False
        print(line, flush=True)
    print("(ratios are dtmfgen's time over the yardstick's: below 1 is faster)")
    print("files identical to the plain rendering; all targets met" if ok else "FAILED")
    for f in os.listdir(tmp):
        os.remove(out(f))
    os.rmdir(tmp)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
