// Copyright Vimo. Error reports: report requests, report-line files and the
// plain-text reports written after failures, uninstalls and crashes.
#include "util/perr.h"

#include <windows.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <zlib.h>

#include "build_config.h"
#include "util/cipher.h"
#include "util/crash.h"
#include "util/file.h"
#include "util/str.h"
#include "util/sysinfo.h"
#include "util/thread.h"
#include "util/wget.h"
#include "util/win32/reg.h"
#include "util/zerr.h"

// Reports failures in two independent ways: an HTTP request whose URL carries the details, and
// files on disk. perr() logs a report line and then sends the request. Once perr_files_enable()
// has registered the log sink, that same log line also passes through the rate limiter and is
// written as an enciphered record. report_write() bypasses the log sink, the limiter and the
// cipher and writes readable text, optionally after a minidump. Cipher and random state are per
// thread, while the rate-limit table is shared under a lock. The analytics hook stops requests
// only, not files.
perr_hooks_t perr_hooks;

namespace {

const char REG_KEY[] = "SOFTWARE\\Vimo";
const uint32_t RECORD_MAGIC = 0xE5321F92;
const int RECORD_HEADER = 28;
const int NONCE_MAX = 16;
const int KEY_MAX = 16; // of the report files' cipher
const int TAIL_SIZE = 128 * 1024;
const int TAIL_DROP_LIMIT = 1024;
const int ZCONSOLE_MAX = 10000;
const int ZCONSOLE_WINDOW = 600;

int64_t (*time_source)(void);

int64_t now_sec(void)
{
    return time_source ? time_source() : (int64_t)time(nullptr);
}

// "%Y%m%d_%H%M%S" of `t` in UTC.
const char *utc_stamp(int64_t t)
{
    __time64_t t64 = t;
    struct tm tm = {};
    _gmtime64_s(&tm, &t64);
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections; t = 0 gives
    // "19700101_000000". The fixed-width fields make file names sort by time.
    return sv_fmt("%04d%02d%02d_%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void perr_seq_inc(void)
{
    // The counter is unsigned, so after 0xFFFFFFFF it wraps to 0.
    uint32_t seq = reg_query_dword(nullptr, REG_KEY, "perr_seq");
    reg_set_dword(nullptr, REG_KEY, "perr_seq", seq + 1);
}

// The single place where a report request leaves the program.
// Fire and forget: failures are the HTTP client's to log, and nothing is
// retried.
void request_fire(const char *url)
{
    wget(url, nullptr, nullptr);
}

// The per-thread pseudo-random generator: 31-bit draws from a 64-bit LCG,
// seeded from the process id, the thread id and the clock.
thread_local uint64_t rng_state;
thread_local bool rng_seeded;

uint32_t rng_draw31(void)
{
    if (!rng_seeded) {
        LARGE_INTEGER pc;
        QueryPerformanceCounter(&pc);
        FILETIME ft;
        GetSystemTimeAsFileTime(&ft);
        rng_state = ((uint64_t)GetCurrentProcessId() << 32) ^
            ((uint64_t)GetCurrentThreadId() << 16) ^ (uint64_t)pc.QuadPart ^
            (((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime);
        rng_seeded = true;
    }
    rng_state = rng_state * 6364136223846793005ull + 1442695040888963407ull;
    // Keeps the top 31 bits, because the low bits of a power-of-two LCG repeat with short periods.
    return (uint32_t)(rng_state >> 33);
}

uint32_t rng_word(void)
{
    uint32_t r1 = rng_draw31(), r2 = rng_draw31();
    // One draw leaves bit 31 clear, so a second draw shifted by 16 is needed to fill all 32 bits.
    return (r1 << 16) ^ r2;
}

// Per-thread cipher state and record buffer.
struct cipher_state_t {
    const cipher_t *cipher;
    cipher_ctx *ctx;
    unsigned char key[KEY_MAX];
    int key_len, nonce_len;
    bool in_use;
    unsigned char *buf;
    size_t buf_size;
};
thread_local cipher_state_t *tls_cipher;

const cipher_t *rc4_lookup(void)
{
    const cipher_t *c = cipher_by_name("rc4");
    if (!c)
        zexit_module(ZM_INDEX(ZM_SVC_LIB), "failed EVP_get_cipherbyname: rc4");
    return c;
}

int hex_digit(char c)
{
    // Expects a valid hex digit and does not check it. OR with 0x20 folds upper case to lower, so
    // 'A' and 'a' both give 10.
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// Built on a thread's first record and then reused, so the key derivation runs once per thread.
// The pointer is published only after each field is set.
cipher_state_t *cipher_state(void)
{
    if (tls_cipher)
        return tls_cipher;
    cipher_state_t *st = (cipher_state_t *)calloc(1, sizeof(*st));
    st->cipher = rc4_lookup();
    st->ctx = cipher_ctx_new();
    unsigned char pass[8];
    static const char hex[] = VIMO_PERR_PASSPHRASE;
    // Two digits make one byte, high half first, so the literal must hold at least 16 digits; "3f"
    // becomes 0x3F.
    for (int i = 0; i < 8; i++)
        pass[i] = (unsigned char)(hex_digit(hex[2 * i]) << 4 | hex_digit(hex[2 * i + 1]));
    unsigned char iv[KEY_MAX];
    // There is no salt, so each thread derives the same key; records differ through their nonce.
    // The derived iv is not used.
    st->key_len = cipher_bytes_to_key(st->cipher, nullptr, pass, sizeof(pass), 100, st->key,
        iv);
    // A cipher without an IV, such as RC4, takes the key length instead, so that the nonce covers
    // the whole key. The cap matches the 16 nonce bytes in the record header.
    st->nonce_len = st->cipher->iv_len ? st->cipher->iv_len : st->cipher->key_len;
    if (st->nonce_len > NONCE_MAX)
        st->nonce_len = NONCE_MAX;
    st->buf_size = 128;
    st->buf = (unsigned char *)malloc(st->buf_size);
    tls_cipher = st;
    return st;
}

void put_be32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

// Encodes `data` as one record in the thread's buffer.
const unsigned char *record_encode(const char *data, size_t len, size_t *out_len)
{
    // Layout: bytes 0-3 magic, 4-19 nonce, 20-23 length, 24-27 checksum, then the ciphertext from
    // 28. The result points into the thread's buffer and holds only until the next record on this
    // thread; the caller must not free it.
    cipher_state_t *st = cipher_state();
    size_t need = len + RECORD_HEADER;
    if (need > st->buf_size) {
        free(st->buf);
        st->buf_size = need;
        st->buf = (unsigned char *)malloc(need);
    }
    unsigned char *b = st->buf;
    // The magic goes out low byte first (92 1F 32 E5), unlike the big-endian length and checksum
    // below.
    b[0] = (unsigned char)RECORD_MAGIC;
    b[1] = (unsigned char)(RECORD_MAGIC >> 8);
    b[2] = (unsigned char)(RECORD_MAGIC >> 16);
    b[3] = (unsigned char)(RECORD_MAGIC >> 24);
    unsigned char *nonce = b + 4;
    for (int i = 0; i < NONCE_MAX; i += 4) {
        uint32_t w = rng_word();
        memcpy(nonce + i, &w, 4);
    }
    unsigned char key[KEY_MAX];
    // Works on a copy, since the XOR would otherwise change the base key for later records. A
    // fresh key per record matters because RC4 with a repeated key repeats its keystream.
    memcpy(key, st->key, sizeof(key));
    for (int i = 0; i < st->nonce_len && i < st->key_len; i++)
        key[i] ^= nonce[i];
    if (st->in_use)
        zexit_module(ZM_INDEX(ZM_SVC_LIB), "evp ctx already inited");
    st->in_use = true;
    cipher_init(st->ctx, st->cipher, key, st->key_len);
    put_be32(b + 20, (uint32_t)len);
    // The checksum covers the plain text and starts from 0 rather than zlib's usual initial value
    // of 1; a reader must use the same start to match it.
    put_be32(b + 24, (uint32_t)adler32(0, (const Bytef *)data, (uInt)len));
    cipher_update(st->ctx, b + RECORD_HEADER, data, len);
    st->in_use = false;
    *out_len = RECORD_HEADER + len;
    return b;
}

// Rate limit of report files: per identifier "count older newer".
struct zconsole_entry_t {
    char *id;
    char *rec;
};
zconsole_entry_t *zconsole_table;
int zconsole_count;

lock_t *zconsole_lock(void)
{
    // The static initializer runs once even when threads race here. The lock lives on the heap
    // with no destructor, so it stays usable during process exit.
    static lock_t *l = [] {
        lock_t *p = (lock_t *)calloc(1, sizeof(lock_t));
        lock_init(p);
        return p;
    }();
    return l;
}

// Admits a report when fewer than two were admitted in the last 600 s. Times 1000 and 1100 pass
// and leave "2 1000 1100"; 1500 is refused, being 500 s after 1000; 1600 passes and leaves "2 1100
// 1600". Refusals do not change the record, so they do not extend the wait.
bool zconsole_allow(const char *id, int64_t t)
{
    lock_enter(zconsole_lock());
    zconsole_entry_t *e = nullptr;
    for (int i = 0; i < zconsole_count && !e; i++) {
        if (!strcmp(zconsole_table[i].id, id))
            e = &zconsole_table[i];
    }
    bool allow = true;
    if (!e) {
        if (zconsole_count >= ZCONSOLE_MAX)
            zexit_module(ZM_INDEX(ZM_SVC_LIB), "zconsole too many types %s", id);
        zconsole_table = (zconsole_entry_t *)realloc(zconsole_table,
            (zconsole_count + 1) * sizeof(*zconsole_table));
        // Taken after realloc, which may move the table; entry pointers are valid only while the
        // lock is held.
        e = &zconsole_table[zconsole_count++];
        e->id = _strdup(id);
        e->rec = nullptr;
        str_fmt(&e->rec, "%d %lld %lld", 1, (long long)t, 0LL);
    } else {
        char *p = e->rec;
        int count = (int)strtol(p, &p, 10);
        long long t1 = strtoll(p, &p, 10);
        long long t2 = strtoll(p, &p, 10);
        if (count == 1) {
            str_fmt(&e->rec, "%d %lld %lld", 2, t1, (long long)t);
        } else if (t - t1 < ZCONSOLE_WINDOW) {
            zerr(ZM_SVC_LIB | L_INFO, "zconsole %s aborted, recent previous dump", id);
            allow = false;
        } else {
            // The older time drops out and the newer takes its place, so the count stays at 2.
            str_fmt(&e->rec, "%d %lld %lld", 2, t2, (long long)t);
        }
    }
    lock_leave(zconsole_lock());
    return allow;
}

char *files_app;
char *files_dir;

void files_sink(void *ctx, const char *msg, int flags)
{
    zassert(ZM_INDEX(ZM_SVC_LIB), flags & L_PERR);
    // Splits "perr disk_full no space" into the identifier "disk_full" and the text "no space".
    // Without a second space the whole rest is the identifier and the text is empty.
    if (strncmp(msg, "perr ", 5))
        return;
    const char *id = msg + 5;
    const char *sp = strchr(id, ' ');
    size_t id_len = sp ? (size_t)(sp - id) : strlen(id);
    const char *text = sp ? sp + 1 : "";
    if (!id_len || !files_dir)
        return;
    char *ident = nullptr;
    str_ncpy(&ident, id, id_len);
    int64_t t = now_sec();
    // Admission is recorded before the file is attempted, so a report that then finds its name
    // taken still uses up one of the two places.
    if (!zconsole_allow(ident, t)) {
        str_free(&ident);
        return;
    }
    char *name = nullptr, *path = nullptr, *content = nullptr;
    str_fmt(&name, "perr_%s_%s", files_app, ident);
    str_fmt(&path, "%s/%s_%s.log", files_dir, utc_stamp(t), name);
    // Names resolve to one second, so a second report with the same identifier in that second
    // keeps the first file and writes nothing.
    if (!file_exists(path)) {
        str_fmt(&content, "%s%s\n%s\n%1.s", name, *text ? sv_fmt(" %s", text) : "",
            build_info(), (const char *)nullptr);
        size_t len = 0;
        const unsigned char *rec = record_encode(content, strlen(content), &len);
        FILE *f = file_fopen(path, "wbEe");
        if (f) {
            fwrite(rec, 1, len, f);
            fclose(f);
        }
        perr_seq_inc();
    }
    str_free(&content);
    str_free(&path);
    str_free(&name);
    str_free(&ident);
}

} // namespace

int perr(int module_flags, const char *id, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // Formatted once, as both the log line and the request need it. It is passed on through "%s",
    // so percent signs in the message are not read as formats.
    char *msg = nullptr;
    str_vfmt(&msg, fmt, ap);
    va_end(ap);
    // Logging and sending may change the thread's error number; restoring it lets the caller still
    // see its own.
    int saved = zerrno_get();
    zerr_perr(module_flags, id, 1, L_ERR, "%s", msg);
    perr_send(module_flags, id, msg, 0);
    str_free(&msg);
    zerrno_set(saved);
    return -1;
}

char *perr_url(char **out, const char *id, const char *info, int cid)
{
    str_fmt(out, "http://%s/client_cgi/perr?id=%3.s", VIMO_REPORT_HOST, id);
    const char *dl = perr_hooks.download_id ? perr_hooks.download_id() : nullptr;
    if (dl && *dl)
        str_catfmt(out, "&track_download_id=%3.s", dl);
    // An explicit cid wins and the hook is then not asked. If both give 0, the parameter is left
    // out.
    if (!cid && perr_hooks.client_id)
        cid = perr_hooks.client_id();
    if (cid)
        str_catfmt(out, "&cid=%d", cid);
    if (info)
        str_catfmt(out, "&info=%3.s", info);
    str_catfmt(out, "&ver=%3.s", VIMO_VERSION);
    str_catfmt(out, "&build=%3.s", build_info());
    return *out;
}

void perr_send(int module_flags, const char *id, const char *info, int cid)
{
    // Drops any level the caller passed along with the module, so that it does not mix with NOTICE
    // below.
    module_flags &= ~L_MASK;
    if (perr_hooks.no_analytics && perr_hooks.no_analytics())
        return;
    char *url = nullptr;
    perr_url(&url, id, info, cid);
    zerr(module_flags | L_NOTICE, "perr %s", url);
    request_fire(url);
    str_free(&url);
}

void perr_files_enable(const char *app, const char *dir)
{
    str_cpy(&files_app, app);
    str_cpy(&files_dir, dir);
    // Removing the sink first keeps a repeated call from registering it twice, which would handle
    // each line twice.
    zerr_sink_del(files_sink, nullptr);
    // Report lines only: a mask of L_PERR alone would also take every
    // EMERGENCY line, which the sink refuses as a programming error.
    zerr_sink_add(0, L_PERR | L_NO_LEVEL, files_sink, nullptr);
}

int report_write(int module_flags, const char *dir, const char *name, const char *msg,
    int log_tail, int dump)
{
    module_flags &= ~L_MASK;
    char *base = nullptr;
    // Built once, so the dump and the text report share a time stamp even if the dump takes
    // seconds.
    str_fmt(&base, "%s/%s_%s", dir, utc_stamp(now_sec()), name);
    if (dump) {
        zerr(module_flags | L_NOTICE, "Starting minidump %s.dmp", base);
        dbghelp_load();
        minidump_write(crash_exception_info(), sv_fmt("%s.dmp", base));
        zerr(module_flags | L_NOTICE, "Finished minidump %s.dmp", base);
    }
    FILE *f = file_fopen(sv_fmt("%s.log", base), "wb");
    str_free(&base);
    // A dump already written stays on disk, although the caller gets -1.
    if (!f)
        return -1;
    fprintf(f, "%s %s\n", name, msg);
    fprintf(f, "%s\n\n", build_banner());
    if (log_tail) {
        const char *log = perr_hooks.log_path ? perr_hooks.log_path() : nullptr;
        char *tail = (char *)malloc(TAIL_SIZE);
        size_t len = 0;
        // A missing log path, a failed allocation or a failed read only changes the heading below;
        // the report still counts as written.
        if (log && *log && tail && !file_read_tail(log, tail, TAIL_SIZE, TAIL_DROP_LIMIT, &len)) {
            fprintf(f, "last %dKB of log file:\n", TAIL_SIZE / 1024);
            fwrite(tail, 1, len, f);
            fputc('\n', f);
        } else {
            fprintf(f, "failed to get last %dKB of log file:\n", TAIL_SIZE / 1024);
        }
        free(tail);
    }
    fclose(f);
    perr_seq_inc();
    return 0;
}

void perr_time_source_set(int64_t (*fn)(void))
{
    // A plain unlocked store, so switch clocks only while no other thread is reporting.
    time_source = fn;
}
