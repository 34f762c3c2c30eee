#!/bin/bash
# e2e_load.sh - loads the output files of every end-to-end run into one
# database and checks what it holds against the client's own state.
#
#   e2e_load.sh COLLECTOR_READ ARTIFACTS_DIR
#
# Every ARTIFACTS_DIR/<scenario>/out goes into ARTIFACTS_DIR/e2e.db (made
# afresh, kept for whoever looks at the runs). The load must report no
# problem. Then, per scenario and per job of its jobs.txt, the task's row of
# that file: arrival and deadline as the client has them; for a task that
# completed, its final CPU and elapsed times (client_state.xml), input and
# output sizes (as the harness made them), a run count, and as many reading
# rows as the row says, none with more CPU time than the final one; for a
# task still running, the closing run record.
set -u
# shellcheck source=../e2e/e2e_lib.sh
. "$(dirname "$0")/../e2e/e2e_lib.sh"
READER=$1
ART=$2
DB=$ART/e2e.db
rm -f "$DB" "$DB-wal" "$DB-shm"

failures=0
ok() { printf 'ok    %s\n' "$*"; }
bad() { printf 'FAIL  %s\n' "$*"; failures=$((failures + 1)); }
q() { sqlite3 -batch -noheader -separator '|' "$DB" "$1"; }
sql_text() { printf "'%s'" "${1//\'/\'\'}"; }
same_number() { awk -v a="$1" -v b="$2" 'BEGIN { d = a - b; exit !(a != "" && b != "" && d < 1e-6 && d > -1e-6) }'; }

outs=()
for d in "$ART"/*/; do
    [ -f "$d/out" ] && [ -f "$d/jobs.txt" ] && outs+=("${d%/}/out")
done
if [ ${#outs[@]} -eq 0 ]; then
    echo "e2e_load: no end-to-end artifacts under $ART (run the e2e tests first)" >&2
    exit 1
fi
"$READER" load "$DB" "${outs[@]}"
rc=$?
[ "$rc" = 0 ] && ok "load of ${#outs[@]} output files: status 0" || bad "load of ${#outs[@]} output files: status $rc"
n=$(q "SELECT count(*) FROM problems")
[ "$n" = 0 ] && ok "no problem" || { bad "$n problems:"; q "SELECT file_id, line_no, reason FROM problems LIMIT 20"; }

for out in "${outs[@]}"; do
    dir=$(dirname "$out")
    scenario=$(basename "$dir")
    state=$dir/client_state.xml
    fid=$(q "SELECT file_id FROM files WHERE path = $(sql_text "$out")")
    if [ -z "$fid" ]; then
        bad "$scenario: not loaded"
        continue
    fi
    closing=$(q "SELECT count(*) FROM tasks WHERE file_id = $fid AND running_at_end")
    while read -r result _ _ _ _ input output _ role; do
        row=$(q "SELECT coalesce(received, ''), coalesce(deadline, ''), completed IS NOT NULL,
                        coalesce(final_cpu, ''), coalesce(final_elapsed, ''), coalesce(input_bytes, ''),
                        coalesce(output_bytes, ''), coalesce(run_cycles, 0), readings, running_at_end,
                        (SELECT count(*) FROM readings r WHERE r.task_id = t.task_id),
                        (SELECT coalesce(max(cpu), 0) FROM readings r WHERE r.task_id = t.task_id)
                   FROM tasks t WHERE file_id = $fid AND result = $(sql_text "$result")")
        if [ -z "$row" ]; then
            bad "$scenario $result: no row in tasks"
            continue
        fi
        IFS='|' read -r received deadline completed cpu elapsed in_bytes out_bytes runs readings at_end rows max_cpu <<<"$row"
        want_received=$(e2e_result_field "$state" "$result" received_time)
        want_deadline=$(e2e_result_field "$state" "$result" report_deadline)
        if [ "$received" = "${want_received%%.*}" ] && [ "$deadline" = "${want_deadline%%.*}" ]; then
            ok "$scenario $result: received $received, deadline $deadline"
        else
            bad "$scenario $result: received/deadline $received/$deadline, the client's $want_received/$want_deadline"
        fi
        case $role in
        short)
            want_cpu=$(e2e_result_field "$state" "$result" final_cpu_time)
            want_elapsed=$(e2e_result_field "$state" "$result" final_elapsed_time)
            if [ "$completed" = 1 ] && same_number "$cpu" "$want_cpu" && same_number "$elapsed" "$want_elapsed" &&
                same_number "$in_bytes" "$input" && same_number "$out_bytes" "$output" &&
                [ "$runs" -ge 1 ] && [ "$readings" -ge 1 ] && [ "$rows" = "$readings" ] &&
                awk -v m="$max_cpu" -v c="$cpu" 'BEGIN { exit !(m <= c + 1) }'; then
                ok "$scenario $result: completed, CPU $cpu s, elapsed $elapsed s, $in_bytes/$out_bytes B, $runs run cycles, $readings readings"
            else
                bad "$scenario $result: completed $completed, CPU $cpu ($want_cpu), elapsed $elapsed ($want_elapsed), in $in_bytes ($input), out $out_bytes ($output), runs $runs, readings $readings ($rows rows, max CPU $max_cpu)"
            fi
            ;;
        long | collector)
            # A work unit that the harness stopped before its finish has no
            # closing records.
            if [ "$closing" = 0 ]; then
                [ "$completed" = 0 ] && ok "$scenario $result: seen, no finish in this run" ||
                    bad "$scenario $result: completed in a run without finish"
            elif [ "$completed" = 0 ] && [ "$at_end" = 1 ] && [ "$runs" -ge 1 ]; then
                ok "$scenario $result: running at the end, $runs run cycles"
            else
                bad "$scenario $result: completed $completed, running at end $at_end, runs $runs"
            fi
            ;;
        esac
    done <"$dir/jobs.txt"
done
echo "database kept: $DB"
[ "$failures" = 0 ] && echo "e2e_load: all checks passed" || echo "e2e_load: $failures checks failed"
[ "$failures" = 0 ]
