#!/usr/bin/env bash
# Draws the README's pictures from the program's own output:
#   docs/spectrogram.png  the first usage example, by sox's spectrogram effect
#   docs/ramp.png         the first 3 ms of the first burst ('0'), by gnuplot
# Needs sox and gnuplot (Debian: apt-get install sox gnuplot-nox).
# Usage: docs/pictures.sh [path/to/dtmfgen]   (default build/release/dtmfgen)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/dtmfgen}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$bin" dtmf '0123456789ABCD*#' .3 .1 "$tmp/phone.aiff"
# The band of the keypad tones, 0 to 2 kHz.
sox "$tmp/phone.aiff" -n rate 4000 spectrogram -x 1200 -y 300 -z 90 \
  -t "dtmfgen dtmf 0123456789ABCD*# .3 .1  (0-2 kHz)" -o docs/spectrogram.png

# The first 132 samples (3 ms) of the first burst, as time and 16-bit value.
sox "$tmp/phone.aiff" -t dat - trim 0 132s | awk '!/^;/ { printf "%.4f %d\n", $1 * 1000, $2 * 32768 }' \
  > "$tmp/ramp.dat"
gnuplot <<GNUPLOT
set terminal pngcairo size 900,360 font "sans,10"
set output "docs/ramp.png"
set title "Start of the '0' burst: the gain rises linearly over 30 samples (0.68 ms)"
set xlabel "time (ms)"
set ylabel "sample value"
set grid
set arrow from 30/44.1, graph 0 to 30/44.1, graph 1 nohead dashtype 2 lc rgb "#888888"
set key top left
set yrange [-20000:20000]
# The two tones add to at most 1 and are written at 32760 / 2 per unit.
env(t) = t < 30 / 44.1 ? 16380 * t * 44.1 / 30 : 16380
plot "$tmp/ramp.dat" using 1:2 with linespoints pt 7 ps 0.4 lc rgb "#1f5fa8" title "samples", \
     env(x) with lines dashtype 2 lc rgb "#c03030" title "gain x 16380", \
     -env(x) with lines dashtype 2 lc rgb "#c03030" notitle
GNUPLOT
echo "wrote docs/spectrogram.png docs/ramp.png"
