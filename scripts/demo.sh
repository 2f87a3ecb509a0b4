#!/usr/bin/env bash
# Demo: builds zarno and the simulated called system, starts the simulator on
# a fresh pseudo-terminal with a few sample files, places a call that requests
# two of them (the operator's answers are piped in) and shows what arrived.
# Needs cmake, g++, make and lrzsz; it installs nothing. The call takes about
# 35 seconds, most of it the greeting's fixed pauses.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZARNO_DEMO_BUILD:-$root/build-demo}"

for tool in cmake g++ make rz sz; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "demo: $tool is missing; install it with: apt-get install cmake g++ make lrzsz" >&2
        exit 1
    fi
done

echo "=== building zarno and the simulator in $build"
cmake -S "$root" -B "$build" -DZARNO_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target zarno farside >/dev/null

work="$(mktemp -d /tmp/zarno-demo-XXXXXX)"
sim_pid=""
cleanup() {
    if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then kill "$sim_pid"; fi
    rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/offered" "$work/received"
printf 'Welcome to the Far Side BBS.\r\nFiles are listed in FILES.TXT.\r\n' > "$work/offered/WELCOME.TXT"
for i in $(seq 1 200); do printf 'FILE%03d.ZIP  %6d bytes  sample entry number %d\r\n' "$i" $((i * 1234)) "$i"; done \
    > "$work/offered/FILES.TXT"
head -c 65536 /dev/urandom > "$work/offered/NODEDIFF.BIN"
echo "=== the called system offers:"
ls -l "$work/offered" | tail -n +2

"$build/tools/farside" --dir "$work/offered" --log "$work/farside.log" \
    --pty-file "$work/line" --timeout 180 >/dev/null &
sim_pid=$!
for _ in $(seq 1 100); do [ -s "$work/line" ] && break; sleep 0.05; done
line="$(cat "$work/line")"

echo "=== calling on $line: net 250, node 1, 5551234, asking for FILES.TXT and NODEDIFF.BIN"
cd "$work/received"
printf '250\n1\n5551234\nFILES.TXT\nNODEDIFF.BIN\n\n' \
    | timeout 170 "$build/zarno" "$line" > "$work/zarno.out"
wait "$sim_pid" || true
sim_pid=""

echo "=== zarno's output (dialling, greeting, the end of each transfer)"
grep -v -e '^in SM_' -e '^calling sendDATA' -e '^immediate' -e '^fin$' -e '^read [0-9]* bytes' \
    -e '^getting header' -e '^finished getting header' "$work/zarno.out" | tr -d '\r' | head -60
echo "=== the called system's log"
cat "$work/farside.log"
echo "=== received in $(pwd):"
ls -l | tail -n +2
status=0
for f in FILES.TXT NODEDIFF.BIN; do
    if cmp -s "$work/offered/$f" "$f"; then echo "$f: identical to the offered file"; else echo "$f: DIFFERS"; status=1; fi
done
exit "$status"
