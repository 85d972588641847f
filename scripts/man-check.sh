#!/usr/bin/env bash
# Checks the manual page: groff and man render it without a single warning,
# its version is the project's, and it names every option and environment
# variable that `sorvel --help` names (capture/usage.h), so the two cannot
# drift apart unnoticed.
#
#   scripts/man-check.sh
set -euo pipefail

# shellcheck source=scripts/tools.sh
source "$(dirname "${BASH_SOURCE[0]}")/tools.sh"
root=$(repo_root)
page=$root/sorvel.1
usage=$root/capture/usage.h

ensure_tool groff groff-base
ensure_tool man man-db

fail() {
  echo "man-check: $*" >&2
  exit 1
}

said=$(LC_ALL=C.UTF-8 groff -man -ww -z "$page" 2>&1) || fail "groff failed: $said"
[ -z "$said" ] || fail "groff -man -ww -z warns: $said"

errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>"$errors") || fail "man -l failed: $(cat "$errors")"
[ ! -s "$errors" ] || fail "man -l warns: $(cat "$errors")"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES 'EXIT STATUS' DIAGNOSTICS EXAMPLES; do
  grep -qx "$section" <<<"$rendered" || fail "the page has no $section section"
done

version=$(sed -n 's/^project(sorvel VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
grep -q "^\.TH SORVEL 1 [^ ]* \"sorvel $version\"" "$page" || fail "the page's .TH does not say sorvel $version"
grep -q "define SORVEL_VERSION \"$version\"" "$usage" || fail "capture/usage.h's fallback version is not $version"

# Names that --help gives must be explained on the page.
plain=$(col -b <<<"$rendered")
for name in $(grep -o -E 'SORVEL_(COM|LPT)[0-9]|(^|[ "[|])--?[a-z]+' "$usage" | tr -d ' "[|' | LC_ALL=C sort -u); do
  grep -q -- "$name" <<<"$plain" || fail "--help names $name, the manual page does not"
done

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
for event in $(grep -ohE 'JournalLine( [a-z]+)?\([^)]*\)' "$root"/capture/*.cpp | grep -oE '"[a-z]+"' | tr -d '"' | LC_ALL=C sort -u); do
  grep -q -- "event=$event" <<<"$journal" || fail "the journal writes event=$event, the page does not explain it"
done

# Every exit status the program uses is on the page.
for status in 0 1 2; do
  sed -n '/^EXIT STATUS/,/^DIAGNOSTICS/p' <<<"$plain" | grep -qE "^ +$status " ||
    fail "EXIT STATUS does not explain status $status"
done

echo "man-check: sorvel.1 renders without warnings and agrees with --help, the journal's meanings and its fields"
