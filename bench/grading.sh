#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What grading costs: one check of a right program beside five plain runs of
# the same program, on 2 CPUs; and 300 programs checked in one command with
# --jobs 1, 2, 4 and the default, on 4 CPUs.
#
#   [CPUS_2=0,1] [CPUS_4=0-3] [RUNS=30] [CXXFLAGS=-O2] bench/grading.sh [CHECK]
#
# CHECK defaults to build/check/shortest-path-check, built with the default
# preset if missing. The right program is main.cpp with the tests' right search,
# built with c++ $CXXFLAGS. Medians by hyperfine (Debian: hyperfine), each command
# on the CPUs taskset gives it; RUNS runs of the single check, a fifth as many
# of each 300 (at least 3). Exits 1 if a target is missed, 2 if it cannot
# measure.
set -euo pipefail
die() { echo "grading.sh: $*" >&2; exit 2; }
trap 'die "failed at line $LINENO"' ERR
here=$(cd "$(dirname "$0")" && pwd)
cpus2=${CPUS_2:-0,1} cpus4=${CPUS_4:-0-3} runs=${RUNS:-30} cxxflags=${CXXFLAGS:--O2}
[[ $runs =~ ^[1-9][0-9]{0,3}$ && $# -le 1 ]] ||
    die "usage: [CPUS_2=LIST] [CPUS_4=LIST] [RUNS=1..9999] bench/grading.sh [CHECK]"
check=${1:-$here/../build/check/shortest-path-check}
[[ -x $check || $# -ne 0 ]] || (cd "$here/.." && cmake --preset default >/dev/null && cmake --build --preset default >/dev/null)
[[ -x $check ]] || die "$check is not an executable"
for tool in c++ hyperfine taskset python3; do
    command -v $tool >/dev/null || die "no $tool (Debian: g++ hyperfine util-linux python3)"
done
for list in "$cpus2" "$cpus4"; do
    taskset -c "$list" true 2>/dev/null || die "taskset cannot give the CPUs $list"
done
[[ $(taskset -c "$cpus2" nproc) == 2 && $(taskset -c "$cpus4" nproc) == 4 ]] ||
    die "CPUS_2 must name 2 CPUs and CPUS_4 4 (they are $cpus2 and $cpus4)"
work=$(mktemp -d "${TMPDIR:-/tmp}/grading.XXXXXX")
trap 'rm -rf "$work"' EXIT

# main.cpp calling the search after its announcement, as a solver writes it.
sed -e 's/^int main()$/void solve();\nint main()/' -e 's/^    return 0;$/    solve();\n    return 0;/' \
    "$here/../main.cpp" >"$work/main.cpp"
# shellcheck disable=SC2086 # the flags, one word each
c++ -std=c++17 $cxxflags -o "$work/right" "$work/main.cpp" "$here/../tests/right-folder/yours.cpp"
"$check" --seed 1 "$work/right" >/dev/null 2>&1 || die "the check does not pass $work/right"
mkdir "$work/class"
for i in $(seq 300); do cp "$work/right" "$work/class/$i"; done
class=("$work/class/"*)

# The median wall time, in seconds, of a command on CPUS, by hyperfine,
# itself on them, so that no runner's start is counted in the command's.
median() {
    local n=$1 name=$2 cpus=$3
    shift 3
    taskset -c "$cpus" hyperfine -N --style none --warmup 2 --runs "$n" --export-json "$work/$name.json" "$*" \
        >/dev/null 2>>"$work/warned"
    python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$work/$name.json"
}
few=$((runs / 5 > 3 ? runs / 5 : 3))
plain=$(median "$runs" plain "$cpus2" "$work/right")
one=$(median "$runs" one "$cpus2" "$check" --seed 1 "$work/right")
declare -A all
for jobs in 1 2 4 default; do
    option=(--jobs "$jobs")
    [[ $jobs != default ]] || option=()
    all[$jobs]=$(median "$few" "jobs-$jobs" "$cpus4" "$check" --seed 1 "${option[@]}" "${class[*]}")
done

status=0
[[ ! -s $work/warned ]] || echo "grading.sh: hyperfine saw outliers; a busy machine? ($(grep -c . "$work/warned") warnings)" >&2
(python3 - "$plain" "$one" "${all[1]}" "${all[2]}" "${all[4]}" "${all[default]}" "$cpus2" "$cpus4" "$cxxflags" <<'PY'
import sys
plain, one, j1, j2, j4, default = map(float, sys.argv[1:7])
cpus2, cpus4, flags = sys.argv[7:10]
five = 5 * plain
best = min(j1, j2, j4)
rows = [
    (f"one check of a right program (CPUs {cpus2})", f"{one * 1e3:.1f} ms", ""),
    (f"five plain runs of it (5 x one; c++ {flags})", f"{five * 1e3:.1f} ms", ""),
    ("  check / five runs", f"{one / five:.2f}", "<= 2"),
    (f"300 programs, --jobs 1 (CPUs {cpus4})", f"{j1:.2f} s", ""),
    ("300 programs, --jobs 2", f"{j2:.2f} s", ""),
    ("300 programs, --jobs 4", f"{j4:.2f} s", "<= 2 s"),
    ("300 programs, the default", f"{default:.2f} s", ""),
    ("  default / best --jobs", f"{default / best:.2f}", "<= 1.15"),
]
print(f"{'medians':<54} {'measured':>9}   target")
for what, value, target in rows:
    print(f"{what:<54} {value:>9}   {target}")
missed = one / five > 2 or j4 > 2 or default / best > 1.15
sys.exit(1 if missed else 0)
PY
) || status=$?
exit $status
