#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package in a configured build directory and checks it:
# exactly the files a user needs, the version zarno itself gives, a hardened
# and stripped binary, a manual page that man can read, and no lintian error
# (when lintian is there).
#
#   bash scripts/check-deb.sh BUILD_DIR
set -euo pipefail
build="${1:?usage: check-deb.sh BUILD_DIR}"
(cd "$build" && rm -f zarno_*.deb && cpack -G DEB >/dev/null)
debs=("$build"/zarno_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "check-deb: no single zarno_*.deb in $build" >&2; exit 1; }
deb="${debs[0]}"

version="$("$build/zarno" --version | sed -n 's/^zarno //p')"
arch="$(dpkg --print-architecture)"
[ "$(basename "$deb")" = "zarno_${version}_${arch}.deb" ] ||
    { echo "check-deb: $deb is not named zarno_${version}_${arch}.deb" >&2; exit 1; }
[ "$(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version)" = "zarno $version" ] ||
    { echo "check-deb: the control file does not say zarno $version" >&2; exit 1; }

expected="./usr/bin/zarno
./usr/share/doc/zarno/README.md.gz
./usr/share/doc/zarno/binkp.md.gz
./usr/share/doc/zarno/changelog.gz
./usr/share/doc/zarno/copyright
./usr/share/doc/zarno/line.md.gz
./usr/share/doc/zarno/zmodem.md.gz
./usr/share/man/man1/zarno.1.gz"
files="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)"
if [ "$files" != "$expected" ]; then
    echo "check-deb: the package holds" >&2
    echo "$files" >&2
    echo "check-deb: instead of" >&2
    echo "$expected" >&2
    exit 1
fi

unpacked="$(mktemp -d)"
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
cmp -s "$build/zarno" "$unpacked/usr/bin/zarno" && { echo "check-deb: the binary is not stripped" >&2; exit 1; }
# Every document the installed README links to lies beside it, and the
# README says where.
docs="$unpacked/usr/share/doc/zarno"
readme="$(zcat "$docs/README.md.gz")"
linked="$(grep -o '](doc/[^)#]*' <<<"$readme" | sed 's|^](doc/||' | sort -u)"
[ -n "$linked" ] || { echo "check-deb: the README links to no document" >&2; exit 1; }
for doc in $linked; do
    [ -f "$docs/$doc.gz" ] || { echo "check-deb: the README links to doc/$doc, which the package does not hold" >&2; exit 1; }
    grep -qF "/usr/share/doc/zarno/$doc.gz" <<<"$readme" ||
        { echo "check-deb: the README does not say where doc/$doc is installed" >&2; exit 1; }
done
# Hardened as a distribution's binaries are: bound at start, read-only
# relocations, checked calls, stack protector, no compiler notes.
bin="$unpacked/usr/bin/zarno"
# Each listing is read whole before it is searched: grep -q stops at the first
# match, and the writer of a longer listing then dies of SIGPIPE, which
# pipefail counts as a failure of the check.
dynamic="$(readelf -d "$bin")"
segments="$(readelf -lW "$bin")"
symbols="$(readelf --dyn-syms -W "$bin")"
sections="$(readelf -SW "$bin")"
grep -q 'BIND_NOW\|FLAGS.*NOW' <<<"$dynamic" || { echo "check-deb: the binary is not linked with -z now" >&2; exit 1; }
grep -q GNU_RELRO <<<"$segments" || { echo "check-deb: the binary has no read-only relocations" >&2; exit 1; }
grep -q '__[a-z]*_chk' <<<"$symbols" || { echo "check-deb: the binary makes no checked calls (_FORTIFY_SOURCE)" >&2; exit 1; }
grep -q '__stack_chk_fail' <<<"$symbols" || { echo "check-deb: the binary has no stack protector" >&2; exit 1; }
if grep -q '\.comment' <<<"$sections"; then echo "check-deb: the binary keeps its .comment section" >&2; exit 1; fi
# Every library the binary needs at run time (libcrypto from libssl3, once
# it is linked) comes from a package that Depends names: the list that
# dpkg-shlibdeps makes, or the fixed floor in CMakeLists.txt without it.
depends="$(dpkg-deb -f "$deb" Depends)"
depended="$(tr ',|' '\n\n' <<<"$depends" | awk '{ sub(/:.*/, "", $1); print $1 }')"
needed="$(sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' <<<"$dynamic")"
for lib in $needed; do
    owners="$(dpkg -S "*/$lib" 2>/dev/null || true)"
    # "pkg:arch, other: /path": the packages before the path.
    owners="$(awk -F': /' '{ print $1 }' <<<"$owners" | tr ',' '\n' | awk '{ sub(/:.*/, "", $1); print $1 }' | sort -u)"
    found=""
    for owner in $owners; do
        grep -Fxq "$owner" <<<"$depended" && found="$owner"
    done
    [ -n "$found" ] ||
        { echo "check-deb: the binary needs $lib (from ${owners:-no package}), which Depends ($depends) does not name" >&2; exit 1; }
done
[ "$("$unpacked/usr/bin/zarno" --version)" = "zarno $version" ] ||
    { echo "check-deb: the packaged binary does not run" >&2; exit 1; }
manual="$(zcat "$unpacked/usr/share/man/man1/zarno.1.gz")"
grep -q "^\.TH ZARNO 1 .*\"zarno $version\"" <<<"$manual" ||
    { echo "check-deb: the manual page is not zarno(1) $version" >&2; exit 1; }
if command -v man >/dev/null 2>&1; then
    shown="$(man -l "$unpacked/usr/share/man/man1/zarno.1.gz" 2>/dev/null || true)"
    grep -q "place a FidoNet file request" <<<"$shown" ||
        { echo "check-deb: man cannot read the manual page" >&2; exit 1; }
fi

if command -v lintian >/dev/null 2>&1; then
    report="$(lintian "$deb" 2>/dev/null || true)"
    [ -n "$report" ] && echo "$report"
    if grep -q '^E:' <<<"$report"; then echo "check-deb: lintian reports errors" >&2; exit 1; fi
else
    echo "check-deb: lintian is not installed; the package was not linted"
fi
echo "check-deb: $(basename "$deb") holds what it should"
