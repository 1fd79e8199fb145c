// Copyright Vimo. The logging channel: module table, thresholds, sinks,
// line building, the fatal handler chain and the per-thread error slot.
#include "util/zerr.h"

#include "util/win_host.h"
#ifdef _WIN32
#include <io.h>
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "util/fmt.h"
#include "util/win32/compat.h"

// Indexes are fixed: configuration texts ($ZERR) and other programs name
// modules by them. Keep in sync with the ZM_* constants in zerr.h.
const zerr_module_t zerr_modules[ZERR_MODULES] = {
    {"other", "other"},                      // 0
    {"install", "installer"},                // 1
    {"httpd", "http client and server"},     // 2
    {"kernel", "engine core"},               // 3
    {"kernel/mem", "engine memory"},
    {"kernel/sched", "engine scheduler"},
    {"kernel/timer", "engine timers"},
    {"kernel/io", "engine i/o"},
    {"kernel/dns", "engine name resolution"},
    {"kernel/cache", "engine cache"},
    {"kernel/route", "engine routing"},
    {"kernel/peer", "engine peers"},
    {"kernel/tunnel", "engine tunnels"},
    {"kernel/stats", "engine statistics"},
    {"kernel/conf", "engine configuration"},
    {"kernel/db", "engine database"},
    {"kernel/auth", "engine authentication"},
    {"kernel/crypto", "engine cryptography"},
    {"kernel/log", "engine log shipping"},   // 18
    {"net", "network"},                      // 19
    {"net/tcp", "tcp connections"},
    {"net/udp", "udp sockets"},
    {"net/dns", "dns resolver"},
    {"net/proxy", "proxy connections"},
    {"net/nat", "nat traversal"},
    {"net/tun", "tunnel adapter"},
    {"net/ipv6", "ipv6 support"},
    {"net/iface", "network interfaces"},
    {"net/route", "routing table"},
    {"net/socks", "socks proxy"},
    {"net/ssl", "tls connections"},
    {"net/http", "http transport"},
    {"net/ws", "websocket transport"},
    {"net/stun", "stun client"},
    {"net/bw", "bandwidth control"},         // 34
    {"protocol", "protocols"},               // 35
    {"protocol/http", "http protocol"},
    {"protocol/rtmp", "rtmp protocol"},
    {"protocol/hls", "hls protocol"},
    {"protocol/dash", "dash protocol"},
    {"protocol/p2p", "peer protocol"},
    {"protocol/msg", "message protocol"},
    {"protocol/tracker", "tracker protocol"},
    {"protocol/chunk", "chunk transfer"},
    {"protocol/tunnels", "tunnel negotiation"},
    {"protocol/ping", "ping protocol"},
    {"protocol/stream", "stream protocol"},  // 46
    {"system", "system"},                    // 47
    {"system/cpu", "processor load"},
    {"system/mem", "memory load"},
    {"system/disk", "disk space"},
    {"system/power", "power state"},
    {"system/net", "network state"},
    {"system/proc", "process monitor"},
    {"system/user", "user sessions"},
    {"system/update", "system updates"},
    {"system/idle", "idle detection"},       // 56
    {"ui", "user interface"},                // 57
    {"ui/tray", "tray icon"},
    {"ui/popup", "popups"},
    {"ui/settings", "settings window"},
    {"ui/browser", "browser program"},
    {"ui/ext", "browser extensions"},
    {"ui/notify", "notifications"},
    {"ui/html", "html views"},
    {"ui/wizard", "first-run wizard"},
    {"ui/player", "media player"},           // 66
    {"util", "runtime"},                     // 67
    {"web", "web site"},                     // 68
    {"util/attrib", "runtime attribute lists"}, // 69
    {"util/ejob", "runtime jobs"},           // 70
    {"util/estream", "runtime streams"},     // 71
    {"util/etask", "runtime event tasks"},   // 72
    {"web/cgi", "web cgi"},                  // 73
    {"util/event", "runtime event queue"},   // 74
    {"util/file", "runtime files"},          // 75
    {"util/http", "runtime http"},           // 76
    {"web/static", "web static files"},      // 77
    {"util/matrix", "runtime tables"},       // 78
    {"web/proxy", "web proxy"},              // 79
    {"web/cdn", "web cdn"},                  // 80
    {"web/report", "web reports"},           // 81
    {"util/set", "runtime configuration"},   // 82
    {"web/stats", "web statistics"},         // 83
    {"web/dl", "web downloads"},             // 84
    {"web/auth", "web login"},               // 85
    {"web/mail", "web mail"},                // 86
    {"util/str", "runtime strings"},         // 87
    {"util/sys", "runtime system"},          // 88
    {"web/dns", "web dns"},                  // 89
    {"util/thread", "runtime threads"},      // 90
    {"util/socket", "runtime sockets"},      // 91
    {"util/bio", "runtime stream layers"},   // 92
    {"util/bio_gzip", "util/bio_socket"},    // 93: the name repeats 94's
    {"util/bio_gzip", "runtime gzip layer"}, // 94
    {"util/bio_timeout", "runtime timeout layer"}, // 95
    {"util/bio_enc", "runtime encryption layer"},  // 96
    {"util/bio_nodelay", "runtime no-delay layer"}, // 97
    {"svc/engine", "engine service"},        // 98
    {"svc/updater", "updater service"},      // 99
    {"util/win32", "windows runtime"},       // 100
    {"util/win32/dev", "windows devices"},
    {"util/win32/dll", "windows libraries"},
    {"util/win32/firewall", "windows firewall"},
    {"util/win32/proc", "windows processes"},
    {"util/win32/reg", "windows registry"},
    {"util/win32/service", "windows services"},
    {"util/win32/setup", "windows setup"},   // 107
    {"svc", "service"},                      // 108
    {"svc/cache", "service cache"},
    {"svc/conf", "service configuration"},
    {"svc/dl", "service downloads"},
    {"svc/peer", "service peers"},
    {"svc/stats", "service statistics"},
    {"svc/tunnel", "service tunnels"},
    {"svc/quit", "service shutdown"},
    {"svc/db", "service database"},          // 116
    {"svc/ipc", "ipc"},                      // 117
    {"svc/lib", "service library"},          // 118
    {"svc/lib/log", "service library log"},  // 119
    {"svc/lib/crash", "service crash handling"}, // 120
};

// The index is the level number, so the order matters both to line_prefix, which prints by it, and
// to zerr_level_parse, which returns it.
const char *const zerr_level_names[8] = {
    "EMERGENCY", "ALERT", "CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG",
};

// Highest level number let through for each module index; lower numbers are more severe. There are
// 256 entries, more than there are modules, because ZM_INDEX yields 0 to 255. Until zerr_init
// fills the table it is all zero, so by level alone only EMERGENCY passes.
int32_t zerr_thresholds[256];
int zerr_stderr_timestamp;

namespace {

// A receiver of log lines. The low four bits of mask are the highest level it takes; L_PERR,
// L_FATAL or L_FORCE in it also admit lines carrying the same bit. The list owns the node but not
// ctx.
struct sink_t {
    sink_t *next;
    int priority;
    uint32_t mask;
    zerr_sink_fn fn;
    void *ctx;
};
// Kept in ascending priority by zerr_sink_add, which is the order vzerr calls them in.
sink_t *sinks;

struct listener_t {
    listener_t *next;
    zerr_listener_fn fn;
    void *ctx;
};
// Newest first; zerr_level_set calls them once new thresholds are in place.
listener_t *listeners;

zerr_fatal_fn fatal_handler = zerr_fatal_default;
// Set to 1 by the first L_FATAL line that gets through and not cleared, so the handler runs at
// most once per process, even if it logs a fatal line itself or two threads fail together.
volatile LONG fatal_called;

// Bytes of message text without the terminating null; buffers sized from it add one.
const int LINE_MSG_MAX = 4095;

} // namespace

// L_SUPPRESS is not looked at here; zerr_at tests it separately. With install at NOTICE (5),
// ZM_INSTALL | L_INFO has index 1 and level 6, and 6 <= 5 fails, so the line is off.
bool zerr_enabled(int flags)
{
    if (flags & (L_PERR | L_FATAL | L_FORCE))
        return true;
    return (flags & L_MASK) <= zerr_thresholds[ZM_INDEX(flags)];
}

// The text is in UTC and lives in a per-thread buffer, so it holds until the same thread's next
// call.
const char *zerr_timestamp(void)
{
    // "YYYY.MM.DD HH:MM:SS.mmm"; the date part is rebuilt once per second.
    thread_local char buf[32];
    thread_local int64_t last_sec = -1;
    FILETIME ft;
    compat_time_precise(&ft);
    // FILETIME counts 100 ns units: 10000000 to a second and 10000 to a millisecond. A remainder
    // of 1234567 units within the second gives ms 123.
    int64_t t = ((int64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
    int64_t sec = t / 10000000;
    // Compared for inequality, so a clock set back rebuilds the date as well.
    if (sec != last_sec) {
        SYSTEMTIME st;
        FileTimeToSystemTime(&ft, &st);
        snprintf(buf, sizeof(buf), "%04u.%02u.%02u %02u:%02u:%02u.", st.wYear,
            st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
        last_sec = sec;
    }
    int ms = (int)((t / 10000) % 1000);
    // The date part fills positions 0 to 19, ending in the dot, so the milliseconds are
    // overwritten in place from 20.
    buf[20] = (char)('0' + ms / 100);
    buf[21] = (char)('0' + ms / 10 % 10);
    buf[22] = (char)('0' + ms % 10);
    buf[23] = 0;
    return buf;
}

// Returns the length that snprintf reports. A module index beyond the 121 names, possible since
// the field holds up to 255, is shown as module 0, "other", instead of reading past the table.
static int line_prefix(char *out, size_t size, int flags, int ts)
{
    if (ts < 0)
        ts = zerr_stderr_timestamp;
    return snprintf(out, size, "%s%s%s %s: ", ts ? zerr_timestamp() : "",
        ts ? " " : "", zerr_modules[ZM_INDEX(flags) < ZERR_MODULES ?
        ZM_INDEX(flags) : 0].name, zerr_level_names[flags & 7]);
}

const char *zerr_line(const char *msg, int flags, int ts)
{
    // Room for the prefix, the message and the null. The next call on the same thread overwrites
    // the result, so a caller that keeps it longer must copy it.
    thread_local char buf[64 + 32 + LINE_MSG_MAX + 1];
    int n = line_prefix(buf, 128, flags, ts);
    // Longer text is cut at 4095 bytes. This matters for L_UNBOUND messages, which vzerr can hand
    // to the sinks at full length.
    size_t len = strnlen(msg, LINE_MSG_MAX);
    memcpy(buf + n, msg, len);
    buf[n + len] = 0;
    return buf;
}

// Writes one line to the standard error stream, in one piece when it fits.
static void stderr_write(const char *msg, int flags)
{
    char buf[256];
    int n = line_prefix(buf, sizeof(buf), flags, -1);
    size_t len = strlen(msg);
    // A 30-byte prefix leaves room for 224 bytes of text plus the newline. Anything longer is
    // written in pieces straight from msg, so it is not cut.
    if (n + len + 1 <= 255) {
        memcpy(buf + n, msg, len);
        buf[n + len] = '\n';
        fwrite(buf, 1, n + len + 1, stderr);
    } else {
        fwrite(buf, 1, n, stderr);
        fwrite(msg, 1, len, stderr);
        fputc('\n', stderr);
    }
    if ((flags & L_FLUSH) || _isatty(_fileno(stderr)))
        fflush(stderr);
}

// Applies the thresholds again, and L_FORCE does not pass here: a forced DEBUG line of a module at
// NOTICE gets through vzerr and to other sinks that take it, but this one drops it.
void zerr_stderr_sink(void *ctx, const char *msg, int flags)
{
    if (!(flags & (L_PERR | L_FATAL)) &&
        (flags & L_MASK) > zerr_thresholds[ZM_INDEX(flags)]) {
        return;
    }
    stderr_write(msg, flags);
}

// Filters, formats once, offers the text to the sinks and runs the fatal handler last. L_SUPPRESS
// is tested first and so wins even over L_FATAL: such a line neither prints nor calls the handler.
int vzerr(int flags, const char *fmt, va_list ap)
{
    int level = flags & L_MASK;
    if (flags & L_SUPPRESS)
        return -1;
    if (!(flags & (L_PERR | L_FORCE | L_FATAL)) &&
        level > zerr_thresholds[ZM_INDEX(flags)]) {
        return -1;
    }
    // Formatting and sinks may change this thread's error slot. It is put back before the fatal
    // handler runs, so a caller can log a failure and still read its code afterwards.
    int saved = zerrno_get();
    char buf[LINE_MSG_MAX + 1];
    char *msg = buf;
    // Two passes: the first, into no buffer, gives the length, and needs its own copy of ap
    // because a va_list cannot be walked twice. If malloc fails, msg falls back to the stack
    // buffer and its size is passed instead; the msg != buf test below then skips the free.
    if (flags & L_UNBOUND) {
        va_list aq;
        va_copy(aq, ap);
        int n = fmt_core(NULL, 0, fmt, aq);
        va_end(aq);
        msg = (char *)malloc((size_t)n + 1);
        if (!msg)
            msg = buf;
        fmt_core(msg, msg == buf ? sizeof(buf) : (size_t)n + 1, fmt, ap);
    } else {
        fmt_core(buf, sizeof(buf), fmt, ap);
    }
    for (sink_t *s = sinks; s; s = s->next) {
        // Either a level within the mask or a shared flag bit is enough. Mask 0x107 takes levels 0
        // to 7 and L_PERR lines; L_NO_LEVEL | L_PERR takes report lines alone, at whatever level.
        if ((!(s->mask & L_NO_LEVEL) && (int)(s->mask & L_MASK) >= level) ||
            (s->mask & flags & (L_PERR | L_FATAL | L_FORCE))) {
            s->fn(s->ctx, msg, flags);
        }
    }
    // Errors always reach the standard error stream, whatever the sinks took.
    if (level <= L_ERR)
        stderr_write(msg, flags);
    if (msg != buf)
        free(msg);
    zerrno_set(saved);
    // Comes last so that the sinks have the message before the process may end. The exchange
    // returns the former value: 0 for the first caller, who runs the handler, and 1 for later
    // ones.
    if ((flags & L_FATAL) && !InterlockedExchange(&fatal_called, 1))
        fatal_handler();
    return -1;
}

int zerr(int flags, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vzerr(flags, fmt, ap);
    va_end(ap);
    return -1;
}

int zerr_at(int flags, const char *file, int line, const char *fmt, ...)
{
    // Tested up front so that a line that is off costs no formatting.
    if (!zerr_enabled(flags) || (flags & L_SUPPRESS))
        return -1;
    va_list ap;
    va_start(ap, fmt);
    // %v expands the caller's fmt with its own arguments, passed by address, inside this outer
    // format.
    zerr(flags, "%s:%d: %v", file, line, fmt, &ap);
    va_end(ap);
    return -1;
}

// The caller's level bits are cleared before the new level goes in, since ORing two levels makes a
// third: INFO (6) with ERR (3) would give 7, DEBUG. The module and other flags stay. A report
// ignores the level argument.
int zerr_perr(int flags, const char *id, int report_flag, int level,
    const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (report_flag)
        zerr((flags & ~L_MASK) | L_ERR | L_PERR, "perr %s %v", id, fmt, &ap);
    else
        vzerr((flags & ~L_MASK) | (level & L_MASK), fmt, ap);
    va_end(ap);
    return -1;
}

// The level is ORed in, so flags should bring a module and no level: ZM_UTIL becomes 0x430202,
// module 67 at CRITICAL.
[[noreturn]] static void zexit_v(int flags, const char *fmt, va_list ap)
{
    vzerr(flags | L_FATAL | L_CRIT, fmt, ap);
    // The fatal handler ran before (or returned): stop on a breakpoint, which
    // the crash filter turns into a crash report.
    __debugbreak();
    __builtin_unreachable();
}

void zexit(int flags, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    zexit_v(flags, fmt, ap);
}

// Takes an index, not flags, and shifts it into place: 67 becomes 0x430000.
void zexit_module(int module_index, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    zexit_v(ZM_FLAGS(module_index), fmt, ap);
}

void zassert_fail(int module_index)
{
    zexit_module(module_index, "assert");
}

zerr_fatal_fn zerr_fatal_handler_get(void) { return fatal_handler; }
// Replaces the handler outright; one that is to chain to the earlier handler must fetch it first
// with zerr_fatal_handler_get.
void zerr_fatal_handler_set(zerr_fatal_fn fn) { fatal_handler = fn; }

void zerr_fatal_default(void)
{
    // _exit skips the C library's flushing at exit, so buffered output has to be written here.
    fflush(NULL);
    if (IsDebuggerPresent())
        DebugBreak();
    else
        _exit(1);
}

// Tries the full names, then the short forms, both without regard to case, then a single digit.
// "warn" and "4" both give 4; "10", an empty word and null give -1.
int zerr_level_parse(const char *word)
{
    static const char *const extra[] = {"ERR", "WARN", "CRIT", "EMERG"};
    static const int extra_level[] = {L_ERR, L_WARN, L_CRIT, L_EMERG};
    if (!word)
        return -1;
    for (int i = 0; i < 8; i++) {
        if (!_stricmp(word, zerr_level_names[i]))
            return i;
    }
    for (int i = 0; i < 4; i++) {
        if (!_stricmp(word, extra[i]))
            return extra_level[i];
    }
    if (word[0] >= '0' && word[0] <= '7' && !word[1])
        return word[0] - '0';
    return -1;
}

// A module named by its name (case-insensitive, first entry) or by a number of
// one to three digits; -1 when unknown. Numbers index the 256-entry table.
static int module_lookup(const char *s, size_t len)
{
    // s need not end at len, so strspn may stop later; at least len digits is what counts. In
    // "67-70" with len 2 it stops at the dash. Numbers from 256 to 999 are refused and not tried
    // as names.
    if (len >= 1 && len <= 3 && strspn(s, "0123456789") >= len) {
        int n = 0;
        for (size_t i = 0; i < len; i++)
            n = n * 10 + (s[i] - '0');
        return n < 256 ? n : -1;
    }
    for (int i = 0; i < ZERR_MODULES; i++) {
        // The length test keeps "net" from matching net/tcp. The repeated util/bio_gzip yields 93;
        // 94 is reached by its number or by a prefix item.
        if (strlen(zerr_modules[i].name) == len &&
            !_strnicmp(zerr_modules[i].name, s, len)) {
            return i;
        }
    }
    return -1;
}

// One "LEVEL.module", "LEVEL.prefix*" or "LEVEL.first-last" item.
static int spec_item(int32_t *table, const char *item, size_t len)
{
    // item is a slice of the whole list and does not end at len, hence the bounded searches.
    const char *dot = (const char *)memchr(item, '.', len);
    if (!dot)
        return -1;
    char word[32];
    size_t wlen = (size_t)(dot - item);
    if (wlen >= sizeof(word))
        return -1;
    memcpy(word, item, wlen);
    word[wlen] = 0;
    int level = zerr_level_parse(word);
    if (level < 0)
        return -1;
    const char *mod = dot + 1, *end = item + len;
    const char *dash = (const char *)memchr(mod, '-', (size_t)(end - mod));
    const char *mod_end = dash ? dash : end;
    // "DEBUG.net*" sets entries 19 to 34. An empty prefix, as in "DEBUG.*", matches all the named
    // modules but leaves the entries above them alone. A prefix that matches nothing is an error,
    // so a misspelt name is noticed.
    if (mod_end > mod && mod_end[-1] == '*') {
        size_t plen = (size_t)(mod_end - mod - 1);
        int found = 0;
        for (int i = 0; i < ZERR_MODULES; i++) {
            if (!_strnicmp(zerr_modules[i].name, mod, plen)) {
                table[i] = level;
                found = 1;
            }
        }
        return found ? 0 : -1;
    }
    int first = module_lookup(mod, (size_t)(mod_end - mod));
    if (first < 0)
        return -1;
    // Without a dash the range is one module. "ERR.4-6" sets 4, 5 and 6; names work at either end
    // too, so "INFO.net-net/bw" covers 19 to 34.
    int last = first;
    if (dash) {
        last = module_lookup(dash + 1, (size_t)(end - dash - 1));
        if (last < 0)
            return -1;
    }
    for (int i = first; i <= last; i++)
        table[i] = level;
    return 0;
}

int zerr_level_set(const char *list)
{
    // Read on each call, so a non-empty $ZERR also overrides lists set after start-up, and a null
    // list is then accepted.
    const char *env = getenv("ZERR");
    if (env && *env)
        list = env;
    if (!list)
        return -1;
    const char *comma = strchr(list, ',');
    size_t first_len = comma ? (size_t)(comma - list) : strlen(list);
    char word[32];
    if (first_len >= sizeof(word))
        return -1;
    memcpy(word, list, first_len);
    word[first_len] = 0;
    int level = zerr_level_parse(word);
    if (level < 0)
        return -1;
    // Changes go to a local copy until the whole list has parsed, so a bad item leaves the live
    // thresholds as they were and no listener is called.
    int32_t table[256];
    for (int i = 0; i < 256; i++)
        table[i] = level;
    // Items apply from left to right, later ones overriding earlier ones. "ERR,DEBUG.install"
    // fills the table with 3 and then sets entry 1 to 7. A trailing comma leaves an empty item,
    // which has no dot and is refused.
    for (const char *item = comma; item; ) {
        item++;
        const char *next = strchr(item, ',');
        size_t len = next ? (size_t)(next - item) : strlen(item);
        if (spec_item(table, item, len) < 0)
            return -1;
        item = next;
    }
    memcpy(zerr_thresholds, table, sizeof(table));
    for (listener_t *l = listeners; l; l = l->next)
        l->fn(l->ctx);
    return 0;
}

void zerr_listener_add(zerr_listener_fn fn, void *ctx)
{
    listener_t *l = (listener_t *)calloc(1, sizeof(*l));
    l->fn = fn;
    l->ctx = ctx;
    l->next = listeners;
    listeners = l;
}

void zerr_sink_add(int priority, uint32_t mask, zerr_sink_fn fn, void *ctx)
{
    sink_t *s = (sink_t *)calloc(1, sizeof(*s));
    s->priority = priority;
    s->mask = mask;
    s->fn = fn;
    s->ctx = ctx;
    sink_t **p = &sinks;
    // Stepping past equal priorities puts a new sink after its equals: into 0, 5, 9 a new 5 goes
    // just before the 9. Walking by the address of the link makes an insert at the head no special
    // case.
    while (*p && (*p)->priority <= priority)
        p = &(*p)->next;
    s->next = *p;
    *p = s;
}

int zerr_sink_del(zerr_sink_fn fn, void *ctx)
{
    int removed = 0;
    // Both fn and ctx must match, and a pair added twice is removed twice. After an unlink p stays
    // where it is, because it already leads to the next entry. ctx is left to its owner.
    for (sink_t **p = &sinks; *p; ) {
        if ((*p)->fn == fn && (*p)->ctx == ctx) {
            sink_t *s = *p;
            *p = s->next;
            free(s);
            removed = 1;
        } else {
            p = &(*p)->next;
        }
    }
    return removed ? 0 : -1;
}

void zerr_init(void)
{
    // Without this a second call would add another stderr sink and reset the thresholds.
    static bool done;
    if (done)
        return;
    done = true;
    for (int i = 0; i < 256; i++)
        zerr_thresholds[i] = L_NOTICE;
    const char *env = getenv("ZERR");
    // "NOTICE" itself parses, so a failure here can come only from $ZERR.
    if (zerr_level_set("NOTICE") < 0) {
        fprintf(stderr, "invalid $ZERR=%s\n", env ? env : "");
        fflush(stderr);
        _exit(1);
    }
    // Mask 0x107 is L_PERR plus level 7: the sink takes the eight levels and leaves the choice to
    // the thresholds. zerr_sink_del needs the same context, 1, to find it.
    zerr_sink_add(0, 0x107, zerr_stderr_sink, (void *)1);
    const char *vld = getenv("VLD");
    // Only "on", "y" or "1" asks for the library. This step follows the sink's so that zexit can
    // report through it; once asked for, a library that cannot be loaded or lacks the export ends
    // the start-up.
    if (vld && (!_stricmp(vld, "on") || !_stricmp(vld, "y") || !strcmp(vld, "1"))) {
        HMODULE h = (HMODULE)compat_dll_load(L"vld_x64.dll");
        if (!h)
            zexit(ZM_UTIL, "$VLD=on: failed loading vld.dll");
        if (!GetProcAddress(h, "VLDReportPointer"))
            zexit(ZM_UTIL, "$VLD=on: failed loading vld.dll:VLDReportPointer");
    }
}
