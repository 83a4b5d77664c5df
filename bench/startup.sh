#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Start-up cost of shortest-path beside the floor, a C program that makes the
# one write(2) (cc -O2 -static-pie), and /bin/echo printing the same line.
#
#   [ROUNDS=2000] [RUNS=201] bench/startup.sh [PROGRAM [OTHER]]
#
# PROGRAM defaults to build/shortest-path, built with the default preset if
# missing; OTHER, another build of it, is measured beside, with no target.
# ROUNDS timed rounds, RUNS runs counted at exit; each program from a copy in
# BENCH_DIR (default /var/tmp, on disk), dropped from the page cache and read
# back, a second copy of the floor beside to show they agree. Needs cc and
# valgrind. Exits 1 if a target is missed, 2 if it cannot measure or the
# copies disagree. docs/build.md says how and why.
set -euo pipefail
die() { echo "startup.sh: $*" >&2; exit 2; }
trap 'die "failed at line $LINENO"' ERR
here=$(cd "$(dirname "$0")" && pwd)
line='Shortest Path - Build a Graph and Find the shortest path between node 0 and 444'
rounds=${ROUNDS:-2000} runs=${RUNS:-201}
[[ $rounds =~ ^[1-9][0-9]{0,5}$ && $runs =~ ^[1-9][0-9]{0,4}$ && $# -le 2 ]] ||
    die "usage: [ROUNDS=1..999999] [RUNS=1..99999] bench/startup.sh [PROGRAM [OTHER]]"
program=${1:-$here/../build/shortest-path}
[[ -x $program || $# -ne 0 ]] || (cd "$here/.." && cmake --preset default >/dev/null && cmake --build --preset default >/dev/null)
for tool in cc valgrind; do
    command -v $tool >/dev/null || die "no $tool (Debian: gcc valgrind)"
done
work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/startup.XXXXXX")
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/harness" "$here/harness.c"
cc -O2 -static-pie -o "$work/floor.out" "$here/floor.c"
names=(shortest-path floor floor-copy /bin/echo) from=("$program" "$work/floor.out" "$work/floor.out" /bin/echo)
(($# < 2)) || names+=(other) from+=("$2")

# Each copy written out, dropped from the page cache and read back; then
# counted by callgrind in this environment (ir[I]) and in env -i (ir[-iI]),
# and at exit; all in the same rounds at the end.
want=$("$work/floor.out" | od -An -c)
declare -A ir
exits=() cmds=()
for i in "${!names[@]}"; do
    [[ -x ${from[i]} && ! -d ${from[i]} ]] || die "${from[i]} is not an executable"
    cmd=("$work/${names[i]##*/}")
    [[ ${cmd[0]} != */echo ]] || cmd+=("$line")
    cp "${from[i]}" "${cmd[0]}"
    sync "${cmd[0]}"
    dd if="${cmd[0]}" iflag=nocache count=0 status=none
    cat "${cmd[0]}" >/dev/null
    [[ $("${cmd[@]}" | od -An -c) == "$want" ]] || die "${names[i]} does not print what the floor prints"
    for e in "" -i; do
        ir[$e$i]=$(env ${e:+"$e"} "$(command -v valgrind)" --tool=callgrind --callgrind-out-file=/dev/null "${cmd[@]}" \
            2>&1 >/dev/null | awk '/refs:/ { gsub(",", "", $NF); print $NF }')
        [[ -n ${ir[$e$i]} ]] || die "callgrind counted nothing for ${names[i]}"
    done
    exits+=("$("$work/harness" exit "$runs" "${cmd[@]}")")
    ((i == 0)) || cmds+=(--)
    cmds+=("${cmd[@]}")
done
"$work/harness" rounds "$rounds" "${cmds[@]}" >"$work/wall"

missed=0
verdict() { # TEXT within|MISSED|...
    echo "  target: $1 - $2"
    [[ $2 != MISSED ]] || missed=1
}
met() { if (($1)); then echo within; else echo MISSED; fi; }
group() { sed ':a; s/\B[0-9]\{3\}\>/,&/; ta; s/^[0-9]/+&/' <<<"$1"; }
cpu=$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo)
# shellcheck source=/dev/null # the machine's own
os=$(. /etc/os-release && echo "$PRETTY_NAME")
echo "shortest-path start-up, $(date -u +%F), $os, ${cpu:-unknown CPU}, $(nproc) cores," \
    "load $(cut -d' ' -f1-3 /proc/loadavg), Linux $(uname -r)"
echo "environment: $(env | grep -c =) variables, $(env | wc -c) bytes; floor: cc -O2 -static-pie ($(cc --version | sed -n 1p));" \
    "each copy dropped from the page cache and read back, in ${BENCH_DIR:-/var/tmp}"
for e in "" -i; do
    title=${e:+env -i}
    printf '\ninstructions (callgrind), %s\n' "${title:-this environment}"
    for i in "${!names[@]}"; do
        printf '  %-14s %10s' "${names[i]}" "$(group "${ir[$e$i]}" | tr -d +)"
        ((i == 1)) || printf '  %9s above the floor' "$(group "$((ir[$e$i] - ir[${e}1]))")"
        echo
    done
    verdict "<= 27,000 above the floor" "$(met $((ir[${e}0] - ir[${e}1] <= 27000)))"
done

printf '\nat exit: median [least-most] of %s runs\n  %-14s %-14s %s\n' "$runs" "" "minor faults" "resident set, KiB"
for i in "${!names[@]}"; do
    read -r mn mn_lo mn_hi rs rs_lo rs_hi <<<"${exits[i]}"
    printf '  %-14s %-14s %s\n' "${names[i]}" "$mn [$mn_lo-$mn_hi]" "$rs [$rs_lo-$rs_hi]"
done
read -r p_mn _ _ p_rs _ <<<"${exits[0]}"
read -r f_mn _ _ f_rs _ <<<"${exits[1]}"
verdict "minor faults <= the floor's + 6 ($((f_mn + 6)))" "$(met $((p_mn <= f_mn + 6)))"
verdict "resident set <= the floor's ($f_rs KiB)" "$(met $((p_rs <= f_rs)))"

# The median of I's wall times, or of the ratios of I's and J's paired runs
# with its 95% interval (by ranks) as "MEDIAN LOW HIGH".
median() {
    awk -v i="$(($1 + 1))" -v j="$((${2--1} + 1))" '{ print j ? $i / $j : $i }' "$work/wall" | sort -g | awk '
        { v[NR] = $1 }
        END {
            h = 0.98 * sqrt(NR); lo = int(NR / 2 - h); hi = int(NR / 2 + 1 + h + 0.999)
            print v[int((NR + 1) / 2)], v[(lo < 1) ? 1 : lo], v[(hi > NR) ? NR : hi]
        }'
}
printf '\nwall time, %s rounds in shuffled order: median us, and the ratios of paired runs (95%% interval)\n' "$rounds"
for i in "${!names[@]}"; do
    printf '  %-14s %8s\n' "${names[i]}" "$(median "$i" | cut -d' ' -f1)"
done
ratio() { # I J: the line of their paired runs' ratio, unended; sets med lo hi
    read -r med lo hi <<<"$(median "$1" "$2")"
    printf '  %-27s %.3fx (%.3f-%.3f)' "${names[$1]} / ${names[$2]}" "$med" "$lo" "$hi"
}
gate() { # I J [TARGET]: the ratio's line, and where TARGET is given its verdict
    ratio "$1" "$2"
    echo
    [[ -n ${3-} ]] || return 0
    verdict "<= ${3}x ${names[$2]}" "$(awk -v m="$med" -v lo="$lo" -v t="$3" \
        'BEGIN { print m <= t ? "within" : lo <= t ? "within the noise" : "MISSED" }')"
}
ratio 2 1
if awk -v a="$med" -v lo="$lo" -v hi="$hi" 'BEGIN { exit !(a >= 0.995 && a <= 1.005 && hi - lo <= 0.02) }'; then
    echo ": byte-identical copies agree within 0.5%"
else
    echo ": DISAGREE by more than 0.5%, or the interval is wider than 2%: the figures are not to be trusted"
    disagree=1
fi
gate 0 1 1.07
# In the C locale echo costs little more than the floor, and no program can
# be a fraction of it: the target holds where echo loads a locale.
locale=${LC_ALL:-${LC_MESSAGES:-${LANG:-C}}}
if [[ $locale == C || $locale == POSIX ]]; then
    gate 0 3
    echo "  target: <= 0.7x /bin/echo - not gated: echo loads no locale ($locale)"
else
    gate 0 3 0.7
fi
((${#names[@]} < 5)) || { gate 4 1 && gate 4 3; }
((!${disagree-0})) || exit 2
exit "$missed"
