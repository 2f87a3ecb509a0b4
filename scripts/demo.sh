#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Demo: builds zarno and farside (a simulated called system), lets farside
# offer a few sample files on a fresh pseudo-terminal, paces the line at the
# 9600 bit/s its modem reports (linerelay), and places a call that requests two of
# them, with the operator's answers piped in. zarno's console is shown as the
# call goes, with each file's live progress; what arrived is kept in a
# directory of its own.
#
#   bash scripts/demo.sh            the far side answers with lrzsz
#   bash scripts/demo.sh --ifcico   the far side is Debian's ifcico mailer
#
# Needs cmake, g++, make, libssl-dev and lrzsz (and ifcico for --ifcico); it installs
# nothing. The call takes about 45 seconds: the greeting's pauses, then some
# ten seconds of files at the modem's pace.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZARNO_DEMO_BUILD:-$root/build-demo}"

peer=lrzsz
for arg in "$@"; do
    case "$arg" in
        --ifcico) peer=ifcico ;;
        -h|--help) sed -n '2,14s/^# \{0,1\}//p' "$0"; exit 0 ;;
        *) echo "demo: unknown option $arg (try --help)" >&2; exit 2 ;;
    esac
done

# Each tool the demo needs, and the Debian package that brings it.
missing=()
need() { command -v "$1" >/dev/null 2>&1 || [ -x "${3:-/nonexistent}" ] || missing+=("$2"); }
need cmake cmake
need g++ g++
need make make
# libcrypto's headers, for the session password over binkp.
[ -e /usr/include/openssl/hmac.h ] || missing+=(libssl-dev)
need rz lrzsz
need sz lrzsz
if [ "$peer" = ifcico ]; then need ifcico ifcico /usr/lib/ifmail/ifcico; fi
if [ ${#missing[@]} -gt 0 ]; then
    pkgs="$(printf '%s\n' "${missing[@]}" | sort -u | tr '\n' ' ')"
    echo "demo: missing the package(s) ${pkgs% }; install with: sudo apt-get install ${pkgs% }" >&2
    exit 1
fi

work="$(mktemp -d /tmp/zarno-demo-XXXXXX)"
sim_pid=""
relay_pid=""
stop_simulator() {
    if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then kill "$sim_pid"; fi
    if [ -n "$relay_pid" ] && kill -0 "$relay_pid" 2>/dev/null; then kill "$relay_pid"; fi
}
trap stop_simulator EXIT

# The build's own output goes to a log; the screen gets one line a target and,
# on a terminal, the file being compiled.
echo "=== building zarno (the caller), farside (a simulated called system) and linerelay (the line) in $build"
if [ -t 1 ]; then tty=1; else tty=0; fi
echo "    configuring"
if ! cmake -S "$root" -B "$build" -DZARNO_TESTS=OFF > "$work/build.log" 2>&1 ||
   ! cmake --build "$build" -j"$(nproc)" --target zarno farside linerelay 2>&1 | tee -a "$work/build.log" |
       awk -v tty="$tty" '
           { pct = match($0, /^\[ *[0-9]+%\]/) ? substr($0, 1, RLENGTH) : "" }
           /Building CXX object/ {
               f = $NF; sub(/^.*\.dir\//, "", f); sub(/\.o$/, "", f)
               if (tty) { printf "\r    %s compiling %-50.50s", pct, f; fflush() }
               next
           }
           /Linking CXX/ {
               if (tty) { printf "\r    %s linking %-52.52s", pct, $NF; fflush() }
               next
           }
           /Built target/ {
               if (tty) printf "\r%72s\r", ""
               printf "    built %s\n", $NF; fflush()
           }'; then
    echo "demo: the build failed; the end of its log ($work/build.log):" >&2
    tail -n 30 "$work/build.log" >&2
    exit 1
fi

sim_args=()
if [ "$peer" = ifcico ]; then
    sim_help="$("$build/tools/farside" --help 2>&1 || true)"
    if [[ "$sim_help" != *--peer* ]]; then
        echo "demo: this farside has no ifcico far side yet (no --peer option)" >&2
        exit 1
    fi
    sim_args=(--peer ifcico)
fi

# The called system's files, with dates of their own: the received copies
# should carry them.
mkdir "$work/offered" "$work/received"
printf 'Welcome to the Far Side BBS.\r\nFiles are listed in FILES.TXT.\r\n' > "$work/offered/WELCOME.TXT"
for i in $(seq 1 120); do printf 'FILE%03d.ZIP  %6d bytes  sample entry number %d\r\n' "$i" $((i * 1234)) "$i"; done \
    > "$work/offered/FILES.TXT"
# Big enough that its progress line runs for several seconds at the line's pace.
head -c 8192 /dev/urandom > "$work/offered/NODEDIFF.BIN"
touch -d '2024-03-01 12:00:00' "$work/offered/WELCOME.TXT"
touch -d '2025-11-28 06:30:00' "$work/offered/FILES.TXT"
touch -d '2025-12-05 03:15:00' "$work/offered/NODEDIFF.BIN"
echo "=== the called system ($peer) offers:"
(cd "$work/offered" && ls -l --time-style=long-iso | tail -n +2)

"$build/tools/farside" --dir "$work/offered" --log "$work/farside.log" \
    --pty-file "$work/line" --ring-ms 1000 --timeout 180 "${sim_args[@]}" >/dev/null &
sim_pid=$!
for _ in $(seq 1 100); do [ -s "$work/line" ] && break; sleep 0.05; done
if [ ! -s "$work/line" ]; then
    echo "demo: the simulator did not start; its log:" >&2
    cat "$work/farside.log" >&2 || true
    exit 1
fi
far_line="$(cat "$work/line")"

# Between the two, a line at the pace the simulated modem reports (CONNECT
# 9600): what zarno opens is the relay's other end, which it hangs up when it
# closes the port.
bitrate=9600
"$build/tools/linerelay" --a-device "$far_line" --bitrate "$bitrate" --follow-hangup \
    --time-limit 180 "$work/modem" > "$work/linerelay.log" 2>&1 &
relay_pid=$!
for _ in $(seq 1 100); do [ -e "$work/modem" ] && break; sleep 0.05; done
if [ ! -e "$work/modem" ]; then
    echo "demo: the line relay did not start; its log:" >&2
    cat "$work/linerelay.log" >&2 || true
    exit 1
fi
line="$work/modem"

echo "=== calling on $line ($bitrate bit/s): net 250, node 1, 5551234, asking for FILES.TXT and NODEDIFF.BIN"
echo "=== zarno's console as the call goes (the greeting alone takes 26 seconds):"
# zarno writes straight to this terminal, so its lines appear as they are
# printed, and a file's live progress (on standard error) shows between them.
cd "$work/received"
printf '250\n1\n5551234\nFILES.TXT\nNODEDIFF.BIN\n\n' \
    | timeout --foreground 170 "$build/zarno" "$line" || true
wait "$sim_pid" || true
sim_pid=""
kill "$relay_pid" 2>/dev/null || true
wait "$relay_pid" 2>/dev/null || true
relay_pid=""

echo "=== the called system's log (without the bytes relayed each way)"
grep -v -E '(caller -> [a-z]+|[a-z]+ -> caller): [0-9]+ bytes$' "$work/farside.log" || true
echo "=== received:"
ls -l --time-style=long-iso | tail -n +2
status=0
for f in FILES.TXT NODEDIFF.BIN; do
    if cmp -s "$work/offered/$f" "$f"; then echo "$f: identical to the offered file"; else echo "$f: DIFFERS"; status=1; fi
done
echo "=== kept in $work: received/ holds what arrived (and the request file),"
echo "    offered/ the called system's files, farside.log its log, build.log the build."
echo "    Remove it with: rm -rf $work"
exit "$status"
