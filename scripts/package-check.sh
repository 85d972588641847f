#!/usr/bin/env bash
# Builds the Debian package and checks it: the control fields, that it holds
# the program and its manual page, and that the packaged program runs.
#
#   scripts/package-check.sh [--install] [BUILD_DIR]
#
# BUILD_DIR (default build-package) gets a Release build of the program only.
# The packaged files are checked from an unpacked copy; with --install the
# package is also installed with dpkg -i (root), `sorvel --version` and
# `man -w sorvel` are run from the installed paths, and the package is removed
# again unless it was installed before.
set -euo pipefail

# shellcheck source=scripts/tools.sh
source "$(dirname "${BASH_SOURCE[0]}")/tools.sh"
root=$(repo_root)

install=false
build_dir=
for arg in "$@"; do
  case $arg in
    --install) install=true ;;
    -h | --help) print_usage "$0"; exit 0 ;;
    -*) echo "unknown option: $arg" >&2; exit 2 ;;
    *) build_dir=$arg ;;
  esac
done
build_dir=${build_dir:-$root/build-package}

ensure_tool dpkg-deb dpkg
ensure_tool dpkg-shlibdeps dpkg-dev
ensure_tool man man-db

fail() {
  echo "package-check: $*" >&2
  exit 1
}

version=$(sed -n 's/^project(sorvel VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"

mkdir -p "$build_dir"
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DSORVEL_TESTS=OFF >"$build_dir/configure.log" 2>&1 ||
  { cat "$build_dir/configure.log" >&2; fail "configure failed"; }
cmake --build "$build_dir" --target sorvel -j "$(nproc)"
rm -f "$build_dir"/sorvel_*.deb
(cd "$build_dir" && cpack -G DEB >cpack.log 2>&1) || { cat "$build_dir/cpack.log" >&2; fail "cpack failed"; }

debs=("$build_dir"/sorvel_*.deb)
[ -f "${debs[0]}" ] || fail "cpack made no sorvel_*.deb"
deb=${debs[0]}
echo "package-check: $deb"

contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/sorvel ./usr/share/man/man1/sorvel.1; do
  grep -q " $path\$" <<<"$contents" || { echo "$contents" >&2; fail "the package lacks $path"; }
done

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = sorvel ] || fail "Package is '$(field Package)', not sorvel"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Section)" = utils ] || fail "Section is '$(field Section)', not utils"
[ "$(field Maintainer)" = "Sorvel developers" ] || fail "Maintainer is '$(field Maintainer)'"
field Depends | grep -q 'libc6' || fail "Depends '$(field Depends)' lacks libc6"
field Depends | grep -q 'libstdc++6' || fail "Depends '$(field Depends)' lacks libstdc++6"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"

# What a user runs first; --version and --help need no terminal.
check_program() {
  local program=$1
  local said
  said=$("$program" --version </dev/null) || fail "$program --version failed"
  [ "$said" = "sorvel $version" ] || fail "$program --version says '$said', not 'sorvel $version'"
  "$program" --help </dev/null | grep -q '^Usage: sorvel' || fail "$program --help prints no usage"
}
check_program "$unpacked/usr/bin/sorvel"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$unpacked/usr/share/man/man1/sorvel.1" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "the packaged manual page renders with warnings: $warnings"

if $install; then
  was_installed=false
  dpkg-query -W -f='${Status}' sorvel 2>/dev/null | grep -q 'install ok installed' && was_installed=true
  dpkg -i "$deb" >/dev/null || fail "dpkg -i $deb failed"
  check_program /usr/bin/sorvel
  if grep -rqs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d; then
    echo "package-check: this system's dpkg leaves manual pages out; man -w not checked"
  else
    man -wa sorvel | grep -qx /usr/share/man/man1/sorvel.1 || fail "man -w sorvel finds '$(man -wa sorvel)'"
  fi
  $was_installed || dpkg -r sorvel >/dev/null || fail "dpkg -r sorvel failed"
  echo "package-check: installed with dpkg -i, /usr/bin/sorvel runs, man finds the page"
fi

echo "package-check: $(basename "$deb") holds /usr/bin/sorvel and its manual page; Depends: $(field Depends)"
