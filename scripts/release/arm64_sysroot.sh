#!/bin/sh
# Unpacks Debian trixie arm64 packages and their dependencies into a folder
# that qemu-aarch64-static -L takes as the root of aarch64 programs. Nothing
# aarch64 runs: apt, with a configuration and state of its own under the
# folder, only downloads, and dpkg-deb only unpacks (no maintainer scripts).
#
# Usage: arm64_sysroot.sh SYSROOT PACKAGE...
set -eu
root=$(realpath -m "$1")
shift
apt_dir="$root.apt"
rm -rf "$root" "$apt_dir"
mkdir -p "$root" "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/parts"
: >"$apt_dir/status"

# The machine's own Debian mirror, else Debian's.
mirror=$(sed -n 's/^URIs: *\([^ ]*\/debian\)$/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
echo "deb [arch=arm64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ${mirror:-http://deb.debian.org/debian} trixie main" \
    >"$apt_dir/sources.list"
cat >"$apt_dir/apt.conf" <<CONF
APT::Architecture "arm64";
APT::Architectures { "arm64"; };
Dir::State "$apt_dir";
Dir::State::Lists "$apt_dir/lists";
Dir::State::status "$apt_dir/status";
Dir::Cache "$apt_dir";
Dir::Cache::archives "$apt_dir/archives";
Dir::Etc::SourceList "$apt_dir/sources.list";
Dir::Etc::SourceParts "$apt_dir/parts";
Dir::Etc::Preferences "$apt_dir/preferences";
Dir::Etc::PreferencesParts "$apt_dir/parts";
APT::Install-Recommends "false";
CONF
export APT_CONFIG="$apt_dir/apt.conf"
apt-get -q -o Acquire::Retries=3 update >/dev/null
apt-get -q -y -o Acquire::Retries=3 install --download-only "$@" >/dev/null
for package in "$apt_dir"/archives/*.deb; do dpkg-deb -x "$package" "$root"; done
# trixie's packages put everything under usr/; the loader is asked for as /lib/...
for dir in lib bin sbin; do [ -e "$root/$dir" ] || ln -s "usr/$dir" "$root/$dir"; done
rm -rf "$apt_dir"
