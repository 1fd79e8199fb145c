#!/usr/bin/env bash
# An installation on a machine whose loopback connections fail, as where a
# security suite blocks or hooks them. The suite runs in a network namespace
# of its own whose loopback interface is down (its Wine server included), so
# every connection, to 127.0.0.1 or anywhere, fails: the configuration
# fetch, the events and any local request. The installation still succeeds,
# and its log names the requests that failed.
. "${VIMO_TOOLS:-$(dirname "$0")/../../tools}/wine-env.sh"
suite_isolate --loopback-down "$0" "$@"
[ "${VIMO_SUITE_NS:-}" = down ] ||
    { echo "FAIL: no network namespace of its own (unshare --net needs root)"; exit 1; }
. "$(dirname "$0")/lib.sh" "$1"
LOG="$WINEPREFIX/drive_c/Program Files/Vimo/log/install.log"

python3 - <<'PY' || fail "a loopback connection went through"
import socket, sys
l = socket.socket()
l.bind(('127.0.0.1', 0))
l.listen(1)
try:
    socket.create_connection(l.getsockname(), timeout=5)
except OSError:
    sys.exit(0)
sys.exit(1)
PY

run_setup --silent
check_eq "install exit code" 0 "$RC"
check_eq "install record" ok "$(reg_get 'HKLM\SOFTWARE\Vimo' install_step)"
check_eq "engine service" RUNNING "$(svc_state vimo_svc)"
# the configuration fetch, the start event and the events after it: each
# request failed, was logged, and the run went on
failed=$(grep -c 'httpd ERROR: status request error ' "$LOG" 2>/dev/null)
[ "${failed:-0}" -ge 3 ] || fail "the failed requests are not in the log (${failed:-no log})"
grep -q 'install NOTICE: perr http://127.0.0.1:18642/client_cgi/perr?id=install_conf_fail&info=%7b%22err%22%3a+%22download+failed%22%7d' "$LOG" \
    2>/dev/null || fail "the configuration fetch did not count as a failed download"
grep -q 'CRITICAL' "$LOG" 2>/dev/null && fail "a fatal line in the log: $(grep CRITICAL "$LOG" | head -3)"
finish
