#!/usr/bin/env bash
# Start-up cost of shortest-path beside the floor (one write(2) from a static C
# program) and /bin/echo printing the same line, measured side by side.
#
#   bench/startup.sh [PROGRAM]
#
# PROGRAM defaults to build/shortest-path, built if missing; ROUNDS (2000) sets
# the number of timed runs of each command.
# Needs cc, valgrind and GNU time (/usr/bin/time); uses hyperfine too where installed.
# Exits 1 if a figure misses its target. All run in the caller's environment:
# the C library's start-up scans it, so the counts repeat only for the same one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
line='Shortest Path - Build a Graph and Find the shortest path between node 0 and 444'
rounds=${ROUNDS:-2000}

program=${1:-$here/../build/shortest-path}
if [[ ! -x $program && $# -eq 0 ]]; then
    cmake -S "$here/.." -B "$here/../build" >/dev/null && cmake --build "$here/../build" >/dev/null
fi
program=$(realpath "$program")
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

# Measured in this order: the program, the floor, echo.
names=(shortest-path floor /bin/echo)
each() { # run "$@" once for each command, its argv appended
    "$@" "$program"
    "$@" "$work/floor"
    "$@" /bin/echo "$line"
}

instructions() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
        awk '/refs:/ { gsub(",", "", $NF); print $NF }'
}

peak_kib() { # median of 21 runs
    for _ in $(seq 21); do /usr/bin/time -f %M "$@" 2>&1 >/dev/null; done | sort -n | sed -n 11p
}

mapfile -t ir < <(each instructions)
mapfile -t wall < <("$work/interleave" "$rounds" "$program" -- "$work/floor" -- /bin/echo "$line" |
    cut -d' ' -f1)
hf=()
if command -v hyperfine >/dev/null; then
    hyperfine -N --warmup 100 --runs "$rounds" --export-json "$work/hf.json" \
        "$program" "$work/floor" "/bin/echo $line" >/dev/null 2>&1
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
    for i in 0 1 2; do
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
report "instructions (callgrind: user space, loader included)" "" 3.5 "" "" "${ir[@]}"
report "wall time, median of $rounds interleaved runs" us 1.35 1.0 "" "${wall[@]}"
if ((${#hf[@]})); then
    report "wall time, hyperfine's median of $rounds runs each" us 1.35 1.0 "" "${hf[@]}"
fi
report "peak resident memory (GNU time), median of 21 runs" KiB "" "" 1536 "${rss[@]}"
exit "$missed"
