#!/usr/bin/env bash
# A crash on a thread other than the installer's main one (here a thread
# started from outside, as anything injected into the process could) ends
# the run as a crash: exit code 1, the crash event at the report server, and,
# once the product's log directory is known, a complete install-failed report
# with the log's tail and a minidump a debugger can read, counted in
# "perr_seq". The main thread stands still meanwhile, and the next run
# finishes what the crashed one left.
. "$(dirname "$0")/lib.sh" "$1"
C=$WINEPREFIX/drive_c
PF=$C/Program\ Files/Vimo
LOGDIR=$PF/log
KEY='HKLM\SOFTWARE\Vimo'
DL=e2e-$$-$RANDOM
echo "{\"track_download_id\": \"$DL\"}" > "$E2E_DIR/conf.json"

# fault_at LOG NEEDLE: starts remote_fault.exe in the background; it faults
# a thread into setup.exe once LOG (a Windows path) shows NEEDLE.
fault_at() {
    "$WINE" "$HELPERS/remote_fault.exe" setup.exe "$1" "$2" >"$E2E_DIR/fault.out" 2>&1 &
    FAULT_PID=$!
}
fault_wait() {
    wait "$FAULT_PID" || fail "no faulting thread was started: $(cat "$E2E_DIR/fault.out")"
}
# crash_events: the crash requests of this suite's runs the server received.
crash_events() { events "$DL" | grep '^www_dl_win_install_step_err .*exception sig 11'; }

# check_dump FILE: a minidump whose stream directory is whole and holds the
# streams a debugger needs to open it (threads, modules, the exception,
# the system, all memory); prints the streams and its size. (Wine's dbghelp
# writes no handle data, stream 12, which Windows' does.)
check_dump() {
    local out
    out=$(python3 - "$1" 2>&1 <<'PY'
import struct, sys
d = open(sys.argv[1], 'rb').read()
sig, ver, count, rva = struct.unpack_from('<4sIII', d, 0)
assert sig == b'MDMP', 'no MDMP signature'
types = {}
for i in range(count):
    t, size, at = struct.unpack_from('<III', d, rva + 12 * i)
    assert at + size <= len(d), f'stream {t} ends past the file ({at}+{size} > {len(d)})'
    types[t] = at
# ThreadList 3, ModuleList 4, Exception 6, SystemInfo 7, Memory64List 9
missing = {3, 4, 6, 7, 9} - set(types)
assert not missing, f'streams missing: {sorted(missing)}'
code, = struct.unpack_from('<I', d, types[6] + 8)  # the exception record's code
assert code == 0xc0000005, f'exception code {code:x}'
print(f'streams {sorted(types)}, {len(d)} bytes')
PY
) || fail "minidump $1: $(echo "$out" | tail -1)"
    echo "minidump: $out"
}

server_start --conf "$E2E_DIR/conf.json"

# --- a crash before the log directory is known ---------------------------------
# A first install waits in its prerequisites for the user interface's
# do-not-run mutex, which a helper holds; the fault comes while it waits.
"$WINE" "$HELPERS/sleeper.exe" hold 'Global\vimo_ui_dont_run_mutex' >"$E2E_DIR/hold.out" 2>&1 &
HOLD_PID=$!
wait_line "$E2E_DIR/hold.out" ready 120 || fail "the helper did not take the mutex"
fault_at 'C:\users\'"$WIN_USER"'\Temp\install.log' 'INSTALL->prerequisites'
run_setup --silent
fault_wait
kill $HOLD_PID 2>/dev/null; "$WINE" taskkill /f /im sleeper.exe >/dev/null 2>&1; wait $HOLD_PID 2>/dev/null
check_eq "exit code of the early crash" 1 "$RC"
check_eq "crash events of the early crash" 1 "$(crash_events | grep -c 'INSTALL->prerequisites')"
[ -e "$LOGDIR" ] && [ -n "$(ls "$LOGDIR"/*_install_failed.* 2>/dev/null)" ] &&
    fail "a report file was written before the log directory was known"

# --- a crash during an upgrade --------------------------------------------------
run_setup --silent
check_eq "exit code of the install" 0 "$RC"
product_state "$E2E_DIR/state.installed"
seq_before=$(reg_get "$KEY" perr_seq)
# The engine holds its IPC quit for a while; the fault comes while the
# installer waits for the reply.
engine_restart --ipc-fault slow:60000
fault_at 'C:\Program Files\Vimo\log\install.log' 'asking vimo_svc.exe to quit'
run_setup --silent
fault_wait
check_eq "exit code of the crashed upgrade" 1 "$RC"
check_eq "setup.exe processes left" "" "$(wine_pids setup.exe)"
check_eq "crash events of the upgrade" 1 "$(crash_events | grep -c 'UPGRADE->')"
reports=$(ls "$LOGDIR"/*_install_failed.log 2>/dev/null)
check_eq "install-failed reports" 1 "$(echo "$reports" | grep -c .)"
report=$(tr -d '\r' <"$reports" 2>/dev/null)
check_contains "report" "install_failed install failed report" "$report"
check_contains "report's log tail" "last 128KB of log file:" "$report"
check_contains "report's log tail" "asking vimo_svc.exe to quit" "$report"
dump=${reports%.log}.dmp
check_file "$dump"
[ -f "$dump" ] && check_dump "$dump"
# Nothing the main thread logs comes after the crash's report.
tail -3 "$LOGDIR/install.log" | tr -d '\r' | grep -q 'Finished minidump' ||
    fail "the log goes on after the crash report: $(tail -3 "$LOGDIR/install.log")"
started=$(grep -a 'Starting minidump' "$LOGDIR/install.log" | tail -1 | cut -c12-23)
finished=$(grep -a 'Finished minidump' "$LOGDIR/install.log" | tail -1 | cut -c12-23)
echo "minidump written from $started to $finished"
seq_after=$(reg_get "$KEY" perr_seq)
[ $((seq_after)) -gt $((seq_before)) ] || fail "perr_seq not incremented: [$seq_before] -> [$seq_after]"

# --- the next run finishes the upgrade ------------------------------------------
engine_restart
run_setup --silent
check_eq "exit code of the upgrade after the crash" 0 "$RC"
check_eq "install_step after the crash" ok "$(reg_get "$KEY" install_step)"
check_state "the upgrade after the crash" "$E2E_DIR/state.installed"

finish
