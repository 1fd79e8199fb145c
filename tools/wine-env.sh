# Sourced by the tools: where Wine lives and how to run it quietly.
WINE=${WINE:-/usr/lib/wine/wine64}
WINESERVER=${WINESERVER:-/usr/lib/wine/wineserver64}
[ -x "$WINESERVER" ] || WINESERVER=/usr/lib/wine/wineserver
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree=;mshtml="}
VIMO_DEPS_DIR=${VIMO_DEPS_DIR:-/var/cache/vimo-deps}
# A prefix made by one Wine version is upgraded (slowly, and not always
# cleanly) by another: the template is kept per version.
export WINE_TEMPLATE=$VIMO_DEPS_DIR/wine-template-$("$WINE" --version 2>/dev/null | tr -c 'A-Za-z0-9.\n-' _)

# wine_test_env: what a test must not take from the shell that started it.
# Wine hands the whole environment on to Windows programs: the caller's log
# levels and the runtime's debugging switches would change what they print,
# and a desktop DISPLAY would put their windows on the user's screen (suites
# that draw windows start an Xvfb of their own).
wine_test_env() {
    unset DISPLAY ZERR TAG_ASSERT FD_SP_BACKTRACE VLD _NT_SYMBOL_PATH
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
        WINEPREFIX=$new "$WINESERVER" -w
        [ -f "$new/system.reg" ] || { echo "wineboot failed" >&2; exit 1; }
        touch "$new/.done"
        mv "$new" "$WINE_TEMPLATE"
    ) 9>"$WINE_TEMPLATE.lock"
}

# wine_prefix_new DIR: a fresh prefix copied from the template.
wine_prefix_new() {
    wine_template
    rm -rf "$1"; mkdir -p "$(dirname "$1")"
    cp -a "$WINE_TEMPLATE" "$1"
}

wine_prefix_stop() {
    WINEPREFIX=$1 "$WINESERVER" -k >/dev/null 2>&1 || true
    WINEPREFIX=$1 "$WINESERVER" -w >/dev/null 2>&1 || true
}
