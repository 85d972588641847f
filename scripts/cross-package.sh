#!/usr/bin/env bash
# Builds the Debian package for an ARM board, armhf or arm64, with Debian's
# cross compiler and hardened flags, and checks what it made: the package's
# architecture, the programs built for the board's machine, and a Depends
# that dpkg-shlibdeps read from the board's own libraries.
#
#   scripts/cross-package.sh armhf|arm64 [BUILD_DIR]
#
# BUILD_DIR defaults to build-deb-ARCH; the package is BUILD_DIR/sorvel_*_ARCH.deb.
# Needs the cross compiler (g++-arm-linux-gnueabihf or g++-aarch64-linux-gnu)
# and the board's libraries as multiarch packages:
#   dpkg --add-architecture ARCH && apt-get update
#   apt-get install libzstd-dev:ARCH libre2-dev:ARCH
set -euo pipefail

# shellcheck source=scripts/tools.sh
source "$(dirname "${BASH_SOURCE[0]}")/tools.sh"
root=$(repo_root)

fail() {
  echo "cross-package: $*" >&2
  exit 1
}

arch=${1:-}
case $arch in
  armhf) machine=ARM ;;
  arm64) machine=AArch64 ;;
  -h | --help) print_usage "$0"; exit 0 ;;
  *) echo "usage: $0 armhf|arm64 [BUILD_DIR]" >&2; exit 2 ;;
esac
build_dir=${2:-$root/build-deb-$arch}
toolchain=$root/cmake/toolchain-$arch.cmake

ensure_tool dpkg-shlibdeps dpkg-dev
ensure_tool readelf binutils

# Debian's hardened flags for the board, as its package build gets them.
build_flags() { DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
cxxflags="$(build_flags CPPFLAGS) $(build_flags CXXFLAGS)" || fail "dpkg-buildflags failed"
ldflags=$(build_flags LDFLAGS) || fail "dpkg-buildflags failed"

mkdir -p "$build_dir"
cmake -S "$root" -B "$build_dir" --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=Release -DSORVEL_TESTS=OFF \
  -DSORVEL_WERROR=ON -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  >"$build_dir/configure.log" 2>&1 || { cat "$build_dir/configure.log" >&2; fail "configure failed"; }
cmake --build "$build_dir" --target sorvel sorvel-show package_files -j 4
rm -f "$build_dir"/sorvel_*.deb
(cd "$build_dir" && cpack -G DEB >cpack.log 2>&1) || { cat "$build_dir/cpack.log" >&2; fail "cpack failed"; }

debs=("$build_dir"/sorvel_*_"$arch".deb)
[ -f "${debs[0]}" ] || fail "cpack made no sorvel_*_$arch.deb"
deb=${debs[0]}
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb is for $(dpkg-deb -f "$deb" Architecture), not $arch"
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libc6 (>=' <<<"$depends" || fail "Depends '$depends' has no versioned libc6: dpkg-shlibdeps did not run"
grep -q 'libstdc++6' <<<"$depends" || fail "Depends '$depends' lacks libstdc++6"
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
for program in sorvel sorvel-show; do
  readelf -h "$unpacked/usr/bin/$program" | grep -qE "Machine:[[:space:]]+$machine\$" ||
    fail "/usr/bin/$program in $deb is not built for $machine"
done
echo "cross-package: $deb: $arch, Depends: $depends"
