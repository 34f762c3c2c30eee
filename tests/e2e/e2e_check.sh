#!/bin/bash
# e2e_check.sh - checks what the collector recorded in one end-to-end run
# (the artifacts that e2e_run.sh collected) against what the client really
# did: its final client_state.xml, the task's init data, its log and the
# processes the harness saw.
#
#   e2e_check.sh ARTIFACTS_DIR
#
# Exit status: 0 all checks passed, 1 a check failed. A check that shows a
# known defect of the collector, not yet mended, is reported as KNOWN and
# does not fail the run, unless E2E_STRICT=1.
#
# A task restarted by the client goes back to its last checkpoint: the
# output file is cut to the length that checkpoint recorded before the new
# process appends, so every record, cycle lines included, is in the file
# once, and the opening block of a process killed before its first
# checkpoint goes with the rest. Only "resources" records may repeat (the
# new process announces the tasks it sees again).

set -u
ART=${1:?usage: e2e_check.sh ARTIFACTS_DIR}
# shellcheck source=e2e_lib.sh
. "$(dirname "$0")/e2e_lib.sh"
# shellcheck disable=SC1091
. "$ART/run.env" || exit 2

PASSED=0
FAILED=0
SKIPPED=0
KNOWN=0
ok() { PASSED=$((PASSED + 1)); printf 'ok      %s\n' "$1"; }
bad() { FAILED=$((FAILED + 1)); printf 'FAIL    %s\n' "$1"; [ -n "${2:-}" ] && printf '        %s\n' "$2"; return 0; }
skip() { SKIPPED=$((SKIPPED + 1)); printf 'skipped %s\n' "$1"; }
check() { if eval "$2"; then ok "$1"; else bad "$1" "${3:-}"; fi; }
# As check, for a fault the collector is known to have.
check_known() {
    if eval "$2"; then
        ok "$1"
    elif [ "${E2E_STRICT:-0}" = 1 ]; then
        bad "$1" "${3:-}"
    else
        KNOWN=$((KNOWN + 1))
        printf 'KNOWN   %s\n        %s\n' "$1" "${3:-}"
    fi
}

OUT=$ART/out
STATE=$ART/client_state.xml
INIT=$ART/init_data.xml
FINISHED=1
[ "$SCENARIO" = alone ] && FINISHED=0

# --- values from the client --------------------------------------------------

# The text of element $2 inside the <project> of master URL $1.
project_field() {
    awk -v url="$1" -v tag="$2" '
        /^<project>/ { inp = 1; u = ""; v = "" }
        inp && index($0, "<master_url>") { u = $0; sub(/.*<master_url>/, "", u); sub(/<\/master_url>.*/, "", u) }
        inp && index($0, "<" tag ">") { v = $0; sub(".*<" tag ">", "", v); sub("</" tag ">.*", "", v) }
        /^<\/project>/ { if (u == url) print v; inp = 0 }' "$STATE"
}
# The text of element $2 inside the <result> named $1.
result_field() { e2e_result_field "$STATE" "$1" "$2"; }
# The first text of element $2 in file $1.
first_field() {
    sed -n "s:.*<$2>\(.*\)</$2>.*:\1:p" "$1" | head -n 1
}
sod() { local h m s; IFS=: read -r h m s <<<"$1"; echo $((10#$h * 3600 + 10#$m * 60 + 10#$s)); }
hms() { date -d "@$1" +%H:%M:%S; }
# Seconds from time of day $1 to time of day $2, across midnight.
sod_diff() { echo $(( ($(sod "$2") - $(sod "$1") + 86400) % 86400 )); }

# The lines of state file $1 that are not a known tag with its fields, and
# a word when the file is empty or its last line has no line end.
state_file_faults() {
    [ -s "$1" ] || { echo "empty or missing"; return; }
    [ "$(tail -c 1 "$1" | od -An -c | tr -d ' ')" = '\n' ] || echo "no line end after the last line"
    awk -F'\t' '
        $1 == "Last_new_wu" || $1 == "Active_project" || $1 == "Activetask" || $1 == "New wu counted" {
            if (NF != 2) print NR": "$0; next }
        $1 == "Checkpoint" { if (NF != 3 || $3 !~ /^-?[0-9]+;-?[0-9]+;-?[0-9]+;[01]$/) print NR": "$0; next }
        $1 ~ /^(Delai|Check|Conso|File|Upload|Download|Occupation|Result|Duree|Nb_file_result|Size_file_result|Dir|Dl_app|Project|Ecart_releve|Prochain_releve|New wu|App|Platform|Run)$/ {
            if (NF != 3) print NR": "$0; next }
        { print NR": "$0 }' "$1"
}

HOSTID=$(project_field "$URL_A" hostid)
P_MODEL=$(first_field "$STATE" p_model)
INIT_HOSTID=$(first_field "$INIT" hostid)
INIT_P_MODEL=$(first_field "$INIT" p_model)
INIT_P_NCPUS=$(first_field "$INIT" p_ncpus)
PLATFORM=$(result_field "$COLLECTOR_RESULT" platform)
RUN_START_HMS=$(hms "$T_START")
RUN_SPAN=$((T_END - T_START + 1))

echo "== $SCENARIO: run status $STATUS, collector -c $PERIOD -n $COUNT, processes seen: $COLLECTOR_PIDS"
echo "   client: host id $HOSTID, p_model '$P_MODEL', p_ncpus $INIT_P_NCPUS; nproc $NPROC"

# --- the run itself ----------------------------------------------------------
case "$SCENARIO" in
    alone)
        check "the collector extended its work unit while it was alone" "[ '$STATUS' = extended ]" "run status: $STATUS"
        ;;
    *)
        check "the collector's result reached state 5 (seen over GUI RPC)" "[ '$STATUS' = done ]" "run status: $STATUS"
        check "client_state.xml: result state 5, ready to report, exit status 0" \
            "[ '$(result_field "$COLLECTOR_RESULT" state)' = 5 ] && [ '$(result_field "$COLLECTOR_RESULT" ready_to_report)' = set ] && [ '$(result_field "$COLLECTOR_RESULT" exit_status)' = 0 ]"
        check "no collector process alive once its result reached state 5" "[ -z '${ALIVE_AT_DONE:-}' ]" "alive: ${ALIVE_AT_DONE:-}"
        ;;
esac
check "no process of the run left after the client stopped" "[ '$NOTHING_LEFT' = yes ] && [ -z '$LEFTOVERS' ]" "killed afterwards: $LEFTOVERS"
check "the client made no network request" \
    "! grep -qE 'Sending scheduler request|Fetching master file|Started (upload|download)|Project communication failed' '$ART/client.log'"
check "host id and processor model agree between init data and client state" \
    "[ -n '$HOSTID' ] && [ '$HOSTID' = '$INIT_HOSTID' ] && [ -n \"\$P_MODEL\" ] && [ \"\$P_MODEL\" = \"\$INIT_P_MODEL\" ]" \
    "client_state: $HOSTID '$P_MODEL'; init data: $INIT_HOSTID '$INIT_P_MODEL'"
case "$SCENARIO" in
    kill)
        check "the collector was killed once and the client started it again" \
            "[ -n '$KILLED_PID' ] && [ '$STARTS' = 2 ] && grep -q 'Restarting task $COLLECTOR_RESULT' '$ART/client.log'" \
            "killed: '$KILLED_PID', starts in the client log: $STARTS"
        ;;
    torture)
        check "the collector was killed $KILLS times ($MIN_KILLS to $MAX_KILLS), $KILLS_AIMED of them aimed at a cycle's checkpoint" \
            "[ '$KILLS' -ge '$MIN_KILLS' ] && [ '$KILLS' -le '$MAX_KILLS' ] && [ '$KILLS_AIMED' -ge 1 ]"
        check "the client restarted it after every kill ($RESTARTS restarts, $STARTS starts)" \
            "[ '$RESTARTS' = '$KILLS' ] && [ '$STARTS' = $((KILLS + 1)) ]"
        slots=$(sed -n "s/.*[Ss]tarting task $COLLECTOR_RESULT .* in slot \([0-9]*\)\$/\1/p" "$ART/client.log" | sort -u | tr '\n' ' ')
        check "every start of the collector in the same slot ($slots)" "[ \$(echo $slots | wc -w) = 1 ]"
        ;;
    *)
        check "the client started the collector once" "[ '$STARTS' = 1 ]" "starts in the client log: $STARTS"
        ;;
esac

# --- the GPU environment of the tasks ------------------------------------------
ENV_FILE=$ART/task_env.txt
env_procs=$(grep -c ' seen$' "$ENV_FILE" 2>/dev/null)
if [ "$FAKE_SYSFS" = 1 ]; then
    wrong=""
    for pid in $(awk '$2 == "seen" { print $1 }' "$ENV_FILE"); do
        got=$(awk -v p="$pid" '$1 == p && $2 != "seen" { print $2 }' "$ENV_FILE" | tr '\n' ' ')
        want="GPU_DETECT_NO_NVML=1 GPU_DETECT_PCI_IDS=$FAKE_SYSFS_ROOT/pci.ids GPU_DETECT_SYSFS_ROOT=$FAKE_SYSFS_ROOT/sys "
        [ "$got" = "$want" ] || wrong="$wrong $pid:[$got]"
    done
    check "the client handed GPU_DETECT_SYSFS_ROOT, GPU_DETECT_PCI_IDS and GPU_DETECT_NO_NVML on to the collector ($env_procs process(es))" \
        "[ '$env_procs' -ge 1 ] && [ -z '$wrong' ]" "wrong:$wrong"
else
    n=$(awk '$2 != "seen"' "$ENV_FILE" | grep -c .)
    check "plain environment: no GPU_DETECT_* variable in the collector's ($env_procs process(es))" \
        "[ '$env_procs' -ge 1 ] && [ '$n' = 0 ]" "$(awk '$2 != "seen"' "$ENV_FILE" | head -n 3 | tr '\n' '|')"
fi

# --- the shipped libraries ------------------------------------------------------
# Every collector process runs the main program from the project directory
# with the libraries of the app version: each mapped once, from there, and no
# other copy of a C++ runtime, BOINC or pugixml library beside them.
LIBS_FILE=$ART/libraries.txt
lib_procs=$(awk '{ print $1 }' "$LIBS_FILE" 2>/dev/null | sort -u | grep -c .)
wrong=""
for pid in $(awk '{ print $1 }' "$LIBS_FILE" 2>/dev/null | sort -u); do
    problems=$(e2e_library_problems "$(awk -v p="$pid" '$1 == p { print $2 }' "$LIBS_FILE")" "$PDIR_A" "$SHIPPED_LIBS")
    [ -z "$problems" ] || wrong="$wrong $pid: $(echo $problems)"
done
check "the shipped libraries ($SHIPPED_LIBS) mapped once each from the project directory, no other copy ($lib_procs process(es))" \
    "[ '$lib_procs' -ge 1 ] && [ -z '$wrong' ]" "wrong:$wrong"

# --- the output file: opening blocks, cycles, host records ---------------------
[ -s "$OUT" ] || { bad "output file present and not empty"; echo "$PASSED passed, $FAILED failed"; exit 1; }
mapfile -t L <"$OUT"
# What gpu_detect wrote in the slot, and what it had to write.
COPROC=()
[ -f "$ART/coproc.txt" ] && mapfile -t COPROC <"$ART/coproc.txt"
GPU_LINES=("${COPROC[@]}")
if [ "$FAKE_SYSFS" = 1 ]; then
    mapfile -t GPU_LINES <"$ART/gpu_expected.txt"
    check "gpu_detect ($GPU_DETECT_KIND) wrote in the slot the ${#GPU_LINES[@]} lines of the fake tree" \
        "[ -f '$ART/coproc.txt' ] && cmp -s '$ART/coproc.txt' '$ART/gpu_expected.txt'" \
        "coproc.txt: $(head -c 300 "$ART/coproc.txt" 2>/dev/null | tr '\n' '|')"
fi
TIME_RE='([0-2][0-9]:[0-5][0-9]:[0-5][0-9])'
errors=()
blocks=0
block_pids=()
block_first_cycle=()
mhz_values=()
block_pid=""
block_cycles=0
empty_blocks=()
prev=0
prev_sod=""
host_blocks=0
max_cycle=0
cycle_lines=0
declare -A seen_cycle=()
declare -A cycle_stamp=()
last_method_stamp=""
i=0
n=${#L[@]}
[[ ${L[0]} =~ ^$TIME_RE\ \([0-9]+\):\ method\ 3\; ]] || errors+=("line 1 is not an opening record: ${L[0]}")
while [ "$i" -lt "$n" ]; do
    line=${L[$i]}
    if [[ $line =~ ^$TIME_RE\ \(([0-9]+)\):\ method\ 3\;(-?[0-9]+)$ ]]; then
        [ "$blocks" -gt 0 ] && [ "$block_cycles" = 0 ] && empty_blocks+=("$block_pid")
        blocks=$((blocks + 1))
        block_pid=${BASH_REMATCH[2]}
        block_pids+=("$block_pid")
        mhz_values+=("${BASH_REMATCH[3]}")
        last_method_stamp=${BASH_REMATCH[1]}
        block_cycles=0
        [ "$(sod_diff "$RUN_START_HMS" "${BASH_REMATCH[1]}")" -le "$RUN_SPAN" ] ||
            errors+=("line $((i + 1)): time ${BASH_REMATCH[1]} outside the run")
        [ "${L[$((i + 1))]:-}" = "Longueur_wu;$((COUNT * PERIOD))" ] ||
            errors+=("line $((i + 2)): '${L[$((i + 1))]:-}' instead of Longueur_wu;$((COUNT * PERIOD))")
        [ "${L[$((i + 2))]:-}" = "Credit_cycle;7.000000;$COUNT" ] ||
            errors+=("line $((i + 3)): '${L[$((i + 2))]:-}' instead of Credit_cycle;7.000000;$COUNT")
        i=$((i + 3))
        continue
    fi
    if [[ $line =~ ^$TIME_RE\ \(([0-9]+)\):\ cycle([0-9]+)$ ]]; then
        stamp=${BASH_REMATCH[1]}
        k=${BASH_REMATCH[3]}
        cycle_lines=$((cycle_lines + 1))
        [ "${BASH_REMATCH[2]}" = "$block_pid" ] ||
            errors+=("line $((i + 1)): cycle written by process ${BASH_REMATCH[2]} in the block of $block_pid")
        # Each cycle once, in order, across restarts.
        [ "$k" = $((prev + 1)) ] || errors+=("line $((i + 1)): cycle $k follows cycle $prev")
        if [ "$block_cycles" = 0 ]; then
            block_first_cycle+=("$k")
            # The host block follows the first cycle line of every process.
            j=$((i + 1))
            [ "${L[$j]:-}" = "hostid;$HOSTID" ] || errors+=("line $((j + 1)): '${L[$j]:-}' instead of hostid;$HOSTID")
            j=$((j + 1))
            [ "${L[$j]:-}" = "p_model;$P_MODEL;$INIT_P_NCPUS;$NPROC" ] ||
                errors+=("line $((j + 1)): '${L[$j]:-}' instead of p_model;$P_MODEL;$INIT_P_NCPUS;$NPROC")
            j=$((j + 1))
            while [[ ${L[$j]:-} == edd\;* ]]; do j=$((j + 1)); done
            for c in "${GPU_LINES[@]}"; do
                [ "${L[$j]:-}" = "$c" ] || errors+=("line $((j + 1)): '${L[$j]:-}' instead of the gpu_detect line '$c'")
                j=$((j + 1))
            done
            [[ ${L[$j]:-} == GPU\;* ]] && errors+=("line $((j + 1)): a GPU line more than gpu_detect wrote: ${L[$j]}")
            host_blocks=$((host_blocks + 1))
            i=$j
        else
            gap=$(sod_diff "$prev_sod" "$stamp")
            [ "$gap" -ge $((PERIOD - 1)) ] || errors+=("line $((i + 1)): cycle $k only $gap s after cycle $prev")
            i=$((i + 1))
        fi
        block_cycles=$((block_cycles + 1))
        prev=$k
        prev_sod=$stamp
        seen_cycle[$k]=1
        cycle_stamp[$k]=$stamp
        [ "$k" -gt "$max_cycle" ] && max_cycle=$k
        continue
    fi
    case "$line" in
        hostid\;* | p_model\;*) errors+=("line $((i + 1)): host record outside the first cycle of a process: $line") ;;
    esac
    i=$((i + 1))
done
[ "$blocks" -gt 0 ] && [ "$block_cycles" = 0 ] && empty_blocks+=("last:$block_pid")
# Cycles run by the process that wrote the last block, where the finish's
# records are: none when it was restarted after the last planned cycle's
# checkpoint and went straight to the finish.
LAST_BLOCK_CYCLES=$block_cycles
check "output file well formed: opening blocks, each cycle line once and in order, host blocks" "[ \${#errors[@]} = 0 ]" \
    "$(printf '%s; ' "${errors[@]:0:6}")"
if [ "$SCENARIO" = torture ]; then
    # A process killed before its first checkpoint left no block; one
    # restarted after the last planned cycle's checkpoint writes its block
    # and goes straight to the finish, without a cycle; one restarted after
    # the finish's checkpoint writes nothing.
    order_ok=1
    rest=" $COLLECTOR_PIDS "
    for pid in "${block_pids[@]}"; do
        case "$rest" in
            *" $pid "*) rest=" ${rest#* "$pid" }" ;;
            *) order_ok=0 ;;
        esac
    done
    check "opening blocks ($blocks, $STARTS starts) written by collector processes, in their order" \
        "[ '$blocks' -ge 1 ] && [ '$blocks' -le '$STARTS' ] && [ '$order_ok' = 1 ]" \
        "blocks by: ${block_pids[*]}; processes: $COLLECTOR_PIDS"
    check "a host block in every opening block with a cycle; only the last may have none (${empty_blocks[*]:-none})" \
        "[ '$host_blocks' = $((blocks - ${#empty_blocks[@]})) ] && { [ \${#empty_blocks[@]} = 0 ] || [ '${empty_blocks[*]}' = 'last:${block_pids[$((blocks - 1))]}' ]; }"
else
    check "one opening block per process start ($STARTS)" "[ '$blocks' = '$STARTS' ] && [ '$host_blocks' = '$STARTS' ]" \
        "opening blocks $blocks, host blocks $host_blocks, starts $STARTS"
    missing=""
    for pid in $COLLECTOR_PIDS; do
        [[ " ${block_pids[*]} " == *" $pid "* ]] || missing="$missing $pid"
    done
    check "every collector process seen over GUI RPC wrote its opening block" "[ -z '$missing' ]" \
        "processes without a block:$missing (blocks by: ${block_pids[*]})"
fi
bad_mhz=""
for m in "${mhz_values[@]}"; do [ "$m" -ge 100 ] && [ "$m" -le 20000 ] || bad_mhz="$bad_mhz $m"; done
check "processor clock measured (100 to 20000 MHz: ${mhz_values[*]})" "[ -z '$bad_mhz' ]"
missing=""
last_expected=$COUNT
[ "$SCENARIO" = alone ] && last_expected=$((COUNT + 2))
for ((k = 1; k <= last_expected; k++)); do [ -n "${seen_cycle[$k]:-}" ] || missing="$missing $k"; done
check "every cycle number from 1 to $last_expected present, each once ($cycle_lines cycle lines)" \
    "[ -z '$missing' ] && [ '$cycle_lines' = '$max_cycle' ]" "missing:$missing"
ERRFILE=$ART/stderr_out.txt
[ "$SCENARIO" = alone ] && ERRFILE=$ART/stderr.txt
suspended=$(grep -c 'Activite reseau suspendue' "$ERRFILE")
case "$SCENARIO" in
    alone)
        check "cycles beyond the planned $COUNT ran (last: $max_cycle)" "[ '$max_cycle' -ge $((COUNT + 2)) ]"
        ;;
    network)
        check "one cycle beyond the planned $COUNT per 'Activite reseau suspendue' ($suspended), at least $NSUSP (last: $max_cycle)" \
            "[ '$suspended' -ge '$NSUSP' ] && [ '$max_cycle' = $((COUNT + suspended)) ]"
        ;;
    *)
        check "no cycle beyond the planned $COUNT (last: $max_cycle)" "[ '$max_cycle' = '$COUNT' ]"
        ;;
esac
if [ "$SCENARIO" = kill ]; then
    check "the killed process wrote the first block, its successor the second" \
        "[ '${block_pids[0]:-}' = '$KILLED_PID' ] && [ '${block_pids[1]:-x}' != '$KILLED_PID' ]" \
        "blocks by ${block_pids[*]}, killed $KILLED_PID"
    check "the restarted process went on with the cycle after its checkpoint of cycle $KILL_COUNTER" \
        "[ '${block_first_cycle[1]:-}' = $((KILL_COUNTER + 1)) ]" \
        "first cycle after the restart: ${block_first_cycle[1]:-none}"
fi
gpu_lines=$(grep -c '^GPU;' "$OUT")
check "GPU lines in the output: gpu_detect's ${#GPU_LINES[@]} once per host block ($host_blocks): $gpu_lines" \
    "[ '$gpu_lines' = $((${#GPU_LINES[@]} * host_blocks)) ]"
if [ "$FAKE_SYSFS" = 0 ]; then
    if [ "${#COPROC[@]}" -gt 0 ]; then
        ok "gpu_detect ($GPU_DETECT_KIND) found ${#COPROC[@]} GPU(s) on this host; copied after the host records"
    else
        skip "gpu_detect ($GPU_DETECT_KIND) found no GPU on this host and left no coproc.txt: no GPU line expected"
    fi
fi

# --- standard error ----------------------------------------------------------
allowed='initialisation|called boinc_finish\(0\)|facteur correction: .*'
[ "$SCENARIO" = alone ] && allowed="$allowed|Aucun projet actif"
[ "$SCENARIO" = network ] && allowed="$allowed|Activite reseau suspendue"
[ "$STARTS" -gt 1 ] &&
    allowed="$allowed|Sortie ramenee de [0-9]+ a [0-9]+ octets \\(dernier point de reprise\\)|Reprise au point de reprise du cycle [0-9]+"
unexpected=$(grep -vE "^$TIME_RE \([0-9]+\): ($allowed)\$|^\$" "$ERRFILE")
check "standard error holds no unexpected line ($(basename "$ERRFILE"))" "[ -z \"\$unexpected\" ]" \
    "$(printf '%s' "$unexpected" | head -n 5 | tr '\n' '|')"
inits=$(grep -cE '\): initialisation$' "$ERRFILE")
check "one 'initialisation' line per process start" "[ '$inits' = '$STARTS' ]" "found $inits"
finishes=$(grep -c 'called boinc_finish(0)' "$ERRFILE")
case "$SCENARIO" in
    alone)
        aucun=$(grep -c 'Aucun projet actif' "$ERRFILE")
        first=$(grep -m1 'Aucun projet actif' "$ERRFILE" | cut -c1-8)
        check "'Aucun projet actif' logged ($aucun times) and no finish" "[ '$aucun' -ge 1 ] && [ '$finishes' = 0 ]" \
            "messages $aucun, finishes $finishes"
        check "the first 'Aucun projet actif' came after cycle $COUNT started" \
            "[ -n '$first' ] && [ -n '${cycle_stamp[$COUNT]:-}' ] && [ \$(sod_diff '${cycle_stamp[$COUNT]:-00:00:00}' '$first') -lt $((PERIOD + 5)) ] && [ -n '${cycle_stamp[$((COUNT + 1))]:-}' ] && [ \$(sod_diff '$first' '${cycle_stamp[$((COUNT + 1))]:-00:00:00}') -lt $((PERIOD + 5)) ]" \
            "first at '$first', cycle $COUNT at '${cycle_stamp[$COUNT]:-}'"
        ;;
    *)
        # The last process ends with boinc_finish; any other process that
        # called it was killed by the test during boinc_finish's last two
        # seconds, and its successor only finished again.
        last_pid=$(sed -n 's/^[0-9:]* (\([0-9]*\)): initialisation$/\1/p' "$ERRFILE" | tail -n 1)
        last_err=$(grep -v '^$' "$ERRFILE" | tail -n 1)
        killed_pids=" $KILLED_PID "
        [ -f "$ART/kills.txt" ] && killed_pids=" $(awk '{ for (i = 1; i < NF; i++) if ($i == "pid") print $(i + 1) }' "$ART/kills.txt" | tr '\n' ' ') "
        unkilled=""
        for pid in $(sed -n 's/^[0-9:]* (\([0-9]*\)): called boinc_finish(0)$/\1/p' "$ERRFILE"); do
            [ "$pid" = "$last_pid" ] || [[ $killed_pids == *" $pid "* ]] || unkilled="$unkilled $pid"
        done
        FINISHES_KILLED=$((finishes - 1))
        check "standard error ends with the last process's boinc_finish(0); the $FINISHES_KILLED other(s) were killed during it" \
            "[ '$finishes' -ge 1 ] && [ \"\$last_err\" = \"\${last_err%% *} ($last_pid): called boinc_finish(0)\" ] && [ -z '$unkilled' ]" \
            "finishes $finishes, last line '$last_err', finished and not killed:$unkilled"
        [ "$SCENARIO" = torture ] || check "one boinc_finish(0) without kills during the finish" "[ '$finishes' = 1 ]"
        check "no 'Aucun projet actif' while the long worker runs" "! grep -q 'Aucun projet actif' '$ERRFILE'"
        ;;
esac

# --- the network suspension ----------------------------------------------------
if [ "$SCENARIO" = network ]; then
    check "boinccmd suspended the network: network_suspend_reason ${NET_REASON_OFF:-none} over GUI RPC" \
        "[ -n '$NET_OFF_AT' ] && [ -n '$NET_REASON_OFF' ] && [ '$NET_REASON_OFF' != 0 ]" "$(tr '\n' '|' <"$ART/network.txt")"
    check "boinccmd brought it back (set_network_mode auto): network_suspend_reason ${NET_REASON_ON:-none}" \
        "[ -n '$NET_ON_AT' ] && [ '$NET_REASON_ON' = 0 ]" "$(tr '\n' '|' <"$ART/network.txt")"
    check "the client logged the suspension and the resumption of its network activity" \
        "grep -q 'Suspending network activity - user request' '$ART/client.log' && grep -q 'Resuming network activity' '$ART/client.log'"
    # The j-th message ends the cycle COUNT + j - 1: it comes after that
    # cycle's start and before the next one's; all of them while the network
    # was off (the client takes up to a second to drop the reason).
    off_hms=$(hms "${NET_OFF_AT:-0}")
    on_hms=$(hms "$(( ${NET_ON_AT:-0} + 2 ))")
    misplaced=""
    j=0
    while read -r stamp _; do
        j=$((j + 1))
        k=$((COUNT + j - 1))
        if [ -z "${cycle_stamp[$k]:-}" ] || [ -z "${cycle_stamp[$((k + 1))]:-}" ] ||
            [ "$(sod_diff "${cycle_stamp[$k]}" "$stamp")" -gt "$PERIOD" ] ||
            [ "$(sod_diff "$stamp" "${cycle_stamp[$((k + 1))]}")" -gt "$PERIOD" ] ||
            [ "$(sod_diff "$off_hms" "$stamp")" -gt "$RUN_SPAN" ] ||
            [ "$(sod_diff "$stamp" "$on_hms")" -gt "$RUN_SPAN" ]; then
            misplaced="$misplaced $stamp(after cycle $k at ${cycle_stamp[$k]:-?})"
        fi
    done < <(grep 'Activite reseau suspendue' "$ERRFILE")
    check "each 'Activite reseau suspendue' between the end of cycle $COUNT + j - 1 and the next cycle, while the network was off ($off_hms to $on_hms)" \
        "[ '$j' -ge 1 ] && [ -z '$misplaced' ]" "misplaced:$misplaced"
    fin=$(grep -m1 'called boinc_finish' "$ERRFILE" | cut -c1-8)
    check "the collector finished once the network was back (at $fin)" \
        "[ -n '$fin' ] && [ \$(sod_diff '$(hms "${NET_ON_AT:-0}")' '$fin') -le $((PERIOD + 5)) ]"
fi

# --- counters file -------------------------------------------------------------
if [ -f "$ART/checkpoint" ]; then
    mapfile -t C <"$ART/checkpoint"
    c1=${C[0]:-x}; c2=${C[1]:-x}; c3=${C[2]:-x}
    # Three counters, which later lines may follow.
    check "counters file: cycle counter, cycle start and process start as integers" \
        "[ '${#C[@]}' -ge 3 ] && [[ '$c1$c2$c3' =~ ^[0-9]+\$ ]]" "content: ${C[*]}"
    if [ "$SCENARIO" = alone ]; then
        check "counters file: last cycle counted ($c1) is the last or the one before ($max_cycle)" \
            "[ '$c1' = '$max_cycle' ] || [ '$c1' = $((max_cycle - 1)) ]"
    else
        check "counters file: cycle counter $c1 = the last cycle $max_cycle" "[ '$c1' = '$max_cycle' ]"
    fi
    check "counters file: cycle start $c2 is the time of cycle $c1 (${cycle_stamp[$c1]:-none})" \
        "[ '$(hms "$c2" 2>/dev/null)' = '${cycle_stamp[$c1]:-none}' ]"
    # (A process restarted after the last cycle's checkpoint started after
    # that cycle did.)
    started_in_cycle=1
    [ "$LAST_BLOCK_CYCLES" = 0 ] && started_in_cycle=0
    check "counters file: process start $c3 is the last process's start ($last_method_stamp)" \
        "[ '$c3' -ge '$T_START' ] && [ '$c3' -le '$T_END' ] && { [ '$started_in_cycle' = 0 ] || [ '$c3' -le '$c2' ]; } && [ \$(sod_diff '$(hms "$c3")' '$last_method_stamp') -le 1 ]"
else
    bad "counters file copied from the slot during the run"
fi

# --- state file "cache" --------------------------------------------------------
if [ -f "$ART/cache" ]; then
    malformed=$(state_file_faults "$ART/cache")
    check "state file: whole, every line a known tag with its fields" "[ -z \"\$malformed\" ]" "$(echo "$malformed" | head -n 3 | tr '\n' '|')"
    lnw=$(awk -F'\t' '$1 == "Last_new_wu" { print $2 }' "$ART/cache")
    check "state file: Last_new_wu ($lnw) set during the run" "[ -n '$lnw' ] && [ '$lnw' -ge '$T_START' ] && [ '$lnw' -le '$T_END' ]"
    if [ "$FINISHED" = 1 ]; then
        check "state file: Run table emptied at the finish" "! grep -q '^Run	' '$ART/cache'"
        # The finish is checkpointed: the state file's mark covers the whole
        # output file.
        mark=$(awk -F'\t' -v t="$COLLECTOR_RESULT" '$1 == "Checkpoint" && $2 == t { print $3 }' "$ART/cache")
        IFS=';' read -r m1 m2 m3 m4 <<<"$mark"
        w1=$max_cycle
        w3=$(stat -c %s "$OUT")
        m2_hms=$(hms "${m2:-0}" 2>/dev/null)
        check "state file: checkpoint of the finish, cycle $w1 started at ${cycle_stamp[$max_cycle]:-?}, output length $w3 = the output file's" \
            "[ '$m1' = '$w1' ] && [ '$m3' = '$w3' ] && [ '$m4' = 1 ] && [ '$m2_hms' = '${cycle_stamp[$max_cycle]:-x}' ]" \
            "Checkpoint $COLLECTOR_RESULT '$mark'"
    fi
    # Known defect: the state file is written to cache.<pid>.tmp and renamed;
    # a process killed in between leaves that file behind for good (no later
    # process has its PID, and none removes it).
    stale=$(grep -c 'cache\..*\.tmp' "$ART/project_dirs.txt")
    check_known "no temporary state file left in the project directory" "[ '$stale' = 0 ]" \
        "left by killed processes: $(grep -o 'cache\..*\.tmp' "$ART/project_dirs.txt" | tr '\n' ' ')"
else
    bad "state file 'cache' in the project directory"
fi
if [ "$SCENARIO" = torture ]; then
    broken=""
    shots=0
    for f in "$ART"/snapshots/cache.*; do
        [ -e "$f" ] || continue
        shots=$((shots + 1))
        faults=$(state_file_faults "$f")
        [ -z "$faults" ] || broken="$broken $(basename "$f"): $(echo "$faults" | head -n 1)"
    done
    check "state file whole and readable right after each kill ($shots copies)" \
        "[ '$shots' = '$KILLS' ] && [ -z \"\$broken\" ]" "$broken"
fi

# --- per-task records --------------------------------------------------------
# shellcheck source=e2e_check_accounting.sh
. "$(dirname "$0")/e2e_check_accounting.sh"

if [ "$SCENARIO" = torture ]; then
    mended=$(grep -c 'Reprise au point de reprise' "$ERRFILE")
    cut=$(grep -c 'Sortie ramenee' "$ERRFILE")
    echo "torture: the collector survived $KILLS SIGKILLs ($KILLS_AIMED aimed at a checkpoint, $KILLS_BEFORE_CHECKPOINT inside a cycle before its checkpoint, $KILLS_AFTER_CHECKPOINT after it, finish kill $FINISH_KILL); $cut restarts cut the output back, $mended of them to the state file's older checkpoint; restarts after ${RESTART_MS:-?} ms"
fi
echo "$SCENARIO: $PASSED passed, $FAILED failed, $SKIPPED skipped, $KNOWN known defect(s)"
[ "$FAILED" = 0 ]
