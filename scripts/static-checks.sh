#!/usr/bin/env bash
# Runs the static checks over the project's sources: clang-format (layout, as
# .clang-format says) and clang-tidy (the checks in .clang-tidy, every finding
# an error).  Exits non-zero on any finding.
#
#   scripts/static-checks.sh [--fix-format] [--format-only | --tidy-only] [BUILD_DIR]
#
# clang-tidy reads the compile commands of BUILD_DIR.  An existing BUILD_DIR
# is used as it is (its configuration is never changed); a new one, and the
# default build-static, are configured (never built) with clang++-14, whose
# flags clang-tidy's parser understands, and with the fuzz targets.
# --fix-format rewrites the files in place instead of reporting their layout.
set -euo pipefail

# shellcheck source=scripts/tools.sh
source "$(dirname "${BASH_SOURCE[0]}")/tools.sh"
root=$(repo_root)

fix_format=false
run_format=true
run_tidy=true
build_dir=
for arg in "$@"; do
  case $arg in
    --fix-format) fix_format=true ;;
    --format-only) run_tidy=false ;;
    --tidy-only) run_format=false ;;
    -h | --help) print_usage "$0"; exit 0 ;;
    -*) echo "unknown option: $arg" >&2; exit 2 ;;
    *) build_dir=$arg ;;
  esac
done
if [ -z "$build_dir" ]; then
  build_dir=$root/build-static
  configure=true
elif [ -d "$build_dir" ]; then
  build_dir=$(cd "$build_dir" && pwd)
  configure=false
  [ -f "$build_dir/compile_commands.json" ] || {
    echo "$build_dir has no compile_commands.json: configure it, or give no BUILD_DIR" >&2
    exit 2
  }
else
  build_dir=$(mkdir -p "$build_dir" && cd "$build_dir" && pwd)
  configure=true
fi

ensure_tool clang-format-14 clang-format-14
ensure_tool clang-tidy-14 clang-tidy-14
ensure_tool clang++-14 clang-14

mapfile -t sources < <(project_sources "$root")
status=0

if $run_format; then
  if $fix_format; then
    clang-format-14 -i "${sources[@]}"
    echo "clang-format: rewrote ${#sources[@]} files"
  elif clang-format-14 --dry-run -Werror "${sources[@]}"; then
    echo "clang-format: ${#sources[@]} files clean"
  else
    echo "clang-format: findings above (scripts/static-checks.sh --fix-format rewrites them)" >&2
    status=1
  fi
fi

if $run_tidy; then
  if $configure; then
    mkdir -p "$build_dir"
    cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
      -DSORVEL_FUZZ=ON >"$build_dir/configure.log" 2>&1 || {
      cat "$build_dir/configure.log" >&2
      echo "clang-tidy: could not configure $build_dir" >&2
      exit 1
    }
  fi
  # The translation units of this tree; headers are checked through them
  # (HeaderFilterRegex in .clang-tidy).
  mapfile -t units < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build_dir/compile_commands.json" |
    grep "^$root/" | grep -v "^$root/build" | LC_ALL=C sort -u)
  # The static analyzer follows paths through the program's own code; in the
  # tests it mostly walks GoogleTest's headers, slowly and to no use.
  analyzer='clang-analyzer-core.*,clang-analyzer-cplusplus.*,clang-analyzer-unix.*,clang-analyzer-deadcode.*'
  tidy_unit() {
    case $1 in
      */tests/*) clang-tidy-14 -p "$build_dir" --quiet "$1" ;;
      *) clang-tidy-14 -p "$build_dir" --quiet --checks="$analyzer" "$1" ;;
    esac
  }
  export -f tidy_unit
  export build_dir analyzer
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  if printf '%s\0' "${units[@]}" |
    xargs -0 -P "$(nproc)" -n 1 bash -c 'tidy_unit "$1"' tidy_unit >"$log" 2>&1; then
    echo "clang-tidy: ${#units[@]} translation units clean"
  else
    # clang-tidy prints "N warnings generated" noise on stderr; keep the findings.
    grep -v -E '^[0-9]+ (warning|error)s? (and [0-9]+ (warning|error)s? )?generated\.$' "$log" >&2 || true
    # A finding in a header comes once per unit that includes it: list each once.
    echo "clang-tidy findings:" >&2
    grep -E '^[^ ].*:[0-9]+:[0-9]+: (error|warning): ' "$log" | LC_ALL=C sort -u >&2 || true
    echo "clang-tidy: findings above" >&2
    status=1
  fi
fi

exit $status
