// Copyright Vimo. The event queue under the task engine: immediate jobs and
// timers keyed by (callback, argument), the descriptor-event registry with
// its ready list, the wait back end ("epoll_win32", in event_win32.cpp), the
// long-callback monitor with its known-issue brackets, and a small dispatch
// loop that drives them. The queue, the registry and the loop belong to one
// thread (the loop thread) and are not locked. Misuse is fatal on
// "util/event".
#pragma once
#include <stdint.h>

typedef void (*event_fn)(void *arg);
typedef void (*event_fd_fn)(int fd, void *arg);

// Jobs and timers. Setting an existing (callback, argument) re-arms it: ms 0
// makes it an immediate job (at the end of the job list), ms > 0 a timer due
// in ms (every ms when periodic).
void event_timer_set(int64_t ms, event_fn cb, void *arg, int periodic);
void event_timer_add(int64_t ms, event_fn cb, void *arg);
void event_job_add(event_fn cb, void *arg);
// Removes the entry if there is one; absence is not an error.
void event_timer_del(event_fn cb, void *arg);
// Expiry time of the entry (engine time), -1 when there is none.
int64_t event_timer_expiry(event_fn cb, void *arg);
// Entries queued (jobs and timers).
int event_timer_count(void);

// Descriptor events: one registration per bit of types (VSOCK_READ,
// VSOCK_WRITE, VSOCK_EXCEPT). A duplicate of a registration with both a
// callback and an argument is fatal, and so is deleting one that is missing.
void event_fd_add(int fd, int types, event_fd_fn cb, void *arg);
void event_fd_del(int fd, int types, event_fd_fn cb, void *arg);
// Registered types of a descriptor.
int event_fd_types(int fd);
// The registrations of fd and type in their order: fills up to n arguments.
int event_fd_args(int fd, int type, void **args, int n);
// Armed (descriptor, type) pairs.
int event_armed_count(void);

// The ready list the back end fills during a wait: a descriptor with one of
// VSOCK_READ, VSOCK_WRITE or VSOCK_EXCEPT (1, 2, 4), or EVENT_MSG, a bit
// above those, with descriptor 0 when window messages are waiting.
enum { EVENT_MSG = 32 };
struct event_ready_t {
    int type;
    int fd;
};
extern event_ready_t *event_ready;
extern int event_ready_n;
void event_ready_push(int type, int fd);

// A wait's limit in ms, or one of these.
enum { EVENT_WAIT_FOREVER = -1, EVENT_WAIT_POLL = -2 /* what is ready now, no wait */ };

// The wait back end: a table of operations.
struct event_backend_t {
    const char *(*name)(void);
    // Waits up to timeout ms (or EVENT_WAIT_FOREVER, EVENT_WAIT_POLL): the
    // number of ready entries.
    int (*wait)(int timeout_ms);
    void (*set)(int fd, int old_types, int new_types);
    void (*init)(void);
    void (*uninit)(void);
    void (*close)(int fd);
    void (*release)(int fd);
};
extern const event_backend_t event_epoll_win32;
extern const event_backend_t *event_backend;
// Window messages end a wait when set (message-pump mode).
extern bool event_msg_pump;
// Sockets are watched with select() instead of the AFD device when set
// before event_loop_init (the back end falls back by itself when ntdll or
// the device is missing).
extern bool event_afd_off;
// Whether the running back end watches sockets through the AFD device.
bool event_afd_active(void);

// The loop. Init makes the calling thread the loop thread and starts the
// back end; run_once runs due jobs and timers, applies registration changes,
// waits at most max_ms (or until the next timer) and calls the callbacks of
// the ready descriptors: the number of callbacks run.
void event_loop_init(void);
void event_loop_uninit(void);
int event_loop_run_once(int64_t max_ms);
// Runs the loop until cond(arg) is true or ms have passed: 0, or -1 on time-out.
int event_loop_run_until(bool (*cond)(void *arg), void *arg, int64_t ms);
uint32_t event_loop_thread(void);
// Ends the loop's current wait from any thread.
void event_loop_wake(void);
// Engine time as the loop last read it.
int64_t event_now(void);

// Long-callback monitor. The threshold (0 switches it off) and the level of
// its reports are process-wide settings.
extern int64_t event_long_cb_ms;
extern int event_long_cb_level;
// Before a callback: the monitor measures from here.
void event_cb_begin(void);
// After a callback: true when the monitor is on and it took the threshold.
bool event_cb_check(void);
// Milliseconds the current callback has run.
int64_t event_cb_elapsed(void);
// Logs "long callback 0x%p %s: %lldms".
void event_cb_report(const void *fn, const char *describe);
// Brackets around operations known to block (expected 0: no expectation).
void event_known_begin(const char *name, int expected_ms, const char *detail);
void event_known_end(void);
