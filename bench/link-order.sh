#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# This toolchain's part of cmake/link-order.txt, lld's --symbol-ordering-file:
# the functions and data one run of shortest-path touches, then every variant
# of each C library function that the CPU chooses, so that a run on any
# x86-64 CPU touches few pages.
#
#   bench/link-order.sh [PROGRAM]           write this toolchain's part
#   bench/link-order.sh --check [PROGRAM]   0 it is still that, 1 it is stale,
#                                           3 there is none, 2 cannot trace
#
# PROGRAM (default build/shortest-path, built if missing) is this project's
# static-pie linked by lld, with PROGRAM.order beside it headed by its
# toolchain. Needs cc, valgrind, binutils. docs/build.md says how.
set -euo pipefail
die() { echo "link-order.sh: $*" >&2; exit 2; }
trap 'die "failed at line $LINENO"' ERR
here=$(cd "$(dirname "$0")" && pwd)
order=$here/../cmake/link-order.txt check=false
[[ ${1-} != --check ]] || { check=true && shift; }
[[ $# -le 1 && ${1-} != -* ]] || die "usage: bench/link-order.sh [--check] [PROGRAM]"
program=${1:-$here/../build/shortest-path}
[[ -x $program || $# -ne 0 ]] || (cd "$here/.." && cmake --preset default >/dev/null && cmake --build --preset default >/dev/null)
for tool in cc valgrind readelf nm; do
    command -v $tool >/dev/null || die "no $tool (Debian: gcc valgrind binutils)"
done
have=$(sed -n 1p "$program.order" 2>/dev/null || true) # "# made with: TOOLCHAIN"
[[ -x $program && $have == "# made with: "* ]] ||
    die "$program is not a program of this project's build linked by lld (no $program.order naming its toolchain)"
[[ $(readelf -lW "$program") != *"program interpreter"* ]] || die "$program is not a static-pie: its order would be the loader's"
program=$(realpath "$program")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Two traces in an empty environment: valgrind's lackey (code and data), and
# this CPU's own, single-stepped, which alone sees the vDSO's set-up run
# (valgrind gives its guest none).
cc -O2 -o "$work/harness" "$here/harness.c"
entry=$(readelf -hW "$program" | awk '/Entry point address:/ { print $NF }')
env -i "$work/harness" steps "$entry" "$program" >"$work/native"
env -i "$(command -v valgrind)" --tool=lackey --trace-mem=yes --log-file="$work/lackey" "$program" >/dev/null
# Functions and objects as "ADDRESS 0 RANK NAME SIZE" (global first), each
# traced offset from the load address as "OFFSET 1"; in one sort, each offset
# follows the symbol that may hold it, that address's best name first.
hex='function hex(s,   i, n) { # mawk reads no hexadecimal
    sub(/^0x/, "", s)
    for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
    return n
}'
{
    readelf -sW "$program" | awk "$hex"'($4 == "FUNC" || $4 == "OBJECT") && $3 != "0" && $8 != "" {
        printf "%.0f 0 %d %s %.0f\n", hex($2), ($5 == "GLOBAL" ? 0 : $5 == "WEAK" ? 1 : 2), $8, ($3 ~ /^0x/ ? hex($3) : $3) }'
    awk -v entry="$entry" "$hex"'/^( [LSM]|I ) +[0-9a-f]+,/ {
        a = hex(substr($0, 4, index($0, ",") - 4))
        if (base == "") base = a - hex(entry)
        printf "%.0f 1\n", a - base }' "$work/lackey"
    sed 's/$/ 1/' "$work/native"
} | sort -k1,1n -k2,2n -k3,3n -k4,4 | awk 'BEGIN { start = -1 }
    $2 == 0 && $1 != start { start = $1; end = $1 + $5; name = $4 }
    $2 == 1 && $1 < end { print name }' | LC_ALL=C sort -u >"$work/touched"
[[ -s $work/touched ]] || die "the trace touched no symbol of $program"

# What the trace cannot see, since the CPU chooses it: where a C library
# function was touched, each variant that another CPU would run instead (the
# objects of libc.a that hold an IFUNC, and the variants each refers to); and
# all the functions of the object that tells CPU vendors apart. Listed after
# the rest, sorted by what follows the name, so that one CPU feature's lie
# together.
nm -A "$(cc -print-file-name=libc.a)" 2>/dev/null | awk -v touched="$work/touched" '
    BEGIN { while ((getline l < touched) > 0) seen[l] = 1 }
    { n = split($0, f, ":"); k = split(f[n], w, " "); t = w[k - 1]; s = w[k]; m = f[n - 1] }
    t == "i" { ifunc[m] = 1 }
    t == "U" && s !~ /^_(dl|rtld)_/ { refs[m] = refs[m] " " s }
    t ~ /^[tT]$/ { defs[m] = defs[m] " " s }
    s ~ /^handle_amd/ { vendor[m] = 1 }
    function hit(list,   i, k) { # the words of list into w; how many, if one was seen
        k = split(list, w, " ")
        for (i = 1; i <= k; i++) if (w[i] in seen) return k
        return 0
    }
    END {
        for (m in ifunc) for (i = hit(refs[m]); i > 0; i--) variant[w[i]] = 1
        for (m in vendor) for (i = hit(defs[m]); i > 0; i--) seen[w[i]] = 1
        for (s in seen) if (!(s in variant)) print 0, s, s
        for (s in variant) print 1, (match(s, /_(sse|ssse|avx|evex|erms)/) ? substr(s, RSTART + 1) : s), s
    }' | LC_ALL=C sort -k1,1 -k2,2 -k3,3 | cut -d' ' -f3 >"$work/listed"

# The file with this part renewed in its place (a renewal's diff is only names), or added last.
awk -v have="$have" -v listed="$work/listed" '
    /^# made with: / { mine = $0 == have }
    mine && $0 == have { print; while ((getline l < listed) > 0) print l; done = 1 }
    !mine
    END { if (!done) { print have; while ((getline l < listed) > 0) print l } }' "$order" >"$work/new"
part=${have#\# } names=$(wc -l <"$work/listed")
if ! $check; then
    cat "$work/new" >"$order"
    echo "link-order.sh: $names names under \"$part\" in cmake/link-order.txt"
    exit 0
fi
renew="bench/link-order.sh${1:+ $1} && cmake --build $(dirname "$program") && bench/link-order.sh${1:+ $1} (twice: a new layout may touch a name more or less), with ${part#made with: }; then commit cmake/link-order.txt"
grep -qxF "$have" "$order" || { echo "link-order.sh: cmake/link-order.txt has no part $part; to make it: $renew" && exit 3; }
if ! diff "$order" "$work/new" >"$work/diff"; then
    echo "link-order.sh: cmake/link-order.txt is stale for $part:"
    sed -n 's/^< /  listed, no longer wanted: /p; s/^> /  wanted, not listed: /p' "$work/diff" |
        awk 'NR <= 10; END { if (NR > 10) print "  and " NR - 10 " more" }'
    echo "to renew: $renew"
    exit 1
fi
echo "link-order.sh: cmake/link-order.txt is up to date ($names names, $part)"
