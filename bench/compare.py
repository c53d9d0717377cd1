#!/usr/bin/env python3
"""Whole-process comparison of dtmfgen with sox, and with the yardsticks.

Renders two signals with dtmfgen and with sox in alternating runs, several
pairs, and prints per signal the median wall time of each, the median of the
per-pair time ratios and the peak resident memory of each run. It checks
that dtmfgen's files are byte-identical to those of the plain rendering
(the straightforward loops the tests keep) and measures the sine against
the least work an exact rendering needs.

Usage: bench/compare.py [--build build/bench] [--pairs 5]
(build the bench preset first: cmake --preset bench && cmake --build --preset bench;
needs sox and GNU time: apt-get install sox time)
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


def fresh(cmd):
    """Removes the file cmd writes (its last argument for dtmfgen, the
    output file for sox), so that no run pays for truncating an old one."""
    for a in cmd:
        if a.endswith(".aiff") and os.path.exists(a):
            os.remove(a)


def run(cmd):
    """Wall seconds and peak resident KiB of one run of cmd.

    The peak comes from GNU time, which starts the program from a small
    process: a child forked from this script would count the script's own
    pages as its peak."""
    fresh(cmd)
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.perf_counter()
        code = subprocess.call(["/usr/bin/time", "-f", "%M", "-o", report.name] + cmd,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wall = time.perf_counter() - start
        if code != 0:
            sys.exit(f"failed ({code}): {' '.join(cmd[:4])} ...")
        return wall, int(report.read().split()[-1])


def same(a, b):
    return subprocess.call(["cmp", "-s", a, b]) == 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/bench")
    ap.add_argument("--pairs", type=int, default=7)
    ap.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None,
                    help="where the files go (default: memory, so that disk writeback is not measured)")
    args = ap.parse_args()
    exe = {n: os.path.join(args.build, n) for n in ("dtmfgen", "bench/dtmfgen_plain", "bench/dtmfgen_floor")}
    tmp = tempfile.mkdtemp(prefix="dtmfgen-bench-", dir=args.dir)
    out = lambda name: os.path.join(tmp, name)

    random.seed(1)
    keys = "".join(random.choice(KEYPAD) for _ in range(1000))
    sox_dial = ["sox", "-n", "-r", "44100", "-b", "16", "-c", "1", out("sox-dial.aiff")]
    for i, k in enumerate(keys):
        if i:
            sox_dial.append(":")
        sox_dial += ["synth", "0.3", "sine", str(ROW[k]), "sine", str(COL[k]),
                     "remix", "-", "gain", "-6", "pad", "0", "0.1"]
    signals = [
        ("dialling 1000 keys .3/.1", 1000 * (13229 + 4410) + 10,
         ["dtmf", keys, ".3", ".1"], sox_dial, None),
        ("sine 2600 Hz, 600 s", 26460000 + 10, ["sin", "2600", "600"],
         ["sox", "-n", "-r", "44100", "-b", "16", "-c", "1", out("sox-sine.aiff"),
          "synth", "600", "sine", "2600"],
         [exe["bench/dtmfgen_floor"], "2600", "600", out("floor.aiff")]),
    ]

    ok = True
    print(f"cores: {os.cpu_count()}, pairs: {args.pairs}")
    print(f"{'signal':28} {'samples':>10} {'dtmfgen s':>10} {'sox s':>8} {'sox/dtmfgen':>12}"
          f" {'dtmfgen MiB':>12} {'bound MiB':>10} {'sox MiB':>8} {'vs floor':>9}")
    for name, ns, cmd, sox, floor in signals:
        mine = [exe["dtmfgen"]] + cmd + [out("mine.aiff")]
        plain = [exe["bench/dtmfgen_plain"]] + cmd + [out("plain.aiff")]
        run(plain)
        run(mine)
        if not same(out("mine.aiff"), out("plain.aiff")):
            print(f"{name}: dtmfgen's file differs from the plain rendering")
            ok = False
        size = os.path.getsize(out("mine.aiff"))
        if size != 54 + 2 * ns:
            print(f"{name}: {size} bytes, expected {54 + 2 * ns}")
            ok = False
        t_mine, t_sox, t_floor, ratios, floor_ratios, rss_mine, rss_sox = [], [], [], [], [], [], []
        for _ in range(args.pairs):
            a, ra = run(mine)
            b, rb = run(sox)
            t_mine.append(a)
            t_sox.append(b)
            ratios.append(b / a)
            rss_mine.append(ra)
            rss_sox.append(rb)
            if floor:
                c, _ = run(floor)
                t_floor.append(c)
                floor_ratios.append(a / c)
        bound = (8 * ns + 8 * 2**20) / 2**20
        peak = max(rss_mine) / 1024
        ratio = statistics.median(ratios)
        vs_floor = statistics.median(floor_ratios) if floor else None
        print(f"{name:28} {ns:>10} {statistics.median(t_mine):>10.3f} {statistics.median(t_sox):>8.3f}"
              f" {ratio:>11.1f}x {peak:>12.1f} {bound:>10.1f} {max(rss_sox) / 1024:>8.1f}"
              f" {(f'{vs_floor:.2f}x' if floor else '-'):>9}")
        want = 20 if floor is None else 4
        if ratio < want:
            print(f"  target missed: sox/dtmfgen {ratio:.1f} < {want}")
            ok = False
        if peak > bound:
            print(f"  target missed: peak {peak:.1f} MiB > {bound:.1f} MiB")
            ok = False
        if floor and vs_floor > 1.25:
            print(f"  target missed: {vs_floor:.2f}x the floor's time > 1.25")
            ok = False
    print("files identical to the plain rendering; all targets met" if ok else "FAILED")
    for f in os.listdir(tmp):
        os.remove(out(f))
    os.rmdir(tmp)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
