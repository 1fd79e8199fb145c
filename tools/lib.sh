# Sourced by the tools: what several of them share. Sets `tool`, the name the
# messages carry (the script's own without ".sh").
tool=$(basename "$0" .sh)

log() { echo "$tool: $*" >&2; }
die() { log "$*"; exit 1; }

# The loopback ports of the stand-in configuration and report servers: the
# test build's (tools/test.sh, tools/screens.sh) and the one the demo and the
# benchmark build with, apart, so that either can run beside a test run.
VIMO_TEST_API_PORT=18641 VIMO_TEST_REPORT_PORT=18642
VIMO_DEMO_API_PORT=18741 VIMO_DEMO_REPORT_PORT=18742

# standin_start OUT ERR [ARG...]: starts tools/standin_server.py with the
# arguments, its output in OUT and its messages in ERR, and waits until it
# says "ready" (both ports listen). Sets STANDIN_PID; the caller kills it.
# Fails, showing ERR, when the server ended first (a port taken, say) or was
# not ready within a minute.
standin_start() {
    local out=$1 err=$2 lib_dir
    shift 2
    lib_dir=$(dirname "${BASH_SOURCE[0]}")
    python3 "$lib_dir/standin_server.py" "$@" >"$out" 2>"$err" &
    STANDIN_PID=$!
    local i
    for i in $(seq 600); do
        grep -q '^ready' "$err" 2>/dev/null && return 0
        kill -0 "$STANDIN_PID" 2>/dev/null || break
        sleep 0.1
    done
    kill "$STANDIN_PID" 2>/dev/null
    log "the stand-in servers did not start ($*):"
    cat "$err" >&2
    return 1
}
