#!/bin/sh
# Runs a command while the kernel runs ARM programs through qemu-user, then
# puts binfmt_misc back as it found it, also when the command fails or the
# script is interrupted.
#
# Usage: scripts/binfmt.sh ARCH[,ARCH...] -- COMMAND [ARGS...]
#   ARCH: arm64 or armhf. Exits with the command's status.
#
# For each architecture an enabled handler that already matches its programs
# and keeps its interpreter open (flag F) is used as it is; otherwise qemu's
# handler from qemu-user-static is registered, with the flags of Debian's
# binfmt.d file (O, P and F: F opens the interpreter now, so the handler also
# works inside a chroot that has no qemu of its own). binfmt_misc is mounted
# when it is not. On exit exactly what was added is removed: the handlers
# registered here and the mount made here; every other handler is left alone.
# Needs root; installs qemu-user-static when it is missing.
set -eu

usage() {
  echo "usage: $0 arm64|armhf[,...] -- COMMAND [ARGS...]" >&2
  exit 2
}

[ $# -ge 3 ] && [ "$2" = "--" ] || usage
ARCHES=$(echo "$1" | tr ',' ' ')
shift 2

DIR=/proc/sys/fs/binfmt_misc

if [ "$(id -u)" != 0 ]; then
  echo "binfmt: registering qemu's interpreters needs root" >&2
  exit 1
fi
"$(dirname "$0")/install_missing.sh" qemu-user-static || exit 1

mounted_here=0
registered_here=""

undo() {
  for name in $registered_here; do
    if [ -e "$DIR/$name" ]; then
      echo -1 >"$DIR/$name" || echo "binfmt: could not remove the handler $name" >&2
    fi
  done
  registered_here=""
  if [ "$mounted_here" = 1 ]; then
    umount "$DIR" || echo "binfmt: could not unmount $DIR" >&2
    mounted_here=0
  fi
}
trap 'status=$?; undo; exit $status' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ ! -e "$DIR/register" ]; then
  mount -t binfmt_misc binfmt_misc "$DIR"
  mounted_here=1
fi

# The magic bytes of qemu's handler for `qemu_name`, as the kernel shows them
# (hex without separators).
magic_of() {
  sed -n 's/^:[^:]*:M:[^:]*:\([^:]*\):.*/\1/p' "/usr/lib/binfmt.d/$1.conf" | sed 's/\\x//g'
}

# Whether an enabled handler matches `magic` and keeps its interpreter open.
usable_handler_exists() {
  for entry in "$DIR"/*; do
    case "${entry##*/}" in register | status) continue ;; esac
    [ -f "$entry" ] || continue
    grep -qx enabled "$entry" || continue
    grep -q "^magic $1" "$entry" || continue
    grep -q '^flags:.*F' "$entry" && return 0
  done
  return 1
}

for arch in $ARCHES; do
  case "$arch" in
    arm64) qemu=qemu-aarch64 ;;
    armhf) qemu=qemu-arm ;;
    *) usage ;;
  esac
  conf=/usr/lib/binfmt.d/$qemu.conf
  [ -f "$conf" ] || { echo "binfmt: $conf is missing" >&2; exit 1; }
  magic=$(magic_of "$qemu")
  if usable_handler_exists "$magic"; then
    echo "binfmt: $arch programs already run through a handler with its interpreter open"
    continue
  fi
  # A handler of that name without the F flag (or disabled) is not ours to
  # change: ours gets a name of its own and, registered last, takes
  # precedence while it exists.
  name=$qemu
  [ -e "$DIR/$name" ] && name=$qemu-collector
  sed "s/^:$qemu:/:$name:/" "$conf" >"$DIR/register"
  registered_here="$registered_here $name"
  echo "binfmt: registered $name ($(sed -n 's/^interpreter //p' "$DIR/$name"))"
done

# The command runs in the background, in a process group of its own, so
# that a TERM or INT sent to this script reaches it and every program it
# started; this script undoes its changes once all of them have ended.
set +e
setsid "$@" </dev/null &
child=$!
trap 'kill -TERM -- "-$child" 2>/dev/null' INT TERM
wait "$child"
status=$?
while kill -0 "$child" 2>/dev/null; do
  wait "$child"
  status=$?
done
# What the command left behind in its group gets 10 s, then is killed.
for _ in $(seq 100); do
  kill -0 -- "-$child" 2>/dev/null || break
  sleep 0.1
done
kill -KILL -- "-$child" 2>/dev/null
set -e
exit $status
