// Copyright Vimo. The etask engine: asynchronous work as cooperative state
// machines on the event-loop thread. A task is a named stack of frames; each
// frame is a handler, a 32-bit state word and a data pointer. A handler is
// called with its frame, switches on the state, does a bounded amount of
// work, moves the state on and returns; to wait it pushes a child frame,
// arms a timer or registers for a descriptor event. Scheduling goes through
// the job and timer queue (util/event/event.h). Misuse is fatal on "util/etask".
// Single-threaded: every call belongs to the loop thread.
#pragma once
#include <stdarg.h>
#include <stdint.h>

struct sbuf_t;
struct etask_task_t;
struct etask_frame_t;
struct etask_notify_t;
typedef void (*etask_handler_fn)(etask_frame_t *sp);
typedef void (*etask_free_fn)(void *data);
// Writes a short status text (appended to the dynamic string *out).
typedef void (*etask_print_fn)(char **out, etask_frame_t *sp);

// State and signal words: kind in bits 28-31 (0 state, 1 signal), class in
// bits 12-15 (0 local, 1 user, 2 system), number in bits 0-11.
#define ETASK_SIG 0x10000000u
#define ETASK_S(n) (0x1000u + (n)) // user states S0, S1, ...
#define ETASK_LS(n) (0x0000u + (n))
#define ETASK_S0 ETASK_S(0)
#define ETASK_SFINISH 0x2001u
enum { ETASK_SIG_ALARM = 0x2002, ETASK_SIG_CHILD = 0x2003, ETASK_SIG_RETVAL = 0x2004 };
// Frame events for etask_notify_add.
enum { ETASK_EV_POP = 0x2001, ETASK_EV_CHILD_RETURN = 0x2002 };
// Argument of ETASK_EV_CHILD_RETURN: the returning frame and the task's
// return value.
struct etask_child_ret_t {
    etask_frame_t *sp;
    int32_t retval;
};

struct etask_frame_t {
    etask_frame_t *parent;
    etask_frame_t *child;
    etask_task_t *spawned; // first spawned task; its prev is the last
    etask_task_t *task;
    uint32_t state;
    int32_t prev_state;
    void *sig_data;
    etask_handler_fn handler;
    const char *name;
    void *data;
    etask_free_fn free_fn;
    etask_print_fn print_fn;
    etask_notify_t *notifies;
    int32_t depth;
    int64_t start_time;
    int32_t refcount;
    int32_t scratch_index;
    int32_t scratch_offset;
    const char *handler_name; // the handler's name in the source, for dumps
};

struct etask_signal_t {
    etask_signal_t *next;
    int32_t sig;
    etask_frame_t *sp;
    void *data;
    etask_free_fn release;
};

typedef void (*etask_notify_fn)(etask_frame_t *sp, int event, void *user, void *arg);
typedef void (*etask_cleanup_fn)(void *user, etask_frame_t *sp);
typedef void (*etask_notify_print_fn)(char **out, etask_frame_t *sp, void *user);
struct etask_notify_t {
    etask_notify_t *next;
    int32_t event;
    etask_notify_fn cb;
    void *user;
    etask_cleanup_fn cleanup;
    etask_notify_print_fn print_fn;
};

struct etask_attached_t {
    etask_attached_t *next;
    const char *key;
    void *value;
    etask_free_fn release;
};

struct etask_scratch_t {
    char *p;
    int32_t size;
};

struct etask_task_t {
    etask_frame_t *spawner;
    etask_task_t *next, *prev;
    etask_frame_t *current;
    etask_frame_t *base;
    int64_t created;
    int32_t retval;
    int32_t freeing;
    int32_t run_pending;
    const char *name;
    int32_t scheduled;
    etask_signal_t *signals, *signals_tail;
    etask_attached_t *attached;
    int32_t error;
    int32_t refcount;
    etask_scratch_t *scratch;
    int32_t scratch_count, scratch_cap;
};

// Creating and running.
etask_frame_t *etask_spawn(const char *name, etask_frame_t *parent);
// etask_call records the handler's name as written (etask_call_named takes
// it given: a static string, or null).
#define etask_call(name, sp, handler, data, free_fn, print_fn) \
    etask_call_named(name, sp, handler, #handler, data, free_fn, print_fn)
etask_frame_t *etask_call_named(const char *name, etask_frame_t *sp, etask_handler_fn handler,
    const char *handler_name, void *data, etask_free_fn free_fn, etask_print_fn print_fn);
void etask_run(etask_frame_t *sp);
etask_frame_t *etask_current(void);
etask_frame_t *etask_root(void);

// Inside a handler.
#define etask_state(sp) ((sp)->state)
void etask_goto(etask_frame_t *sp, uint32_t state);
void etask_return(etask_frame_t *sp, int32_t value);
void etask_finish(etask_frame_t *sp);
void etask_continue(etask_frame_t *sp, int32_t value);
void etask_return_async(etask_frame_t *sp, int32_t value);
void etask_state_restore(etask_frame_t *sp);
[[noreturn]] void etask_unhandled(etask_frame_t *sp);
int32_t etask_retval(etask_frame_t *sp);
int32_t etask_errno(etask_frame_t *sp);
void *etask_data(etask_frame_t *sp);
void *etask_alloc(etask_frame_t *sp, int size);
void etask_sig(etask_frame_t *sp, int sig, void *data, etask_free_fn release);
void etask_notify_add(etask_frame_t *sp, int event, etask_notify_fn cb, void *user,
    etask_cleanup_fn cleanup, etask_notify_print_fn print_fn);
void etask_notify_del(etask_frame_t *sp, int event, etask_notify_fn cb, void *user);
void etask_ref(etask_frame_t *sp, etask_frame_t **var);
void etask_sleep(etask_frame_t *sp, int64_t ms);
// Arms an alarm on the frame: on expiry it receives signal ETASK_SIG_ALARM,
// or returns -1 at once when ret is set. Popping the frame cancels it.
void etask_alarm(etask_frame_t *sp, int64_t ms, bool ret);
int64_t etask_alarm_left(etask_frame_t *sp);
// Values attached to the task, released with it.
void etask_attach(etask_frame_t *sp, const char *key, void *value, etask_free_fn release);
void *etask_attached(etask_frame_t *sp, const char *key);

// Ready-made call operations: each completes at once (etask_continue) or
// pushes a child frame; the caller reads etask_retval when it runs again.
void etask_sock_write(etask_frame_t *sp, int fd, const void *bytes, int len, bool copy);
void etask_sock_printf(etask_frame_t *sp, int fd, const char *fmt, ...);
void etask_stream_write(etask_frame_t *sp, sbuf_t *b);

// Display. Names live in a per-thread buffer until the next call.
const char *etask_state_name(uint32_t state);
const char *etask_name(etask_frame_t *sp);
// The stack text, innermost last; owned by the caller. prefix may be null
// ("notify %s", "free %s" and "notify free %s" for the monitor's reports).
char *etask_stack_name(etask_frame_t *sp, const char *prefix);
// A multi-line tree of the task (flags below); owned by the caller. Without
// ALL, ONLY_SELECTED or CHAIN only each task's innermost frame is shown.
// A frame is selected with ALL, or with SELECTED when it is the highlight
// frame or its task was spawned (directly or further down) from it.
enum {
    ETASK_DUMP_ALL = 2,           // every frame, all selected
    ETASK_DUMP_HANDLER = 4,       // "(HANDLER sp FRAME t DATA)", the handler by name
    ETASK_DUMP_TIME = 8,          // ages of the tasks and frames
    ETASK_DUMP_SELECTED = 0x10,   // select the highlight frame and what it spawned
    ETASK_DUMP_ONLY_SELECTED = 0x20, // spawned tasks only under selected frames
    ETASK_DUMP_CHAIN = 0x40,      // under others only the highlight's spawning chain
};
char *etask_dump(const char *first_prefix, const char *prefix, etask_task_t *t, int flags,
    etask_frame_t *highlight);
void etask_dump_all(void);

// Pool elements in use (frames, tasks, signals, notifies), for tests.
int etask_pool_in_use(void);
