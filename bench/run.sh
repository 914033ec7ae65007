#!/bin/sh
# Benchmarks diskmodel against the least any implementation must run and against what a user
# would write instead, and prints one table row per measure with its target. It asserts no timing:
# it fails when a row's commands print the wrong output, a build it made does not link the C++
# runtime it is named after, or the program reads its listing in more calls than the row on read
# calls allows (a count), and otherwise exits 0 once the table is printed.
#
#   bench/run.sh                   builds the program with the shared and with the static C++
#                                  runtime (release) and the benchmark's tools, runs it all
#   BENCH_ROUNDS_FACTOR=5 bench/run.sh   five times the rounds, for a steadier table
#   taskset -c 0,1 bench/run.sh    on two cores, as CI has
#   bench/run.sh --smoke --program PATH --work DIR   one tiny round of each row on a built program
#
# --program PATH takes a built program for every row instead of building both;
# --static-program PATH gives the static-runtime rows one of their own.
#
# Each row runs its two commands in turn, in a fresh random order each round, and reports the
# median of the per-round ratios (bench/runner.c). Before any timing, each row's commands run
# once and their output is compared with what they must print.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
system=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
model="Samsung SSD 870 EVO 1TB"

usage() {
  echo "usage: $0 [--smoke] [--program PATH] [--static-program PATH] [--work DIR]" >&2
  exit 2
}

# What the benchmark is doing before its first row; the rows follow one by one as each is measured.
progress() { echo "bench: $*" >&2; }
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
needed() { readelf -d "$1" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p' | tr '\n' ' '; }

# build_program DIR ON|OFF: a release build with the C++ runtime linked statically (ON) or shared.
build_program() {
  cmake -S "$root" -B "$1" --preset release -DDISKMODEL_STATIC_CXX_RUNTIME="$2" >/dev/null
  cmake --build "$1" --parallel 4 >/dev/null
}

# require_needed FILE YES|NO LIBRARY...: fails unless FILE does (YES) or does not (NO) need them.
require_needed() {
  file=$1 want=$2
  shift 2
  for library in "$@"; do
    case " $(needed "$file")" in
      *" $library "*) has=YES ;;
      *) has=NO ;;
    esac
    if [ "$has" != "$want" ]; then
      echo "bench: $file: NEEDED $library is $has, must be $want ($(needed "$file"))" >&2
      exit 1
    fi
  done
}

# The tools are static, so that none of them spends its time in the dynamic loader, except the
# floors of the shared runtimes: what loading the shared C library, and that with the shared C++
# runtime, costs before the program does anything.
build_tools() {
  mkdir -p "$work/instant" "$work/endless"
  cc=${CC:-cc}
  for tool in runner floor getline_loop fake_hwinfo fake_smartctl; do
    $cc -O2 -static -o "$work/$tool" "$root/bench/$tool.c"
  done
  $cc -O2 -static -DENDLESS -o "$work/fake_smartctl_endless" "$root/bench/fake_smartctl.c"
  $cc -O2 -o "$work/floor_libc" "$root/bench/floor.c"
  # As the program links them: libstdc++ and libgcc_s needed, so loaded at start-up, though the
  # floor calls neither.
  $cc -O2 -o "$work/floor_libstdcxx" "$root/bench/floor.c" -Wl,--no-as-needed -lstdc++ -lgcc_s
  require_needed "$work/floor_libc" NO libstdc++.so.6 libgcc_s.so.1
  require_needed "$work/floor_libstdcxx" YES libstdc++.so.6 libgcc_s.so.1 libc.so.6
  ln -sf ../fake_hwinfo "$work/instant/hwinfo"
  ln -sf ../fake_smartctl "$work/instant/smartctl"
  ln -sf ../fake_hwinfo "$work/endless/hwinfo"
  ln -sf ../fake_smartctl_endless "$work/endless/smartctl"
}

# expect NAME OUTPUT COMMAND...: runs COMMAND (the runner's form, [NAME=VALUE...] PATH ARG...)
# once and counts a failure unless it exits 0 with exactly OUTPUT on standard output.
expect() {
  name=$1 wanted=$2
  shift 2
  # The marker keeps the trailing newlines that $(...) would strip, and carries the status.
  got=$(env "$@" 2>/dev/null </dev/null; echo ".$?")
  status=${got##*.} got=${got%.*}
  if [ "$status" != 0 ] || [ "$got" != "$wanted" ]; then
    printf 'bench: %s: exit %s, printed:\n%s\nbench: but must print:\n%s\n' "$name" "$status" "$got" "$wanted" >&2
    failures=$((failures + 1))
  fi
}

# lookup_arguments DEVICE: smartctl's arguments for DEVICE as the program gives them, by the lookup
# rule of tests/oracles/, as words for the shell.
lookup_arguments() { printf '%s' "$1" | LC_ALL=C awk -f "$root/tests/oracles/lookup-arguments.awk"; }

# What the program must print with the real tools, by the model rule of tests/oracles/.
real_report() {
  value=$(eval "PATH=\$system smartctl $lookup" 2>/dev/null | LC_ALL=C awk -f "$root/tests/oracles/model-line.awk")
  printf 'Hello World!\nModel: %s\n' "$value"
}

# expect_from_builds NAME OUTPUT ASSIGNMENT: both builds' programs, with the tools of ASSIGNMENT
expect_from_builds() {
  expect "shared build, $1" "$2" "$3" "$shared_program"
  expect "static build, $1" "$2" "$3" "$static_program"
}

# Each row's commands once, with what they must print; the table of a program that prints the
# wrong model would measure nothing. check_outputs LOOKUP_ARGUMENT...: the floors' arguments with
# the fake tools.
check_outputs() {
  failures=0
  report=$(printf 'Hello World!\nModel: %s\n.' "$model") report=${report%.}
  floor_report=$(printf 'Hello World!\nModel: \n.') floor_report=${floor_report%.}
  expect_from_builds "instant fake tools" "$report" "$fakes"
  for floor in floor floor_libc floor_libstdcxx; do
    expect "$floor, instant fake tools" "$floor_report" "$fakes" "$work/$floor" "$@"
  done
  pipeline_report=$(printf 'Device Model:     %s\n.' "$model") pipeline_report=${pipeline_report%.}
  expect "shell pipeline, instant fake tools" "$pipeline_report" "$fakes" /bin/sh -c "$pipeline"
  if $real_tools; then
    real=$(real_report; echo .) real=${real%.}
    expect_from_builds "real tools" "$real" "PATH=$system"
    eval "expect 'floor, real tools' \"\$floor_report\" \"PATH=\$system\" \"\$work/floor\" $lookup"
  fi
  expect "shared build, $(size "$large") listing" "$report" "BENCH_LISTING_BYTES=$large" "$fakes" "$shared_program"
  expect "shared build, endless output" "$report" "$endless" "$shared_program"
  if [ "$failures" -gt 0 ]; then
    echo "bench: $failures of the rows' commands printed the wrong output" >&2
    exit 1
  fi
}

# row MEASURE VALUE TARGET (<=N or >=N) DETAIL
row() {
  verdict=$(awk -v v="$2" -v t="$3" 'BEGIN {
    n = substr(t, 3) + 0
    if (v == "-" || t == "-") print ""
    else if (substr(t, 1, 2) == "<=") print (v + 0 <= n ? "met" : "MISSED")
    else print (v + 0 >= n ? "met" : "MISSED") }')
  printf '%-70s %8s %8s  %-6s %s\n' "$1" "$2" "$3" "$verdict" "$4"
}
field() { echo "$1" | cut -d' ' -f"$2"; }
size() {
  awk -v b="$1" 'BEGIN {
    if (b >= 1073741824) printf "%g GiB", b / 1073741824
    else if (b >= 1048576) printf "%g MiB", b / 1048576
    else printf "%g KiB", b / 1024 }'
}
# The exit status of the program, when a row's runs of it did not end with 0.
status_note() { [ "$1" = 0 ] || echo " (program exit $1)"; }
# wall medians of a runner result, and the median difference when asked: "A / B ms[, A-B ms]"
wall_detail() { echo "$(field "$1" 3) / $(field "$1" 4) ms${2:+, A-B $(field "$1" 11) ms}"; }

# time_row MEASURE TARGET ROUNDS WARMUP COMMAND_A -- COMMAND_B: one wall-time row
time_row() {
  measure=$1 target=$2 rounds=$3 warmup=$4
  shift 4
  result=$("$runner" time "$rounds" "$warmup" -- "$@")
  row "$measure" "$(field "$result" 1)" "$target" "$(wall_detail "$result")$(status_note "$(field "$result" 9)")"
}

# own_cost_rows LOOKUP_ARGUMENT...: the floors' arguments with the fake tools
own_cost_rows() {
  time_row "own cost, shared C++ runtime: program / floor on libc+libstdc++" "<=1.05" \
    "$instant_rounds" "$warmup" "$fakes" "$shared_program" -- "$fakes" "$work/floor_libstdcxx" "$@"
  time_row "own cost, static C++ runtime: program / floor on libc" "<=1.05" \
    "$instant_rounds" "$warmup" "$fakes" "$static_program" -- "$fakes" "$work/floor_libc" "$@"
  time_row "  reference: floor on libc+libstdc++ / floor on libc" "-" \
    "$instant_rounds" "$warmup" "$fakes" "$work/floor_libstdcxx" "$@" -- "$fakes" "$work/floor_libc" "$@"
  time_row "  reference: floor on libc / static floor" "-" \
    "$instant_rounds" "$warmup" "$fakes" "$work/floor_libc" "$@" -- "$fakes" "$work/floor" "$@"
  builds=$("$runner" time "$instant_rounds" "$warmup" -- "$fakes" "$shared_program" -- "$fakes" "$static_program")
  row "  reference: shared / static C++ runtime build" "$(field "$builds" 1)" "-" "$(wall_detail "$builds" diff)"
}

# pipeline_rows BUILD PROGRAM WALL_TARGET CPU_TARGET
pipeline_rows() {
  shell=$("$runner" time "$instant_rounds" "$warmup" -- "$fakes" /bin/sh -c "$pipeline" -- "$fakes" "$2")
  row "shell pipeline / program ($1), wall time" "$(field "$shell" 1)" "$3" \
    "$(wall_detail "$shell")$(status_note "$(field "$shell" 10)")"
  row "shell pipeline / program ($1), CPU time of the process tree" "$(field "$shell" 2)" "$4" \
    "$(field "$shell" 5) / $(field "$shell" 6) ms"
}

# real_tool_rows LOOKUP_ARGUMENT...: the floor's arguments with the real tools
real_tool_rows() {
  if ! $real_tools; then
    row "real tools: program / the two tools alone" "-" "<=1.02" "hwinfo or smartctl is not installed"
    return
  fi
  time_row "real tools: program (shared) / the two tools alone (${device:-no disk})" "<=1.02" \
    "$real_rounds" 2 "PATH=$system" "$shared_program" -- "PATH=$system" "$work/floor" "$@"
  builds=$("$runner" time "$real_rounds" 2 -- "PATH=$system" "$shared_program" -- "PATH=$system" "$static_program")
  row "  reference: real tools, shared / static C++ runtime build" "$(field "$builds" 1)" "-" \
    "$(wall_detail "$builds" diff)"
}

listing_rows() {
  time_row "$(size "$large") listing: program (shared) / cat through the same pipe" "<=2.0" \
    "$scale_rounds" 1 "BENCH_LISTING_BYTES=$large" "$fakes" "$shared_program" -- \
    "BENCH_LISTING_BYTES=$large" "$fakes" /bin/sh -c "hwinfo --short --disk | cat >/dev/null"
  time_row "  reference: a bare getline loop / cat" "-" \
    "$scale_rounds" 1 "BENCH_LISTING_BYTES=$large" "$fakes" "$work/getline_loop" -- \
    "BENCH_LISTING_BYTES=$large" "$fakes" /bin/sh -c "hwinfo --short --disk | cat >/dev/null"
}

# The program's own VmHWM as it exits; ru_maxrss would also count the tools it reaped.
# peak_row BUILD PROGRAM
peak_row() {
  peak_small=$("$runner" peak -- "BENCH_LISTING_BYTES=$small" "$fakes" "$2")
  peak_large=$("$runner" peak -- "BENCH_LISTING_BYTES=$large" "$fakes" "$2")
  peak=$(awk -v k="$(field "$peak_large" 1)" 'BEGIN { printf "%.2f", k / 1024 }')
  row "own peak memory (VmHWM, $1), $(size "$large") listing, MiB" "$peak" "<=4" \
    "$(field "$peak_small" 1) KiB at $(size "$small"), $(field "$peak_large" 1) KiB at $(size "$large")"
}

# Read calls per MiB of listing: the program's own count as it exits, at two listing sizes, so
# that what it reads besides the listing cancels out. The stream's 64 KiB buffer takes 16 per MiB
# of a pipe that is kept full, glibc's own 4 KiB 256. A count, not a time, so one past the target
# fails the benchmark. reads_row BUILD PROGRAM
reads_row() {
  reads_small=$(field "$("$runner" peak -- "BENCH_LISTING_BYTES=$small" "$fakes" "$2")" 4)
  reads_large=$(field "$("$runner" peak -- "BENCH_LISTING_BYTES=$large" "$fakes" "$2")" 4)
  if [ "$reads_small" -lt 0 ] || [ "$reads_large" -lt 0 ]; then
    row "read calls per MiB of listing ($1)" "-" "<=32" "no /proc/PID/io here"
    return
  fi
  per_mib=$(awk -v a="$reads_small" -v b="$reads_large" -v s="$small" -v l="$large" \
    'BEGIN { printf "%.1f", (b - a) * 1048576 / (l - s) }')
  row "read calls per MiB of listing ($1)" "$per_mib" "<=32" \
    "$reads_small at $(size "$small"), $reads_large at $(size "$large")"
  if awk -v v="$per_mib" 'BEGIN { exit !(v > 32) }'; then
    echo "bench: the program ($1) reads its listing in $per_mib calls per MiB, more than 32" >&2
    exit 1
  fi
}

main() {
  shared_program="" static_program="" work="$root/build/bench" smoke=false
  while [ $# -gt 0 ]; do
    case "$1" in
      --smoke) smoke=true ;;
      --program) [ $# -gt 1 ] || usage; shared_program=$2; shift ;;
      --static-program) [ $# -gt 1 ] || usage; static_program=$2; shift ;;
      --work) [ $# -gt 1 ] || usage; work=$2; shift ;;
      *) usage ;;
    esac
    shift
  done
  mkdir -p "$work"
  work=$(cd "$work" && pwd)

  # Both runtimes are asked for by name, so that the table does not follow the build's default.
  if [ -z "$shared_program" ]; then
    progress "building the program twice, with the shared and with the static C++ runtime"
    build_program "$work/shared" OFF
    shared_program="$work/shared/diskmodel"
    require_needed "$shared_program" YES libstdc++.so.6 libgcc_s.so.1
    if [ -z "$static_program" ]; then
      build_program "$work/static" ON
      static_program="$work/static/diskmodel"
      require_needed "$static_program" NO libstdc++.so.6 libgcc_s.so.1
    fi
  fi
  static_program=${static_program:-$shared_program}
  # The runner takes absolute paths only.
  shared_program=$(absolute "$shared_program") static_program=$(absolute "$static_program")
  progress "building the benchmark's tools"
  build_tools

  factor=${BENCH_ROUNDS_FACTOR:-1}
  if $smoke; then
    instant_rounds=2 real_rounds=1 scale_rounds=1 warmup=0
    small=65536 large=1048576
  else
    instant_rounds=$((1000 * factor)) real_rounds=$((40 * factor)) scale_rounds=$((10 * factor)) warmup=20
    small=16777216 large=1073741824
  fi
  fakes="PATH=$work/instant:$system"
  endless="PATH=$work/endless:$system"
  runner="$work/runner"
  real_tools=false device=""
  if PATH=$system command -v hwinfo >/dev/null && PATH=$system command -v smartctl >/dev/null; then
    real_tools=true
    # The device the program looks up, by the device rule of tests/oracles/.
    device=$(PATH=$system hwinfo --short --disk 2>/dev/null | LC_ALL=C awk -f "$root/tests/oracles/device-name.awk")
  fi
  # smartctl's arguments for the device listed here and for the one the fake listing names, and
  # the options alone for what a user would write instead.
  lookup=$(lookup_arguments "$device")
  fake_lookup=$(lookup_arguments "$("$work/fake_hwinfo" | LC_ALL=C awk -f "$root/tests/oracles/device-name.awk")")
  pipeline="smartctl $(lookup_arguments '') \$(hwinfo --short --disk | sed -n 2p | cut -c3-10) | grep -m1 'Device Model:'"

  progress "running each row's commands once to check what they print"
  eval "set -- $fake_lookup"
  check_outputs "$@"
  echo "diskmodel benchmark: $(nproc) cores, $instant_rounds rounds for instant tools, medians of per-round ratios"
  echo "shared C++ runtime: $shared_program ($(needed "$shared_program"))"
  echo "static C++ runtime: $static_program ($(needed "$static_program"))"
  echo
  printf '%-70s %8s %8s  %-6s %s\n' "measure" "result" "target" "" "medians A / B"
  own_cost_rows "$@"
  pipeline_rows shared "$shared_program" ">=1.3" ">=1.7"
  pipeline_rows static "$static_program" ">=1.5" ">=2.0"
  eval "set -- $lookup"
  real_tool_rows "$@"
  listing_rows
  peak_row shared "$shared_program"
  peak_row static "$static_program"
  reads_row shared "$shared_program"
  time_row "endless output after the model line: program (shared) / normal case" "<=1.05" \
    "$instant_rounds" "$warmup" "$endless" "$shared_program" -- "$fakes" "$shared_program"
}

main "$@"
exit 0
