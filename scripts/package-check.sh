#!/usr/bin/env bash
# Builds the Debian package and checks it: the control fields, that it holds
# the two programs (sorvel and sorvel-show), their manual pages, copyright,
# changelog, service unit with its start script, the example udev rule and
# /etc/sorvel/, that lintian finds no error and no warning in it, that the
# binaries carry Debian's hardening, that shellcheck passes the start script
# and udevadm the rule, that systemd-analyze verify accepts the unit, and that
# the packaged programs run.
#
#   scripts/package-check.sh [--install] [--werror] [BUILD_DIR]
#
# BUILD_DIR (default build-package) gets a Release build of the program only,
# with the flags of `dpkg-buildflags` under hardening=+all (fortified
# functions, stack protector, full RELRO with BIND_NOW; PIE is the compiler's
# default); --werror makes a compiler warning fail the build, as in CI.
# The packaged files are checked from an unpacked copy; with --install the
# package is also installed with dpkg -i (root), `sorvel --version` and
# `man -w sorvel` are run, the unit verified from the installed paths, its
# command line run as its user on a pty (scripts/unit-user-check.py: the
# capture readable by group sorvel), and the package is removed again unless
# it was installed before (the user and group sorvel stay, as Debian keeps
# system users).
set -euo pipefail

# shellcheck source=scripts/tools.sh
source "$(dirname "${BASH_SOURCE[0]}")/tools.sh"
root=$(repo_root)

install=false
werror=OFF
build_dir=
for arg in "$@"; do
  case $arg in
    --install) install=true ;;
    --werror) werror=ON ;;
    -h | --help) print_usage "$0"; exit 0 ;;
    -*) echo "unknown option: $arg" >&2; exit 2 ;;
    *) build_dir=$arg ;;
  esac
done
build_dir=${build_dir:-$root/build-package}

ensure_tool dpkg-deb dpkg
ensure_tool dpkg-shlibdeps dpkg-dev
ensure_tool man man-db
ensure_tool lintian lintian
ensure_tool systemd-analyze systemd
ensure_tool readelf binutils
ensure_tool nm binutils
ensure_tool shellcheck shellcheck

fail() {
  echo "package-check: $*" >&2
  exit 1
}

version=$(sed -n 's/^project(sorvel VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"

# Debian's hardened flags, as a package build gets them.  CMake takes the
# preprocessor's flags with the compiler's.
build_flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
cxxflags="$(build_flags CPPFLAGS) $(build_flags CXXFLAGS)" || fail "dpkg-buildflags failed"
ldflags=$(build_flags LDFLAGS) || fail "dpkg-buildflags failed"

mkdir -p "$build_dir"
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DSORVEL_TESTS=OFF -DSORVEL_WERROR="$werror" \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >"$build_dir/configure.log" 2>&1 ||
  { cat "$build_dir/configure.log" >&2; fail "configure failed"; }
cmake --build "$build_dir" --target sorvel sorvel-show package_files -j 4
rm -f "$build_dir"/sorvel_*.deb
(cd "$build_dir" && cpack -G DEB >cpack.log 2>&1) || { cat "$build_dir/cpack.log" >&2; fail "cpack failed"; }

debs=("$build_dir"/sorvel_*.deb)
[ -f "${debs[0]}" ] || fail "cpack made no sorvel_*.deb"
deb=${debs[0]}
echo "package-check: $deb"

# Debian's own rules for a package; info tags are shown, not failed on.
lintian_said=$(lintian --display-info --fail-on error,warning "$deb" 2>&1) ||
  { echo "$lintian_said" >&2; fail "lintian reports errors or warnings"; }
echo "package-check: lintian finds no error and no warning${lintian_said:+; it says:}"
if [ -n "$lintian_said" ]; then
  mapfile -t lintian_lines <<<"$lintian_said"
  printf '  %s\n' "${lintian_lines[@]}"
fi

contents=$(dpkg-deb -c "$deb")
unit=lib/systemd/system/sorvel@.service
service_script=usr/libexec/sorvel/sorvel-service
udev_example=usr/share/doc/sorvel/examples/99-sorvel-adapter.rules
for path in ./usr/bin/sorvel ./usr/share/man/man1/sorvel.1.gz ./usr/bin/sorvel-show \
            ./usr/share/man/man1/sorvel-show.1.gz ./usr/share/doc/sorvel/copyright \
            ./usr/share/doc/sorvel/changelog.gz ./usr/share/doc/sorvel/examples/ttyUSB0.conf "./$unit" \
            "./$service_script" "./$udev_example" ./etc/sorvel/; do
  grep -q " $path\$" <<<"$contents" || { echo "$contents" >&2; fail "the package lacks $path"; }
done

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = sorvel ] || fail "Package is '$(field Package)', not sorvel"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Section)" = utils ] || fail "Section is '$(field Section)', not utils"
[[ "$(field Maintainer)" =~ ^Sorvel\ developers\ \<[^@\ ]+@[^@\ ]+\>$ ]] ||
  fail "Maintainer is '$(field Maintainer)', not 'Sorvel developers <address>'"
field Depends | grep -q 'libc6' || fail "Depends '$(field Depends)' lacks libc6"
field Depends | grep -q 'libstdc++6' || fail "Depends '$(field Depends)' lacks libstdc++6"
field Depends | grep -q 'libre2' || fail "Depends '$(field Depends)' lacks libre2 (the marks' matching)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
unpacked=$scratch/unpacked
dpkg-deb -x "$deb" "$unpacked"

# The hardening, read from the packaged (stripped) binary itself: full RELRO
# (a GNU_RELRO segment, and BIND_NOW with FLAGS_1 NOW so that it is all
# read-only before main), a position-independent executable, the stack
# protector and the fortified functions.
check_hardening() {
  local binary=$1 header segments dynamic symbols
  header=$(readelf -h "$binary")
  segments=$(readelf -lW "$binary")
  dynamic=$(readelf -dW "$binary")
  symbols=$(nm -D "$binary")
  grep -qE 'Type:[[:space:]]+DYN' <<<"$header" || fail "$binary is not position-independent (type is not DYN)"
  grep -q 'GNU_RELRO' <<<"$segments" || fail "$binary has no GNU_RELRO segment"
  grep -qE '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW' <<<"$dynamic" || fail "$binary is not linked with BIND_NOW"
  grep -qE '\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "$binary has no FLAGS_1 NOW"
  grep -qE '\(FLAGS_1\).*PIE' <<<"$dynamic" || fail "$binary has no FLAGS_1 PIE"
  grep -qE ' U __stack_chk_fail(@|$)' <<<"$symbols" || fail "$binary calls no __stack_chk_fail: no stack protector"
  grep -qE ' U __[a-z_]+_chk(@|$)' <<<"$symbols" || fail "$binary calls no fortified *_chk function"
  local fortified
  fortified=$(grep -oE '__[a-z_]+_chk\b' <<<"$symbols" | sort -u | tr '\n' ' ')
  echo "package-check: hardened: PIE, GNU_RELRO, BIND_NOW, FLAGS_1 NOW, __stack_chk_fail, ${fortified% }"
}
check_hardening "$unpacked/usr/bin/sorvel"
check_hardening "$unpacked/usr/bin/sorvel-show"

changelog_version=$(gzip -dc "$unpacked/usr/share/doc/sorvel/changelog.gz" | sed -n '1s/^sorvel (\([^)]*\)).*/\1/p')
[ "$changelog_version" = "$version" ] || fail "the changelog's last entry is '$changelog_version', not $version"

# The maintainer scripts: the system user made at install, the instances
# stopped and disabled at removal, systemd reloaded after it.
control=$scratch/control
dpkg-deb -e "$deb" "$control"
for script in postinst prerm postrm; do
  [ -x "$control/$script" ] || fail "the package has no executable $script"
  shellcheck "$control/$script" || fail "shellcheck finds faults in the package's $script"
done
echo "package-check: postinst, prerm and postrm are there and pass shellcheck"

# The start script the unit runs, as packaged.
shellcheck "$unpacked/$service_script" || fail "shellcheck finds faults in /$service_script"
grep -q '^exec /usr/bin/sorvel ' "$unpacked/$service_script" || fail "/$service_script does not run /usr/bin/sorvel"

# The example udev rule: udevadm reads every rules file when it tests a
# device, and names each line it cannot parse.  It takes no rules directory
# of its own, so the rule goes into /run/udev/rules.d for that moment (root).
[ "$(id -u)" -ne 0 ] || ensure_tool udevadm udev
if [ "$(id -u)" -eq 0 ] && command -v udevadm >/dev/null && [ -e /sys/class/tty/tty ]; then
  probe=/run/udev/rules.d/99-sorvel-package-check.rules
  mkdir -p /run/udev/rules.d
  trap 'rm -rf "$scratch" "$probe"' EXIT
  cp "$unpacked/$udev_example" "$probe"
  udev_said=$(udevadm test --action=add /sys/class/tty/tty 2>&1) || true
  rm -f "$probe"
  grep -q "Reading rules file: $probe" <<<"$udev_said" || fail "udevadm test did not read the example rule"
  if grep "^$probe" <<<"$udev_said" >&2; then fail "udevadm rejects /$udev_example"; fi
  echo "package-check: udevadm test parses /$udev_example without a complaint"
else
  # Under CI the check must run: a skip there would pass with the rule unchecked.
  [ -z "${CI:-}" ] || fail "the udev rule check cannot run under CI: it needs root, udevadm and /sys/class/tty"
  echo "package-check: SKIPPED the udev rule check: it needs root, udevadm and /sys/class/tty"
fi

# systemd-analyze verify loads a unit with everything it names: the program
# it starts and the targets it is ordered with.  It runs in a root made of
# the unpacked package and this system's own units.  A plain unit that must
# pass shows first whether the tool can work here at all.
verify_unit() {
  local root=$1 name=$2 said
  if said=$(systemd-analyze --man=no --root="$root" verify "$name" 2>&1) && [ -z "$said" ]; then
    return 0
  fi
  echo "$said"
  return 1
}
verify_root=$scratch/verify-root
cp -a "$unpacked" "$verify_root"
verified=false
system_units=
for dir in /lib/systemd/system /usr/lib/systemd/system; do
  [ -f "$dir/multi-user.target" ] && { system_units=$dir; break; }
done
if [ -z "$system_units" ]; then
  echo "package-check: SKIPPED systemd-analyze verify: this system has no systemd units to verify against"
else
  mkdir -p "$verify_root/usr/lib/systemd" "$verify_root/etc/systemd/system"
  cp -a "$system_units" "$verify_root/usr/lib/systemd/"
  printf '#!/bin/sh\n' >"$verify_root/reference" && chmod +x "$verify_root/reference"
  printf '[Unit]\nDescription=reference\n[Service]\nExecStart=/reference\n[Install]\nWantedBy=multi-user.target\n' \
    >"$verify_root/etc/systemd/system/reference.service"
  if ! reference_said=$(verify_unit "$verify_root" reference.service); then
    echo "package-check: SKIPPED systemd-analyze verify: it fails here even on a plain unit: $reference_said"
  else
    # An instance by its /dev name and one by its by-id path.
    for instance in ttyUSB0 "$(systemd-escape --path /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0)"; do
      verify_said=$(verify_unit "$verify_root" "sorvel@$instance.service") ||
        { echo "$verify_said" >&2; fail "systemd-analyze verify rejects $unit as sorvel@$instance"; }
    done
    verified=true
    echo "package-check: systemd-analyze verify accepts $unit (sorvel@ttyUSB0 and a by-id instance)"
  fi
fi

# A plain `cmake --install` keeps the page as it is and names the program
# under its own prefix in the unit.
local_tree=$scratch/local
DESTDIR=$local_tree cmake --install "$build_dir" --prefix /usr/local >/dev/null
for path in bin/sorvel share/man/man1/sorvel.1 bin/sorvel-show share/man/man1/sorvel-show.1 \
            share/doc/sorvel/examples/ttyUSB0.conf share/doc/sorvel/examples/99-sorvel-adapter.rules \
            lib/systemd/system/sorvel@.service libexec/sorvel/sorvel-service; do
  [ -f "$local_tree/usr/local/$path" ] || fail "cmake --install puts no /usr/local/$path"
done
grep -q '^ExecStart=/usr/local/libexec/sorvel/sorvel-service ' "$local_tree/usr/local/$unit" ||
  fail "the unit that cmake --install puts in /usr/local does not start /usr/local/libexec/sorvel/sorvel-service"
grep -q '^exec /usr/local/bin/sorvel ' "$local_tree/usr/local/libexec/sorvel/sorvel-service" ||
  fail "the start script that cmake --install puts in /usr/local does not run /usr/local/bin/sorvel"
[ ! -e "$local_tree/usr/local/share/man/man1/sorvel.1.gz" ] || fail "cmake --install puts the package's compressed page in place"
leftover=$(cd "$local_tree" && find . -type f ! -path './usr/local/*')
[ -z "$leftover" ] || fail "cmake --install writes outside its prefix: $leftover"

# What a user runs first; --version and --help need no terminal.
check_program() {
  local program=$1
  local said name
  name=$(basename "$program")
  said=$("$program" --version </dev/null) || fail "$program --version failed"
  [ "$said" = "$name $version" ] || fail "$program --version says '$said', not '$name $version'"
  "$program" --help </dev/null | grep -q "^Usage: $name " || fail "$program --help prints no usage"
}
check_programs() {
  check_program "$1/usr/bin/sorvel"
  check_program "$1/usr/bin/sorvel-show"
}
check_programs "$unpacked"
for page in sorvel sorvel-show; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$unpacked/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "the packaged manual page $page.1 renders with warnings: $warnings"
done

if $install; then
  was_installed=false
  dpkg-query -W -f='${Status}' sorvel 2>/dev/null | grep -q 'install ok installed' && was_installed=true
  dpkg -i "$deb" >/dev/null || fail "dpkg -i $deb failed"
  check_programs ""
  getent group sorvel >/dev/null || fail "installing made no group sorvel"
  [ -d /etc/sorvel ] || fail "installing made no /etc/sorvel/"
  python3 "$root/scripts/unit-user-check.py" "/$unit" "/$service_script" || fail "the unit's command line fails as its user"
  if $verified; then
    verify_said=$(verify_unit / "/$unit") ||
      { echo "$verify_said" >&2; fail "systemd-analyze verify rejects the installed /$unit"; }
  fi
  if grep -rqs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d; then
    echo "package-check: this system's dpkg leaves manual pages out; man -w not checked"
  else
    for page in sorvel sorvel-show; do
      man -wa "$page" | grep -qx "/usr/share/man/man1/$page.1.gz" || fail "man -w $page finds '$(man -wa "$page")'"
    done
  fi
  $was_installed || dpkg -r sorvel >/dev/null || fail "dpkg -r sorvel failed"
  echo "package-check: installed with dpkg -i, /usr/bin/sorvel and /usr/bin/sorvel-show run, man finds their pages"
  ! $verified || echo "package-check: systemd-analyze verify accepts the installed /$unit"
fi

echo "package-check: $(basename "$deb") holds /usr/bin/sorvel and /usr/bin/sorvel-show, their manual pages, copyright, changelog and /$unit; Depends: $(field Depends)"
