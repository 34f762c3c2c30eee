# root_lib.sh - Debian roots for the clean-root tests: made with debootstrap
# from Debian's package archive (the download kept as a tarball, so that the
# next run does not fetch again), /proc and /dev mounted in them while a test
# runs and unmounted afterwards, also on failure. Sourced by bash.
#
#   root_deb_arch TARGET           Debian's name of a target's architecture
#   root_multiarch TARGET          its libraries' directory name (usr/lib/NAME)
#   root_platform TARGET           BOINC's platform name for it
#   root_make TARGET TREE CACHE    the root in TREE (reused when it was made
#                                  from the same tarball), tarball in CACHE
#   root_mount TREE                /proc and /dev mounted in TREE
#   root_unmount                   everything root_mount mounted, in reverse
#   root_mounts_under DIR          the mount points under DIR (none: empty)
#   root_remove DIR                rm -rf that never crosses into a mount
#
# The root: Debian 12 (bookworm), variant minbase, with the package
# boinc-client and what it depends on. ROOT_MIRROR overrides the archive.
# Targets: x86_64, aarch64 (or arm64), armhf. The programs of a root of
# another architecture than the machine's, debootstrap's second stage among
# them, run through qemu's binfmt_misc handlers (scripts/binfmt.sh), which
# must be registered meanwhile.

ROOT_SUITE=bookworm
ROOT_INCLUDE=boinc-client
ROOT_MIRROR=${ROOT_MIRROR:-http://deb.debian.org/debian}
ROOT_MOUNTS=()

root_log() { printf '%s\n' "$*" >&2; }

# Debian's architecture for target $1 (the names scripts/package.sh uses).
root_deb_arch() {
    case "$1" in
        x86_64) echo amd64 ;;
        arm64 | aarch64) echo arm64 ;;
        armhf) echo armhf ;;
        *) root_log "no Debian architecture known for target '$1'"; return 1 ;;
    esac
}

# The multiarch directory name of target $1's libraries (usr/lib/NAME).
root_multiarch() {
    case "$1" in
        x86_64) echo x86_64-linux-gnu ;;
        arm64 | aarch64) echo aarch64-linux-gnu ;;
        armhf) echo arm-linux-gnueabihf ;;
        *) root_log "no multiarch name known for target '$1'"; return 1 ;;
    esac
}

# BOINC's platform name of target $1.
root_platform() {
    case "$1" in
        x86_64) echo x86_64-pc-linux-gnu ;;
        arm64 | aarch64) echo aarch64-unknown-linux-gnu ;;
        armhf) echo arm-unknown-linux-gnueabihf ;;
        *) root_log "no BOINC platform known for target '$1'"; return 1 ;;
    esac
}

# The mount points at or under directory $1, one per line.
root_mounts_under() {
    local dir
    dir=$(cd "$1" 2>/dev/null && pwd -P) || return 0
    awk -v d="$dir" '$2 == d || index($2, d "/") == 1 { print $2 }' /proc/self/mounts
}

# Removes directory $1 unless something is mounted in it; never leaves its
# file system (a bind mount of the host's /dev is never walked into).
root_remove() {
    local dir=$1 mounted
    [ -e "$dir" ] || return 0
    mounted=$(root_mounts_under "$dir")
    if [ -n "$mounted" ]; then
        root_log "not removing $dir: mounted in it: $(echo $mounted)"
        return 1
    fi
    rm -rf --one-file-system "$dir"
}

# Makes the root of target $1 in directory $2 with debootstrap, from the
# tarball of its packages in directory $3 (downloaded first when missing). A
# root made from the same tarball is reused.
root_make() {
    local target=$1 tree=$2 cache=$3 arch tarball stamp
    arch=$(root_deb_arch "$target") || return 1
    command -v debootstrap >/dev/null || { root_log "debootstrap not found: install the package debootstrap"; return 1; }
    mkdir -p "$cache" || return 1
    tarball=$cache/$ROOT_SUITE-$arch-minbase-$ROOT_INCLUDE.tgz
    if [ ! -s "$tarball" ]; then
        root_log "downloading the packages of a $ROOT_SUITE $arch root (minbase, $ROOT_INCLUDE) from $ROOT_MIRROR"
        root_remove "$cache/work-$arch" || return 1
        debootstrap --arch="$arch" --variant=minbase --include="$ROOT_INCLUDE" \
            --make-tarball="$tarball.part.tgz" "$ROOT_SUITE" "$cache/work-$arch" "$ROOT_MIRROR" \
            >"$cache/download-$arch.log" 2>&1 || {
            tail -n 20 "$cache/download-$arch.log" >&2
            root_log "debootstrap could not download the packages (log: $cache/download-$arch.log)"
            return 1
        }
        mv -f "$tarball.part.tgz" "$tarball" || return 1
        root_remove "$cache/work-$arch"
    fi
    stamp="$ROOT_SUITE $arch minbase $ROOT_INCLUDE $(stat -c '%s %Y' "$tarball")"
    if [ -f "$tree/.collector_root" ] && [ "$(cat "$tree/.collector_root")" = "$stamp" ] &&
        [ -z "$(root_mounts_under "$tree")" ]; then
        root_log "reusing the root in $tree"
        return 0
    fi
    root_remove "$tree" || return 1
    mkdir -p "$(dirname "$tree")" || return 1
    root_log "making the root in $tree from $tarball"
    debootstrap --arch="$arch" --variant=minbase --include="$ROOT_INCLUDE" \
        --unpack-tarball="$tarball" "$ROOT_SUITE" "$tree" "$ROOT_MIRROR" >"$cache/make-$arch.log" 2>&1
    local rc=$?
    # debootstrap mounts in the root while it installs; a failed run may
    # leave those mounts behind.
    local m
    for m in $(root_mounts_under "$tree" | sort -r); do umount "$m" 2>/dev/null || umount -l "$m"; done
    if [ "$rc" != 0 ]; then
        tail -n 20 "$cache/make-$arch.log" >&2
        root_log "debootstrap failed (log: $cache/make-$arch.log)"
        return 1
    fi
    echo "$stamp" >"$tree/.collector_root"
}

# Mounts /proc and the host's /dev in root $1, remembering both for
# root_unmount.
root_mount() {
    local tree=$1
    [ -z "$(root_mounts_under "$tree")" ] || { root_log "something is mounted in $tree already"; return 1; }
    mkdir -p "$tree/proc" "$tree/dev" || return 1
    mount -t proc proc "$tree/proc" || { root_log "cannot mount /proc in $tree"; return 1; }
    ROOT_MOUNTS+=("$tree/proc")
    mount --bind /dev "$tree/dev" || { root_log "cannot bind-mount /dev in $tree"; return 1; }
    ROOT_MOUNTS+=("$tree/dev")
}

# Unmounts what root_mount mounted, newest first, retrying for a few seconds
# while a process still holds a file there. Fails when a mount stays.
root_unmount() {
    local i m left=0
    for ((i = ${#ROOT_MOUNTS[@]} - 1; i >= 0; i--)); do
        m=${ROOT_MOUNTS[$i]}
        for _ in 1 2 3 4 5 6 7 8 9 10; do
            umount "$m" 2>/dev/null && break
            sleep 0.5
        done
        if grep -q " $m " /proc/self/mounts; then
            root_log "cannot unmount $m"
            left=1
        fi
    done
    ROOT_MOUNTS=()
    return "$left"
}
