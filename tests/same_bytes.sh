#!/usr/bin/env bash
# Renders a fixed table of command lines with two builds of the program and
# compares the files byte for byte. Each build is a command: a path, or an
# emulator with its options and then the path, in one quoted word.
#
#   tests/same_bytes.sh build/release/dtmfgen \
#       "qemu-aarch64 -L /usr/aarch64-linux-gnu build/aarch64/dtmfgen"
#
# A third argument names a file of command lines to compare instead of
# the table below, one a line, its words separated by |.
#
# Prints the number of command lines compared; exits 1 at the first that
# differs (or ends with another status), naming it. SAME_BYTES_JOBS says how
# many lines are compared at once (2).
#
# The program writes nothing to standard error, ever: what a run writes
# there comes from what runs it (wine failing to start, say, which then
# exits with a status of its own). Such a run is made again, up to three
# times in all, and the runs made again are listed at the end.
set -euo pipefail

read -r -a one <<<"$1"
read -r -a two <<<"$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [[ $# -ge 3 ]]; then
  mapfile -t lines <"$3"
else
  lines=(
    # The usage examples.
    "dtmf|0123456789ABCD*#|.3|.1"
    "dtmf|0987654321|.2|.2"
    "sin|2600|1"
    # Lengths whose exact product with 44100 lies just below a whole count.
    "dtmf|1|0.037165532879818594|0"
    "dtmf|1|0.07433106575963719|0.07433106575963719"
    "dtmf|159|0.29732426303854875|.1"
    "dtmf|#|0.3986621315192744|0.3986621315192744"
    # Sines.
    "sin|2600|3"
    "sin|0.5|2"
    "sin|-440|1"
    "sin|1e5|1"
    "sin|1e300|.05"
    "sin|1|.5"
    # Refused lines give no file on either.
    "sin|nan|1"
    "dtmf|1|-.1|.1"
  )

  # A long random dialling, and a few hundred random lines; $RANDOM is
  # repeatable once seeded.
  RANDOM=2026
  pad='0123456789ABCD*#x a'
  keys=""
  for ((i = 0; i < 3000; i++)); do keys+=${pad:RANDOM%16:1}; done
  lines+=("dtmf|$keys|.05|.03")
  lengths=(0 .001 .0005 .01 .02 .037 .04 .05 .1 .2 .25 .3 .4 .5 0.0371655328798186 1e-3 0x1.3p-2)
  freqs=(697 770 852 941 1209 1336 1477 1633 440 1000 2600 3 0.25 -1000 12345.678 22050 44100 1e6)
  for ((i = 0; i < 300; i++)); do
    k=""
    for ((j = 0; j < RANDOM % 24; j++)); do k+=${pad:RANDOM%${#pad}:1}; done
    if ((RANDOM % 4 == 0)); then
      lines+=("sin|${freqs[RANDOM % ${#freqs[@]}]}|${lengths[RANDOM % ${#lengths[@]}]}")
    else
      lines+=("dtmf|$k|${lengths[RANDOM % ${#lengths[@]}]}|${lengths[RANDOM % ${#lengths[@]}]}")
    fi
  done
fi

# The lines are shared among a few workers (every second line to the
# second, and so on): an emulated build spends most of each line starting.
jobs=${SAME_BYTES_JOBS:-2}
attempt() { # runs the build named $1 (one or two) on args into $dir/$2, its status in s
  local -n build=$1
  local try
  for ((try = 1; ; try++)); do
    rm -f "$dir/$2"
    s=0 && "${build[@]}" "${args[@]}" "$dir/$2" 2>"$dir/err" || s=$?
    [[ -s $dir/err ]] || return 0
    if ((try == 3)); then
      cat "$dir/err" >&2
      return 0
    fi
    echo "$1, $shown: $(tr '\n' ' ' <"$dir/err" | head -c 200)" >>"$dir/again"
  done
}
compare() { # the lines k with k % jobs == $1, in the folder $work/$1
  local k args s s1 s2 shown dir=$work/$1
  mkdir "$dir"
  for ((k = $1; k < ${#lines[@]}; k += jobs)); do
    IFS='|' read -r -a args <<<"${lines[k]}"
    shown="${args[*]:0:1} ${args[1]:0:40} ${args[*]:2}"
    attempt one 1.aiff && s1=$s
    attempt two 2.aiff && s2=$s
    if [[ $s1 != "$s2" ]]; then
      echo "exit statuses differ ($s1, $s2): $shown" >&2
      return 1
    fi
    if [[ -e $dir/1.aiff || -e $dir/2.aiff ]] && ! cmp -s "$dir/1.aiff" "$dir/2.aiff"; then
      echo "files differ: $shown" >&2
      return 1
    fi
  done
}
# Each build is started once alone first (its usage text): an emulator
# that sets itself up at its first start, as wine makes its prefix, does so
# before starts come in parallel.
"${one[@]}" >/dev/null 2>&1 || true
"${two[@]}" >/dev/null 2>&1 || true
workers=()
for ((w = 0; w < jobs; w++)); do
  compare "$w" &
  workers+=($!)
done
failed=0
for p in "${workers[@]}"; do wait "$p" || failed=1; done
again=$(cat "$work"/*/again 2>/dev/null || true)
if [[ -n $again ]]; then
  echo "$(wc -l <<<"$again") runs made again, their runner having failed:"
  echo "$again"
fi
((failed == 0)) || exit 1
echo "${#lines[@]} command lines, the same bytes"
