#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# This toolchain's part of cmake/link-order.txt: the functions and data one
# run of shortest-path touches, and every variant of each C library function
# that the CPU chooses, which lld, given them as --symbol-ordering-file, puts
# together, so that a run on any x86-64 CPU touches few pages.
#
#   bench/link-order.sh [PROGRAM]           write this toolchain's part
#   bench/link-order.sh --check [PROGRAM]   say whether it is still that
#
# PROGRAM (default build/shortest-path, built if missing) must be this
# project's build with lld, which writes PROGRAM.order beside it, headed by its
# toolchain. --check exits 0 if the part lists exactly that, 1 if not (saying
# what differs and how to renew), 3 if there is no part for this toolchain, 2
# if it cannot trace. Needs cc, valgrind, binutils. docs/build.md says how.
set -euo pipefail
trap 'echo "link-order.sh: failed at line $LINENO" >&2; exit 2' ERR
here=$(cd "$(dirname "$0")" && pwd)
order=$here/../cmake/link-order.txt
check=false
if [[ ${1-} == --check ]]; then
    check=true
    shift
fi
if (($# > 1)) || [[ ${1-} == -* ]]; then
    echo "usage: bench/link-order.sh [--check] [PROGRAM]" >&2
    exit 2
fi
program=${1:-$here/../build/shortest-path}
if [[ ! -x $program && $# -eq 0 ]]; then
    (cd "$here/.." && cmake --preset default >/dev/null && cmake --build --preset default >/dev/null)
fi
for tool in cc valgrind readelf nm; do
    command -v "$tool" >/dev/null || { echo "link-order.sh: no $tool (Debian: gcc valgrind binutils)" >&2 && exit 2; }
done
have=$(sed -n 1p "$program.order" 2>/dev/null || true)
if [[ ! -x $program || $have != "# made with: "* ]]; then
    echo "link-order.sh: $program is not a program of this project's build linked by lld" \
        "(no $program.order naming its toolchain)" >&2
    exit 2
fi

if [[ $(readelf -lW "$program") == *"program interpreter"* ]]; then
    echo "link-order.sh: $program is not a static-pie: its order would be the loader's" >&2
    exit 2
fi
program=$(realpath "$program")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/harness" "$here/harness.c"
entry=$(readelf -hW "$program" | awk '/Entry point address:/ { print $NF }')
env -i "$work/harness" steps "$entry" "$program" >"$work/native"
env -i "$(command -v valgrind)" --tool=lackey --trace-mem=yes --log-file="$work/lackey" \
    "$program" >/dev/null
# Functions and objects: address, rank (global first), name, size; sorted by
# address, the best name of each address first.
# mawk reads no hexadecimal
hex='function hex(s,   i, n) {
    n = 0
    sub(/^0x/, "", s)
    for (i = 1; i <= length(s); i++)
        n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
    return n
}'
readelf -sW "$program" | awk "$hex"'($4 == "FUNC" || $4 == "OBJECT") && $3 != "0" && $8 != "" {
    printf "%.0f %d %s %.0f\n", hex($2), ($5 == "GLOBAL" ? 0 : $5 == "WEAK" ? 1 : 2), $8, \
        ($3 ~ /^0x/ ? hex($3) : $3) }' | sort -k1,1n -k2,2n -k3,3 >"$work/symbols"
# Each traced address, less the load address, to the symbol holding it:
# valgrind's, then the native trace's (offsets already).
awk -v entry="$entry" -v lackey="$work/lackey" -v native="$work/native" "$hex"'
    function holder(a,   lo, hi, mid) {
        lo = 1
        hi = n
        while (lo < hi) {
            mid = int((lo + hi + 1) / 2)
            if (start[mid] <= a) lo = mid; else hi = mid - 1
        }
        return n && a >= start[lo] && a < start[lo] + size[lo] ? name[lo] : ""
    }
    n == 0 || start[n] != $1 { start[++n] = $1; name[n] = $3; size[n] = $4 }
    END {
        base = -1
        while ((getline line < lackey) > 0) {
            if (line !~ /^( [LSM]|I ) +[0-9a-f]+,/)
                continue
            a = hex(substr(line, 4, index(line, ",") - 4))
            if (base < 0)
                base = a - hex(entry)
            s = holder(a - base)
            if (s != "")
                print s
        }
        while ((getline line < native) > 0)
            if ((s = holder(line + 0)) != "")
                print s
    }' "$work/symbols" | LC_ALL=C sort -u >"$work/touched"
[[ -s $work/touched ]] || { echo "link-order.sh: the trace touched no symbol of $program" >&2 && exit 2; }
# What the trace cannot see, since the CPU chooses it: each variant of a C
# library function that another CPU would run instead (the objects of libc.a
# that hold an IFUNC, and the variants each refers to), and all the functions
# of the object that tells CPU vendors apart. Listed after the rest, the
# variants of one CPU feature together, so that any CPU finds its own close.
nm -A "$(cc -print-file-name=libc.a)" 2>/dev/null | awk '
    { n = split($0, f, ":"); k = split(f[n], w, " "); t = w[k - 1]; s = w[k]; m = f[n - 1] }
    t == "i" { ifunc[m] = 1 }
    t == "U" && s !~ /^_(dl|rtld)_/ { refs[m] = refs[m] " " s }
    t ~ /^[tT]$/ { defs[m] = defs[m] " " s }
    s ~ /^handle_amd/ { vendors[m] = 1 }
    END {
        for (m in ifunc) print "variants" refs[m]
        for (m in vendors) print "vendors" defs[m]
    }' >"$work/families"
awk -v touched="$work/touched" '
    BEGIN { while ((getline l < touched) > 0) seen[l] = 1 }
    { hit = 0; for (i = 2; i <= NF; i++) if ($i in seen) hit = 1 }
    hit && $1 == "vendors" { for (i = 2; i <= NF; i++) seen[$i] = 1 }
    hit && $1 == "variants" { for (i = 2; i <= NF; i++) variant[$i] = 1 }
    END {
        for (s in seen) if (!(s in variant)) print 0, s, s
        for (s in variant) print 1, (match(s, /_(sse|ssse|avx|evex|erms)/) ? substr(s, RSTART + 1) : s), s
    }' "$work/families" | LC_ALL=C sort -k1,1 -k2,2 -k3,3 | cut -d' ' -f3 >"$work/listed"
# This toolchain's part, as the file holds it.
awk -v have="$have" '/^# made with: / { mine = $0 == have; next } mine' "$order" >"$work/part"
renew="bench/link-order.sh${1:+ $1} && cmake --build $(dirname "$program") && bench/link-order.sh${1:+ $1} (twice: a new layout may touch a name more or less), with ${have#\# made with: }; then commit cmake/link-order.txt"
if ! $check; then # in its place, so that a renewal's diff is only the names
    awk -v have="$have" -v listed="$work/listed" '
        /^# made with: / { mine = $0 == have }
        mine && $0 == have { print; while ((getline l < listed) > 0) print l; done = 1 }
        !mine
        END { if (!done) { print have; while ((getline l < listed) > 0) print l } }' "$order" >"$work/new"
    cat "$work/new" >"$order"
    echo "link-order.sh: $(wc -l <"$work/listed") names under \"${have#\# }\" in cmake/link-order.txt"
    exit 0
fi
if ! grep -qxF "$have" "$order"; then
    echo "link-order.sh: cmake/link-order.txt has no part ${have#\# }; to make it: $renew"
    exit 3
fi
if ! diff "$work/part" "$work/listed" >"$work/diff"; then
    echo "link-order.sh: cmake/link-order.txt is stale for ${have#\# }:"
    sed -n 's/^< /  listed, no longer wanted: /p; s/^> /  wanted, not listed: /p' "$work/diff" >"$work/said"
    head -n 10 "$work/said"
    (($(wc -l <"$work/said") <= 10)) || echo "  and $(($(wc -l <"$work/said") - 10)) more"
    echo "to renew: $renew"
    exit 1
fi
echo "link-order.sh: cmake/link-order.txt is up to date ($(wc -l <"$work/listed") names, ${have#\# })"
