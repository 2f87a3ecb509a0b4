#!/bin/sh
# SPDX-License-Identifier: MIT
# Stands in for zmdrive in zmbench, doing its job with lrzsz itself, so that
# the "ours" case of every pair is the same program as its twin. The ratios
# zmbench prints then show what the bench itself adds: the scatter of a pair
# of identical programs, and any lean that comes from their places.
#   build-bench/bench/zmbench throughput bench/lrzsz-as-zmdrive.sh --runs 10
# Like zmdrive, it opens the line by name.
line=$1
case $2 in
    send) exec sz -q -b "$3" <"$line" >"$line" ;;
    receive) exec rz -q -b -y <"$line" >"$line" ;;
    *) echo "usage: lrzsz-as-zmdrive.sh LINE send FILE | lrzsz-as-zmdrive.sh LINE receive" >&2; exit 2 ;;
esac
