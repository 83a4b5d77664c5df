#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The link order that keeps start-up's code and data together: the functions
# and objects that one run of shortest-path touches, in the order first
# touched, for lld's --symbol-ordering-file; first among the data, what holds
# relocations, in the order that makes them cheap to apply.
#
#   bench/link-order.sh [PROGRAM]           write this toolchain's part of cmake/link-order.txt
#   bench/link-order.sh --check [PROGRAM]   say whether that part is still what a run touches
#
# The file has a part for each toolchain it was made with, headed
# "# made with: COMPILER, LINKER, C LIBRARY"; the build applies the part made
# with its own, and says so. PROGRAM defaults to build/shortest-path, built
# with the default preset if missing; it must come from this project's build,
# which writes beside it the list it applied (PROGRAM.order, whose first line
# names the toolchain) and lld's map (PROGRAM.map).
#
# Code is traced natively, one instruction at a time (bench/steps.c), so the
# C library's choices by CPU are this machine's; valgrind's lackey traces the
# data, and adds the code that its own emulated CPU takes (another vendor, no
# AVX-512), so that the order serves more machines than this one. Both run in
# an empty environment, so the order does not depend on the caller's. The
# data that holds relocations (.data.rel.ro, .data) is ordered by
# bench/relr-order.c from the map, whatever the trace: relocation touches all
# of it, and the order of its words decides what applying them costs.
#
# --check exits 0 if every function and object a run touches, and every
# section that holds relocations, is in this toolchain's part and every name
# there is still in the program, 1 if not (naming them), 3 if the file has no
# part for this toolchain, 2 on error.
# Needs cc, valgrind and readelf (Debian: gcc valgrind binutils).
set -euo pipefail
# Whatever fails unforeseen is a failure to measure, not a verdict.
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
if [[ ! -x $program ]]; then
    echo "link-order.sh: $program is not an executable" >&2
    exit 2
fi
program=$(realpath "$program")
for beside in order map; do
    if [[ ! -s $program.$beside ]]; then
        echo "link-order.sh: $program.$beside is missing: PROGRAM must come from this project's" \
            "build, linked by lld with a link order" >&2
        exit 2
    fi
done
have=$(sed -n 1p "$program.order")
if [[ $have != "# made with: "* ]]; then
    echo "link-order.sh: $program.order does not begin by naming its toolchain" >&2
    exit 2
fi
for tool in cc valgrind readelf; do
    if ! command -v "$tool" >/dev/null; then
        echo "link-order.sh: $tool is missing (Debian packages: gcc valgrind binutils)" >&2
        exit 2
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/steps" "$here/steps.c"
cc -O2 -o "$work/relr-order" "$here/relr-order.c" -lm

env -i "$work/steps" "$program" >"$work/code"
: >"$work/data"
: >"$work/relocated"
env -i "$(command -v valgrind)" --tool=lackey --trace-mem=yes --run-libc-freeres=no \
    --run-cxx-freeres=no --log-file="$work/lackey" "$program" >/dev/null
entry=$(readelf -hW "$program" | awk '/Entry point address:/ { print $NF }')

# hex2dec: the awk function, for mawk, which reads no hexadecimal.
hex2dec='function hex(s,   i, n) {
    n = 0
    s = tolower(s)
    sub(/^0x/, "", s)
    for (i = 1; i <= length(s); i++)
        n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
    return n
}'
# The program's functions and objects with a size: address, rank (global
# first), name, size, sorted by address, the best of each address first.
readelf -sW "$program" | awk "$hex2dec"'
    ($4 == "FUNC" || $4 == "OBJECT") && $7 ~ /^[0-9]+$/ && $8 != "" {
        z = $3 ~ /^0x/ ? hex($3) : $3 + 0
        if (z > 0)
            printf "%.0f %d %s %.0f\n", hex($2), $5 == "GLOBAL" ? 0 : $5 == "WEAK" ? 1 : 2, $8, z
    }' | sort -k1,1n -k2,2n -k3,3 >"$work/symbols"

# Prints the names of the code touched: first the code run natively, then the
# code only valgrind's CPU ran, each name once; writes to "data" the data that
# code reads or writes, to "relocated" the data that only relocation touches.
# An address is given to the symbol that holds it.
awk -v entry="$entry" -v code="$work/code" -v lackey="$work/lackey" -v data="$work/data" \
    -v relocated="$work/relocated" "$hex2dec"'
    # The symbol holding address a, or "" (binary search over start[1..n]).
    function holder(a,   lo, hi, mid) {
        if (n == 0 || a < start[1])
            return ""
        lo = 1
        hi = n
        while (lo < hi) {
            mid = int((lo + hi + 1) / 2)
            if (start[mid] <= a)
                lo = mid
            else
                hi = mid - 1
        }
        return a < start[lo] + size[lo] ? name[lo] : ""
    }
    function touch(a, list,   s) {
        s = holder(a)
        if (s != "" && !(s in listed)) {
            listed[s] = 1
            out[list, ++count[list]] = s
        }
    }
    n == 0 || start[n] != $1 + 0 {
        start[++n] = $1 + 0
        name[n] = $3
        size[n] = $4 + 0
    }
    END {
        while ((getline line < code) > 0)
            touch(line + 0, 1)
        base = -1
        while ((getline line < lackey) > 0) {
            if (line !~ /^( [LSM]|I ) +[0-9a-f]+,/)
                continue
            split(substr(line, 4), f, ",")
            a = hex(f[1])
            if (base < 0)
                base = a - hex(entry)
            if (substr(line, 1, 1) == "I") {
                running = holder(a - base)
                touch(a - base, 2)
            } else {
                touch(a - base, running == "_dl_relocate_static_pie" ? 4 : 3)
            }
        }
        for (l = 1; l <= 2; l++)
            for (i = 1; i <= count[l]; i++)
                print out[l, i]
        for (i = 1; i <= count[3]; i++)
            print out[3, i] >data
        for (i = 1; i <= count[4]; i++)
            print out[4, i] >relocated
    }' "$work/symbols" >"$work/touched"
# Before the data, what holds relocations, packed; after it, the rest of what
# relocation touches, by name, for it touches data in the order of its
# addresses, which is this layout's. Each name once, at its first place.
# --check compares names, not their order: it needs no search.
relr_order=("$work/relr-order")
if $check; then
    relr_order+=(-n)
fi
"${relr_order[@]}" "$program" "$program.map" >"$work/packed"
{ cat "$work/packed" "$work/data" && sort "$work/relocated"; } | awk '!seen[$0]++' >>"$work/touched"
# part: this toolchain's names; others: the file without them
awk -v have="$have" -v part="$work/part" -v others="$work/others" '
    /^# made with: / { mine = $0 == have }
    { print > (mine ? part : others) }' "$order"
touch "$work/part" "$work/others"

if ! $check; then
    if [[ -s $work/part ]]; then # in its place, so that the file keeps its order
        awk -v have="$have" -v touched="$work/touched" '
            /^# made with: / {
                mine = $0 == have
                if (mine) {
                    print
                    while ((getline line < touched) > 0)
                        print line
                }
            }
            !mine' "$order" >"$work/new"
    else
        { cat "$work/others" && echo "$have" && cat "$work/touched"; } >"$work/new"
    fi
    cat "$work/new" >"$order"
    echo "link-order.sh: $(wc -l <"$work/touched") names written to cmake/link-order.txt, under" \
        "\"${have#\# }\""
    exit 0
fi

if [[ ! -s $work/part ]]; then
    echo "link-order.sh: cmake/link-order.txt has no part made with this toolchain:"
    echo "  ${have#\# }"
    grep '^# made with: ' "$order" | sed 's/^# /  it has: /'
    echo "not compared"
    exit 3
fi
grep -v '^#' "$work/part" | sort >"$work/listed"
sort "$work/touched" >"$work/now"
readelf -sW "$program" | awk '$4 == "FUNC" || $4 == "OBJECT" { print $8 }' | sort -u >"$work/defined"
comm -13 "$work/listed" "$work/now" >"$work/unlisted"
comm -23 "$work/listed" "$work/defined" >"$work/gone"
if [[ -s $work/unlisted || -s $work/gone ]]; then
    echo "link-order.sh: cmake/link-order.txt is stale here; bench/link-order.sh makes its part again" >&2
    sed 's/^/  touched, not listed: /' "$work/unlisted" >&2
    sed 's/^/  listed, not in the program: /' "$work/gone" >&2
    exit 1
fi
echo "link-order.sh: cmake/link-order.txt is up to date here ($(wc -l <"$work/now") names touched," \
    "$(wc -l <"$work/listed") listed, \"${have#\# }\")"
