#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the engine driver and the benchmarks, then runs them against lrzsz.
#   bench/run.sh [throughput|line|files|all] [extra zmbench options]
# Examples:
#   bench/run.sh throughput --runs 5          20 MiB each way, five runs
#   bench/run.sh throughput --escape-free     data with no byte to escape
#   bench/run.sh line --long                  adds 1 MiB at 115200 bit/s (~2 min)
#   bench/run.sh files --present 10000        200 small files into a full directory
# BUILD_DIR (default build-bench under the source tree) holds the build.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-bench}
what=${1:-all}
[ $# -gt 0 ] && shift

for tool in sz rz; do
    command -v $tool >/dev/null 2>&1 || { echo "run.sh: $tool not found (apt-get install lrzsz)" >&2; exit 2; }
done

cmake -S "$here" -B "$build" -DZARNO_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target zmdrive zmbench >/dev/null

zmbench=$build/bench/zmbench
zmdrive=$build/tools/zmdrive
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
case $what in
    throughput) exec "$zmbench" throughput "$zmdrive" "$@" ;;
    line) exec "$zmbench" line "$zmdrive" "$@" ;;
    files) exec "$zmbench" files "$zmdrive" "$@" ;;
    all)
        "$zmbench" throughput "$zmdrive" "$@"
        "$zmbench" line "$zmdrive"
        ;;
    *) echo "usage: bench/run.sh [throughput|line|files|all] [options]" >&2; exit 2 ;;
esac
