#!/usr/bin/env bash
# Prepares the guest that runs Sorvel on the kernel's own USB serial driver
# (usbserial + ftdi_sio on QEMU's usb-serial, udev for the by-id links):
#   prepare.sh PROGRAM WATCHER OUTDIR
# Fetches Debian's generic kernel package (the one with USB as modules) and
# the udev package into OUTDIR with apt-get download, unpacked with dpkg-deb
# and never installed; what the guest needs of them is kept between runs.
# Then builds OUTDIR/initramfs from PROGRAM and WATCHER (usb-replug-watch).
# Installs nothing: QEMU, busybox-static and cpio are .ci/run's to install.
# Exit 77 with the reason when the guest cannot be had here (OUTDIR/skip-reason
# then tells the scenarios); with CI set, exit 1 instead: CI must not go
# quietly green.
set -euo pipefail
SKIP=77
program=$1 watcher=$2 out=$3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out/skip-reason" "$out/ready"

# The kernel modules in the order they depend on each other (the package
# ships no modules.dep), as paths under lib/modules/VERSION/kernel.
modules=(
  drivers/usb/common/usb-common
  drivers/usb/core/usbcore
  drivers/usb/host/xhci-hcd
  drivers/usb/host/xhci-pci
  drivers/usb/serial/usbserial
  drivers/usb/serial/ftdi_sio
)

# CI set to anything but empty, 0 or false.
in_ci() {
  case ${CI:-} in "" | 0 | false | FALSE | False) return 1 ;; esac
}

cannot() {
  if in_ci; then
    echo "FAIL: $* (CI is set: the USB testbed must run)" | tee "$out/skip-reason"
    exit 1
  fi
  echo "SKIP: $*" | tee "$out/skip-reason"
  exit "$SKIP"
}

for built in "$program" "$watcher"; do
  [ -x "$built" ] || { echo "FAIL: $built is not built" >&2; exit 1; }
done

# ----- the host's parts: a command each, its package in Debian
parts=(qemu-system-x86_64:qemu-system-x86 cpio:cpio apt-get:apt dpkg-deb:dpkg)
missing=()
for part in "${parts[@]}"; do
  command -v "${part%%:*}" >/dev/null 2>&1 || missing+=("${part#*:}")
done
# The guest has no libraries of its own for busybox: it must be the static one.
busybox_binary=$(command -v busybox || true)
if [ -z "$busybox_binary" ] || ldd "$busybox_binary" >/dev/null 2>&1; then
  missing+=(busybox-static)
fi
((${#missing[@]} == 0)) ||
  cannot "the USB testbed needs ${missing[*]} (apt-get install --no-install-recommends ${missing[*]})"

# ----- Debian's packages, fetched once: fetch PACKAGE DIR unpacks it into DIR
fetch() {
  local package=$1 dir=$2 work="$out/download"
  [ -f "$dir/.unpacked" ] && return 0
  rm -rf "$dir" "$work"
  mkdir -p "$work"
  (cd "$work" && apt-get download "$package" >download.log 2>&1) ||
    cannot "cannot download $package from Debian's archive: $(tail -n 1 "$work/download.log")"
  mkdir -p "$dir"
  dpkg-deb -x "$work"/*.deb "$dir"
  rm -rf "$work"
  touch "$dir/.unpacked"
}

kernel_package=$(apt-cache depends linux-image-amd64 2>/dev/null |
  sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1)
[ -n "$kernel_package" ] ||
  cannot "Debian's package lists do not name the kernel of linux-image-amd64 (apt-get update first)"

# Only the kernel image and the six modules are kept of the kernel package's
# 400 MB unpacked.
kernel_dir="$out/kernel/$kernel_package"
if [ ! -f "$kernel_dir/.kept" ]; then
  rm -rf "$out/kernel"
  fetch "$kernel_package" "$out/kernel/unpacked"
  mkdir -p "$kernel_dir/modules"
  cp "$out"/kernel/unpacked/boot/vmlinuz-* "$kernel_dir/vmlinuz"
  tree=$(compgen -G "$out/kernel/unpacked/lib/modules/*/kernel" | head -n 1)
  number=0
  for module in "${modules[@]}"; do
    number=$((number + 1))
    file=$(compgen -G "$tree/$module.ko*" | head -n 1) ||
      cannot "$kernel_package has no $module.ko"
    target="$kernel_dir/modules/$number-$(basename "$module").ko"
    # busybox insmod hands the file to the kernel as it is: unpack it here.
    case $file in
      *.ko) cp "$file" "$target" ;;
      *.ko.xz) xz -dc "$file" >"$target" ;;
      *.ko.zst) zstd -qdc "$file" >"$target" ;;
      *.ko.gz) gzip -dc "$file" >"$target" ;;
      *) cannot "cannot unpack the module $file" ;;
    esac
  done
  rm -rf "$out/kernel/unpacked"
  touch "$kernel_dir/.kept"
fi

udev_dir="$out/udev"
fetch udev "$udev_dir"

# ----- the guest's root
root="$out/root"
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,usr/lib/locale,proc,sys,dev,tmp,run,cap,etc/udev}
mkdir -p "$root"/{lib/systemd,lib/udev/rules.d,usb/modules}
cp "$busybox_binary" "$root/bin/busybox"
# The same first process as the UART guest: a shell on ttyS1 for the harness.
cp "$here/../uart/guest-init" "$root/init"
cp "$here/guest-setup" "$root/usb/setup"
chmod 755 "$root/init" "$root/usb/setup"
cp "$kernel_dir"/modules/*.ko "$root/usb/modules/"
cp -a /usr/lib/locale/C.utf8 "$root/usr/lib/locale/"

# with_libraries BINARY PATH: BINARY at PATH in the guest, with the libraries
# ldd lists at their own paths (the loader's too).
with_libraries() {
  local binary=$1 path=$2 library
  mkdir -p "$root$(dirname "$path")"
  cp "$binary" "$root$path"
  if ldd "$binary" | grep -q 'not found'; then
    cannot "$(basename "$binary") needs libraries this host lacks: $(ldd "$binary" | grep 'not found' | tr -s ' \t' ' ')"
  fi
  ldd "$binary" | awk '/=> \//{print $3} /^\t\//{print $1}' | while read -r library; do
    [ -e "$root$library" ] && continue
    mkdir -p "$root$(dirname "$library")"
    cp -L "$library" "$root$library"
  done
}
with_libraries "$program" /usr/bin/sorvel
with_libraries "$watcher" /usr/bin/usb-replug-watch
udevadm=$(compgen -G "$udev_dir/bin/udevadm" || compgen -G "$udev_dir/usr/bin/udevadm") ||
  cannot "the udev package has no udevadm"
with_libraries "$udevadm" /bin/udevadm
ln -s /bin/udevadm "$root/lib/systemd/systemd-udevd"
rules=$(compgen -G "$udev_dir/lib/udev/rules.d/60-serial.rules" ||
  compgen -G "$udev_dir/usr/lib/udev/rules.d/60-serial.rules") ||
  cannot "the udev package has no 60-serial.rules"
cp "$rules" "$root/lib/udev/rules.d/"

(cd "$root" && find . -print0 | cpio --null -o -H newc --quiet) | gzip -1 >"$out/initramfs"
rm -rf "$root"
cp "$kernel_dir/vmlinuz" "$out/vmlinuz"

echo "$kernel_package" >"$out/ready"
echo "guest ready: $kernel_package, initramfs $(du -h "$out/initramfs" | cut -f1)"
