#!/usr/bin/env bash
# Runs a GoogleTest binary on a --gtest_filter, and fails when the filter
# names no test: a filter that a rename left behind would otherwise pass with
# nothing run.
#
#   scripts/gtest-filtered.sh BINARY FILTER [MORE GTEST OPTIONS]
set -euo pipefail
binary=$1
filter=$2
shift 2
# --gtest_list_tests prints each suite unindented and its cases indented.
count=$("$binary" --gtest_list_tests --gtest_filter="$filter" | grep -c '^  ' || true)
if [ "$count" -eq 0 ]; then
  echo "gtest-filtered: $binary --gtest_filter='$filter' names no test" >&2
  exit 1
fi
echo "gtest-filtered: $count cases of $binary match '$filter'"
exec "$binary" --gtest_filter="$filter" "$@"
