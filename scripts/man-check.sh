#!/usr/bin/env bash
# Checks the manual pages: groff and man render each without a single
# warning, its version is the project's, and it names every option and
# environment variable that its program's --help names (sorvel.1 against
# capture/usage.h, sorvel-show.1 against show/usage.h), so the two cannot
# drift apart unnoticed.
#
#   scripts/man-check.sh
set -euo pipefail

# shellcheck source=scripts/tools.sh
source "$(dirname "${BASH_SOURCE[0]}")/tools.sh"
root=$(repo_root)
ensure_tool groff groff-base
ensure_tool man man-db

fail() {
  echo "man-check: $*" >&2
  exit 1
}

errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
version=$(sed -n 's/^project(sorvel VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")

# check_page PAGE USAGE: renders PAGE, checks its sections and version, and
# that it names every option of the --help text in USAGE.  Leaves the
# rendered page in $plain.
check_page() {
  local page=$1 usage=$2
  local name
  name=$(basename "$page")
  said=$(LC_ALL=C.UTF-8 groff -man -ww -z "$page" 2>&1) || fail "$name: groff failed: $said"
  [ -z "$said" ] || fail "$name: groff -man -ww -z warns: $said"

  rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>"$errors") || fail "$name: man -l failed: $(cat "$errors")"
  [ ! -s "$errors" ] || fail "$name: man -l warns: $(cat "$errors")"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES 'EXIT STATUS' DIAGNOSTICS EXAMPLES; do
    grep -qx "$section" <<<"$rendered" || fail "$name has no $section section"
  done

  title=$(basename "$page" .1 | tr '[:lower:]' '[:upper:]')
  grep -q "^\.TH $title 1 [^ ]* \"sorvel $version\"" "$page" || fail "$name's .TH does not say sorvel $version"
  grep -q "define SORVEL_VERSION \"$version\"" "$usage" || fail "$usage's fallback version is not $version"

  # Names that --help gives must be explained on the page.
  plain=$(col -b <<<"$rendered")
  for option in $(grep -o -E 'SORVEL_(COM|LPT)[0-9]|(^|[ "[|])--?[a-z]+' "$usage" | tr -d ' "[|' | LC_ALL=C sort -u); do
    grep -q -- "$option" <<<"$plain" || fail "--help names $option, $name does not"
  done
  # And the options the page lists must be in --help.
  for option in $(sed -n '/^OPTIONS/,/^[A-Z]/p' <<<"$plain" | grep -E '^ {7}-' | grep -oE -- '--?[a-z][a-z0-9-]*' |
    LC_ALL=C sort -u); do
    grep -q -- "$option\b" "$usage" || fail "$name lists $option, --help does not"
  done
}

page=$root/sorvel.1
usage=$root/capture/usage.h
check_page "$page" "$usage"

# The journal's meaning of every error code (capture/error_meanings.h) opens
# that code's entry in the page's list, word for word.  Rendered wide, so
# that no entry is wrapped or hyphenated.
wide=$(LC_ALL=C.UTF-8 MANWIDTH=1000 man -l "$page" 2>/dev/null | col -b)
meanings=$root/capture/error_meanings.h
count=0
while IFS=$'\t' read -r code words; do
  count=$((count + 1))
  grep -qE "^ +$code +$(sed 's/[][\.*^$/]/\\&/g' <<<"$words")" <<<"$wide" ||
    fail "the page's list of codes does not give $code as \"$words\""
done < <(grep -oE '\{err::[A-Za-z]+, "[^"]+"\}' "$meanings" | while read -r entry; do
  name=$(sed -E 's/\{err::([A-Za-z]+),.*/\1/' <<<"$entry")
  words=$(sed -E 's/.*, "([^"]+)"\}/\1/' <<<"$entry")
  code=$(sed -nE "s/.*inline constexpr ErrorCode $name = ([0-9]+);.*/\1/p" "$root/events/errors.h")
  printf '%s\t%s\n' "$code" "$words"
done)
[ "$count" -gt 0 ] || fail "no error meanings found in $meanings"

# Every event and every key the journal writes (capture/*.cpp) is named in
# the page's section on the journal, so that its table of fields follows.
journal=$(sed -n '/^ *The journal$/,/^ *The capture file$/p' <<<"$wide")
[ -n "$journal" ] || fail "the page has no section on the journal"
for key in ts event $(grep -ohE '\.field\("[a-z_]+"' "$root"/capture/*.cpp | sed -E 's/.*"([a-z_]+)"/\1/' | LC_ALL=C sort -u); do
  grep -qw -- "$key" <<<"$journal" || fail "the journal writes $key=, the page's section on the journal does not name it"
done
for event in $(grep -ohE 'JournalLine( [a-z]+)?\([^)]*\)' "$root"/capture/*.cpp | grep -oE '"[a-z-]+"' | tr -d '"' | LC_ALL=C sort -u); do
  grep -q -- "event=$event" <<<"$journal" || fail "the journal writes event=$event, the page does not explain it"
done

# Every exit status of each program is on its page.
check_exit_statuses() {
  local name=$1
  for status in 0 1 2; do
    sed -n '/^EXIT STATUS/,/^DIAGNOSTICS/p' <<<"$plain" | grep -qE "^ +$status " ||
      fail "$name's EXIT STATUS does not explain status $status"
  done
}
check_exit_statuses sorvel.1

check_page "$root/sorvel-show.1" "$root/show/usage.h"
check_exit_statuses sorvel-show.1

echo "man-check: sorvel.1 and sorvel-show.1 render without warnings and agree with their --help texts; sorvel.1 with the journal's meanings and fields"
