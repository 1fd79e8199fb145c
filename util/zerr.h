// Copyright Vimo. The logging channel: per-module thresholds, sinks, the fatal
// handler chain and the per-thread error slot that `%m` prints.
#pragma once
#include <stdarg.h>
#include <stdint.h>

#include "util/zerrno.h"

// Levels, bits 0-3 of a flags word.
enum {
    L_EMERG = 0, L_ALERT = 1, L_CRIT = 2, L_ERR = 3,
    L_WARN = 4, L_NOTICE = 5, L_INFO = 6, L_DEBUG = 7,
};
#define L_MASK 0xf
#define L_PERR 0x100     // error report line: passes every threshold
#define L_FATAL 0x200    // call the fatal handler after the sinks
#define L_SUPPRESS 0x400 // drop at once
#define L_UNBOUND 0x800  // format into a heap buffer of the full length
#define L_FORCE 0x1000   // passes every threshold
#define L_FLUSH 0x2000   // stderr sink flushes after the line
// Sink masks only: the sink takes no level at all (not even EMERGENCY), just
// the lines its L_PERR, L_FATAL and L_FORCE bits select.
#define L_NO_LEVEL 0x4000

#define ZM_INDEX(flags) (((flags) >> 16) & 0xff)
#define ZM_FLAGS(index) ((index) << 16)
#define ZERR_MODULES 121

// Module flags (index << 16). Keep in sync with the table in zerr.cpp.
enum {
    ZM_OTHER = 0x000000, ZM_INSTALL = 0x010000, ZM_HTTPD = 0x020000,
    ZM_UTIL = 0x430000, ZM_UTIL_ATTRIB = 0x450000, ZM_UTIL_EJOB = 0x460000, ZM_UTIL_ESTREAM = 0x470000,
    ZM_UTIL_ETASK = 0x480000, ZM_UTIL_EVENT = 0x4a0000, ZM_UTIL_FILE = 0x4b0000,
    ZM_UTIL_HTTP = 0x4c0000, ZM_UTIL_MATRIX = 0x4e0000, ZM_UTIL_SET = 0x520000,
    ZM_UTIL_STR = 0x570000, ZM_UTIL_SYS = 0x580000, ZM_UTIL_THREAD = 0x5a0000,
    ZM_UTIL_SOCKET = 0x5b0000, ZM_UTIL_BIO = 0x5c0000, ZM_UTIL_BIO_GZIP = 0x5e0000,
    ZM_UTIL_BIO_TIMEOUT = 0x5f0000, ZM_UTIL_BIO_ENC = 0x600000,
    ZM_UTIL_BIO_NODELAY = 0x610000, ZM_UTIL_WIN32 = 0x640000,
    ZM_UTIL_WIN32_DEV = 0x650000, ZM_UTIL_WIN32_DLL = 0x660000,
    ZM_UTIL_WIN32_FIREWALL = 0x670000, ZM_UTIL_WIN32_PROC = 0x680000,
    ZM_UTIL_WIN32_REG = 0x690000, ZM_UTIL_WIN32_SERVICE = 0x6a0000,
    ZM_UTIL_WIN32_SETUP = 0x6b0000, ZM_SVC_IPC = 0x750000, ZM_SVC_LIB = 0x760000,
    ZM_SVC_LIB_LOG = 0x770000,
};

struct zerr_module_t {
    const char *name;
    const char *desc;
};
extern const zerr_module_t zerr_modules[ZERR_MODULES];
extern const char *const zerr_level_names[8];
extern int32_t zerr_thresholds[256];

// Logs one message; always returns -1 so callers can `return zerr(...)`.
int zerr(int flags, const char *fmt, ...);
int vzerr(int flags, const char *fmt, va_list ap);
// Checks the threshold, then logs "%s:%d: %v" (file, line, message).
int zerr_at(int flags, const char *file, int line, const char *fmt, ...);
// With report_flag: logs "perr %s %v" as ERROR plus L_PERR; else the message
// at `level`. Returns -1.
int zerr_perr(int flags, const char *id, int report_flag, int level,
    const char *fmt, ...);
[[noreturn]] void zexit(int flags, const char *fmt, ...);
[[noreturn]] void zexit_module(int module_index, const char *fmt, ...);
[[noreturn]] void zassert_fail(int module_index);
// The module is an index (ZM_INDEX(ZM_INSTALL)), not a flags constant; a
// flags constant passed by mistake is refused when compiling.
#define zassert(module_index, cond) \
    do { \
        static_assert((module_index) >= 0 && (module_index) < ZERR_MODULES, \
            "zassert takes a module index, ZM_INDEX(flags)"); \
        if (!(cond)) \
            zassert_fail(module_index); \
    } while (0)

bool zerr_enabled(int flags);
int zerr_level_parse(const char *word);
// Applies a threshold list ("ERR,DEBUG.install"); a non-empty
// $ZERR replaces `list`. 0, or -1 with the table unchanged.
int zerr_level_set(const char *list);
typedef void (*zerr_listener_fn)(void *ctx);
void zerr_listener_add(zerr_listener_fn fn, void *ctx);

typedef void (*zerr_sink_fn)(void *ctx, const char *msg, int flags);
void zerr_sink_add(int priority, uint32_t mask, zerr_sink_fn fn, void *ctx);
int zerr_sink_del(zerr_sink_fn fn, void *ctx);
// The stderr sink's callback (context 1 at start-up).
void zerr_stderr_sink(void *ctx, const char *msg, int flags);

// Line text: [timestamp ]module LEVEL: message. Per-thread buffer.
// ts: 1 with timestamp, 0 without, -1 the process default.
const char *zerr_line(const char *msg, int flags, int ts);
const char *zerr_timestamp(void);
extern int zerr_stderr_timestamp;

typedef void (*zerr_fatal_fn)(void);
zerr_fatal_fn zerr_fatal_handler_get(void);
void zerr_fatal_handler_set(zerr_fatal_fn fn);
void zerr_fatal_default(void);

// Channel start-up, run once before the program's entry (or a test's main):
// $ZERR thresholds (invalid: message and exit code 1), the stderr sink.
void zerr_init(void);

