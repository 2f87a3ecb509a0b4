#!/bin/sh
# SPDX-License-Identifier: MIT
# binkp on loopback: a random file (50 MiB) that Debian's binkd serves on a
# file request, fetched in every run by binkd's own client (a second binkd
# polling the first: the reference), by binkd once more (the control: binkd
# against itself) and by zarno calling binkp:127.0.0.1:PORT.
#   bench/binkp.sh [--zarno "PATH [ARG...]"] [--runs N] [--mib N | --bytes N]
#   bench/binkp.sh --zarno "build-bench/zarno -q" --runs 5
# Without --zarno, the zarno just built is called (-q). BUILD_DIR (default
# build-bench under the source tree) holds the build.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-bench}
[ -x /usr/sbin/binkd ] || { echo "binkp.sh: /usr/sbin/binkd not found (apt-get install binkd)" >&2; exit 2; }
cmake -S "$here" -B "$build" -DZARNO_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target binkpbench srifserve zarno >/dev/null
case " $* " in
*" --zarno "*) exec "$build/bench/binkpbench" "$@" ;;
*) exec "$build/bench/binkpbench" --zarno "$build/zarno -q" "$@" ;;
esac
