#!/usr/bin/env bash
# Prepares the guest that runs Sorvel on the kernel's own 8250 driver:
#   prepare.sh PROGRAM OUTDIR [SPEED_PROBE]
# Checks that QEMU, static busybox, cpio, socat and tmux are installed (installing
# them is .ci/run's job, or the user's), fetches the cloud kernel package into
# OUTDIR with `apt-get download` (unpacked, never installed; kept between runs;
# it needs no root), writes the test data and builds OUTDIR/initramfs from
# PROGRAM (and the guest's reader of a tty's speed, SPEED_PROBE, as
# /usr/bin/line-speed-probe, when given).  When the guest cannot be had here, the reason goes to stdout and to
# OUTDIR/skip-reason for the scenarios, and the exit is 77 (skipped), or 1 when
# CI is set: there a testbed that cannot run is a failure, never a quiet green.
set -euo pipefail
SKIP=77
program=$1 out=$2 speed_probe=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
rm -f "$out/skip-reason" "$out/ready"

in_ci() {
  case "${CI:-}" in "" | 0 | false | FALSE | False) return 1 ;; *) return 0 ;; esac
}
skip() {
  echo "$*" >"$out/skip-reason"
  if in_ci; then
    echo "FAIL: $* (CI is set: a testbed that cannot run fails)"
    exit 1
  fi
  echo "SKIP: $*"
  exit "$SKIP"
}

[ -x "$program" ] || { echo "FAIL: $program is not built" >&2; exit 1; }

# ----- the host's parts: a command each, its package in Debian
parts=(qemu-system-x86_64:qemu-system-x86 cpio:cpio socat:socat tmux:tmux)
missing=()
for part in "${parts[@]}"; do
  command -v "${part%%:*}" >/dev/null 2>&1 || missing+=("${part#*:}")
done
# The guest has no libraries of its own for busybox: it must be the static one.
static_busybox() {
  local binary
  binary=$(command -v busybox) && ! ldd "$binary" >/dev/null 2>&1
}
static_busybox || missing+=(busybox-static)
((${#missing[@]} == 0)) ||
  skip "the testbed needs ${missing[*]} (apt-get install --no-install-recommends ${missing[*]})"
busybox_binary=$(command -v busybox)

# ----- the kernel: the package the cloud kernel's meta package points at
kernel_package() {
  apt-cache depends linux-image-cloud-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1
}
package=$(kernel_package)
[ -n "$package" ] || skip "Debian's package lists do not name the cloud kernel (apt-get update first)"
kernel_dir="$out/kernel/$package"
if ! compgen -G "$kernel_dir/boot/vmlinuz-*" >/dev/null; then
  rm -rf "$out/kernel"
  mkdir -p "$out/kernel/deb"
  (cd "$out/kernel/deb" && apt-get download "$package" >download.log 2>&1) ||
    skip "cannot download $package from Debian's archive: $(tail -n 1 "$out/kernel/deb/download.log")"
  dpkg-deb -x "$out"/kernel/deb/*.deb "$kernel_dir"
  rm -rf "$out/kernel/deb"
fi
kernel=$(compgen -G "$kernel_dir/boot/vmlinuz-*" | head -n 1)
cp "$kernel" "$out/vmlinuz"

# ----- the guest's root: busybox, the program and what it loads, the data
root="$out/root"
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,usr/lib/locale,proc,sys,dev,tmp,run,cap,data}
cp "$busybox_binary" "$root/bin/busybox"
cp "$here/guest-init" "$root/init"
chmod 755 "$root/init"
cp "$here/modem-poller" "$root/usr/bin/modem-poller"
chmod 755 "$root/usr/bin/modem-poller"
cp "$program" "$root/usr/bin/sorvel"
# The libraries at the paths the loader looks for them, the loader itself included.
copy_libraries() {
  ldd "$1" | awk '/=> \//{print $3} /^\t\//{print $1}' | while read -r library; do
    mkdir -p "$root$(dirname "$library")"
    cp -L "$library" "$root$library"
  done
}
copy_libraries "$program"
if [ -n "$speed_probe" ]; then
  [ -x "$speed_probe" ] || { echo "FAIL: $speed_probe is not built" >&2; exit 1; }
  cp "$speed_probe" "$root/usr/bin/line-speed-probe"
  copy_libraries "$speed_probe"
fi
# ser2net, when the host has it, serves the guest's ttyS0 on the guest's own
# loopback, for the console server scenario.
if ser2net=$(command -v ser2net); then
  cp "$ser2net" "$root/usr/sbin/ser2net"
  copy_libraries "$ser2net"
  # Its kinds of port (serialdev, telnet, tcp...) are modules it loads.
  for module in /usr/libexec/*/gensio/*/*.so; do
    mkdir -p "$root$(dirname "$module")"
    cp -L "$module" "$root$module"
    copy_libraries "$module"
  done
  mkdir -p "$root/etc"
  printf '%s\n' 'connection: &ttyS0' '  accepter: telnet(rfc2217),tcp,127.0.0.1,2217' \
    '  connector: serialdev,/dev/ttyS0,9600n81,local' >"$root/etc/ser2net.yaml"
fi
cp -a /usr/lib/locale/C.utf8 "$root/usr/lib/locale/"
python3 "$here/testdata.py" "$out/data"
cp "$out"/data/* "$root/data/"

(cd "$root" && find . -print0 | cpio --null -o -H newc --quiet) | gzip -1 >"$out/initramfs"
rm -rf "$root"

# ----- the accelerator: KVM only when a bounded boot under it succeeds.  The
# answer is kept for this host kernel and guest kernel: a failing probe costs
# its whole bound.
probe_key="$(uname -r) $package"
if [ "$(sed -n 2p "$out/accel" 2>/dev/null)" != "$probe_key" ]; then
  accel=tcg
  if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
    echo "probing KVM with a bounded boot"
    accel=$(python3 "$here/testbed.py" --probe-kvm "$out" | tail -n 1)
  fi
  printf '%s\n%s\n' "$accel" "$probe_key" >"$out/accel"
fi
echo "$package" >"$out/ready"
echo "guest ready: $(basename "$kernel"), initramfs $(du -h "$out/initramfs" | cut -f1), accelerator $(head -n 1 "$out/accel")"
