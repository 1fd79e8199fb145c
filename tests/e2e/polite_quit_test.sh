#!/usr/bin/env bash
# Before an upgrade and an uninstall the installer asks the running product
# to quit over its IPC channel: the user interface and the engine reply and
# end by themselves, and nothing is terminated. Programs that refuse, close
# the channel, trickle or answer with a malformed reply (the product's
# stand-ins, told to misbehave) give the request a result code, and the stop
# goes on to its next means: termination of the user interface, the local
# quit request or the service manager for the engine, and termination. The
# upgrade still ends with the product stopped and replaced.
. "$(dirname "$0")/lib.sh" "$1"
PF="$WINEPREFIX/drive_c/Program Files/Vimo"
LOG=$PF/log/install.log
WAPP='C:\Program Files\Vimo\app'

# pid_of NAME: the decimal process id of the running program NAME, or "".
pid_of() {
    local h
    h=$(wine_pids "$1" | head -1)
    [ -n "$h" ] && echo $((16#$h))
}
# wait_pid NAME present|gone: polls (up to 15 s) until NAME runs or not.
wait_pid() {
    local i
    for i in $(seq 60); do
        if [ -n "$(pid_of "$1")" ]; then [ "$2" = present ] && return 0
        else [ "$2" = gone ] && return 0; fi
        sleep 0.25
    done
    fail "$1 not $2"
}
# ui_restart ARGS...: replaces the running user interface with one started
# with ARGS (its messages go to ui.err) and waits until it serves its pipe.
ui_restart() {
    local served i
    served=$(grep -c "ipc: serving" "$E2E_DIR/ui.err" 2>/dev/null)
    "$WINE" taskkill /f /im vimo.exe >/dev/null 2>&1
    wait_pid vimo.exe gone
    "$WINE" "$WAPP\\vimo.exe" --silent "$@" >>"$E2E_DIR/ui.err" 2>&1 &
    for i in $(seq 60); do
        [ "$(grep -c "ipc: serving" "$E2E_DIR/ui.err")" -gt "${served:-0}" ] && return 0
        sleep 0.25
    done
    fail "the user interface started with [$*] serves no pipe"
}

# upgrade WHAT: a silent upgrade; sets RUN_LOG to its part of the installer
# log (less the report requests) and checks that it succeeded and left the
# product as a clean installation leaves it.
upgrade() {
    local mark
    mark=$(($(wc -l <"$LOG") + 1))
    run_setup --silent --no-rmt-conf
    RUN_LOG=$(tail -n +"$mark" "$LOG" | grep -v 'perr http')
    check_eq "$1: exit code" 0 "$RC"
    check_state "$1" "$E2E_DIR/clean_install"
}
has() { # WHAT NEEDLE [TEXT]: TEXT (RUN_LOG) holds NEEDLE
    grep -qF -- "$2" <<<"${3-$RUN_LOG}" || fail "$1: no [$2] in the log"
}
has_not() { # WHAT NEEDLE [TEXT]
    grep -F -- "$2" <<<"${3-$RUN_LOG}" | sed 's/^/    /' | grep . && fail "$1: [$2] in the log"
}
# step_log STEP: the lines of RUN_LOG from the step STEP ("stop_ui",
# "stop_svc") to its end.
step_log() {
    sed -n "/NOTICE: [A-Za-z]*->svc->$1\$/,/NOTICE: [A-Za-z]*->svc->$1 /p" <<<"$RUN_LOG"
}
# ipc_code TEXT: the result code of the first failed IPC quit in TEXT.
ipc_code() {
    sed -n 's/.*failed ipc quit: \(-[0-9][0-9]*\).*/\1/p' <<<"$1" | head -1
}

run_setup --silent --no-rmt-conf
check_eq "install: exit code" 0 "$RC"
product_state "$E2E_DIR/clean_install"
grep -q "'vimo.exe'" "$E2E_DIR/clean_install" || fail "install: no user interface running"
check_eq "install: engine" RUNNING "$(svc_state vimo_svc)"

# --- the product quits when asked ---------------------------------------
# polite WHAT: RUN_LOG shows both programs asked over their pipes and waited
# for, and nothing else needed.
polite() {
    has "$1" "asking vimo.exe to quit: ipc UI_IPC_$ui \"quit --silent --only-ui\""
    has "$1" "waiting for vimo.exe to die"
    has "$1" "asking vimo_svc.exe to quit: ipc vimo_svc \"quit --install\""
    has "$1" "waiting for vimo_svc.exe to die"
    for needle in "failed ipc" "refused to quit" "vimo.exe is still alive" \
                  "vimo_svc.exe is still alive" "terminating process" "service_stop failed" \
                  "killing svc"; do
        has_not "$1" "$needle"
    done
}
ui=$(pid_of vimo.exe)
upgrade "polite upgrade"
polite "polite upgrade"
[ "$(pid_of vimo.exe)" != "$ui" ] || fail "polite upgrade: the old user interface runs on"

# --- a user interface that hangs up, an engine that refuses ---------------
engine_restart --ipc-fault refuse --http-quit-ignore
ui_restart --ipc-fault close
ui=$(pid_of vimo.exe)
upgrade "hang-up and refusal"
has "hang-up and refusal" "failed ipc quit: -3"
has "hang-up and refusal" "vimo_svc.exe refused to quit: status 1"
has "hang-up and refusal" "terminating process: vimo.exe:$ui"
# the engine's refusal and its deaf ear to the local quit request leave the
# service manager to stop it
has "hang-up and refusal" "vimo_svc.exe is still alive"
has_not "hang-up and refusal" "killing svc"

# --- an engine that the service manager's stop leaves running -------------
# It reports the stop but stays, early in its shutdown: after the wait it is
# terminated.
engine_restart --ipc-fault refuse --http-quit-ignore --stop-linger
upgrade "stuck engine"
svc_log=$(step_log stop_svc)
check_eq "stuck engine: waits that ended with the engine alive" 2 \
    "$(grep -c 'vimo_svc.exe is still alive' <<<"$svc_log")"
has_not "stuck engine" "killing svc" "$svc_log"


# --- peers that answer badly ---------------------------------------------
# Each run has a user interface and an engine that misbehave. What the
# installer makes of each answer: a failed request with its result code
# (code), a refusal (refused), an accepted request after which the program
# does not end (alive), or an accepted request (accepted; a trickle within
# each wait's limit is a valid reply, and so is one whose flags carry a bit
# the installer does not know), or either of the first two (rejected: bytes
# enciphered with another key decode to noise, read as a frame like any
# other; with the test build's key its flags announce a status, not 0).
# Unless accepted, the user interface is then terminated and the engine ends
# on the local quit request.
# outcome WHAT PROGRAM HOW TEXT: checks TEXT (the program's stop step) for
# HOW; sets OUTCOME to the result code or HOW.
outcome() {
    OUTCOME=$3
    case $3 in
    code)
        OUTCOME=$(ipc_code "$4")
        [ -n "$OUTCOME" ] || fail "$1: no failed IPC quit of $2" ;;
    refused) has "$1" "$2 refused to quit: status 1" "$4" ;;
    rejected)
        OUTCOME=$(ipc_code "$4")
        if [ -z "$OUTCOME" ]; then
            has "$1" "$2 refused to quit: status " "$4"
            OUTCOME=refused
        fi ;;
    alive) has "$1" "$2 is still alive" "$4" ;;
    accepted) has_not "$1" "failed ipc" "$4"; has_not "$1" "is still alive" "$4" ;;
    esac
}
while read -r ui_fault ui_how svc_fault svc_how; do
    what="ui $ui_fault, engine $svc_fault"
    engine_restart --ipc-fault "$svc_fault"
    ui_restart --ipc-fault "$ui_fault"
    ui=$(pid_of vimo.exe)
    upgrade "$what"
    ui_log=$(step_log stop_ui)
    svc_log=$(step_log stop_svc)
    [ -n "$ui_log" ] && [ -n "$svc_log" ] || fail "$what: no stop steps in the log"
    has "$what" "asking vimo.exe to quit: ipc UI_IPC_$ui" "$ui_log"
    has "$what" "asking vimo_svc.exe to quit: ipc vimo_svc" "$svc_log"
    outcome "$what" vimo.exe "$ui_how" "$ui_log"
    ui_code=$OUTCOME
    outcome "$what" vimo_svc.exe "$svc_how" "$svc_log"
    svc_code=$OUTCOME
    if [ "$ui_how" = accepted ]; then
        has "$what" "waiting for vimo.exe to die" "$ui_log"
        has_not "$what" "terminating process" "$ui_log"
    else
        has "$what" "terminating process: vimo.exe:$ui" "$ui_log"
    fi
    has "$what" "waiting for vimo_svc.exe to die" "$svc_log"
    for needle in "service_stop failed" "killing svc"; do
        has_not "$what" "$needle" "$svc_log"
    done
    echo "$what: user interface $ui_code; engine $svc_code"
done <<'TABLE'
garbage rejected truncated code
flags accepted huge code
truncated code flags accepted
huge code garbage rejected
slow:11000 code slow:1000 accepted
stay alive refuse refused
TABLE

# --- the uninstall asks the same way --------------------------------------
ui=$(pid_of vimo.exe)
mark=$(($(wc -l <"$LOG") + 1))
"$WINE" "$WAPP\\vimo_setup.exe" --remove-vimo --silent >"$E2E_DIR/out" 2>"$E2E_DIR/err"
check_eq "uninstall: exit code" 0 "$?"
RUN_LOG=$(tail -n +"$mark" "$LOG" | grep -v 'perr http')
polite "uninstall"
[ -z "$(pid_of vimo.exe)$(pid_of vimo_svc.exe)" ] || fail "uninstall: the product runs on"

echo "--- user interface messages"
tr -d '\r' <"$E2E_DIR/ui.err"
finish
