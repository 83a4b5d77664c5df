#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Start-up cost of shortest-path beside the floor, a C program that makes the
# one write(2) (cc -O2 -static-pie), and /bin/echo printing the same line.
#
#   bench/startup.sh [PROGRAM [OTHER]]
#
# PROGRAM defaults to build/shortest-path, built with the default preset if
# missing; OTHER, another build of it, is measured beside, with no target.
# ROUNDS (2000) timed rounds, RUNS (201) runs counted at exit; each program
# from a copy in BENCH_DIR (default /var/tmp, on disk), dropped from the page
# cache and read back, a second copy of the floor beside to show they agree.
# Needs cc and valgrind. Exits 1 if a target is missed, 2 if it cannot
# measure or the copies disagree. docs/build.md says how and why.
set -euo pipefail
trap 'echo "startup.sh: failed at line $LINENO" >&2; exit 2' ERR
here=$(cd "$(dirname "$0")" && pwd)
line='Shortest Path - Build a Graph and Find the shortest path between node 0 and 444'
rounds=${ROUNDS:-2000} runs=${RUNS:-201}
[[ $rounds =~ ^[1-9][0-9]{0,5}$ && $runs =~ ^[1-9][0-9]{0,4}$ && $# -le 2 ]] || {
    echo "usage: [ROUNDS=1..999999] [RUNS=1..99999] bench/startup.sh [PROGRAM [OTHER]]" >&2
    exit 2
}
program=${1:-$here/../build/shortest-path}
if [[ ! -x $program && $# -eq 0 ]]; then
    (cd "$here/.." && cmake --preset default >/dev/null && cmake --build --preset default >/dev/null)
fi
for p in "$program" ${2:+"$2"}; do
    [[ -x $p && ! -d $p ]] || { echo "startup.sh: $p is not an executable" >&2 && exit 2; }
done
for tool in cc valgrind; do
    command -v $tool >/dev/null || { echo "startup.sh: no $tool (Debian: gcc valgrind)" >&2 && exit 2; }
done

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/startup.XXXXXX")
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/harness" "$here/harness.c"
cc -O2 -static-pie -o "$work/floor.out" "$here/floor.c"
names=(shortest-path floor floor-copy /bin/echo)
cp "$program" "$work/shortest-path"
cp "$work/floor.out" "$work/floor"
cp "$work/floor.out" "$work/floor-copy"
cp /bin/echo "$work/echo"
files=("$work/shortest-path" "$work/floor" "$work/floor-copy" "$work/echo")
if (($# == 2)); then
    names+=(other)
    files+=("$work/other")
    cp "$2" "$work/other"
fi
for f in "${files[@]}"; do
    sync "$f"
    dd if="$f" iflag=nocache count=0 status=none
    cat "$f" >/dev/null
done
argv() { # I: the command of name I, a word a line
    echo "${files[$1]}"
    [[ ${files[$1]} != */echo ]] || echo "$line"
}

want=$("$work/floor" | od -An -c)
ir=() ir_empty=() exits=() cmds=()
for i in "${!files[@]}"; do
    mapfile -t cmd < <(argv "$i")
    [[ $("${cmd[@]}" | od -An -c) == "$want" ]] ||
        { echo "startup.sh: ${names[i]} does not print what the floor prints" >&2 && exit 2; }
    for env in env "env -i"; do
        n=$($env "$(command -v valgrind)" --tool=callgrind --callgrind-out-file=/dev/null "${cmd[@]}" \
            2>&1 >/dev/null | awk '/refs:/ { gsub(",", "", $NF); print $NF }')
        [[ -n $n ]] || { echo "startup.sh: callgrind counted nothing for ${names[i]}" >&2 && exit 2; }
        [[ $env == env ]] && ir+=("$n") || ir_empty+=("$n")
    done
    exits+=("$("$work/harness" exit "$runs" "${cmd[@]}")")
    ((i == 0)) || cmds+=(--)
    cmds+=("${cmd[@]}")
done
"$work/harness" rounds "$rounds" "${cmds[@]}" >"$work/wall"

missed=0
verdict() { # TEXT within|MISSED|...
    printf '  target: %s - %s\n' "$1" "$2"
    [[ $2 != MISSED ]] || missed=1
}
group() { sed ':a; s/\B[0-9]\{3\}\>/,&/; ta; s/^[0-9]/+&/' <<<"$1"; }
cpu=$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo)
# shellcheck source=/dev/null # the machine's own
os=$(. /etc/os-release && echo "$PRETTY_NAME")
echo "shortest-path start-up, $(date -u +%F), $os, ${cpu:-unknown CPU}, $(nproc) cores," \
    "load $(cut -d' ' -f1-3 /proc/loadavg), Linux $(uname -r)"
echo "environment: $(env | grep -c =) variables, $(env | wc -c) bytes; floor: cc -O2 -static-pie ($(cc --version | sed -n 1p));" \
    "each copy dropped from the page cache and read back, in ${BENCH_DIR:-/var/tmp}"

for set in ir ir_empty; do
    declare -n v=$set
    [[ $set == ir ]] && printf '\ninstructions (callgrind), this environment\n' ||
        printf '\ninstructions (callgrind), env -i\n'
    for i in "${!names[@]}"; do
        printf '  %-14s %10s' "${names[i]}" "$(group "${v[i]}" | tr -d +)"
        ((i == 1)) || printf '  %9s above the floor' "$(group "$((v[i] - v[1]))")"
        echo
    done
    verdict "<= 27,000 above the floor" "$( ((v[0] - v[1] <= 27000)) && echo within || echo MISSED)"
done

printf '\nat exit: median [least-most] of %s runs\n  %-14s %-14s %s\n' "$runs" "" "minor faults" "resident set, KiB"
for i in "${!names[@]}"; do
    read -r mn mn_lo mn_hi rs rs_lo rs_hi <<<"${exits[i]}"
    printf '  %-14s %-14s %s\n' "${names[i]}" "$mn [$mn_lo-$mn_hi]" "$rs [$rs_lo-$rs_hi]"
done
read -r p_mn _ _ p_rs _ <<<"${exits[0]}"
read -r f_mn _ _ f_rs _ <<<"${exits[1]}"
verdict "minor faults <= the floor's + 6 ($((f_mn + 6)))" "$( ((p_mn <= f_mn + 6)) && echo within || echo MISSED)"
verdict "resident set <= the floor's ($f_rs KiB)" "$( ((p_rs <= f_rs)) && echo within || echo MISSED)"

# ratio I J: median, quartiles and 95% interval of the median (by ranks) of
# the paired ratio of commands I and J
ratio() {
    awk -v i="$(($1 + 1))" -v j="$(($2 + 1))" '{ print $i / $j }' "$work/wall" | sort -g | awk '
        { v[NR] = $1 }
        END {
            h = 0.98 * sqrt(NR); lo = int(NR / 2 - h); hi = int(NR / 2 + 1 + h + 0.999)
            printf "%.4f %.4f %.4f\n", v[int((NR + 1) / 2)], v[(lo < 1) ? 1 : lo], v[(hi > NR) ? NR : hi]
        }'
}
printf '\nwall time, %s rounds in shuffled order: median us, and the ratios of paired runs (95%% interval)\n' "$rounds"
for i in "${!names[@]}"; do
    printf '  %-14s %8s\n' "${names[i]}" "$(awk -v i=$((i + 1)) '{ print $i }' "$work/wall" | sort -g |
        awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
done
gate() { # I J TARGET: prints the ratio; gated where TARGET is given
    read -r med lo hi <<<"$(ratio "$1" "$2")"
    printf '  %-27s %.3fx (%.3f-%.3f)\n' "${names[$1]} / ${names[$2]}" "$med" "$lo" "$hi"
    [[ -n ${3-} ]] || return 0
    verdict "<= ${3}x ${names[$2]}" "$(awk -v m="$med" -v lo="$lo" -v t="$3" \
        'BEGIN { print m <= t ? "within" : lo <= t ? "within the noise" : "MISSED" }')"
}
read -r agree lo hi <<<"$(ratio 2 1)"
printf '  %-27s %.3fx (%.3f-%.3f): ' "floor-copy / floor" "$agree" "$lo" "$hi"
if awk -v a="$agree" -v lo="$lo" -v hi="$hi" 'BEGIN { exit !(a >= 0.995 && a <= 1.005 && hi - lo <= 0.02) }'; then
    echo "byte-identical copies agree within 0.5%"
else
    echo "DISAGREE by more than 0.5%, or the interval is wider than 2%: the figures are not to be trusted"
    disagree=1
fi
gate 0 1 1.07
# In the C locale echo costs little more than the floor, and no program can
# be a fraction of it: the target holds where echo loads a locale.
locale=${LC_ALL:-${LC_MESSAGES:-${LANG:-C}}}
if [[ $locale == C || $locale == POSIX ]]; then
    gate 0 3
    echo "  target: <= 0.6x /bin/echo - not gated: echo loads no locale ($locale)"
else
    gate 0 3 0.6
fi
if ((${#names[@]} == 5)); then
    gate 4 1
    gate 4 3
fi
((!${disagree-0})) || exit 2
exit "$missed"
