#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12, as root) and creates
# the project's virtual environment in .venv. Quick when everything is there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

apt_packages=(
  build-essential ninja-build ccache pkg-config openssl python3 python3-venv python3-dev
  libboost1.83-dev libboost-json1.83-dev
  libssl-dev libfmt-dev libtinyxml2-dev googletest libgtest-dev libgmock-dev
  libbenchmark-dev libsimdjson-dev iproute2 locales
  # A second strict XML reader beside Python's, for the files the library writes.
  libxml2-utils
  # The file systems that saves are tried on, made on image files or through FUSE.
  e2fsprogs btrfs-progs xfsprogs ntfs-3g exfat-fuse exfatprogs fuse3 sshfs openssh-sftp-server bindfs acl
  fusefat dosfstools gocryptfs
)

backports=/etc/apt/sources.list.d/ostrel-backports.sources
if [ ! -e "$backports" ]; then
  # Same mirror as the main Debian entry; only the suite differs.
  uri=$(awk '/^URIs:/ && $2 ~ /debian\/?$/ {print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1=="deb" && $3=="bookworm" {print $2; exit}' /etc/apt/sources.list)
  fi
  [ -n "$uri" ] || { echo "setup: no Debian mirror found in apt's sources" >&2; exit 1; }
  printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$uri" > "$backports"
  need_update=1
fi

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || [ -n "${need_update:-}" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  if [ ${#missing[@]} -gt 0 ]; then
    apt-get install -y -q -t bookworm-backports --no-install-recommends "${missing[@]}"
  fi
fi

venv="$root/.venv"
# A folder left by a failed creation has an interpreter but no pip: made again.
if ! "$venv/bin/python" -m pip --version >/dev/null 2>&1; then
  rm -rf "$venv"
  python3 -m venv "$venv"
fi
stamp="$venv/.requirements.sha256"
want=$(sha256sum "$root/requirements.txt" | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q -r "$root/requirements.txt"
  echo "$want" > "$stamp"
fi
