#!/bin/sh
# Runs a Windows program under wine, quietly: the tests' emulator for the
# Windows build, and the Windows program of tests/same_bytes.sh.
#
#   tests/wine.sh build/windows-x86_64/dtmfgen.exe sin 2600 1 out.aiff
#
# Wine is $DTMFGEN_WINE, or Debian's /usr/lib/wine/wine64, or wine64 or
# wine on PATH. Wine makes its prefix (~/.wine, or $WINEPREFIX) at its
# first start, and two programs that start at once on a prefix not yet
# made fail in wine itself, before either runs ("chdir to
# .../server-...: No such file or directory"). So the prefix is made, and
# its wine server started, by one caller at a time (they take a lock on
# this script), and the server is kept for a while after its last program
# (a server already running is left as it is). Neither keeps the lock:
# what wine starts in the background is given neither it nor the caller's
# output.
#
# Once in some hundreds of starts wine itself fails before the program
# runs ("failed to map the shared user data", exit 1, which the program
# may give too): wine's notes are quiet but for that one, which tells such
# a start apart. It is made again, up to three times in all, with a line
# on standard error saying so (which tests/same_bytes.sh then lists).
set -eu
wine=${DTMFGEN_WINE:-}
if [ -z "$wine" ]; then
  for w in /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
    if [ -n "$w" ] && [ -x "$w" ]; then
      wine=$w
      break
    fi
  done
fi
[ -n "$wine" ] || { echo "wine.sh: no wine (package wine64)" >&2; exit 127; }
server=$(dirname "$wine")/wineserver
[ -x "$server" ] || server=wineserver
prefix=${WINEPREFIX:-$HOME/.wine}
export WINEDEBUG=-all,err+virtual
{
  flock 9
  if [ ! -e "$prefix/.update-timestamp" ]; then
    "$wine" wineboot --init </dev/null >/dev/null 2>&1 9<&-
  fi
  "$server" -p30 </dev/null >/dev/null 2>&1 9<&- || true # (fails where one runs)
} 9<"$0"
err=$(mktemp)
trap 'rm -f "$err"' EXIT
for try in 1 2 3; do
  s=0 && "$wine" "$@" 2>"$err" || s=$?
  if [ "$s" != 0 ] && [ "$try" != 3 ] && grep -q "^err:virtual:virtual_alloc_first_teb" "$err"; then
    echo "wine.sh: wine failed to start the program ($(head -c 100 "$err")); made again" >&2
    continue
  fi
  grep -v "^err:virtual:" "$err" >&2 || true
  exit "$s"
done
