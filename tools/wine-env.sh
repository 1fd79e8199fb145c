# Sourced by the tools: where Wine lives and how to run it quietly.
WINE=${WINE:-/usr/lib/wine/wine64}
WINESERVER=${WINESERVER:-/usr/lib/wine/wineserver64}
[ -x "$WINESERVER" ] || WINESERVER=/usr/lib/wine/wineserver
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree=;mshtml="}
VIMO_DEPS_DIR=${VIMO_DEPS_DIR:-/var/cache/vimo-deps}
# A prefix made by one Wine version is upgraded (slowly, and not always
# cleanly) by another: the template is kept per version, and per revision of
# the settings wine_template makes in it (the number at the end).
export WINE_TEMPLATE=$VIMO_DEPS_DIR/wine-template-$("$WINE" --version 2>/dev/null | tr -c 'A-Za-z0-9.\n-' _)-3

# wine_test_env: what a test must not take from the shell that started it.
# Wine hands the whole environment on to Windows programs: the caller's log
# levels and the runtime's debugging switches would change what they print,
# and a desktop DISPLAY would put their windows on the user's screen (suites
# that draw windows start an Xvfb of their own).
wine_test_env() {
    unset DISPLAY ZERR TAG_ASSERT FD_SP_BACKTRACE VLD _NT_SYMBOL_PATH
}

# x_display_start DIR [XVFB_ARG...]: starts an X server of its own (Xvfb,
# with the arguments given) and waits until it takes clients: it writes its
# display number into a pipe then, so the wait is for that line and not a
# poll. Sets XVFB_PID and XVFB_DISPLAY (":N"); the server's output goes to
# DIR/xvfb.log. Fails, with that log, when the server ended first or wrote
# nothing in two minutes (the ceiling for a machine under load); the caller
# kills XVFB_PID when done.
x_display_start() {
    local dir=$1 n=
    shift
    local ready=$dir/xvfb.ready
    rm -f "$ready"
    mkfifo "$ready" || return 1
    Xvfb -displayfd 3 -nolisten tcp "$@" 3>"$ready" >"$dir/xvfb.log" 2>&1 &
    XVFB_PID=$!
    read -r -t 120 n <"$ready"
    rm -f "$ready"
    if [ -z "$n" ]; then
        kill "$XVFB_PID" 2>/dev/null
        echo "Xvfb did not start:" >&2
        cat "$dir/xvfb.log" >&2
        return 1
    fi
    XVFB_DISPLAY=:$n
}

# Makes the cached template prefix once (wineboot takes 10-12 s). Suites
# that start together wait for the one that makes it; it is made under a
# name of its own and renamed, so that nobody copies half a prefix.
wine_template() {
    [ -f "$WINE_TEMPLATE/.done" ] && return 0
    mkdir -p "$(dirname "$WINE_TEMPLATE")"
    (
        flock 9
        [ -f "$WINE_TEMPLATE/.done" ] && exit 0
        local new=$WINE_TEMPLATE.new
        rm -rf "$new" "$WINE_TEMPLATE"; mkdir -p "$new"
        WINEPREFIX=$new "$WINE" wineboot -i >/dev/null 2>&1 || true
        # Wine's menu builder is off: it makes every shortcut a program
        # creates into a desktop entry in the Linux user's home, which no
        # test may touch, and costs each installation a few processes.
        WINEPREFIX=$new "$WINE" reg add 'HKCU\Software\Wine\DllOverrides' \
            /v winemenubuilder.exe /d '' /f >/dev/null 2>&1
        # So is its HID bus driver (game controllers and the like, which no
        # test uses): one of its threads wakes every millisecond for as long
        # as the prefix runs, a few per cent of a core for each prefix.
        WINEPREFIX=$new "$WINE" reg add 'HKCU\Software\Wine\DllOverrides' \
            /v winebus.sys /d '' /f >/dev/null 2>&1
        # A Windows desktop always has its window manager; the suites' X
        # servers have none, and Wine would then wait 2 s for one each time
        # it hides a window. Wine manages the windows itself (and draws their
        # frames, as Windows does).
        WINEPREFIX=$new "$WINE" reg add 'HKCU\Software\Wine\X11 Driver' \
            /v Managed /d N /f >/dev/null 2>&1
        WINEPREFIX=$new "$WINESERVER" -w
        [ -f "$new/system.reg" ] || { echo "wineboot failed" >&2; exit 1; }
        touch "$new/.done"
        mv "$new" "$WINE_TEMPLATE"
    ) 9>"$WINE_TEMPLATE.lock"
}

# wine_prefix_new DIR: a fresh prefix made from the template. In a suite's
# own namespaces (ns_exec) the template (700 MB, most of it Wine's DLLs) is
# the lower layer of an overlay mounted on DIR, and only what the suite
# changes is written, to DIR.rw; the mount goes with the namespace. Elsewhere,
# or when the overlay cannot be mounted, DIR is a copy.
wine_prefix_new() {
    wine_template
    ! mountpoint -q "$1" 2>/dev/null || umount "$1"
    rm -rf "$1" "$1.rw"; mkdir -p "$(dirname "$1")"
    case ${VIMO_SUITE_NS:-} in
    up|down)
        mkdir -p "$1" "$1.rw/upper" "$1.rw/work" &&
            mount -t overlay vimo-prefix \
                -o "lowerdir=$WINE_TEMPLATE,upperdir=$1.rw/upper,workdir=$1.rw/work" "$1" &&
            return 0
        rm -rf "$1" "$1.rw" ;;
    esac
    cp -a "$WINE_TEMPLATE" "$1"
}

# wine_prefix_stop DIR: stops the prefix's Wine server and waits for it; an
# overlay on DIR is unmounted, so that DIR and DIR.rw can be removed.
wine_prefix_stop() {
    WINEPREFIX=$1 "$WINESERVER" -k >/dev/null 2>&1 || true
    WINEPREFIX=$1 "$WINESERVER" -w >/dev/null 2>&1 || true
    ! mountpoint -q "$1" 2>/dev/null || umount "$1" 2>/dev/null || umount -l "$1"
}

# Each suite runs in namespaces of its own. In its network namespace the
# loopback is the suite's alone: the product's programs and the stand-in
# servers listen on fixed ports, which would otherwise be shared with every
# other Wine prefix on the machine (other suites, other checkouts' tests).
# In its pid namespace everything the suite started (the prefix's Wine
# server and services, the product's programs, Xvfb) ends when the suite
# does, also when CTest kills it at its time-out. All of them must start
# inside: the Wine server and X also listen on abstract sockets, which exist
# per network namespace. The Wine servers' directory (/tmp/.wine-UID, where a
# server's socket is named after its prefix's device and inode) is the
# suite's own too: a prefix made where another suite's prefix was deleted
# may get its inode, and its programs would then reach the other suite's
# server while that one still runs. So is X's socket directory
# (/tmp/.X11-unix): the suite's Xvfb takes the first display number free in
# the suite's network namespace, replaces a socket file of that number it
# finds there (a desktop's) and deletes it on leaving; and a client that
# cannot reach the suite's display by its abstract socket tries the socket
# file next. Since display numbers repeat from one suite to the next, so
# does the keymap file an X server compiles as it starts (server-N.xkm in
# /var/lib/xkb, deleted once read): that directory is the suite's own as
# well, or two servers starting at once read each other's half-written or
# deleted file and fail ("XKB: Failed to compile keymap").
VIMO_PORTS_LOCK=/tmp/vimo-ports.lock

# ns_available: true when namespaces can be made here (root, and a container
# that allows them).
ns_available() {
    unshare --net --pid --fork --mount-proc true 2>/dev/null
}

# ns_exec [--loopback-down] COMMAND ARGS...: replaces the shell with COMMAND
# run in a network and a pid namespace of their own, with the loopback up
# (down with --loopback-down), and VIMO_SUITE_NS set to "up" or "down";
# returns 1 when namespaces cannot be made.
ns_exec() {
    local lo=up
    [ "${1:-}" = --loopback-down ] && { lo=down; shift; }
    ns_available || return 1
    exec env VIMO_SUITE_NS=$lo unshare --net --pid --fork --kill-child --mount-proc \
        bash -c 'w=/tmp/.wine-$(id -u)
            mkdir -p "$w" && mount -t tmpfs -o mode=700 vimo-wine "$w" || exit 125
            mkdir -p -m 1777 /tmp/.X11-unix &&
                mount -t tmpfs -o mode=1777 vimo-x11 /tmp/.X11-unix || exit 125
            [ ! -d /var/lib/xkb ] ||
                mount -t tmpfs -o mode=755 vimo-xkb /var/lib/xkb || exit 125
            [ "$VIMO_SUITE_NS" = down ] || ip link set lo up ||
            { echo "cannot bring the loopback up in the namespace (ip, from iproute2)" >&2; exit 125; }
            exec "$@"' suite "$@"
}

# suite_isolate [--loopback-down] SCRIPT ARGS...: runs the calling script
# again as `bash SCRIPT ARGS...` in namespaces of its own (ns_exec), unless it
# already runs in them. Where namespaces cannot be made, a suite that uses
# the fixed ports (VIMO_FIXED_PORTS set, by tests/CMakeLists.txt) runs under
# an exclusive lock on $VIMO_PORTS_LOCK instead, so that such suites take
# turns on the machine (VIMO_SUITE_NS=lock), and any other runs as it is.
suite_isolate() {
    [ -z "${VIMO_SUITE_NS:-}" ] || return 0
    local down=
    [ "${1:-}" = --loopback-down ] && { down=$1; shift; }
    ns_exec $down bash "$@"
    [ -n "${VIMO_FIXED_PORTS:-}" ] || return 0
    exec env VIMO_SUITE_NS=lock flock -o "$VIMO_PORTS_LOCK" bash "$@"
}
