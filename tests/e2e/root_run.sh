#!/bin/bash
# root_run.sh - proves that the shipped app version needs nothing of the
# build machine: it runs the files of build/app/ in Debian roots made with
# debootstrap.
#
#   root_run.sh make     the root: Debian 12 minbase with boinc-client (the
#                        packages' download kept in ROOT_DIR/cache, so that a
#                        second run does not fetch again)
#   root_run.sh client   inside that root, Debian's BOINC client (offline,
#                        GUI RPC on a free loopback port) runs the collector's
#                        app version as a task of a made-up project, next to a
#                        worker without the BOINC API (so that the collector is
#                        not alone and ends after its cycles). Checked: status
#                        0 and state 5, the opening block, every cycle line,
#                        the host records with the GPU lines of gpu_detect
#                        (which runs in the root), the collector's own
#                        first-sighting records, and the libraries its process
#                        mapped: the app version's, from the project
#                        directory, each once, although the root has Debian's
#                        libboinc and libstdc++ too
#   root_run.sh bare     a root holding glibc and a shell only, with the app
#                        version's files in a BOINC data directory: the main
#                        program runs in test mode against the fake client
#                        started outside the root, once started as the client
#                        starts it (LD_LIBRARY_PATH), once by hand (found
#                        beside the program); it must finish with status 0,
#                        its cycles and host records written. Outside the app
#                        version's own files the root holds no libstdc++,
#                        libboinc or libpugixml file
#
# /proc and /dev are mounted in the root while a check runs and unmounted
# afterwards, also on failure or interruption; a check fails when a mount is
# left. Each part prints its wall time. The output file of the client's task
# and the client's log are kept in ROOT_DIR/TARGET/artifacts/ (client_out,
# client.log), and the output file is printed.
#
# A target of another architecture than the machine's (aarch64 on x86-64)
# gets a root of that architecture, whose programs (the client, the
# collector, gpu_detect, the shell) run through qemu: the script runs itself
# again under scripts/binfmt.sh, which registers qemu's binfmt_misc handlers
# for as long as it runs and removes what it added afterwards. The GUI-RPC
# probe and the fake client are the machine's own programs, outside the root.
#
# Environment: ROOT_DIR (where the roots go, e.g. build/root), ROOT_TARGET
# (x86_64, aarch64 or armhf; default x86_64); E2E_APP_DIR or E2E_APP_ROOT [+
# E2E_APP_VERSION] (the app version, as for e2e_run.sh); E2E_PROBE (client),
# FAKE_CLIENT (bare); ROOT_MIRROR (Debian's archive); E2E_KEEP=1 keeps the
# data directories.

set -u
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=e2e_lib.sh
. "$HERE/e2e_lib.sh"
# shellcheck source=root_lib.sh
. "$HERE/root_lib.sh"

MODE=${1:-}
case "$MODE" in make | client | bare) ;; *) echo "usage: $0 make|client|bare" >&2; exit 64 ;; esac
[ -n "${ROOT_DIR:-}" ] || { echo "ROOT_DIR must name where the roots go" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "$0 needs root (debootstrap, chroot, mount)" >&2; exit 2; }
TARGET=${ROOT_TARGET:-x86_64}
DEB_ARCH=$(root_deb_arch "$TARGET") || exit 2
if [ "$DEB_ARCH" != "$(dpkg --print-architecture)" ] && [ -z "${ROOT_BINFMT:-}" ]; then
    ROOT_BINFMT=1 exec "$HERE/../../scripts/binfmt.sh" "$DEB_ARCH" -- bash "$0" "$@"
fi
mkdir -p "$ROOT_DIR" || exit 2
ROOT_DIR=$(cd "$ROOT_DIR" && pwd -P)
TREE=$ROOT_DIR/$TARGET/debian
CACHE=$ROOT_DIR/cache
ARTIFACTS=$ROOT_DIR/$TARGET/artifacts
MULTIARCH=$(root_multiarch "$TARGET") || exit 2
E2E_PLATFORM=$(root_platform "$TARGET") || exit 2
T0=$(e2e_now)

PASSED=0
FAILED=0
check() {
    if eval "$2"; then
        PASSED=$((PASSED + 1))
        printf 'ok      %s\n' "$1"
    else
        FAILED=$((FAILED + 1))
        printf 'FAIL    %s\n' "$1"
        [ -n "${3:-}" ] && printf '        %s\n' "$3"
    fi
    return 0
}
say() { printf '[%6ss] %s\n' "$(e2e_elapsed "$T0" "$(e2e_now)")" "$*"; }
finish() {
    say "$MODE: $PASSED passed, $FAILED failed, wall time $(e2e_elapsed "$T0" "$(e2e_now)") s"
    [ "$FAILED" = 0 ]
}

# The app version to run, and its main program.
app_version_dir() {
    if [ -n "${E2E_APP_DIR:-}" ]; then
        echo "$E2E_APP_DIR"
    elif [ -n "${E2E_APP_ROOT:-}" ]; then
        e2e_app_version_dir "$E2E_APP_ROOT/apps" collector "${E2E_APP_VERSION:-}"
    else
        e2e_log "E2E_APP_DIR or E2E_APP_ROOT must name the shipped app version (scripts/package.sh)"
        return 1
    fi
}

# Runs on exit: stops what runs, unmounts, and says whether a mount is left.
on_exit() {
    local rc=$?
    trap - EXIT INT TERM
    trap '' INT TERM
    e2e_cleanup
    if ! root_unmount; then rc=1; fi
    local left
    left=$(root_mounts_under "$MOUNTED_ROOT")
    if [ -n "$left" ]; then
        echo "FAIL    still mounted under $MOUNTED_ROOT: $(echo $left)"
        rc=1
    else
        echo "ok      nothing left mounted under $MOUNTED_ROOT"
    fi
    exit "$rc"
}

# --- make -----------------------------------------------------------------
if [ "$MODE" = make ]; then
    if [ -n "$(root_mounts_under "$ROOT_DIR/$TARGET")" ]; then
        echo "mounted under $ROOT_DIR/$TARGET (an interrupted run?): $(root_mounts_under "$ROOT_DIR/$TARGET" | tr '\n' ' ')" >&2
        exit 1
    fi
    root_make "$TARGET" "$TREE" "$CACHE" || exit 1
    say "root of $TARGET ready in $TREE ($(du -sm "$TREE" | cut -f1) MB; packages: $(du -sm "$CACHE" | cut -f1) MB in $CACHE), wall time $(e2e_elapsed "$T0" "$(e2e_now)") s"
    exit 0
fi

[ -f "$TREE/.collector_root" ] || { echo "no root in $TREE: run '$0 make' first" >&2; exit 2; }
APP_DIR=$(app_version_dir) || exit 2
[ -f "$APP_DIR/version.xml" ] || { echo "$APP_DIR holds no version.xml" >&2; exit 2; }
# apps/collector/VERSION/PLATFORM__PLANCLASS
VERSION=$(basename "$(dirname "$APP_DIR")")
PLATFORM=$(basename "$APP_DIR")
PLATFORM=${PLATFORM%%__*}
MOUNTED_ROOT=$TREE
[ "$MODE" = bare ] && MOUNTED_ROOT=$ROOT_DIR/$TARGET/bare
trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The lines of the output file $1 that start with $2.
count_lines() { grep -c -- "$2" "$1" 2>/dev/null; }

# --- client: the real client in the Debian root -----------------------------
if [ "$MODE" = client ]; then
    [ -x "${E2E_PROBE:-}" ] || { echo "E2E_PROBE must name e2e_probe" >&2; exit 2; }
    PERIOD=3
    COUNT=6
    rm -rf "$ARTIFACTS"
    E2E_CHROOT=$TREE
    e2e_client_version || { echo "the root's client does not answer --version" >&2; exit 1; }
    mkdir -p "$TREE/tmp"
    TMPDIR=$TREE/tmp e2e_setup collector-root || exit 2
    trap on_exit EXIT
    root_mount "$TREE" || exit 1
    say "root $TREE: client $E2E_V_MAJOR.$E2E_V_MINOR.$E2E_V_RELEASE ($E2E_PLATFORM); /proc and /dev mounted"
    for lib in libboinc.so.7 libstdc++.so.6; do
        check "the root has Debian's own $lib (which the collector must not use)" \
            "[ -e '$TREE/usr/lib/$MULTIARCH/$lib' ]"
    done

    # A made-up GPU for gpu_detect: a fake sysfs tree inside the root, its
    # paths as the tasks see them.
    e2e_fake_sysfs "$E2E_WORK/fakegpu" || exit 2
    export GPU_DETECT_SYSFS_ROOT GPU_DETECT_PCI_IDS GPU_DETECT_NO_NVML=1
    GPU_DETECT_SYSFS_ROOT=$(e2e_client_path "$E2E_WORK/fakegpu/sys")
    GPU_DETECT_PCI_IDS=$(e2e_client_path "$E2E_WORK/fakegpu/pci.ids")
    e2e_write_config 2 1
    e2e_pick_port || { echo "no free loopback port" >&2; exit 1; }

    NOW=$(date +%s)
    e2e_project http://localhost/collecte/ Collecte 3141
    PDIR=$E2E_PDIR
    e2e_app collecte Collecteur
    e2e_install_app_version collecte "$APP_DIR" 0.01 || exit 2
    MAIN=$E2E_MAIN
    e2e_job collecte_1 collecte nci "-p $E2E_PORT -c $PERIOD -n $COUNT" "" "out" 1 "$NOW"
    # The worker: a shell script without the BOINC API that sleeps longer
    # than the collector's work unit, then leaves the file that tells the
    # client it finished.
    e2e_project http://localhost/calcul/ Calcul 2718
    printf '#!/bin/sh\nsleep "$1"\necho 0 > boinc_finish_called\n' >"$E2E_WORK/attente"
    e2e_app attente Attente
    e2e_install "$E2E_WORK/attente" attente_1.00
    e2e_app_version attente "" 1 attente_1.00
    e2e_job attente_1 attente "" "$((PERIOD * COUNT + 120))" "" "" 0 "$NOW"
    e2e_write_state
    SHIPPED=$(e2e_shipped_libraries "$APP_DIR")

    e2e_start_client || exit 1
    say "client PID $E2E_CLIENT_PID in the root, GUI RPC on 127.0.0.1:$E2E_PORT; collector -c $PERIOD -n $COUNT"
    T_RUN=$(e2e_now)
    status=timeout
    libs=""
    cpid=""
    limit=$((PERIOD * COUNT + 90))
    while [ "$(e2e_elapsed "$T_RUN" "$(e2e_now)" | cut -d. -f1)" -lt "$limit" ]; do
        kill -0 "$E2E_CLIENT_PID" 2>/dev/null || { status=client-died; break; }
        if e2e_poll; then
            read -r st ready _ _ pid _ <<<"$(e2e_result collecte_1_0)"
            if [ -z "$libs" ] && [ "${pid:-0}" != 0 ]; then
                cpid=$pid
                libs=$(e2e_libraries_of "$pid" "$MAIN")
                say "collector process $pid runs in the root (executable: $(readlink "/proc/$pid/exe" 2>/dev/null))"
            fi
            if [ "${st:-0}" = 5 ] && [ "${ready:-0}" = 1 ]; then
                status=done
                break
            fi
        fi
        sleep 0.5
    done
    say "collector result: $status after $(e2e_elapsed "$T_RUN" "$(e2e_now)") s"
    cp -f "$PDIR/collecte_1_0_0" "$E2E_WORK/out" 2>/dev/null
    # The worker has no API: the client would wait a minute for it to quit.
    read -r _ _ _ _ wpid _ <<<"$(e2e_result attente_1_0)"
    [ "${wpid:-0}" != 0 ] && e2e_is_ours "$wpid" && kill -KILL "$wpid" 2>/dev/null
    e2e_stop_client 30
    OUT=$E2E_WORK/out
    mkdir -p "$ARTIFACTS" || exit 2
    cp -f "$OUT" "$ARTIFACTS/client_out" 2>/dev/null
    cp -f "$E2E_CLIENT_LOG" "$ARTIFACTS/client.log" 2>/dev/null
    result_field() { e2e_result_field "$E2E_DATA/client_state.xml" "$@"; }

    check "the collector's result reached state 5 over GUI RPC" "[ '$status' = done ]" "status: $status"
    check "client_state.xml: state 5, exit status 0" \
        "[ '$(result_field collecte_1_0 state)' = 5 ] && [ '$(result_field collecte_1_0 exit_status)' = 0 ]" \
        "state $(result_field collecte_1_0 state), exit status $(result_field collecte_1_0 exit_status)"
    check "opening block: method 3, Longueur_wu;$((PERIOD * COUNT)), Credit_cycle" \
        "grep -qE '^[0-9:]+ \\([0-9]+\\): method 3;[0-9]+$' '$OUT' && grep -qx 'Longueur_wu;$((PERIOD * COUNT))' '$OUT' && grep -qx 'Credit_cycle;7.000000;$COUNT' '$OUT'"
    cycles=$(grep -oE ': cycle[0-9]+$' "$OUT" 2>/dev/null | sed 's/: cycle//' | tr '\n' ' ')
    check "cycle lines 1 to $COUNT, in order" "[ '$cycles' = '$(seq -s ' ' 1 "$COUNT") ' ]" "cycles: $cycles"
    check "host records: hostid;3141 and p_model" \
        "grep -qx 'hostid;3141' '$OUT' && [ \"\$(count_lines '$OUT' '^p_model;')\" = 1 ]"
    check "the GPU lines gpu_detect wrote in the root, copied after the host records" \
        "[ \"\$(grep '^GPU;' '$OUT')\" = \"\$(cat '$E2E_WORK/fakegpu/expected_coproc.txt')\" ]" \
        "GPU lines: $(grep -c '^GPU;' "$OUT" 2>/dev/null)"
    check "its own first sighting: delai;Collecte;collecte|Collecteur and resources;collecte_1_0" \
        "grep -q '^[0-9]*;delai;Collecte;collecte|Collecteur;;' '$OUT' && grep -q '^[0-9]*;resources;collecte_1_0;.*;nci;0.01 CPUs$' '$OUT'"
    check "the worker's first sighting too (the collector was not alone)" \
        "grep -q '^[0-9]*;resources;attente_1_0;' '$OUT'"
    problems=$(e2e_library_problems "$libs" "$PDIR" "$SHIPPED")
    check "the collector's process mapped $SHIPPED from the project directory, each once, and no library of the root's" \
        "[ -z '$problems' ]" "$(echo $problems)"
    # The client's stop kills what is left of the run (the worker's sleep):
    # the collector must have ended by itself before that.
    check "the collector's process ended by itself, and no process of the run is left" \
        "[ -n '$cpid' ] && ! [[ ' $E2E_LEFTOVERS ' == *' $cpid '* ]] && e2e_nothing_left" \
        "collector $cpid; killed when the client stopped:$E2E_LEFTOVERS"
    echo "--- the task's output file (kept as $ARTIFACTS/client_out)"
    cat "$OUT" 2>/dev/null
    [ "$FAILED" = 0 ] || { echo "--- client log"; tail -n 30 "$E2E_CLIENT_LOG"; }
    finish
    exit $?
fi

# --- bare: glibc and a shell, nothing else ----------------------------------
[ -x "${FAKE_CLIENT:-}" ] || { echo "FAKE_CLIENT must name the fake client" >&2; exit 2; }
BARE=$ROOT_DIR/$TARGET/bare
root_remove "$BARE" || exit 1
mkdir -p "$BARE/usr/lib/$MULTIARCH" "$BARE/usr/bin" "$BARE/tmp" || exit 2
ln -s usr/lib "$BARE/lib"
ln -s usr/bin "$BARE/bin"
# glibc's libraries and its dynamic linker, from the Debian root; dash as
# /bin/sh (the collector runs ./gpu_detect through the shell).
for f in "$TREE/usr/lib/$MULTIARCH"/{libc.so.6,libm.so.6,libdl.so.2,libpthread.so.0,librt.so.1} \
    "$TREE/usr/lib/$MULTIARCH"/ld-linux*.so.*; do
    [ -e "$f" ] && cp -L "$f" "$BARE/usr/lib/$MULTIARCH/"
done
if [ -d "$TREE/usr/lib64" ]; then
    mkdir -p "$BARE/usr/lib64"
    ln -s usr/lib64 "$BARE/lib64"
    for f in "$TREE/usr/lib64"/ld-linux*; do cp -L "$f" "$BARE/usr/lib64/"; done
fi
# The dynamic linker also at the path the programs name, where that is
# elsewhere (aarch64: /lib/ld-linux-aarch64.so.1).
for interp in $(for f in "$APP_DIR"/*; do
    readelf -l "$f" 2>/dev/null | sed -n 's/.*program interpreter: \(.*\)\]$/\1/p'
done | sort -u); do
    [ -e "$BARE$interp" ] || [ -L "$BARE$interp" ] && continue
    mkdir -p "$(dirname "$BARE$interp")" && ln -s "/usr/lib/$MULTIARCH/${interp##*/}" "$BARE$interp" || exit 2
done
cp -L "$TREE/usr/bin/dash" "$BARE/usr/bin/dash" && ln -s dash "$BARE/usr/bin/sh"

# A BOINC data directory: the app version in the project directory under its
# physical names, gpu_detect copied into the slot as the client does.
PDIR=$BARE/data/projects/localhost_collecte
SLOT=$BARE/data/slots/0
mkdir -p "$PDIR" "$SLOT"
while read -r name logical main copy; do
    install -m 755 "$APP_DIR/$name" "$PDIR/$name" || exit 2
    [ "$main" = 1 ] && MAIN=$name
    [ "$copy" = 1 ] && install -m 755 "$APP_DIR/$name" "$SLOT/$logical"
done < <(e2e_version_files "$APP_DIR")
e2e_fake_sysfs "$BARE/fakegpu" || exit 2
SHIPPED=$(e2e_shipped_libraries "$APP_DIR")

strays=$(cd "$BARE" && find . \( -name 'libstdc++*' -o -name 'libboinc*' -o -name 'libpugixml*' \) ! -path './data/projects/*' | tr '\n' ' ')
check "the bare root holds no libstdc++, libboinc or libpugixml file outside the app version's" "[ -z '$strays' ]" "found: $strays"
say "bare root $BARE: $(cd "$BARE/usr/lib" && find . -name '*.so*' | sed 's:.*/::' | sort | tr '\n' ' ')+ dash; $(du -sm "$BARE" | cut -f1) MB"
root_mount "$BARE" || exit 1

WORK=$(mktemp -d "${TMPDIR:-/tmp}/collector-bare.XXXXXX") || exit 2
CLIENT_PID=""
stop_fake_client() {
    [ -n "$CLIENT_PID" ] && kill -TERM "$CLIENT_PID" 2>/dev/null && wait "$CLIENT_PID" 2>/dev/null
    CLIENT_PID=""
}
e2e_cleanup() {
    stop_fake_client
    if [ -n "${COLLECTOR_PID:-}" ] && kill -0 "$COLLECTOR_PID" 2>/dev/null; then
        kill -KILL "$COLLECTOR_PID"
        wait "$COLLECTOR_PID" 2>/dev/null
    fi
    if [ "$E2E_KEEP" = 1 ]; then e2e_log "kept $WORK"; else rm -rf --one-file-system "$WORK"; fi
}
cat >"$WORK/script" <<'EOF'
project http://localhost/collecte/ Collecte hostid=3141
app collecte Collecteur
app_version collecte 100 platform=PLATFORM plan_class=nci
workunit collecte_1 collecte
result collecte_1_0 collecte_1 http://localhost/collecte/ executing slot=0 resources="0.01 CPUs"
project http://localhost/calcul/ Calcul hostid=2718
app attente Attente
app_version attente 100 platform=PLATFORM
workunit attente_1 attente
result attente_1_0 attente_1 http://localhost/calcul/ executing slot=1
coproc e2egpu count=1
EOF
sed -i "s/PLATFORM/$PLATFORM/g" "$WORK/script"
"$FAKE_CLIENT" --script "$WORK/script" --port-file "$WORK/port" --lifetime 300 >"$WORK/fake_client.log" 2>&1 &
CLIENT_PID=$!
for ((i = 0; i < 100; i++)); do [ -s "$WORK/port" ] && break; sleep 0.05; done
PORT=$(cat "$WORK/port" 2>/dev/null)
[ -n "$PORT" ] || { echo "the fake client did not start" >&2; exit 1; }

version=$(chroot "$BARE" "/data/projects/localhost_collecte/$MAIN" --version 2>&1)
check "'$MAIN --version' in the bare root: $version" "[ '$version' = 'collector $VERSION' ]"

# $1: how it is started (client: LD_LIBRARY_PATH as BOINC's client sets it;
# hand: none, the libraries found beside the program).
run_bare() {
    local how=$1 libpath="" t0 libs status out problems
    rm -f "$SLOT"/out "$SLOT"/checkpoint "$SLOT"/coproc.txt "$SLOT"/stderr.txt "$SLOT"/boinc_* "$BARE/data/cache"
    [ "$how" = client ] && libpath="export LD_LIBRARY_PATH=../../projects/localhost_collecte:.:../..;"
    t0=$(e2e_now)
    env -i PATH=/usr/bin:/usr/sbin GPU_DETECT_SYSFS_ROOT=/fakegpu/sys GPU_DETECT_PCI_IDS=/fakegpu/pci.ids \
        GPU_DETECT_NO_NVML=1 chroot "$BARE" /bin/sh -c \
        "$libpath cd /data/slots/0 && exec ../../projects/localhost_collecte/$MAIN -t /data -p $PORT -c 1 -n 3" \
        >"$WORK/console.$how" 2>&1 &
    COLLECTOR_PID=$!
    libs=$(e2e_libraries_of "$COLLECTOR_PID" "$MAIN")
    # Three cycles a second apart and the runtime's pause in boinc_finish.
    for ((i = 0; i < 600; i++)); do kill -0 "$COLLECTOR_PID" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$COLLECTOR_PID" 2>/dev/null && kill -KILL "$COLLECTOR_PID" && say "$how: still running after 60 s: killed"
    wait "$COLLECTOR_PID"
    status=$?
    COLLECTOR_PID=""
    out=$SLOT/out
    say "started as by the $how: status $status after $(e2e_elapsed "$t0" "$(e2e_now)") s"
    check "$how: status 0 (boinc_finish)" "[ '$status' = 0 ]" "$(tail -n 5 "$WORK/console.$how" "$SLOT/stderr.txt" 2>/dev/null | tr '\n' '|')"
    check "$how: opening block, cycle lines 1 to 3, host records" \
        "grep -q ': method 3;' '$out' && [ \"\$(grep -oE ': cycle[0-9]+$' '$out' | tr -d '\n')\" = ': cycle1: cycle2: cycle3' ] && grep -q '^hostid;' '$out' && grep -q '^p_model;' '$out'"
    check "$how: gpu_detect ran in the bare root; its lines copied" \
        "[ \"\$(grep '^GPU;' '$out')\" = \"\$(cat '$BARE/fakegpu/expected_coproc.txt')\" ]"
    problems=$(e2e_library_problems "$libs" "$PDIR" "$SHIPPED")
    check "$how: the process mapped the app version's libraries from the project directory" \
        "[ -z '$problems' ]" "$(echo $problems)"
}
run_bare client
run_bare hand
stop_fake_client
finish
