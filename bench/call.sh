#!/bin/sh
# SPDX-License-Identifier: MIT
# The whole call, receiving: the built program dials the simulated called
# system (tools/simulator's farside), greets it, sends its request and
# receives a random file from the far side's sz, over a line that a relay
# (tools/linerelay, unpaced and without faults) makes of two pseudo-terminal
# pairs. The far side answers on one slave and, for the transfer, hands sz
# that line itself. Its twin in the same run: sz -> rz over the same kind of
# line, in the same places, no call around it.
#   bench/call.sh [--runs N] [--mib N]
# A call takes about a minute, most of it the dialling's and the greeting's
# fixed waits. Transfer time: for the call, from the far side starting sz to sz's end (the
# far side's log); for the twin, sz's whole run. Both end only after the
# receiver has confirmed the file and the batch. CPU: user+sys of zarno (the
# whole call, nearly all of it the transfer) and of rz.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-bench}
runs=3
mib=20
while [ $# -gt 0 ]; do
    case $1 in
        --runs) runs=$2; shift 2 ;;
        --mib) mib=$2; shift 2 ;;
        *) echo "usage: bench/call.sh [--runs N] [--mib N]" >&2; exit 2 ;;
    esac
done
for tool in sz rz; do
    command -v $tool >/dev/null 2>&1 || { echo "call.sh: $tool not found" >&2; exit 2; }
done
cmake -S "$here" -B "$build" -DZARNO_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target zarno farside linerelay >/dev/null

work=$(mktemp -d /tmp/zmbench-call.XXXXXX)
relay=""
far=""
cleanup() {
    for p in $relay $far; do kill "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
mkdir "$work/offered"
head -c $((mib * 1048576)) /dev/urandom > "$work/offered/RANDOM.BIN"
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "work directory $work; $mib MiB random file, $runs runs"

waitfor() {  # a path to appear, about 5 s at most
    for _ in $(seq 1 100); do [ -e "$1" ] && return 0; sleep 0.05; done
    echo "call.sh: $1 never appeared" >&2; return 1
}
cpu() {  # user+sys seconds from a GNU time -f '%U %S' file
    awk '{ s = $1 + $2 } END { printf "%.3f", s }' "$1"
}

printf '%-4s %-32s %8s %8s %10s  %s\n' run case s MiB/s "cpu s/MiB" ok
for run in $(seq 1 "$runs"); do
    d=$work/run$run
    mkdir -p "$d/call" "$d/twin"

    # The call. The relay joins two pseudo-terminal pairs, as for the twin;
    # the far side answers on one slave, with sz on it for the transfer.
    "$build/tools/linerelay" --follow-hangup "$d/far" "$d/line" >"$d/relay.log" 2>&1 &
    relay=$!
    waitfor "$d/far"
    waitfor "$d/line"
    "$build/tools/farside" --dir "$work/offered" --log "$d/farside.log" --line "$d/far" \
        --sz-on-line --sz-option -q --ring-ms 200 --timeout 200 >/dev/null 2>&1 &
    far=$!
    (cd "$d/call" && printf '250\n1\n5551234\nRANDOM.BIN\n\n' |
        /usr/bin/time -f '%U %S' -o "$d/zarno.time" "$build/zarno" "$d/line" >"$d/zarno.out" 2>&1) || true
    # The far side waits for its line to be released: the relay holds it.
    kill "$relay" 2>/dev/null || true
    wait "$relay" 2>/dev/null || true
    wait "$far" || true
    far=""
    relay=""
    t=$(awk 'function at() { match($0, /[0-9]+\.[0-9]+/); return substr($0, RSTART, RLENGTH) }
             /sz started/ { a = at() } /sz exit/ { b = at() }
             END { if (a != "" && b != "") printf "%.3f", b - a }' "$d/farside.log")
    ok=no
    cmp -s "$work/offered/RANDOM.BIN" "$d/call/RANDOM.BIN" && [ -n "$t" ] && ok=yes
    c=$(cpu "$d/zarno.time")
    printf '%-4s %-32s %8s %8.2f %10.4f  %s\n' "$run" "far sz -> relay -> zarno call" "$t" \
        "$(echo "$mib $t" | awk '{ print ($2 > 0) ? $1 / $2 : 0 }')" \
        "$(echo "$c $mib" | awk '{ print $1 / $2 }')" "$ok"
    echo "$run call $t $c $ok" >> "$work/figures"

    # The twin: sz -> rz over two pseudo-terminals joined by the relay.
    "$build/tools/linerelay" "$d/a" "$d/b" >"$d/relay-twin.log" 2>&1 &
    relay=$!
    waitfor "$d/a"
    waitfor "$d/b"
    (cd "$d/twin" && exec /usr/bin/time -f '%U %S' -o "$d/rz.time" rz -q -y <"$d/b" >"$d/b" 2>"$d/rz.log") &
    # rz's subshell execs time, whose one child is rz.
    rzpid=$!
    start=$(date +%s.%N)
    (cd "$work/offered" && sz -q RANDOM.BIN <"$d/a" >"$d/a" 2>"$d/sz.log") || true
    end=$(date +%s.%N)
    # rz may wait for an "OO" it took for something else; the file decides.
    sleep 1
    for child in $(cat "/proc/$rzpid/task/$rzpid/children" 2>/dev/null); do
        kill "$child" 2>/dev/null || true
    done
    wait "$rzpid" 2>/dev/null || true
    kill "$relay" 2>/dev/null || true
    wait "$relay" 2>/dev/null || true
    relay=""
    t=$(echo "$start $end" | awk '{ printf "%.3f", $2 - $1 }')
    ok=no
    cmp -s "$work/offered/RANDOM.BIN" "$d/twin/RANDOM.BIN" && ok=yes
    c=$(cpu "$d/rz.time" 2>/dev/null || echo 0)
    printf '%-4s %-32s %8s %8.2f %10.4f  %s\n' "$run" "sz -> relay -> rz" "$t" \
        "$(echo "$mib $t" | awk '{ print $1 / $2 }')" "$(echo "$c $mib" | awk '{ print $1 / $2 }')" "$ok"
    echo "$run twin $t $c $ok" >> "$work/figures"
done

# Ratios per run against the same run's twin, then their median.
awk '
    $2 == "call" { ct[$1] = $3; cc[$1] = $4 }
    $2 == "twin" { tt[$1] = $3; tc[$1] = $4 }
    END {
        n = 0
        for (r in ct) if ((r in tt) && ct[r] > 0 && tc[r] > 0) {
            n++; th[n] = tt[r] / ct[r]; cp[n] = cc[r] / tc[r]
        }
        if (n == 0) { print "no run to compare"; exit }
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) {
            if (th[j] < th[i]) { x = th[i]; th[i] = th[j]; th[j] = x }
            if (cp[j] < cp[i]) { x = cp[i]; cp[i] = cp[j]; cp[j] = x }
        }
        m = int((n + 1) / 2)
        printf "receiving in a whole call (zarno vs rz): throughput %.2f [%.2f .. %.2f], cpu per MiB %.2f [%.2f .. %.2f]\n",
               th[m], th[1], th[n], cp[m], cp[1], cp[n]
    }' "$work/figures"
