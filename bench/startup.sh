#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Start-up cost of shortest-path beside the floor (one write(2) from a static C
# program) and /bin/echo printing the same line, measured side by side.
#
#   bench/startup.sh [PROGRAM [OTHER]]
#
# PROGRAM defaults to build/shortest-path, built with the default preset if
# missing. OTHER, another build of it, is measured beside it for comparison,
# with no target of its own. ROUNDS (2000) sets the number of timed runs of each.
# Needs cc, valgrind and GNU time (/usr/bin/time); uses hyperfine too where installed.
# Exits 1 if a figure misses its target. The C library's start-up scans the
# environment, so instructions are counted both in the caller's environment
# (repeatable only for the same one) and in an empty one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
line='Shortest Path - Build a Graph and Find the shortest path between node 0 and 444'
rounds=${ROUNDS:-2000}

program=${1:-$here/../build/shortest-path}
if [[ ! -x $program && $# -eq 0 ]]; then
    (cd "$here/.." && cmake --preset default >/dev/null && cmake --build --preset default >/dev/null)
fi
program=$(realpath "$program")
other=${2:+$(realpath "$2")}
for tool in cc valgrind /usr/bin/time; do
    if ! command -v "$tool" >/dev/null; then
        echo "startup.sh: $tool is missing (Debian packages: gcc valgrind time)" >&2
        exit 2
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -static -o "$work/floor" "$here/floor.c"
cc -O2 -o "$work/interleave" "$here/interleave.c"

# Measured in this order: the program, the floor, echo, and the other build.
names=(shortest-path floor /bin/echo ${other:+other})
each() { # run "$@" once for each command, its argv appended
    "$@" "$program"
    "$@" "$work/floor"
    "$@" /bin/echo "$line"
    [[ -z $other ]] || "$@" "$other"
}

# Only a run that prints the very same bytes is a fair comparison.
printed() { "$@" | od -An -c; }
want=$(printed "$work/floor")
for cmd in "$program" "/bin/echo $line" ${other:+"$other"}; do
    # shellcheck disable=SC2086 # echo's line is its arguments
    if [[ $(printed $cmd) != "$want" ]]; then
        echo "startup.sh: ${cmd%% *} does not print what the floor prints" >&2
        exit 2
    fi
done

callgrind() { # [env -i] -- CMD...: callgrind's count of CMD's instructions
    local prefix=()
    while [[ $1 != -- ]]; do prefix+=("$1") && shift; done
    shift
    "${prefix[@]}" "$(command -v valgrind)" --tool=callgrind --callgrind-out-file=/dev/null "$@" \
        2>&1 >/dev/null | awk '/refs:/ { gsub(",", "", $NF); print $NF }'
}

peak_kib() { # median of 21 runs
    for _ in $(seq 21); do /usr/bin/time -f %M "$@" 2>&1 >/dev/null; done | sort -n | sed -n 11p
}

mapfile -t ir < <(each callgrind --)
mapfile -t ir_empty < <(each callgrind env -i --)
mapfile -t wall < <("$work/interleave" "$rounds" "$program" -- "$work/floor" -- /bin/echo "$line" \
    ${other:+-- "$other"} | cut -d' ' -f1)
hf=()
if command -v hyperfine >/dev/null; then
    hyperfine -N --warmup 100 --runs "$rounds" --export-json "$work/hf.json" \
        "$program" "$work/floor" "/bin/echo $line" ${other:+"$other"} >/dev/null 2>&1
    mapfile -t hf < <(awk -F': ' '/"median"/ { sub(",", "", $2); printf "%.1f\n", $2 * 1e6 }' \
        "$work/hf.json")
fi
mapfile -t rss < <(each peak_kib)

missed=0
# report TITLE UNIT MAX-TIMES-FLOOR MAX-TIMES-ECHO MAX-ABSOLUTE VALUE...   (empty: no target)
report() {
    local title=$1 unit=$2 floor_max=$3 echo_max=$4 abs_max=$5
    shift 5
    local v=("$@") i
    printf '\n%s\n' "$title"
    for i in "${!names[@]}"; do
        awk -v n="${names[$i]}" -v x="${v[$i]}" -v f="$2" -v e="$3" -v u="$unit" \
            'BEGIN { printf "  %-14s %12s %-3s %6.2fx floor %6.2fx echo\n", n, x, u, x / f, x / e }'
    done
    local verdict
    verdict=$(awk -v x="$1" -v f="$2" -v e="$3" -v fm="$floor_max" -v em="$echo_max" -v am="$abs_max" \
        'BEGIN { ok = (fm == "" || x / f <= fm) && (em == "" || x / e <= em) && (am == "" || x <= am)
                 print ok ? "within" : "MISSED" }')
    printf '  target for shortest-path: %s%s%s- %s\n' "${floor_max:+<= ${floor_max}x floor }" \
        "${echo_max:+<= ${echo_max}x echo }" "${abs_max:+<= $abs_max $unit }" "$verdict"
    [[ $verdict == within ]] || missed=1
}

echo "shortest-path start-up, $(date -u +%F), $(nproc) cores, Linux $(uname -r)"
report "instructions in this environment (callgrind: user space, loader included)" "" 2.1 "" "" \
    "${ir[@]}"
report "instructions in an empty environment (env -i)" "" 3.6 "" "" "${ir_empty[@]}"
report "wall time, median of $rounds interleaved runs" us 1.2 0.7 "" "${wall[@]}"
if ((${#hf[@]})); then
    report "wall time, hyperfine's median of $rounds runs each" us 1.2 0.7 "" "${hf[@]}"
fi
report "peak resident memory (GNU time), median of 21 runs" KiB "" "" 1000 "${rss[@]}"
exit "$missed"
