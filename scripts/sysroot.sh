#!/bin/sh
# Makes BUILD_DIR/sysroot-ARCH: Debian 12's packages of the libraries the
# collector and its tests link, for another architecture, unpacked (not
# installed) into a folder that the cross toolchain files of cmake/ point at
# and that qemu-user takes as its root for libraries (-L). Installs the cross
# compiler and qemu-user when they are missing (as root, like setup.sh).
#
# Usage: scripts/sysroot.sh ARCH [BUILD_DIR]    ARCH: arm64 or armhf
#
# The packages are fetched with `apt-get download` through an apt state of
# their own under BUILD_DIR/apt-ARCH (this machine's sources, the target's
# architecture), so the machine's own apt and dpkg configuration stay as they
# are: no foreign architecture is added. The .deb files are kept in
# BUILD_DIR/debs-ARCH; a run that finds all of them fetches nothing.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
ARCH=${1:-}
BUILD=${2:-$ROOT/build}

case "$ARCH" in
  arm64) TRIPLET=aarch64-linux-gnu; QEMU=qemu-aarch64 ;;
  armhf) TRIPLET=arm-linux-gnueabihf; QEMU=qemu-arm ;;
  *) echo "usage: $0 arm64|armhf [BUILD_DIR]" >&2; exit 2 ;;
esac

# The build tools, on this machine.
HOST_PACKAGES="g++-$TRIPLET libc6-dev-$ARCH-cross qemu-user cmake make"
# shellcheck disable=SC2086
"$ROOT/scripts/install_missing.sh" $HOST_PACKAGES || exit 1

# The target's packages: BOINC's application and base libraries with their
# headers (their config.h is the target's), pugixml, GoogleTest's static
# libraries, and the C and C++ run-time libraries that qemu loads the
# programs with.
PACKAGES="libboinc-app-dev libboinc-app7 libboinc7 libpugixml-dev libpugixml1v5 libgtest-dev
libc6 libstdc++6 libgcc-s1"

mkdir -p "$BUILD"
BUILD=$(cd "$BUILD" && pwd)
DEBS=$BUILD/debs-$ARCH
APT=$BUILD/apt-$ARCH
SYSROOT=$BUILD/sysroot-$ARCH

apt_private() {
  apt-get -q -o APT::Architecture="$ARCH" -o APT::Architectures="$ARCH" \
    -o Dir::State="$APT/state" -o Dir::State::status="$APT/state/status" \
    -o Dir::Cache="$APT/cache" -o APT::Sandbox::User=root "$@"
}

# The .deb of `package` in $DEBS, or nothing.
deb_of() {
  for f in "$DEBS/$1"_*_"$ARCH".deb "$DEBS/$1"_*_all.deb; do
    [ -f "$f" ] && { echo "$f"; return 0; }
  done
  return 0
}

mkdir -p "$DEBS"
wanted=""
for p in $PACKAGES; do
  [ -n "$(deb_of "$p")" ] || wanted="$wanted $p"
done
if [ -n "$wanted" ]; then
  echo "sysroot: fetching the $ARCH packages:$wanted"
  mkdir -p "$APT/state/lists/partial" "$APT/cache/archives/partial"
  : >"$APT/state/status"
  apt_private update >"$APT/update.log" 2>&1 ||
    { echo "sysroot: apt-get update for $ARCH failed:" >&2; tail -n 20 "$APT/update.log" >&2; exit 1; }
  (cd "$DEBS" && apt_private download $wanted) ||
    { echo "sysroot: apt-get download of the $ARCH packages failed" >&2; exit 1; }
fi

# Unpack when the set of .deb files differs from the one unpacked last.
stamp=""
for p in $PACKAGES; do stamp="$stamp $(basename "$(deb_of "$p")")"; done
if [ -f "$SYSROOT/.debs" ] && [ "$(cat "$SYSROOT/.debs")" = "$stamp" ]; then
  echo "sysroot: $SYSROOT is up to date"
  exit 0
fi
rm -rf "$SYSROOT"
mkdir -p "$SYSROOT"
for p in $PACKAGES; do
  dpkg-deb -x "$(deb_of "$p")" "$SYSROOT"
done
# Debian's multiarch path for the loader, as an installed system has it.
[ -e "$SYSROOT/lib/$TRIPLET" ] || { echo "sysroot: no lib/$TRIPLET in $SYSROOT" >&2; exit 1; }
echo "$stamp" >"$SYSROOT/.debs"
echo "sysroot: $SYSROOT ($(du -sh "$SYSROOT" | cut -f1)) for $TRIPLET; run its programs with $QEMU -L $SYSROOT"
