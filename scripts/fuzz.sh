#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang 14 (address and undefined
# behaviour sanitizers on) and runs each for a bounded time.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS is the fuzzing time per target (default 60); TARGETs are names such
# as key_decoder (default: every target that is built).  Each target first
# replays every input of its corpus fuzz/corpus/<name>/, then fuzzes with a
# temporary copy of that corpus, so the repository is never written to.
# Exits non-zero when a target crashes, leaks, hangs or runs out of memory,
# and says where the input that did it is.  The build goes to build-fuzz
# (SORVEL_FUZZ_BUILD_DIR overrides), the inputs found to build-fuzz/findings.
set -euo pipefail

# shellcheck source=scripts/tools.sh
source "$(dirname "${BASH_SOURCE[0]}")/tools.sh"
root=$(repo_root)

seconds=60
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
case ${1:-} in
  -h | --help) print_usage "$0"; exit 0 ;;
esac
wanted=("$@")

build_dir=${SORVEL_FUZZ_BUILD_DIR:-$root/build-fuzz}
findings=$build_dir/findings

ensure_tool clang++-14 clang-14
ensure_package libclang-rt-14-dev

shopt -s nullglob
sources=("$root"/fuzz/*_fuzz.cpp)
if [ ${#sources[@]} -eq 0 ]; then
  echo "fuzz: no targets in fuzz/ yet (no *_fuzz.cpp): nothing to run"
  exit 0
fi

# -O1 keeps the sanitizers' reports readable; Debug keeps assert() alive, which
# some invariants use.
mkdir -p "$build_dir"
cmake -S "$root" -B "$build_dir" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DSORVEL_FUZZ=ON -DSORVEL_TESTS=OFF >"$build_dir/configure.log" 2>&1 || {
  cat "$build_dir/configure.log" >&2
  echo "fuzz: configure failed" >&2
  exit 1
}
cmake --build "$build_dir" --target fuzz_targets -j "$(nproc)"

targets=()
for source in "${sources[@]}"; do
  name=$(basename "$source" _fuzz.cpp)
  if [ ${#wanted[@]} -gt 0 ] && [[ ! " ${wanted[*]} " == *" $name "* ]]; then continue; fi
  if [ ! -x "$build_dir/fuzz/${name}_fuzz" ]; then
    echo "fuzz: fuzz/${name}_fuzz.cpp exists but ${name}_fuzz was not built (see $build_dir/configure.log)" >&2
    exit 1
  fi
  targets+=("$name")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no target matches: ${wanted[*]}" >&2
  exit 2
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=()

# Tells where the input that failed the run is and how to keep it.
report_failure() {
  local name=$1 what=$2 log=$3
  local input='' candidates=("$findings/$name"/{crash,leak,timeout,oom,slow-unit}-*)
  if [ ${#candidates[@]} -gt 0 ]; then
    input=$(ls -t "${candidates[@]}" | head -n 1)
  else # a replayed corpus input: the last one the target started on
    input=$(sed -n 's/^Running: //p' "$log" | tail -n 1)
  fi
  echo "fuzz: $name FAILED ($what); log: $log" >&2
  grep -E 'ERROR: |runtime error: |SUMMARY: |==[0-9]+==' "$log" | head -n 20 >&2 || true
  if [ -n "$input" ]; then
    echo "fuzz: the failing input is $input" >&2
    echo "fuzz:   reproduce: $build_dir/fuzz/${name}_fuzz $input" >&2
    [[ $input == "$root/fuzz/corpus/"* ]] ||
      echo "fuzz:   keep it as a regression test: cp $input $root/fuzz/corpus/$name/" >&2
  fi
  failed+=("$name")
}

# One target: its stored inputs replayed, then fuzzed; its lines of output
# come out whole when it is done, so targets run side by side stay readable.
fuzz_one() {
  local name=$1
  local binary=$build_dir/fuzz/${name}_fuzz
  local seed=$root/fuzz/corpus/$name
  local log=$build_dir/fuzz-$name.log
  mkdir -p "$findings/$name" "$work/$name"
  [ -d "$seed" ] && cp -R "$seed/." "$work/$name/"

  # Every stored input once: earlier crashes stay fixed.
  local inputs=("$seed"/*)
  if [ ${#inputs[@]} -gt 0 ]; then
    if ! "$binary" -artifact_prefix="$findings/$name/" "${inputs[@]}" >"$log" 2>&1; then
      report_failure "$name" "a corpus input fails" "$log"
      return 1
    fi
  fi

  local corpus_dirs=("$work/$name")
  [ -d "$seed" ] && corpus_dirs+=("$seed")
  if "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/$name/" "${corpus_dirs[@]}" >>"$log" 2>&1; then
    echo "fuzz: $name for ${seconds}s"
    grep -E '^stat::(number_of_executed_units|peak_rss_mb|new_units_added)' "$log" | sed "s/^/fuzz: $name /" || true
  else
    report_failure "$name" "it found a failing input" "$log"
    return 1
  fi
}

# As many targets at once as there are cores: each fuzzer is one process on
# one core, so the step takes its seconds per round of cores, not per target.
running=0
for name in "${targets[@]}"; do
  if [ "$running" -ge "$(nproc)" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  (fuzz_one "$name" >"$work/$name.out" 2>&1 || touch "$work/$name.failed"; cat "$work/$name.out") &
  running=$((running + 1))
done
wait
for name in "${targets[@]}"; do
  [ -e "$work/$name.failed" ] && failed+=("$name")
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets clean (${targets[*]}), ${seconds}s each"
