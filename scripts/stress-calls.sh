#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Stress: N whole calls at once against each far side (lrzsz's sz behind the
# simulator's own greeting, then the ifcico mailer), with every core kept busy
# by a spinning process of its own, and a count of the calls that were whole.
#
#   bash scripts/stress-calls.sh [--calls N] [--peer lrzsz|ifcico|both] [--keep]
#
# A call is whole when zarno ended by itself with status 0 and its last line
# is the verdict "call complete", the far side ended content (status 0),
# and every requested file arrived byte for byte beside the request file
# (ifcico also sends its status packet). Each failed call's directory is
# kept and named; --keep keeps them all. Exit status 0 only when every call
# of every peer was whole. Default: 50 calls against each peer, about two
# minutes a peer (the greeting alone is 26 seconds of pauses).
#
# Needs a build with zarno and farside (BUILD_DIR, default build/ of this
# tree; configured and built here if missing), lrzsz and ifcico. It loads
# the machine heavily while it runs: run it when it is wanted, not in a loop.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
calls=50
peers=(lrzsz ifcico)
keep=0
while [ $# -gt 0 ]; do
    case "$1" in
        --calls) calls="$2"; shift 2 ;;
        --peer) case "$2" in both) peers=(lrzsz ifcico) ;; *) peers=("$2") ;; esac; shift 2 ;;
        --keep) keep=1; shift ;;
        -h|--help) sed -n '2,18s/^# \{0,1\}//p' "$0"; exit 0 ;;
        *) echo "stress: unknown option $1 (try --help)" >&2; exit 2 ;;
    esac
done

if [ ! -x "$build/zarno" ] || [ ! -x "$build/tools/farside" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j"$(nproc)" --target zarno farside >/dev/null
fi
zarno="$build/zarno"
farside="$build/tools/farside"

work="$(mktemp -d /tmp/zarno-stress-XXXXXX)"
spinners=()

stop_all() {
    for p in "${spinners[@]}"; do kill "$p" 2>/dev/null || true; done
}
trap stop_all EXIT

# The files every call asks for: small, one of every byte value, and one of
# several blocks, so that each call moves data both ways and ends in order.
offered="$work/offered"
mkdir -p "$offered"
printf 'Far Side BBS\r\nNodelist and tools.\r\n' > "$offered/README.TXT"
for _ in 1 2 3 4; do for b in $(seq 0 255); do printf "\\$(printf '%03o' "$b")"; done; done \
    > "$offered/ALLBYTES.BIN"
head -c 300000 /dev/urandom > "$offered/NODELIST.ZIP"
wanted=(README.TXT ALLBYTES.BIN NODELIST.ZIP)

# One call in its own directory: the far side on a fresh pseudo-terminal,
# zarno on it; what was seen is left in the directory.
one_call() {
    local d="$1" peer="$2"
    mkdir -p "$d/caller" "$d/locks"
    "$farside" --dir "$offered" --log "$d/farside.log" --pty-file "$d/line" \
        --timeout 300 --peer "$peer" > /dev/null 2>&1 &
    local far=$!
    for _ in $(seq 1 200); do [ -s "$d/line" ] && break; sleep 0.05; done
    if [ ! -s "$d/line" ]; then
        kill "$far" 2>/dev/null || true
        echo "no line" > "$d/verdict"
        return
    fi
    local answers="250\n1\n5551234\n"
    for f in "${wanted[@]}"; do answers+="$f\n"; done
    set +e
    (cd "$d/caller" && printf "$answers\n" |
        ZARNO_LOCK_DIR="$d/locks" timeout 240 "$zarno" "$(cat "$d/line")" > "$d/zarno.out" 2>&1)
    local zrc=$?
    wait "$far"
    local frc=$?
    set -e
    local why=""
    [ "$zrc" -eq 0 ] || why+="zarno status $zrc; "
    [ "$frc" -eq 0 ] || why+="far side status $frc; "
    [ "$(tail -n 1 "$d/zarno.out")" = "call complete" ] ||
        why+="last line \"$(tail -n 1 "$d/zarno.out")\"; "
    [ -f "$d/caller/00FA0001.REQ" ] || why+="no request file; "
    for f in "${wanted[@]}"; do
        cmp -s "$offered/$f" "$d/caller/$f" || why+="$f not whole; "
    done
    local extra
    extra="$(cd "$d/caller" && ls -A | grep -v -x -e 00FA0001.REQ "${wanted[@]/#/-e}" \
        | grep -v '\.PKT$' || true)"
    [ -z "$extra" ] || why+="unexpected files: $(echo $extra); "
    if [ "$peer" = ifcico ] && ! ls "$d/caller" | grep -q '\.PKT$'; then why+="no status packet; "; fi
    echo "${why:-whole}" > "$d/verdict"
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); work directory $work"
for _ in $(seq 1 "$(nproc)"); do
    (while :; do :; done) &
    spinners+=($!)
done

all_whole=1
for peer in "${peers[@]}"; do
    started=$SECONDS
    pids=()
    for i in $(seq 1 "$calls"); do
        one_call "$work/$peer/call$i" "$peer" &
        pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p" || true; done
    whole=0
    for i in $(seq 1 "$calls"); do
        d="$work/$peer/call$i"
        verdict="$(cat "$d/verdict" 2>/dev/null || echo "no verdict")"
        if [ "$verdict" = whole ]; then
            whole=$((whole + 1))
            [ "$keep" -eq 1 ] || rm -rf "$d"
        else
            echo "  $peer call $i: $verdict(kept in $d)"
        fi
    done
    echo "$peer: $whole of $calls calls whole ($((SECONDS - started)) s, every core busy)"
    [ "$whole" -eq "$calls" ] || all_whole=0
done

stop_all
spinners=()
if [ "$all_whole" -eq 1 ] && [ "$keep" -eq 0 ]; then rm -rf "$work"; fi
[ "$all_whole" -eq 1 ]
