#!/bin/sh
# A Debian 12 root for another architecture, with Debian's BOINC client in it,
# run through qemu-user. Usage (as root):
#
#   scripts/debian_root.sh make ARCH DIR [BUILD_DIR]
#       Unpacks a fresh root into DIR (which must not exist). The root is made
#       once with `debootstrap --arch=ARCH --variant=minbase
#       --include=boinc-client bookworm` and kept as a tarball in
#       BUILD_DIR/roots (default: build/ of the repository); later runs only
#       unpack it. ARCH: arm64 or armhf (or amd64, which needs no qemu).
#   scripts/debian_root.sh check ARCH [BUILD_DIR]
#       Makes a root in a temporary directory, mounts /proc and /dev in it,
#       starts its `boinc` client through chroot on a free loopback port and
#       waits until the client answers GUI RPC (asked by this machine's
#       boinccmd); then stops the client by its PID, unmounts and removes the
#       root, also on failure or interruption.
#
# Foreign programs run through qemu's binfmt_misc handlers, registered by
# scripts/binfmt.sh for as long as this script runs (with the F flag, so the
# chroot needs no qemu of its own). Each step prints its wall time.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  echo "usage: $0 make ARCH DIR [BUILD_DIR] | check ARCH [BUILD_DIR]" >&2
  exit 2
}

[ $# -ge 2 ] || usage
MODE=$1
ARCH=$2
case "$ARCH" in arm64 | armhf | amd64) ;; *) usage ;; esac
case "$MODE" in
  make) [ $# -ge 3 ] || usage; TARGET=$3; BUILD=${4:-$ROOT/build} ;;
  check) BUILD=${3:-$ROOT/build} ;;
  *) usage ;;
esac

if [ "$(id -u)" != 0 ]; then
  echo "debian_root: making and entering a root needs root" >&2
  exit 1
fi

# Re-run under binfmt.sh when the root's programs need qemu.
if [ "$ARCH" != "$(dpkg --print-architecture)" ] && [ -z "${DEBIAN_ROOT_BINFMT:-}" ]; then
  DEBIAN_ROOT_BINFMT=1 exec "$ROOT/scripts/binfmt.sh" "$ARCH" -- "$0" "$@"
fi

PACKAGES="debootstrap boinc-client"
missing=""
for p in $PACKAGES; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends $missing ||
    { apt-get update && apt-get install -y --no-install-recommends $missing; }
fi

mkdir -p "$BUILD"
BUILD=$(cd "$BUILD" && pwd)
MIRROR=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
ROOTS=$BUILD/roots
TARBALL=$ROOTS/bookworm-$ARCH-boinc.tar.gz

step_start=0
step() { step_start=$(date +%s); echo "debian_root: $*"; }
step_done() { echo "debian_root:   done in $(( $(date +%s) - step_start )) s"; }

# Writes the tarball unless it is there already.
make_tarball() {
  [ -f "$TARBALL" ] && return 0
  mkdir -p "$ROOTS/cache"
  work=$ROOTS/bookworm-$ARCH.tmp
  rm -rf "$work"
  step "debootstrap --arch=$ARCH --variant=minbase --include=boinc-client bookworm"
  if ! debootstrap --arch="$ARCH" --variant=minbase --include=boinc-client \
      --cache-dir="$ROOTS/cache" bookworm "$work" "$MIRROR" >"$ROOTS/debootstrap-$ARCH.log" 2>&1; then
    echo "debian_root: debootstrap failed; the end of $ROOTS/debootstrap-$ARCH.log:" >&2
    tail -n 30 "$ROOTS/debootstrap-$ARCH.log" >&2
    # debootstrap may leave its own mounts behind when it fails.
    for m in proc sys dev/pts dev; do
      mountpoint -q "$work/$m" 2>/dev/null && umount "$work/$m"
    done
    rm -rf "$work"
    exit 1
  fi
  step_done
  step "packing $TARBALL"
  rm -rf "$work/var/cache/apt/archives"/*.deb "$work/var/lib/apt/lists"/*_Packages
  tar -C "$work" --numeric-owner -czf "$TARBALL.tmp" .
  mv "$TARBALL.tmp" "$TARBALL"
  rm -rf "$work"
  step_done
  echo "debian_root: $(du -h "$TARBALL" | cut -f1) $TARBALL"
}

unpack() {
  [ ! -e "$1" ] || { echo "debian_root: $1 exists already" >&2; exit 1; }
  mkdir -p "$1"
  step "unpacking the root into $1"
  tar -C "$1" --numeric-owner -xzf "$TARBALL"
  step_done
}

if [ "$MODE" = make ]; then
  make_tarball
  unpack "$TARGET"
  exit 0
fi

# --- check ---------------------------------------------------------------
WORK=""
MOUNTS=""
CLIENT_PID=""
cleanup() {
  status=$?
  if [ -n "$CLIENT_PID" ] && kill -0 "$CLIENT_PID" 2>/dev/null; then
    kill -TERM "$CLIENT_PID" 2>/dev/null || true
    i=0
    while kill -0 "$CLIENT_PID" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    kill -KILL "$CLIENT_PID" 2>/dev/null || true
    wait "$CLIENT_PID" 2>/dev/null || true
  fi
  for m in $MOUNTS; do umount "$m" || echo "debian_root: could not unmount $m" >&2; done
  [ -n "$WORK" ] && rm -rf "$WORK"
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

make_tarball
WORK=$(mktemp -d "${TMPDIR:-/tmp}/debian-root-$ARCH.XXXXXX")
CHROOT=$WORK/root
unpack "$CHROOT"

mount -t proc proc "$CHROOT/proc"
MOUNTS="$CHROOT/proc $MOUNTS"
mount --bind /dev "$CHROOT/dev"
MOUNTS="$CHROOT/dev $MOUNTS"

step "the root's client: $(chroot "$CHROOT" /usr/bin/boinc --version)"

# A free loopback port (bounded number of tries).
PORT=""
i=0
while [ $i -lt 100 ]; do
  p=$((20000 + $(od -An -N2 -tu2 /dev/urandom) % 40000))
  if ! boinccmd --host "127.0.0.1:$p" --client_version >/dev/null 2>&1; then PORT=$p; break; fi
  i=$((i + 1))
done
[ -n "$PORT" ] || { echo "debian_root: no free port" >&2; exit 1; }

DATA=/var/lib/boinc-check
mkdir -p "$CHROOT$DATA"
: >"$CHROOT$DATA/gui_rpc_auth.cfg"
cat >"$CHROOT$DATA/cc_config.xml" <<'EOF'
<cc_config>
  <options>
    <skip_cpu_benchmarks>1</skip_cpu_benchmarks>
    <no_gpus>1</no_gpus>
    <no_info_fetch>1</no_info_fetch>
    <dont_contact_ref_site>1</dont_contact_ref_site>
  </options>
</cc_config>
EOF

step "starting the $ARCH client in the root on 127.0.0.1:$PORT"
chroot "$CHROOT" /usr/bin/boinc --dir "$DATA" --gui_rpc_port "$PORT" >"$WORK/client.log" 2>&1 &
CLIENT_PID=$!
answered=""
i=0
while [ $i -lt 1200 ]; do
  kill -0 "$CLIENT_PID" 2>/dev/null || break
  if boinccmd --host "127.0.0.1:$PORT" --client_version >"$WORK/version.txt" 2>/dev/null; then
    answered=1
    break
  fi
  sleep 0.1
  i=$((i + 1))
done
if [ -z "$answered" ]; then
  echo "debian_root: the client did not answer GUI RPC within 120 s; its log:" >&2
  tail -n 30 "$WORK/client.log" >&2
  exit 1
fi
step_done
echo "debian_root: GUI RPC answer: $(cat "$WORK/version.txt")"
boinccmd --host "127.0.0.1:$PORT" --get_host_info >"$WORK/host_info.txt"
sed -n 's/^ *\(#CPUS\|CPU vendor\|CPU model\|OS name\|OS version\): */debian_root:   \1: /p' "$WORK/host_info.txt"
step "stopping the client (pid $CLIENT_PID)"
kill -TERM "$CLIENT_PID"
wait "$CLIENT_PID" || true
CLIENT_PID=""
step_done
echo "debian_root: check passed"
