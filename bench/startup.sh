#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Start-up cost of shortest-path beside the floor, a C program that makes the
# one write(2), built -static-pie with cc's defaults, and /bin/echo printing
# the same line, measured side by side.
#
#   bench/startup.sh [PROGRAM [OTHER]]
#
# PROGRAM defaults to build/shortest-path, built with the default preset if
# missing. OTHER, another build of it, is measured beside it, with no target.
# ROUNDS (2000) sets the number of timed rounds, RUNS (201) the number of runs
# counted for page faults and resident set. Needs cc and valgrind (Debian: gcc
# valgrind).
#
# Instructions are counted by callgrind, in the caller's environment and in an
# empty one; the C library's start-up scans the environment, so the cost above
# the floor is what compares across environments, and is what is gated.
# Page faults and resident set are read at the program's exit (ptrace,
# bench/exitstat.c). Wall time comes from rounds in shuffled order
# (bench/interleave.c), gated on the median ratio of paired runs: missed only
# where the 95% interval of that median lies above the target.
# Exits 1 if a figure misses its target, 2 if it cannot measure.
set -euo pipefail
# Whatever fails unforeseen is a failure to measure, not a verdict.
trap 'echo "startup.sh: failed at line $LINENO" >&2; exit 2' ERR
here=$(cd "$(dirname "$0")" && pwd)
line='Shortest Path - Build a Graph and Find the shortest path between node 0 and 444'
rounds=${ROUNDS:-2000}
runs=${RUNS:-201}
if [[ ! $rounds =~ ^[1-9][0-9]{0,5}$ || ! $runs =~ ^[1-9][0-9]{0,4}$ ]]; then
    echo "startup.sh: ROUNDS is 1 to 999999 and RUNS 1 to 99999" >&2
    exit 2
fi
if (($# > 2)); then
    echo "usage: bench/startup.sh [PROGRAM [OTHER]]" >&2
    exit 2
fi

program=${1:-$here/../build/shortest-path}
if [[ ! -x $program && $# -eq 0 ]]; then
    (cd "$here/.." && cmake --preset default >/dev/null && cmake --build --preset default >/dev/null)
fi
for p in "$program" ${2:+"$2"}; do
    if [[ ! -x $p || -d $p ]]; then
        echo "startup.sh: $p is not an executable" >&2
        exit 2
    fi
done
for tool in cc valgrind; do
    if ! command -v "$tool" >/dev/null; then
        echo "startup.sh: $tool is missing (Debian packages: gcc valgrind)" >&2
        exit 2
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -static-pie -o "$work/floor.out" "$here/floor.c"
for tool in interleave exitstat; do
    cc -O2 -o "$work/$tool" "$here/$tool.c"
done

# The commands, in the order they are reported: each one's words joined by
# the unit separator, which no path here holds; argv_of I splits one into argv.
us=$'\x1f'
names=(shortest-path floor /bin/echo)
# The floor and the programs are measured from copies made alike, so that
# their pages come into the page cache alike.
cp "$work/floor.out" "$work/floor"
cp "$program" "$work/shortest-path"
cmds=("$work/shortest-path" "$work/floor" "/bin/echo$us$line")
if (($# == 2)); then
    cp "$2" "$work/other"
    names+=(other)
    cmds+=("$work/other")
fi
argv_of() { IFS=$us read -r -a argv <<<"${cmds[$1]}"; }

callgrind() { # [env -i] -- CMD...: callgrind's count of CMD's instructions
    local prefix=() n
    while [[ $1 != -- ]]; do prefix+=("$1") && shift; done
    shift
    n=$("${prefix[@]}" "$(command -v valgrind)" --tool=callgrind --callgrind-out-file=/dev/null \
        "$@" 2>&1 >/dev/null | awk '/refs:/ { gsub(",", "", $NF); print $NF }')
    [[ -n $n ]] || { echo "startup.sh: callgrind counted nothing for $*" >&2 && return 1; }
    echo "$n"
}

# Only a run that prints the very same bytes is a fair comparison.
printed() { "$@" | od -An -c; }
want=$(printed "$work/floor")
ir=() ir_empty=() exits=() interleave=("$work/interleave" "$rounds")
for i in "${!cmds[@]}"; do
    argv_of "$i"
    if [[ $(printed "${argv[@]}") != "$want" ]]; then
        echo "startup.sh: ${names[$i]} does not print what the floor prints" >&2
        exit 2
    fi
    ir+=("$(callgrind -- "${argv[@]}")")
    ir_empty+=("$(callgrind env -i -- "${argv[@]}")")
    exits+=("$("$work/exitstat" "$runs" "${argv[@]}")")
    ((i == 0)) || interleave+=(--)
    interleave+=("${argv[@]}")
done
"${interleave[@]}" >"$work/wall"

# Everything below is arithmetic in awk: grouped digits, quantiles, verdicts.
awk_lib='
function group(x,   s, r) {
    s = sprintf("%.0f", x)
    r = ""
    while (length(s) > 3) {
        r = "," substr(s, length(s) - 2) r
        s = substr(s, 1, length(s) - 3)
    }
    return s r
}'
# quantiles FILE COLUMN-EXPRESSION: median, quartiles and the 95% interval of
# the median (distribution-free, by ranks) of an awk expression over rows.
quantiles() {
    awk "{ print $2 }" "$1" | sort -g | awk '
        { v[NR] = $1 }
        END {
            n = NR
            h = 0.98 * sqrt(n)
            lo = int(n / 2 - h); if (lo < 1) lo = 1
            hi = int(n / 2 + 1 + h + 0.999); if (hi > n) hi = n
            printf "%s %s %s %s %s\n", v[int((n + 1) / 2)], v[int(n / 4) + 1], v[int(3 * n / 4) + 1], v[lo], v[hi]
        }'
}

missed=0
verdict() { # TEXT OK: prints the target line, notes a miss
    printf '  target for shortest-path: %s - %s\n' "$1" "$2"
    [[ $2 != MISSED ]] || missed=1
}

env_vars=$(env | grep -c '=' || true)
env_bytes=$(env | wc -c)
cpu=$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo)
os=$(sed -n 's/^PRETTY_NAME="\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' /etc/os-release 2>/dev/null || true)
echo "shortest-path start-up, $(date -u +%F), ${os:-unknown system}, ${cpu:-unknown CPU}," \
    "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), Linux $(uname -r)"
echo "environment: $env_vars variables, $env_bytes bytes; floor: cc -O2 -static-pie" \
    "($(cc --version | sed -n 1p))"

instructions() { # TITLE VALUE...
    local title=$1
    shift
    printf '\n%s\n' "$title"
    awk -v names="${names[*]}" -v values="$*" "$awk_lib"'
        BEGIN {
            n = split(names, name, " "); split(values, v, " ")
            for (i = 1; i <= n; i++) {
                extra = i == 2 ? "" : sprintf("%+9s above the floor  %5.2fx floor", \
                    (v[i] >= v[2] ? "+" : "-") group(v[i] >= v[2] ? v[i] - v[2] : v[2] - v[i]), v[i] / v[2])
                printf "  %-14s %10s  %s\n", name[i], group(v[i]), extra
            }
        }'
    verdict "<= 27,000 above the floor" \
        "$(awk -v x="$1" -v f="$2" 'BEGIN { print x - f <= 27000 ? "within" : "MISSED" }')"
}
instructions "instructions in this environment (callgrind: user space, loader included)" "${ir[@]}"
instructions "instructions in an empty environment (env -i)" "${ir_empty[@]}"

printf '\nat exit (ptrace): median [least-most] of %s runs\n' "$runs"
printf '  %-14s %-16s %s\n' "" "minor faults" "resident set, KiB"
for i in "${!names[@]}"; do
    read -r mn mn_lo mn_hi rs rs_lo rs_hi <<<"${exits[$i]}"
    printf '  %-14s %-16s %s\n' "${names[$i]}" "$mn [$mn_lo-$mn_hi]" "$rs [$rs_lo-$rs_hi]"
done
read -r p_mn _ _ p_rs _ <<<"${exits[0]}"
read -r f_mn _ _ f_rs _ <<<"${exits[1]}"
verdict "minor faults <= the floor's + 6 ($((f_mn + 6)))" \
    "$( ((p_mn <= f_mn + 6)) && echo within || echo MISSED)"
verdict "resident set <= the floor's ($f_rs KiB)" "$( ((p_rs <= f_rs)) && echo within || echo MISSED)"

printf '\nwall time, us, %s rounds in shuffled order: median [quartiles]\n' "$rounds"
for i in "${!names[@]}"; do
    read -r med q1 q3 _ <<<"$(quantiles "$work/wall" "\$$((i + 1))")"
    printf '  %-14s %8s [%s-%s]\n' "${names[$i]}" "$med" "$q1" "$q3"
done
# ratio I J: the median ratio of paired runs of commands I and J, and the 95%
# interval of that median
ratio() {
    local med lo hi
    read -r med _ _ lo hi <<<"$(quantiles "$work/wall" "\$$(($1 + 1)) / \$$(($2 + 1))")"
    printf '  %-27s %.3fx (95%% interval of the median %.3f-%.3f)\n' \
        "${names[$1]} / ${names[$2]}" "$med" "$lo" "$hi"
    r_med=$med r_lo=$lo
}
gate() { # TARGET REFERENCE: the verdict on the last ratio
    verdict "<= ${1}x ${names[$2]}" "$(awk -v m="$r_med" -v lo="$r_lo" -v t="$1" \
        'BEGIN { print m <= t ? "within" : lo <= t ? "within the noise" : "MISSED" }')"
}
ratio 0 1 && gate 1.06 1
# The target holds where echo loads a locale; in the C locale echo costs
# little more than the floor, and no program can be a fraction of it.
ratio 1 2
ratio 0 2
locale=${LC_ALL:-${LC_MESSAGES:-${LANG:-C}}}
if [[ $locale == C || $locale == POSIX ]]; then
    printf '  target for shortest-path: <= 0.6x /bin/echo - not gated: echo loads no locale (%s)\n' "$locale"
else
    gate 0.6 2
fi
if ((${#names[@]} == 4)); then
    ratio 3 1
    ratio 3 2
fi
exit "$missed"
