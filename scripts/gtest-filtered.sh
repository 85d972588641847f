#!/usr/bin/env bash
# Runs a GoogleTest binary on a --gtest_filter, and fails when the filter
# names no test: a filter that a rename left behind would otherwise pass with
# nothing run.
#
#   scripts/gtest-filtered.sh FILTER BINARY [ARGUMENT]...
# BINARY and its ARGUMENTs are the command (an emulator and the binary, say).
set -euo pipefail
filter=$1
shift
# --gtest_list_tests prints each suite unindented and its cases indented.
count=$("$@" --gtest_list_tests --gtest_filter="$filter" | grep -c '^  ' || true)
if [ "$count" -eq 0 ]; then
  echo "gtest-filtered: $* --gtest_filter='$filter' names no test" >&2
  exit 1
fi
echo "gtest-filtered: $count cases of $* match '$filter'"
exec "$@" --gtest_filter="$filter"
