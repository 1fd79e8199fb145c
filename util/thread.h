// Copyright Vimo. Threads with reference-counted objects, locks, condition
// variables, per-thread hooks and the monotonic millisecond clock.
#pragma once
#include <stdint.h>

struct thread_t;
typedef int (*thread_fn)(void *arg);
// Starts a thread; a failure is fatal. The object is freed once joined and
// finished.
thread_t *thread_create(thread_fn fn, void *arg);
// Waits for the thread, closes its handle and returns its exit code.
int thread_join(thread_t *t);
void *thread_handle(thread_t *t);
uint32_t thread_id(void);
// Thread objects not yet freed (both the creator and the thread still to
// drop their reference); for diagnostics and tests.
int thread_count(void);

struct lock_t {
    alignas(8) unsigned char cs[40]; // a CRITICAL_SECTION
};
void lock_init(lock_t *l);
void lock_delete(lock_t *l);
void lock_enter(lock_t *l);
void lock_leave(lock_t *l);

// Runs `fn(arg)` once per object, however many threads call at the same
// time; every caller returns after it has finished. Zero-initialised
// objects are ready for use. (InitOnceExecuteOnce is Vista's; this works on
// every system.)
struct thread_once_t {
    volatile long state; // 0 not run, 1 running, 2 done
};
void thread_once(thread_once_t *o, void (*fn)(void *arg), void *arg);

struct cond_t {
    void *cv; // a CONDITION_VARIABLE
};
// False before Windows Vista: callers check first.
bool cond_available(void);
void cond_init(cond_t *c);
// 1 when woken, 0 on time-out (ms < 0: no limit).
int cond_sleep(cond_t *c, lock_t *l, int64_t ms);
void cond_wake(cond_t *c);
void cond_wake_all(cond_t *c);

// Per-thread hooks. Flags: THREAD_HOOK_START runs when a thread enters the
// runtime (and at once for the registering thread), THREAD_HOOK_END when it
// ends, THREAD_HOOK_EXIT at process exit; THREAD_HOOK_USER passes `user`
// instead of the flags.
enum {
    THREAD_HOOK_START = 1, THREAD_HOOK_END = 4, THREAD_HOOK_EXIT = 8,
    THREAD_HOOK_USER = 0x10,
};
typedef void (*thread_hook_fn)(void *arg);
void thread_hook_add(int flags, thread_hook_fn fn, void *user);
// Runs the start hooks for the calling thread when it has not yet done so.
void thread_enter(void);

// Monotonic engine time in milliseconds; never goes back on a thread.
int64_t time_ms(void);
// Sleeps until time_ms() shows at least `ms` more.
void sleep_ms(int64_t ms);
// Simulated time: time_ms() = base + offset while set (base < 0 clears it).
void time_sim_set(int64_t base, int64_t offset);
// Lets the calling thread see the real clock while simulated time is set.
void time_sim_suspend(bool suspend);
// For tests only: replaces the raw interrupt-time source (100 ns units) that
// time_ms() reads; null restores the system's.
void time_raw_source_set(int64_t (*fn)(void));
