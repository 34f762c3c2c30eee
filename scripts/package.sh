#!/bin/bash
# package.sh - the app version a BOINC project ships.
#
#   scripts/package.sh
#
# Runs as root on a fresh Debian 12 machine: installs what is missing
# (apt-get), builds the collector and gpu_detect in Release for each target
# (build/package-<target>/), and writes build/app/:
#
#   apps/collector/<version>/<platform>__nci/   the app version directory as
#       BOINC's update_versions takes it: the main program, gpu_detect (copied
#       into the slot as ./gpu_detect), the shared libraries they need beyond
#       glibc (under their sonames) and version.xml
#   templates/collector_in    the work unit template
#   templates/collector_out   the result template
#
# and prints the tree, version.xml, both templates, the libraries each ELF
# file needs (NEEDED), the glibc floor (the newest GLIBC_ symbol version any
# of them needs) and the app version's size. It fails, saying why, when a
# program needs a library that is neither shipped nor part of glibc.
#
# Targets: x86_64 (native), aarch64 and armhf (cross-built with Debian's
# cross compilers against Debian's arm64 and armhf packages, unpacked by
# scripts/sysroot.sh into PACKAGE_BUILD/sysroot-ARCH; their shipped libraries
# come from there). PACKAGE_TARGETS="aarch64" builds that one only and leaves
# the app version directories of the other platforms as they are.
#
# Environment: PACKAGE_DIR (default build/app), PACKAGE_BUILD (where the
# build directories go, default build/), PACKAGE_TARGETS (default
# "x86_64 aarch64 armhf"), WU_PERIOD and WU_COUNT (the -c and -n of the work
# unit template, default 60 and 180).
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PACKAGE_DIR=${PACKAGE_DIR:-$ROOT/build/app}
PACKAGE_BUILD=${PACKAGE_BUILD:-$ROOT/build}
PACKAGE_TARGETS=${PACKAGE_TARGETS:-x86_64 aarch64 armhf}
WU_PERIOD=${WU_PERIOD:-60}
WU_COUNT=${WU_COUNT:-180}
APP=collector
PLAN_CLASS=nci

die() { echo "package: $*" >&2; exit 1; }

# --- targets ------------------------------------------------------------
# One function per target: where it builds, how (extra CMake arguments, e.g.
# a toolchain file), what it needs first (a sysroot), BOINC's platform name,
# where its shared libraries are found.

target_x86_64() {
    T_PLATFORM=x86_64-pc-linux-gnu
    T_BUILD=$PACKAGE_BUILD/package-x86_64
    T_CMAKE_ARGS=()
    T_SYSROOT_ARCH=""
    T_LIBDIRS="/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu"
}

# $1 target, $2 Debian architecture, $3 GNU triplet, $4 BOINC platform.
cross_target() {
    local sysroot=$PACKAGE_BUILD/sysroot-$2
    T_PLATFORM=$4
    T_BUILD=$PACKAGE_BUILD/package-$1
    T_CMAKE_ARGS=(-DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-$1.cmake" -DCOLLECTOR_SYSROOT="$sysroot")
    T_SYSROOT_ARCH=$2
    T_LIBDIRS="$sysroot/lib/$3 $sysroot/usr/lib/$3"
}

target_aarch64() { cross_target aarch64 arm64 aarch64-linux-gnu aarch64-unknown-linux-gnu; }
target_armhf() { cross_target armhf armhf arm-linux-gnueabihf arm-unknown-linux-gnueabihf; }

# --- helpers ------------------------------------------------------------

# The libraries file $1 needs, one per line.
needed_of() {
    readelf -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'
}

soname_of() {
    readelf -d "$1" 2>/dev/null | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p'
}

# True for glibc's own libraries, which every host has.
is_glibc() {
    case "$1" in
        libc.so.6 | libm.so.6 | libdl.so.2 | libpthread.so.0 | librt.so.1 | ld-linux*.so.*) return 0 ;;
    esac
    return 1
}

is_elf() { [ "$(head -c 4 "$1" 2>/dev/null | od -An -c | tr -d ' ')" = '177ELF' ]; }

# The newest GLIBC_x.y version that file $1 needs, or nothing.
glibc_floor_of() {
    readelf -V --wide "$1" 2>/dev/null | grep -o 'Name: GLIBC_[0-9][0-9.]*' | sed 's/Name: GLIBC_//' |
        sort -V | tail -n 1
}

# Copies into directory $1 every library the ELF files in it need, beyond
# glibc, found in the target's library directories, under its soname; then
# the libraries those need, until nothing is missing.
gather_libraries() {
    local dir=$1 f lib path d changed=1
    while [ "$changed" = 1 ]; do
        changed=0
        for f in "$dir"/*; do
            is_elf "$f" || continue
            for lib in $(needed_of "$f"); do
                is_glibc "$lib" && continue
                [ -e "$dir/$lib" ] && continue
                path=""
                for d in $T_LIBDIRS; do
                    if [ -e "$d/$lib" ]; then
                        path=$d/$lib
                        break
                    fi
                done
                [ -n "$path" ] || die "$(basename "$f") needs $lib, found in none of $T_LIBDIRS"
                [ "$(soname_of "$path")" = "$lib" ] || die "$path has soname '$(soname_of "$path")', not $lib"
                cp -L "$path" "$dir/$lib" || die "cannot copy $path"
                chmod 644 "$dir/$lib"
                changed=1
            done
        done
    done
}

# The symbols file $1 defines for other objects, apart from weak ones (the
# instances of templates, which the dynamic linker merges into one), without
# their versions.
strong_symbols_of() {
    nm -D --defined-only "$1" 2>/dev/null | awk '$2 ~ /^[TDBRG]$/ { sub(/@.*/, "", $3); print $3 }' | sort -u
}

# One copy of each library's code and data in the collector's process: fails
# when the main program $2 of directory $1 defines a symbol that a shipped
# library defines too (a static copy of it beside the shared one). Prints how
# many symbols were compared.
check_one_copy() {
    local dir=$1 main=$2 f both
    for f in "$dir"/*.so.*; do
        [ -f "$f" ] && strong_symbols_of "$f"
    done | sort -u >"$T_BUILD/shipped_symbols.txt"
    # Data of a library that the program uses directly is copied into the
    # program at link time (a copy relocation) and defined there: the one
    # copy the process uses, not a second one.
    readelf -rW "$dir/$main" | awk '/_COPY/ { sub(/@.*/, "", $5); print $5 }' | sort -u >"$T_BUILD/copied_symbols.txt"
    both=$(strong_symbols_of "$dir/$main" | comm -23 - "$T_BUILD/copied_symbols.txt" |
        comm -12 - "$T_BUILD/shipped_symbols.txt")
    if [ -n "$both" ]; then
        echo "package: $main holds its own copy of symbols of the shipped libraries:" >&2
        printf '%s\n' "$both" | head -n 20 >&2
        return 1
    fi
    wc -l <"$T_BUILD/shipped_symbols.txt"
}

# version.xml of app version directory $1: the main program, gpu_detect
# copied into the slot under its logical name, every other file as it is.
write_version_xml() {
    local dir=$1 main=$2 gpu=$3 api=$4 f name
    {
        echo "<version>"
        printf '    <file>\n        <physical_name>%s</physical_name>\n        <main_program/>\n    </file>\n' "$main"
        printf '    <file>\n        <physical_name>%s</physical_name>\n        <logical_name>gpu_detect</logical_name>\n        <copy_file/>\n    </file>\n' "$gpu"
        for f in "$dir"/*; do
            name=$(basename "$f")
            case "$name" in "$main" | "$gpu" | version.xml) continue ;; esac
            printf '    <file>\n        <physical_name>%s</physical_name>\n    </file>\n' "$name"
        done
        # A few cycles' worth of CPU in hours: throttling would only suspend
        # and resume it, leaving gaps between its cycles.
        echo "    <dont_throttle/>"
        [ -n "$api" ] && echo "    <api_version>$api</api_version>"
        echo "</version>"
    } >"$dir/version.xml"
}

# The two templates, for work units of WU_COUNT cycles WU_PERIOD s apart.
write_templates() {
    local dir=$1 seconds est bound delay
    seconds=$((WU_PERIOD * WU_COUNT))
    # The estimate is the planned length at 1 GFLOPS; the client's time limit
    # (bound / the host's FLOPS) then lies 10,000 times further, so that a
    # work unit extended for days is never cut short. The deadline: a week,
    # or four times the planned length when that is longer.
    est=$((seconds * 1000000000))
    bound=$((est * 10000))
    delay=$((seconds * 4))
    [ "$delay" -ge 604800 ] || delay=604800
    mkdir -p "$dir" || die "cannot create $dir"
    cat >"$dir/${APP}_in" <<EOF
<input_template>
    <workunit>
        <command_line>-c $WU_PERIOD -n $WU_COUNT</command_line>
        <rsc_fpops_est>$est</rsc_fpops_est>
        <rsc_fpops_bound>$bound</rsc_fpops_bound>
        <rsc_memory_bound>$MEMORY_BOUND</rsc_memory_bound>
        <rsc_disk_bound>$DISK_BOUND</rsc_disk_bound>
        <delay_bound>$delay</delay_bound>
        <min_quorum>1</min_quorum>
        <target_nresults>1</target_nresults>
        <max_error_results>3</max_error_results>
        <max_total_results>4</max_total_results>
        <max_success_results>1</max_success_results>
    </workunit>
</input_template>
EOF
    cat >"$dir/${APP}_out" <<EOF
<output_template>
    <file_info>
        <name><OUTFILE_0/></name>
        <generated_locally/>
        <upload_when_present/>
        <max_nbytes>$MAX_NBYTES</max_nbytes>
        <url><UPLOAD_URL/></url>
    </file_info>
    <result>
        <file_ref>
            <file_name><OUTFILE_0/></file_name>
            <open_name>out</open_name>
        </file_ref>
    </result>
</output_template>
EOF
}

# The tree under $1, one entry per line, files with their sizes.
print_tree() {
    (cd "$1" && find . -mindepth 1 | sort) | while IFS= read -r p; do
        local depth name
        depth=$(($(printf '%s' "$p" | tr -cd / | wc -c) - 1))
        name=${p##*/}
        if [ -d "$1/$p" ]; then
            printf '%*s%s/\n' $((depth * 4)) '' "$name"
        else
            printf '%*s%-44s %10d\n' $((depth * 4)) '' "$name" "$(stat -c %s "$1/$p")"
        fi
    done
}

# --- main ---------------------------------------------------------------

# Largest output file (see README, "Deploying to a BOINC project"), and the
# task's disk bound: the output and the slot's files.
MAX_NBYTES=134217728
DISK_BOUND=$((MAX_NBYTES + 67108864))
# Memory the client may count on for the task before it has run: the
# program's peak with a client of 10,000 tasks is about 18 MB, 160 MB in the
# unlikely case that all of them are active.
MEMORY_BOUND=268435456

KNOWN_TARGETS=$(declare -F | sed -n 's/^declare -f target_//p' | tr '\n' ' ')
# Plain decimal numbers (a leading 0 would be read as octal), and a work unit
# of at most ten days, whose estimates stay well inside 64-bit integers.
for n in "$WU_PERIOD" "$WU_COUNT"; do
    case "$n" in '' | 0* | *[!0-9]*) die "WU_PERIOD and WU_COUNT must be positive whole numbers (got '$n')" ;; esac
    [ "${#n}" -le 6 ] || die "WU_PERIOD and WU_COUNT must be at most 999999 (got $n)"
done
[ $((WU_PERIOD * WU_COUNT)) -le 864000 ] || die "WU_PERIOD x WU_COUNT must be at most 864000 s (ten days)"

"$ROOT/scripts/install_missing.sh" cmake make g++ binutils libboinc-app-dev libpugixml-dev ||
    die "the Debian packages needed to build are missing"

[ -n "${PACKAGE_TARGETS// /}" ] || die "PACKAGE_TARGETS names no target (known: $KNOWN_TARGETS)"
for target in $PACKAGE_TARGETS; do
    declare -F "target_$target" >/dev/null || die "unknown target '$target' (known: $KNOWN_TARGETS)"
done
mkdir -p "$PACKAGE_DIR" "$PACKAGE_BUILD" || die "cannot create $PACKAGE_DIR and $PACKAGE_BUILD"
PACKAGE_DIR=$(cd "$PACKAGE_DIR" && pwd)
PACKAGE_BUILD=$(cd "$PACKAGE_BUILD" && pwd)
# Everything is made in a directory beside it first: a failed run leaves the
# last app version and templates as they were.
STAGE=$(mktemp -d "$PACKAGE_DIR/.new.XXXXXX") || die "cannot write in $PACKAGE_DIR"
trap 'rm -rf "$STAGE"' EXIT
VERSION_DIRS=""
ONE_COPY=""

for target in $PACKAGE_TARGETS; do
    "target_$target"
    t0=$(date +%s)
    echo "=== $target: building in Release in $T_BUILD"
    if [ -n "$T_SYSROOT_ARCH" ]; then
        "$ROOT/scripts/sysroot.sh" "$T_SYSROOT_ARCH" "$PACKAGE_BUILD" ||
            die "no sysroot of Debian's $T_SYSROOT_ARCH packages for $target"
    fi
    cmake -S "$ROOT" -B "$T_BUILD" -DCMAKE_BUILD_TYPE=Release -DCOLLECTOR_PACKAGE=ON \
        -DCOLLECTOR_TESTS=OFF -DCOLLECTOR_READER=OFF "${T_CMAKE_ARGS[@]}" >/dev/null || die "cmake failed for $target"
    cmake --build "$T_BUILD" -j"$(nproc)" --target collector gpu_detect >/dev/null ||
        die "the build failed for $target (run: cmake --build $T_BUILD)"
    VERSION=$(sed -n 's/^#define COLLECTOR_VERSION "\(.*\)"$/\1/p' "$T_BUILD/generated/collector_version.h")
    [ -n "$VERSION" ] || die "no version in $T_BUILD/generated/collector_version.h"
    API=$(strings "$T_BUILD/collector" | sed -n 's/^API_VERSION_//p' | head -n 1)

    dir=$STAGE/apps/$APP/$VERSION/${T_PLATFORM}__$PLAN_CLASS
    mkdir -p "$dir" || die "cannot create $dir"
    main=${APP}_${VERSION}_$T_PLATFORM
    gpu=gpu_detect_${VERSION}_$T_PLATFORM
    install -m 755 "$T_BUILD/collector" "$dir/$main" || die "cannot copy the collector"
    install -m 755 "$T_BUILD/gpu_detect" "$dir/$gpu" || die "cannot copy gpu_detect"
    gather_libraries "$dir"
    shared_symbols=$(check_one_copy "$dir" "$main") || die "the app version for $target holds two copies of a library"
    write_version_xml "$dir" "$main" "$gpu" "$API"
    VERSION_DIRS="$VERSION_DIRS apps/$APP/$VERSION/${T_PLATFORM}__$PLAN_CLASS"
    ONE_COPY="$ONE_COPY apps/$APP/$VERSION/${T_PLATFORM}__$PLAN_CLASS=$shared_symbols"
    echo "=== $target: done in $(($(date +%s) - t0)) s"
done
write_templates "$STAGE/templates"
# The directories of the platforms built replace theirs; those of other
# platforms of this version stay, those of other versions go.
for old in "$PACKAGE_DIR/apps/$APP"/*; do
    [ -e "$old" ] && [ "$(basename "$old")" != "$VERSION" ] && rm -rf "$old"
done
for rel in $VERSION_DIRS; do
    rm -rf "${PACKAGE_DIR:?}/$rel"
    mkdir -p "$(dirname "$PACKAGE_DIR/$rel")" && mv "$STAGE/$rel" "$PACKAGE_DIR/$rel" ||
        die "cannot move $rel into $PACKAGE_DIR"
done
rm -rf "$PACKAGE_DIR/templates"
mv "$STAGE/templates" "$PACKAGE_DIR/templates" || die "cannot move the templates into $PACKAGE_DIR"
rm -rf "$STAGE"

# --- report -------------------------------------------------------------
echo
echo "=== $PACKAGE_DIR"
print_tree "$PACKAGE_DIR"
for rel in $VERSION_DIRS; do
    dir=$PACKAGE_DIR/$rel
    echo
    echo "=== $rel/version.xml"
    cat "$dir/version.xml"
    echo
    echo "=== $rel: libraries needed (NEEDED)"
    floor=""
    for f in "$dir"/*; do
        is_elf "$f" || continue
        printf '%-44s %s\n' "$(basename "$f")" "$(needed_of "$f" | tr '\n' ' ')"
        floor=$(printf '%s\n%s\n' "$floor" "$(glibc_floor_of "$f")" | sed '/^$/d' | sort -V | tail -n 1)
    done
    echo
    echo "glibc floor: $floor (the newest GLIBC_ version these files need)"
    for entry in $ONE_COPY; do
        [ "${entry%=*}" = "$rel" ] || continue
        echo "one copy: the main program defines none of the ${entry##*=} symbols the shipped libraries define"
    done
    bytes=$(find "$dir" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
    echo "size: $bytes bytes ($(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1048576 }') MiB) in $(find "$dir" -type f | wc -l) files"
done
for t in "$PACKAGE_DIR/templates/${APP}_in" "$PACKAGE_DIR/templates/${APP}_out"; do
    echo
    echo "=== templates/$(basename "$t")"
    cat "$t"
done
