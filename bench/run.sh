#!/bin/sh
# Benchmarks diskmodel against the least any implementation must run and against what a user
# would write instead, and prints one table row per measure with its target. It asserts nothing
# and exits 0 once the table is printed.
#
#   bench/run.sh                   builds the release program and the benchmark's tools, runs it all
#   BENCH_ROUNDS_FACTOR=5 bench/run.sh   five times the rounds, for a steadier table
#   taskset -c 0,1 bench/run.sh    on two cores, as CI has
#   bench/run.sh --smoke --program PATH --work DIR   one tiny round of each row on a built program
#
# Each row runs its two commands in turn, in a fresh random order each round, and reports the
# median of the per-round ratios (bench/runner.c).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)

program=""
work="$root/build/bench"
smoke=false
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=true ;;
    --program) program=$2; shift ;;
    --work) work=$2; shift ;;
    *) echo "usage: $0 [--smoke] [--program PATH] [--work DIR]" >&2; exit 2 ;;
  esac
  shift
done

if [ -z "$program" ]; then
  (cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release >/dev/null)
  program="$root/build/release/diskmodel"
fi
# The runner takes absolute paths only.
program="$(cd "$(dirname "$program")" && pwd)/$(basename "$program")"
mkdir -p "$work"
work=$(cd "$work" && pwd)

# The tools are static, so that none of them spends its time in the dynamic loader.
mkdir -p "$work/instant" "$work/endless"
cc=${CC:-cc}
for tool in runner floor getline_loop fake_hwinfo fake_smartctl; do
  $cc -O2 -static -o "$work/$tool" "$root/bench/$tool.c"
done
$cc -O2 -static -DENDLESS -o "$work/fake_smartctl_endless" "$root/bench/fake_smartctl.c"
# The floor as a dynamically linked program: what loading the shared C library alone costs.
$cc -O2 -o "$work/floor_shared" "$root/bench/floor.c"
ln -sf ../fake_hwinfo "$work/instant/hwinfo"
ln -sf ../fake_smartctl "$work/instant/smartctl"
ln -sf ../fake_hwinfo "$work/endless/hwinfo"
ln -sf ../fake_smartctl_endless "$work/endless/smartctl"

factor=${BENCH_ROUNDS_FACTOR:-1}
if $smoke; then
  instantRounds=2 realRounds=1 scaleRounds=1 warmup=0
  small=65536 large=1048576
else
  instantRounds=$((1000 * factor)) realRounds=$((40 * factor)) scaleRounds=$((10 * factor)) warmup=20
  small=16777216 large=1073741824
fi
system=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
fakes="PATH=$work/instant:$system"
endless="PATH=$work/endless:$system"
runner="$work/runner"
pipeline="smartctl -a \$(hwinfo --short --disk | sed -n 2p | cut -c3-10) | grep -m1 'Device Model:'"

# row MEASURE VALUE TARGET (<=N or >=N) DETAIL
row() {
  verdict=$(awk -v v="$2" -v t="$3" 'BEGIN {
    n = substr(t, 3) + 0
    if (v == "-" || t == "-") print ""
    else if (substr(t, 1, 2) == "<=") print (v + 0 <= n ? "met" : "MISSED")
    else print (v + 0 >= n ? "met" : "MISSED") }')
  printf '%-58s %8s %8s  %-6s %s\n' "$1" "$2" "$3" "$verdict" "$4"
}
field() { echo "$1" | cut -d' ' -f"$2"; }
size() {
  awk -v b="$1" 'BEGIN {
    if (b >= 1073741824) printf "%g GiB", b / 1073741824
    else if (b >= 1048576) printf "%g MiB", b / 1048576
    else printf "%g KiB", b / 1024 }'
}
# The exit status of the program, when a row's runs of it did not end with 0.
statusNote() { [ "$1" = 0 ] || echo " (program exit $1)"; }

echo "diskmodel benchmark: $(nproc) cores, $instantRounds rounds for instant tools, medians of per-round ratios"
echo "program: $program ($(readelf -d "$program" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p' | tr '\n' ' '))"
check=$(env "$fakes" "$program" 2>&1 || true)
[ "$check" = "$(printf 'Hello World!\nModel: Samsung SSD 870 EVO 1TB')" ] ||
  echo "warning: with the fake tools the program printed: $check"
echo
printf '%-58s %8s %8s  %-6s %s\n' "measure" "result" "target" "" "medians A / B"

own=$("$runner" time "$instantRounds" "$warmup" -- "$fakes" "$program" -- "$fakes" "$work/floor")
row "own cost: program / floor, instant fake tools" "$(field "$own" 1)" "<=1.10" \
  "$(field "$own" 3) / $(field "$own" 4) ms$(statusNote "$(field "$own" 9)")"
shared=$("$runner" time "$instantRounds" "$warmup" -- "$fakes" "$work/floor_shared" -- "$fakes" "$work/floor")
row "  reference: floor on the shared C library / floor" "$(field "$shared" 1)" "-" \
  "$(field "$shared" 3) / $(field "$shared" 4) ms"

shell=$("$runner" time "$instantRounds" "$warmup" -- "$fakes" /bin/sh -c "$pipeline" -- "$fakes" "$program")
row "shell pipeline / program, wall time" "$(field "$shell" 1)" ">=1.5" \
  "$(field "$shell" 3) / $(field "$shell" 4) ms$(statusNote "$(field "$shell" 10)")"
row "shell pipeline / program, CPU time of the process tree" "$(field "$shell" 2)" ">=2.0" \
  "$(field "$shell" 5) / $(field "$shell" 6) ms"

if PATH=$system command -v hwinfo >/dev/null && PATH=$system command -v smartctl >/dev/null; then
  # The device the program looks up: the listing's second line, cut and trimmed as it does.
  device=$(PATH=$system hwinfo --short --disk 2>/dev/null | sed -n 2p | cut -c3-10 | sed 's/^[ \t]*//; s/[ \t]*$//')
  real=$("$runner" time "$realRounds" 2 -- "PATH=$system" "$program" -- "PATH=$system" "$work/floor" "$device")
  row "real tools: program / the two tools alone (${device:-no disk})" "$(field "$real" 1)" "<=1.02" \
    "$(field "$real" 3) / $(field "$real" 4) ms"
else
  row "real tools: program / the two tools alone" "-" "<=1.02" "hwinfo or smartctl is not installed"
fi

scale=$("$runner" time "$scaleRounds" 1 -- "BENCH_LISTING_BYTES=$large" "$fakes" "$program" -- \
  "BENCH_LISTING_BYTES=$large" "$fakes" /bin/sh -c "hwinfo --short --disk | cat >/dev/null")
row "$(size "$large") listing: program / cat through the same pipe" "$(field "$scale" 1)" "<=2.0" \
  "$(field "$scale" 3) / $(field "$scale" 4) ms$(statusNote "$(field "$scale" 9)")"
bare=$("$runner" time "$scaleRounds" 1 -- "BENCH_LISTING_BYTES=$large" "$fakes" "$work/getline_loop" -- \
  "BENCH_LISTING_BYTES=$large" "$fakes" /bin/sh -c "hwinfo --short --disk | cat >/dev/null")
row "  reference: a bare getline loop / cat" "$(field "$bare" 1)" "-" "$(field "$bare" 3) / $(field "$bare" 4) ms"

# The program's own VmHWM as it exits; ru_maxrss would also count the tools it reaped.
peakSmall=$("$runner" peak -- "BENCH_LISTING_BYTES=$small" "$fakes" "$program")
peakLarge=$("$runner" peak -- "BENCH_LISTING_BYTES=$large" "$fakes" "$program")
peak=$(awk -v k="$(field "$peakLarge" 1)" 'BEGIN { printf "%.2f", k / 1024 }')
row "own peak memory (VmHWM), $(size "$large") listing, MiB" "$peak" "<=4" \
  "$(field "$peakSmall" 1) KiB at $(size "$small"), $(field "$peakLarge" 1) KiB at $(size "$large")"

early=$("$runner" time "$instantRounds" "$warmup" -- "$endless" "$program" -- "$fakes" "$program")
row "endless output after the model line: program / normal case" "$(field "$early" 1)" "<=1.05" \
  "$(field "$early" 3) / $(field "$early" 4) ms$(statusNote "$(field "$early" 9)")"
exit 0
