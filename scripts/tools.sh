# shellcheck shell=bash
# Shared by the scripts in this folder: find the tools they run and install a
# missing one from Debian's archive (CI and fresh machines start without some).
# Source it; it defines functions only.

# apt_install PACKAGE: apt-get install, through sudo when not root.  apt's
# lists are refreshed once, and only when the install first fails without them.
apt_install() {
  local package=$1 sudo=
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  if ! $sudo apt-get install -y "$package" >/dev/null; then
    $sudo apt-get update >/dev/null && $sudo apt-get install -y "$package" >/dev/null
  fi
}

# ensure_tool COMMAND PACKAGE: installs PACKAGE only when COMMAND is not on PATH.
ensure_tool() {
  local command=$1 package=$2
  command -v "$command" >/dev/null 2>&1 && return 0
  echo "installing $package (for $command)" >&2
  apt_install "$package"
  command -v "$command" >/dev/null 2>&1 || {
    echo "error: $command still missing after installing $package" >&2
    return 1
  }
}

# ensure_package PACKAGE: for what has no command of its own (a library).
ensure_package() {
  local package=$1
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' && return 0
  echo "installing $package" >&2
  apt_install "$package"
}

# The repository's root, whatever the caller's working directory.
repo_root() {
  cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd
}

# The project's own C++ sources and headers (no build trees, no .git).
project_sources() {
  local root=$1
  find "$root" \( -path "$root/.git" -o -path "$root/build*" -o -path "$root/.cache" \) -prune -o \
    -type f \( -name '*.cpp' -o -name '*.h' \) -print | LC_ALL=C sort
}

# Prints the comment block at the top of a script: its usage.
print_usage() {
  sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$1"
}
