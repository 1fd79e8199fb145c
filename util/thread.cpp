// Copyright Vimo. Threads, locks, condition variables, per-thread hooks and
// the monotonic millisecond clock.
#include "util/thread.h"

#include <windows.h>
#include <mmsystem.h>
#include <process.h>
#include <stdlib.h>

#include "util/win32/compat_sys.h"
#include "util/zerr.h"

// The critical section is built in place inside `cs`. If it were larger than the array,
// InitializeCriticalSection would write over whatever follows the lock. The sizeof operand is not
// evaluated, so the null pointer is not read.
static_assert(sizeof(CRITICAL_SECTION) <= sizeof(((lock_t *)0)->cs),
    "lock_t too small for a critical section");
static_assert(sizeof(CONDITION_VARIABLE) == sizeof(void *),
    "cond_t holds the condition variable itself");

// Shared by the creator and the running thread, each holding one reference. The thread stores
// `exit_code` before it ends, and thread_join reads it after the wait.
struct thread_t {
    HANDLE handle;
    thread_fn fn;
    void *arg;
    int32_t exit_code;
    volatile LONG refs;
};

namespace {

// Callbacks run, newest first, when the OS reports the thread's end.
struct end_cb_t {
    end_cb_t *next;
    void (*fn)(void *arg);
    void *arg;
};

// One per thread, made by block_get, kept in the TLS slot and zeroed at birth. The code here
// reaches it only from its own thread, so its fields need no lock.
struct thread_block_t {
    uint32_t id; // 0 until the start hooks ran
    int64_t clock_ms;
    uint32_t clock_tick; // low 32 bits of the raw tick behind clock_ms
    bool clock_valid;
    bool sim_suspended;
    end_cb_t *end_list;
};

struct hook_t {
    int flags;
    thread_hook_fn fn;
    void *user;
};

// Hooks are registered during start-up, before other threads run: no lock.
hook_t *hooks;
// hooks_n counts the entries in use, hooks_size those there is room for.
int hooks_n, hooks_size;

volatile LONG tls_state; // 0 none, 1 allocating, 2 ready
DWORD tls_index;

// Has the same three states as tls_state: 0 none, 1 under way, 2 ready.
volatile LONG init_state;
compat_InitializeConditionVariable_fn p_init_cv;
compat_SleepConditionVariableCS_fn p_sleep_cv;
compat_WakeConditionVariable_fn p_wake_cv, p_wake_all_cv;
bool cv_available;
compat_QueryInterruptTime_fn p_query_interrupt_time;
int64_t (*raw_source)(void);

volatile LONG live_threads;

// Simulated time: base < 0 when unset.
volatile int64_t sim_base = -1, sim_offset;

} // namespace

static DWORD tls_slot(void)
{
    if (tls_state == 2)
        return tls_index;
    // The one caller that moves the state from 0 to 1 allocates the slot; the rest yield until it
    // is 2. The index is stored before the state becomes 2, so whoever sees 2 can use it.
    if (!InterlockedCompareExchange(&tls_state, 1, 0)) {
        tls_index = TlsAlloc();
        if (tls_index == TLS_OUT_OF_INDEXES)
            zexit(ZM_UTIL_THREAD, "TlsAlloc failed");
        InterlockedExchange(&tls_state, 2);
    }
    while (tls_state != 2)
        Sleep(0);
    return tls_index;
}

static void end_hooks_run(void *arg);

static thread_block_t *block_get(void)
{
    DWORD slot = tls_slot();
    thread_block_t *b = (thread_block_t *)TlsGetValue(slot);
    if (b)
        return b;
    DWORD saved = GetLastError();
    b = (thread_block_t *)calloc(1, sizeof(*b));
    if (!b)
        zexit(ZM_UTIL_THREAD, "out of memory for thread block");
    end_cb_t *e = (end_cb_t *)calloc(1, sizeof(*e));
    if (!e)
        zexit(ZM_UTIL_THREAD, "out of memory for thread block");
    // The end hooks are queued with the block itself, so a thread that has a block needs no
    // further registration for them.
    e->fn = end_hooks_run;
    b->end_list = e;
    TlsSetValue(slot, b);
    SetLastError(saved);
    return b;
}

static void hooks_run(int event, bool reverse)
{
    for (int k = 0; k < hooks_n; k++) {
        // With three hooks, reverse order visits 2, 1, 0. End and exit hooks use it, so that a
        // hook added later, which may rely on an earlier one, is taken down first.
        hook_t *h = &hooks[reverse ? hooks_n - 1 - k : k];
        if (!(h->flags & event))
            continue;
        h->fn(h->flags & THREAD_HOOK_USER ? h->user : (void *)(intptr_t)event);
    }
}

static void end_hooks_run(void *arg)
{
    // Reads the slot directly because block_get would make a new block for a thread that is
    // ending. thread_detach keeps the slot set until the list is done, so the block is still found
    // here.
    thread_block_t *b = (thread_block_t *)TlsGetValue(tls_slot());
    // Only a thread that ran its start hooks has state to take down.
    if (b && b->id)
        hooks_run(THREAD_HOOK_END, true);
}

// The end of a thread as the OS reports it: run its end list, free its block.
static void thread_detach(void)
{
    if (tls_state != 2)
        return;
    thread_block_t *b = (thread_block_t *)TlsGetValue(tls_index);
    if (!b)
        return;
    // Each entry is unlinked before its callback runs, and the head is read afresh every time, so
    // an entry added by a callback is run too.
    while (end_cb_t *e = b->end_list) {
        b->end_list = e->next;
        e->fn(e->arg);
        free(e);
    }
    // The slot is cleared before the block is freed, so a later lookup on this thread cannot find
    // freed memory.
    TlsSetValue(tls_index, NULL);
    free(b);
}

static void NTAPI thread_tls_callback(PVOID module, DWORD reason, PVOID reserved)
{
    // Process attach and detach are passed over. The thread that ends the process gets no thread
    // detach, so work needed at that point belongs in an exit hook.
    if (reason == DLL_THREAD_ATTACH)
        block_get(); // queues the end-hook runner on the new thread's list
    else if (reason == DLL_THREAD_DETACH)
        thread_detach();
}

// Placed among the image's TLS callbacks, before the threads library's own
// (".CRT$XLF"), so that its per-thread data is still there for the end hooks.
extern "C" {
// The linker sorts these sections by the part after "$", which puts XLE before XLF. `used` keeps
// the pointer although no code refers to it.
__attribute__((section(".CRT$XLE"), used))
const PIMAGE_TLS_CALLBACK thread_tls_callback_ptr = thread_tls_callback;
}

static void thread_exit_handler(void)
{
    hooks_run(THREAD_HOOK_EXIT, true);
    timeEndPeriod(1);
}

static void thread_init(void)
{
    if (init_state == 2)
        return;
    // Losers of the race wait for state 2, so no caller goes on with the function pointers half
    // filled in.
    if (InterlockedCompareExchange(&init_state, 1, 0)) {
        while (init_state != 2)
            Sleep(0);
        return;
    }
    // Condition variables exist from Windows Vista on. Whether they are used
    // is decided once: a variable made one way is waited on the same way.
    p_init_cv = COMPAT_SYS(InitializeConditionVariable);
    p_sleep_cv = COMPAT_SYS(SleepConditionVariableCS);
    p_wake_cv = COMPAT_SYS(WakeConditionVariable);
    p_wake_all_cv = COMPAT_SYS(WakeAllConditionVariable);
    // All four functions must be present; a partial set counts as none.
    cv_available = p_init_cv && p_sleep_cv && p_wake_cv && p_wake_all_cv;
    p_query_interrupt_time = COMPAT_SYS(QueryInterruptTime);
    // Asks for 1 ms timer resolution, which makes Sleep finer. The exit handler gives it back.
    timeBeginPeriod(1);
    atexit(thread_exit_handler);
    InterlockedExchange(&init_state, 2);
}

namespace {
struct thread_start_up {
    // Runs the set-up during static initialisation. Constructors in other files may come earlier,
    // so the functions that need it also call thread_init themselves.
    thread_start_up() { thread_init(); }
} thread_start_up_run;
} // namespace

static void thread_unref(thread_t *t)
{
    // Whichever side drops the last reference frees the object, so the thread may end before or
    // after it is joined.
    if (!InterlockedDecrement(&t->refs)) {
        free(t);
        InterlockedDecrement(&live_threads);
    }
}

static unsigned __stdcall thread_trampoline(void *p)
{
    thread_t *t = (thread_t *)p;
    thread_enter();
    zassert(ZM_INDEX(ZM_UTIL_THREAD), block_get()->id);
    t->exit_code = t->fn(t->arg);
    // The code is copied first because thread_unref may free `t`.
    int32_t code = t->exit_code;
    thread_unref(t);
    return (unsigned)code;
}

thread_t *thread_create(thread_fn fn, void *arg)
{
    thread_init();
    thread_t *t = (thread_t *)calloc(1, sizeof(*t));
    if (!t) {
        zerrno_set(ERROR_NOT_ENOUGH_MEMORY);
        zexit(ZM_UTIL_THREAD, "failed create thread: %m");
    }
    t->fn = fn;
    t->arg = arg;
    // Both references are counted before the thread starts, since it may finish before
    // _beginthreadex returns.
    t->refs = 2;
    InterlockedIncrement(&live_threads);
    uintptr_t h = _beginthreadex(NULL, 0, thread_trampoline, t, 0, NULL);
    if (!h) {
        zerrno_sys();
        zexit(ZM_UTIL_THREAD, "failed create thread: %m");
    }
    // Stored only after the thread may already be running, so the thread function cannot count on
    // finding its own handle here.
    t->handle = (HANDLE)h;
    return t;
}

// Call it once per thread: it closes the handle and drops the creator's reference, and `t` must
// not be used afterwards.
int thread_join(thread_t *t)
{
    DWORD r;
    // A completion routine run during the wait ends it early: wait again.
    while ((r = WaitForSingleObjectEx(t->handle, INFINITE, TRUE)) ==
        WAIT_IO_COMPLETION) {
    }
    if (r == WAIT_FAILED) {
        zerrno_sys();
        zexit(ZM_UTIL_THREAD, "failed join thread: %m");
    }
    CloseHandle(t->handle);
    t->handle = NULL;
    int code = t->exit_code;
    thread_unref(t);
    return code;
}

void *thread_handle(thread_t *t) { return t->handle; }
uint32_t thread_id(void) { return GetCurrentThreadId(); }
int thread_count(void) { return (int)live_threads; }

void lock_init(lock_t *l) { InitializeCriticalSection((CRITICAL_SECTION *)l->cs); }
void lock_delete(lock_t *l) { DeleteCriticalSection((CRITICAL_SECTION *)l->cs); }
void lock_enter(lock_t *l) { EnterCriticalSection((CRITICAL_SECTION *)l->cs); }
void lock_leave(lock_t *l) { LeaveCriticalSection((CRITICAL_SECTION *)l->cs); }

void thread_once(thread_once_t *o, void (*fn)(void *arg), void *arg)
{
    if (o->state == 2)
        return;
    // The winner runs `fn` while the state is 1. If `fn` called thread_once on the same object, it
    // would wait for itself forever.
    if (!InterlockedCompareExchange((volatile LONG *)&o->state, 1, 0)) {
        fn(arg);
        InterlockedExchange((volatile LONG *)&o->state, 2);
        return;
    }
    while (o->state != 2)
        Sleep(1);
}

bool cond_available(void)
{
    thread_init();
    return cv_available;
}

void cond_init(cond_t *c)
{
    zassert(ZM_INDEX(ZM_UTIL_THREAD), cond_available());
    p_init_cv((PCONDITION_VARIABLE)&c->cv);
}

// The caller holds `l`, which is released during the wait and held again on return. Wake-ups can
// be spurious, so the awaited condition must be checked again in a loop.
int cond_sleep(cond_t *c, lock_t *l, int64_t ms)
{
    zassert(ZM_INDEX(ZM_UTIL_THREAD), cond_available());
    // INFINITE is 0xFFFFFFFF, so a finite wait that long or longer is cut to one less and does not
    // turn into an endless one.
    DWORD wait = ms < 0 ? INFINITE : ms >= INFINITE ? INFINITE - 1 : (DWORD)ms;
    if (p_sleep_cv((PCONDITION_VARIABLE)&c->cv, (CRITICAL_SECTION *)l->cs, wait))
        return 1;
    zerrno_sys();
    return 0;
}

void cond_wake(cond_t *c)
{
    zassert(ZM_INDEX(ZM_UTIL_THREAD), cond_available());
    p_wake_cv((PCONDITION_VARIABLE)&c->cv);
}

void cond_wake_all(cond_t *c)
{
    zassert(ZM_INDEX(ZM_UTIL_THREAD), cond_available());
    p_wake_all_cv((PCONDITION_VARIABLE)&c->cv);
}

void thread_hook_add(int flags, thread_hook_fn fn, void *user)
{
    if (hooks_n == hooks_size) {
        int size = hooks_size ? hooks_size * 2 : 16;
        hook_t *n = (hook_t *)realloc(hooks, size * sizeof(*n));
        if (!n)
            zexit(ZM_UTIL_THREAD, "out of memory for thread hooks");
        hooks = n;
        hooks_size = size;
    }
    hooks[hooks_n++] = {flags, fn, user};
    if (!(flags & THREAD_HOOK_START))
        return;
    thread_block_t *b = block_get();
    // The hook is already in the table here. A thread that has not entered yet runs it with the
    // rest; one that has is past its start hooks and gets just this call.
    if (!b->id) {
        thread_enter(); // runs this hook among the others
        return;
    }
    fn(flags & THREAD_HOOK_USER ? user : (void *)(intptr_t)THREAD_HOOK_START);
}

void thread_enter(void)
{
    thread_block_t *b = block_get();
    if (b->id)
        return;
    // Set before the hooks run, so that a hook calling thread_enter returns at once instead of
    // starting them all again.
    b->id = GetCurrentThreadId();
    hooks_run(THREAD_HOOK_START, false);
}

// The interrupt time in 100-nanosecond units.
static int64_t raw_tick(void)
{
    if (raw_source)
        return raw_source();
    if (p_query_interrupt_time) {
        ULONGLONG t;
        p_query_interrupt_time(&t);
        return (int64_t)t;
    }
    // KUSER_SHARED_DATA.InterruptTime: read until both high parts agree, so
    // that a carry into the high part is never seen half-done.
    volatile const ULONG *p = (volatile const ULONG *)(uintptr_t)0x7FFE0008;
    ULONG low, high1, high2;
    // Without the retry, a high part read just before a carry and a low part read just after it
    // would give a time about 429 seconds too early.
    do {
        high1 = p[1];
        low = p[0];
        high2 = p[2];
    } while (high1 != high2);
    return (int64_t)(((uint64_t)high1 << 32) | low);
}

int64_t time_ms(void)
{
    thread_block_t *b = block_get();
    // Simulated time leaves the thread's cached clock untouched, so the real clock resumes from
    // its own last value.
    if (sim_base >= 0 && !b->sim_suspended)
        return sim_base + sim_offset;
    if (!init_state)
        thread_init();
    int64_t raw = raw_tick();
    uint32_t tick = (uint32_t)raw;
    if (b->clock_valid && tick == b->clock_tick)
        return b->clock_ms;
    // A millisecond is 10000 units, rounded down: 15625000 gives 1562.
    int64_t ms = raw / 10000;
    b->clock_tick = tick;
    // After 2000 ms a reading of 1500 still returns 2000. The tick was stored above, so the same
    // reading again returns early without a second report.
    if (b->clock_valid && ms < b->clock_ms) {
        zerr_perr(ZM_UTIL_THREAD, "time_backwards", 1, L_ERR,
            "time went back %lld -> %lld", (long long)b->clock_ms, (long long)ms);
        return b->clock_ms;
    }
    b->clock_ms = ms;
    b->clock_valid = true;
    return ms;
}

void sleep_ms(int64_t ms)
{
    // Sleep may return slightly early by this clock, so the time left is measured again until none
    // remains. While simulated time stands still, the loop lasts until another thread advances or
    // clears it.
    int64_t end = time_ms() + ms;
    for (int64_t left = ms; left > 0; left = end - time_ms())
        Sleep(left >= INFINITE ? INFINITE - 1 : (DWORD)left);
}

void time_sim_set(int64_t base, int64_t offset)
{
    // The offset is written first, so a thread that sees the base newly set finds the matching
    // offset.
    sim_offset = offset;
    sim_base = base < 0 ? -1 : base;
}

void time_sim_suspend(bool suspend)
{
    block_get()->sim_suspended = suspend;
}

void time_raw_source_set(int64_t (*fn)(void))
{
    // The threads' cached clocks are kept, so a source that starts below a thread's last time is
    // held at that time until it catches up.
    raw_source = fn;
}
