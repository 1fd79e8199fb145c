#!/usr/bin/env bash
# setup.exe's command line, exit codes, $ZERR and the installer log, as a
# user sees them under Wine.
. "$(dirname "$0")/lib.sh" "$1"

usage="usage: setup.exe [OPTIONS]"
for args in "--bogus" "-- --silent" "--log" "stray" "--silent -- x"; do
    run_setup $args
    check_eq "exit code of '$args'" 1 "$RC"
    check_eq "stderr of '$args'" "$usage" "$ERR"
done

ZERR=DEBUG.install run_setup --silent
check_eq "exit code with bad ZERR" 1 "$RC"
check_eq "stderr with bad ZERR" 'invalid $ZERR=DEBUG.install' "$ERR"

# A run writes install.log in the temporary directory: banner first, then the
# channel's lines with UTC timestamps (TZ set to catch local time).
rm -f "$WIN_TEMP/install.log"
before=$(date -u +%Y.%m.%d\ %H)
# (--extract keeps the log in the temporary directory: no final log dir)
TZ=America/New_York run_setup --extract --silent --no-rmt-conf
after=$(date -u +%Y.%m.%d\ %H)
check_eq "exit code of --extract" 0 "$RC"
log=$WIN_TEMP/install.log
if [ ! -f "$log" ]; then
    fail "no install.log in the temporary directory"
else
    mapfile -t lines < <(tr -d '\r' <"$log")
    check_eq "banner" "Vimo Installer logger" "${lines[0]}"
    check_eq "version line" "Version: 1.7.697 win x64" "${lines[1]}"
    check_eq "tag line" "Tag: test" "${lines[2]}"
    check_contains "build date line" "Build date: " "${lines[3]}"
    check_contains "flags line" "Makeflags: " "${lines[4]}"
    check_contains "os line" "Os version: Win64 " "${lines[5]}"
    check_contains "hostname line" "Hostname: " "${lines[6]}"
    check_eq "upx line" "upx: yes" "${lines[7]}"
    # after the banner come the channel's lines: the start event's request,
    # then the start line
    started=$(printf '%s\n' "${lines[@]:8}" | grep -m1 ' install NOTICE: setup started ')
    check_contains "start event request" " install NOTICE: perr http://127.0.0.1:18642/client_cgi/perr?id=www_dl_win_install_start&info=" "${lines[8]}"
    check_contains "start line" " install NOTICE: setup started locally: " "$started"
    check_contains "command line in the start line" "--extract --silent --no-rmt-conf" "$started"
    stamp=${started:0:13}
    [ "$stamp" = "$before" ] || [ "$stamp" = "$after" ] || fail "timestamp not UTC: $started"
    grep -q ' install NOTICE: extract to .*setup.exe_extracted done' "$log" \
        || fail "missing mode line"
    # the end event's request right after "setup exited" (the HTTP client's
    # drain may log after it)
    grep -q ' install NOTICE: setup exited' "$log" || fail "no 'setup exited' before the end"
    grep -A1 ' install NOTICE: setup exited' "$log" | tail -1 | grep -q 'perr?id=www_dl_win_install_end&' \
        || fail "the end event does not follow 'setup exited'"
fi

# Lines below the threshold stay out; -v lets them in.
run_setup --extract --silent --no-rmt-conf
grep -q 'DEBUG' "$log" && fail "DEBUG line without -v"
run_setup -v --extract --silent --no-rmt-conf
grep -q ' install DEBUG: ' "$log" || fail "no DEBUG line with -v"
ZERR=ERR run_setup -v --extract --silent --no-rmt-conf
grep -q 'NOTICE' "$log" && fail "\$ZERR=ERR must win over -v"

# A read-only log left behind is appended to, not refused.
run_setup --extract --silent --no-rmt-conf
chmod a-w "$log" 2>/dev/null
"$WINE" cmd /c attrib +r 'C:\users\'"$WIN_USER"'\Temp\install.log' >/dev/null 2>&1
run_setup --extract --silent --no-rmt-conf
[ "$(grep -c '^Vimo Installer logger' "$log")" = 2 ] || fail "read-only log not appended to"

finish
