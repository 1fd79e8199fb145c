// Copyright Vimo. Job and timer queue, descriptor-event registry, long-
// callback monitor and the dispatch loop.
#include "util/event/event.h"

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "util/dlist.h"
#include "util/event/pool.h"
#include "util/thread.h"
#include "util/io/vsock.h"
#include "util/zerr.h"

namespace {

// Runs callbacks on one loop thread from three sources: immediate jobs, timers and ready
// descriptors. Each job or timer is one ev_timer, found through a hash table and linked into
// either the immediate list or the heap. Descriptor registrations sit in a per-descriptor record;
// changes to them are queued and reach the back end just before a wait. A round runs the queued
// jobs, then the due timers, applies the changes, waits, and calls the callbacks of the ready
// list. Each callback is bracketed by a per-thread clock that reports long ones. Init must come
// before the rounds, as it sets the loop thread and starts the back end.
struct ev_timer {
    uint64_t key;
    ev_timer *hnext, *hprev; // chain; the first one's hprev is the last
    ev_timer *inext, *iprev; // immediate list
    int64_t expiry;
    int64_t period;
    event_fn cb;
    void *arg;
    int heap_idx; // 0 when not in the heap
    bool in_imm;
};

pool_t timer_pool = POOL_INIT(sizeof(ev_timer));
// One entry allocated ahead: event_timer_set refills it before the lookup and uses it up only when
// the pair is new, so re-arming leaves it in place.
ev_timer *spare;
ev_timer **buckets;
// bucket_n is 0 or a power of two, as the lookups mask the key with bucket_n - 1. timer_n counts
// jobs and timers together.
int bucket_n, timer_n;
dlist<ev_timer, &ev_timer::iprev, &ev_timer::inext> imm;
ev_timer **heap;
// Index one past the last used slot, not a count: 3 means an empty heap.
int heap_n = 3, heap_cap;

// The timers waiting for their time, in a 4-ary min-heap on expiry. The root
// is heap[HEAP_ROOT]; slots below it are never used, so that a timer's
// heap_idx of 0 means "not in the heap" and the arithmetic stays simple:
// the children of slot i are 4i-8 .. 4i-5, its parent (i-4)/4+3.
enum { HEAP_ROOT = 3 };

// The hash of a (callback, argument) pair: their sum times the 64-bit
// multiplier of Knuth's MMIX generator, the 128-bit product folded into 64
// bits, so that the low bits the buckets use depend on every bit of both
// pointers (which are aligned and alike in their low bits).
uint64_t timer_key(event_fn cb, void *arg)
{
    unsigned __int128 p = (unsigned __int128)((uint64_t)(uintptr_t)cb + (uint64_t)(uintptr_t)arg) *
        0x5851f42d4c957f2dULL;
    return (uint64_t)p - (uint64_t)(p >> 64);
}

ev_timer *hash_find(uint64_t key, event_fn cb, void *arg)
{
    if (!bucket_n)
        return nullptr;
    // Pairs with the same sum share a key, so the callback and the argument are compared as well.
    for (ev_timer *t = buckets[key & (bucket_n - 1)]; t; t = t->hnext) {
        if (t->key == key && t->cb == cb && t->arg == arg)
            return t;
    }
    return nullptr;
}

// Appends in constant time: the first entry's hprev gives the last one. Only hnext ends in null,
// so walk a chain forwards.
void chain_insert(ev_timer **head, ev_timer *t)
{
    t->hnext = nullptr;
    if (!*head) {
        t->hprev = t;
        *head = t;
        return;
    }
    ev_timer *last = (*head)->hprev;
    last->hnext = t;
    t->hprev = last;
    (*head)->hprev = t;
}

void chain_remove(ev_timer **head, ev_timer *t)
{
    if (*head == t) {
        *head = t->hnext;
        // The new first entry takes over the pointer to the last one, which the removed entry held
        // as the old first.
        if (*head)
            (*head)->hprev = t->hprev;
    } else {
        t->hprev->hnext = t->hnext;
        if (t->hnext)
            t->hnext->hprev = t->hprev;
        else
            (*head)->hprev = t->hprev;
    }
    t->hnext = t->hprev = nullptr;
}

// Doubles the table and moves every entry, taking each from the front of its old chain and
// appending it to the new one. The stored key makes rehashing the pair unnecessary.
void hash_grow(void)
{
    int n = bucket_n ? bucket_n * 2 : 16;
    ev_timer **b = (ev_timer **)calloc((size_t)n, sizeof(*b));
    if (!b)
        zexit(ZM_UTIL_EVENT, "out of memory for the timer table");
    for (int i = 0; i < bucket_n; i++) {
        while (ev_timer *t = buckets[i]) {
            chain_remove(&buckets[i], t);
            chain_insert(&b[t->key & (n - 1)], t);
        }
    }
    free(buckets);
    buckets = b;
    bucket_n = n;
}

void hash_insert(ev_timer *t)
{
    // Keeps the table at most half full: the first entry creates 16 buckets, and the ninth (9 > 8)
    // doubles them to 32. Growing comes before the insert because it replaces the bucket array and
    // the mask.
    if (timer_n + 1 > bucket_n / 2)
        hash_grow();
    chain_insert(&buckets[t->key & (bucket_n - 1)], t);
    timer_n++;
}

void hash_remove(ev_timer *t)
{
    chain_remove(&buckets[t->key & (bucket_n - 1)], t);
    timer_n--;
}

void imm_append(ev_timer *t)
{
    imm.append(t);
    t->in_imm = true;
}

void imm_remove(ev_timer *t)
{
    imm.remove(t);
    t->in_imm = false;
}

int heap_parent(int i) { return (i - 4) / 4 + 3; }

void heap_place(ev_timer *t, int i)
{
    heap[i] = t;
    t->heap_idx = i;
}

// Moves the entry towards the root by pulling later-expiring parents down into the gap, and writes
// the entry itself once at the end. Slot 9, for example, is compared with slot 4, then with slot
// 3.
void sift_up(int i)
{
    ev_timer *t = heap[i];
    while (i > HEAP_ROOT) {
        int p = heap_parent(i);
        if (heap[p]->expiry <= t->expiry)
            break;
        heap_place(heap[p], i);
        i = p;
    }
    heap_place(t, i);
}

void sift_down(int i)
{
    ev_timer *t = heap[i];
    for (;;) {
        int first = 4 * i - 8, best = -1;
        // The bound on heap_n cuts off a last group with fewer than four children; a leaf leaves
        // best at -1 and ends the descent.
        for (int c = first; c < first + 4 && c < heap_n; c++) {
            if (c >= HEAP_ROOT + 1 && (best < 0 || heap[c]->expiry < heap[best]->expiry))
                best = c;
        }
        if (best < 0 || heap[best]->expiry >= t->expiry)
            break;
        heap_place(heap[best], i);
        i = best;
    }
    heap_place(t, i);
}

// Restores the order around a slot whose expiry may have moved either way. After a removal even
// the former last entry may have to rise: with 50 in slot 4 and 10 in slot 5, a 20 from slot 12
// (below 5) put into slot 8 (below 4) must go above the 50.
void heap_resift(int i)
{
    if (i > HEAP_ROOT && heap[i]->expiry < heap[heap_parent(i)]->expiry)
        sift_up(i);
    else
        sift_down(i);
}

void heap_push(ev_timer *t)
{
    // The unused slots count towards the capacity: the first 16 slots hold 13 timers.
    if (heap_n >= heap_cap) {
        int cap = heap_cap ? heap_cap * 2 : 16;
        ev_timer **h = (ev_timer **)realloc(heap, sizeof(*h) * cap);
        if (!h)
            zexit(ZM_UTIL_EVENT, "out of memory for the timer heap");
        heap = h;
        heap_cap = cap;
    }
    heap_place(t, heap_n++);
    sift_up(t->heap_idx);
}

void heap_remove(ev_timer *t)
{
    int i = t->heap_idx;
    t->heap_idx = 0;
    // The last entry fills the gap. heap_n shrinks first, so that the re-sift does not look at the
    // vacated slot.
    ev_timer *last = heap[--heap_n];
    heap[heap_n] = nullptr;
    if (last == t)
        return;
    heap_place(last, i);
    heap_resift(i);
}

// Takes the entry out of the table and out of whichever queue holds it. The memory stays with the
// caller, which frees it.
void timer_unlink(ev_timer *t)
{
    hash_remove(t);
    if (t->in_imm)
        imm_remove(t);
    else if (t->heap_idx)
        heap_remove(t);
}

// Descriptor-event registry.
struct reg_t {
    reg_t *next, *prev;
    int fd;
    int type;
    // The round in which this was added or last called; the dispatch loop skips it while this
    // equals reg_gen.
    uint32_t gen;
    event_fd_fn cb;
    void *arg;
};

struct fd_rec_t {
    // Union of the types in regs. armed below is what the back end was last told; the two differ
    // until apply_changes runs.
    int registered;
    int armed;
    reg_t *regs;
    int changed_next; // -1 at the end of the changed list
    bool queued;
};

fd_rec_t *fds;
int fd_cap;
int armed_n;
int changed_head = -1;
uint32_t reg_gen;

// Makes fds[fd] exist. The array may move, so a record pointer taken earlier is stale after this
// call.
void fd_grow(int fd)
{
    if (fd < fd_cap)
        return;
    int n = fd_cap ? fd_cap : 16;
    while (n <= fd)
        n *= 2;
    fd_rec_t *r = (fd_rec_t *)realloc(fds, sizeof(*r) * n);
    if (!r)
        zexit(ZM_UTIL_EVENT, "out of memory for the event registry");
    memset(r + fd_cap, 0, sizeof(*r) * (n - fd_cap));
    fds = r;
    fd_cap = n;
}

// Puts the descriptor on the changed list once, however many changes it gets before the next wait.
// The links are descriptor numbers rather than pointers, so they survive fd_grow moving the array.
void fd_changed(int fd)
{
    if (fds[fd].queued)
        return;
    fds[fd].queued = true;
    fds[fd].changed_next = changed_head;
    changed_head = fd;
}

// Orders registrations by type, then callback, then argument. An equal one is not "before", so the
// search in event_fd_add stops right at a possible duplicate.
bool reg_before(const reg_t *a, int type, event_fd_fn cb, void *arg)
{
    if (a->type != type)
        return a->type < type;
    if ((uintptr_t)a->cb != (uintptr_t)cb)
        return (uintptr_t)a->cb < (uintptr_t)cb;
    return (uintptr_t)a->arg < (uintptr_t)arg;
}

uint32_t loop_tid;
int64_t loop_now;
volatile LONG wakes_out;

struct known_t {
    const char *name;
    int expected;
    const char *detail;
    int64_t start;
};

struct cb_clock_t {
    int64_t start, now;
    known_t known[16];
    int known_n;
};
thread_local cb_clock_t cb_clock;

} // namespace

event_ready_t *event_ready;
int event_ready_n;
static int ready_cap;
const event_backend_t *event_backend = &event_epoll_win32;
bool event_msg_pump;
int64_t event_long_cb_ms;
int event_long_cb_level = L_ERR;

// At process exit: the spare entry goes back and the pool goes; entries
// still queued are reported as its leak.
static void timer_pool_teardown(void *)
{
    if (spare) {
        pool_free(spare);
        spare = nullptr;
    }
    pool_uninit(&timer_pool);
}

// The queue, the registry and the loop are the loop thread's and not locked:
// a call from another thread is fatal once the loop has a thread.
static void loop_only(const char *what)
{
    if (loop_tid && GetCurrentThreadId() != loop_tid)
        zexit(ZM_UTIL_EVENT, "%s called off the loop thread", what);
}

void event_timer_set(int64_t ms, event_fn cb, void *arg, int periodic)
{
    loop_only("event_timer_set");
    static bool hooked;
    if (!hooked) {
        hooked = true;
        thread_hook_add(THREAD_HOOK_EXIT, timer_pool_teardown, nullptr);
    }
    if (!spare)
        spare = (ev_timer *)pool_alloc(&timer_pool);
    uint64_t key = timer_key(cb, arg);
    ev_timer *t = hash_find(key, cb, arg);
    if (!t) {
        t = spare;
        spare = nullptr;
        // Clears in_imm and heap_idx too, which the code below reads to tell that the new entry is
        // in neither queue.
        memset(t, 0, sizeof(*t));
        t->key = key;
        t->cb = cb;
        t->arg = arg;
        hash_insert(t);
    }
    int64_t now = time_ms();
    if (ms > 0) {
        t->expiry = now + ms;
        t->period = periodic ? ms : 0;
        // An entry is in one queue at a time: it leaves the job list before it enters the heap,
        // and the other way round below.
        if (t->in_imm)
            imm_remove(t);
        if (t->heap_idx)
            heap_resift(t->heap_idx);
        else
            heap_push(t);
    } else {
        t->expiry = now;
        // A job runs once, even when periodic was passed. One that is already in the job list
        // keeps its place there.
        t->period = 0;
        if (t->heap_idx)
            heap_remove(t);
        if (!t->in_imm)
            imm_append(t);
    }
}

void event_timer_add(int64_t ms, event_fn cb, void *arg) { event_timer_set(ms, cb, arg, 0); }
void event_job_add(event_fn cb, void *arg) { event_timer_set(0, cb, arg, 0); }

void event_timer_del(event_fn cb, void *arg)
{
    loop_only("event_timer_del");
    ev_timer *t = hash_find(timer_key(cb, arg), cb, arg);
    if (!t)
        return;
    timer_unlink(t);
    pool_free(t);
}

int64_t event_timer_expiry(event_fn cb, void *arg)
{
    ev_timer *t = hash_find(timer_key(cb, arg), cb, arg);
    return t ? t->expiry : -1;
}

int event_timer_count(void) { return timer_n; }

void event_fd_add(int fd, int types, event_fd_fn cb, void *arg)
{
    loop_only("event_fd_add");
    fd_grow(fd);
    fd_rec_t *r = &fds[fd];
    for (int type : {VSOCK_READ, VSOCK_WRITE, VSOCK_EXCEPT}) {
        if (!(types & type))
            continue;
        reg_t *after = nullptr;
        for (reg_t *x = r->regs; x && reg_before(x, type, cb, arg); x = x->next)
            after = x;
        reg_t *at = after ? after->next : r->regs;
        // With a null callback or argument, equal registrations may coexist; event_fd_del then
        // removes one of them per call.
        if (cb && arg && at && at->type == type && at->cb == cb && at->arg == arg)
            zexit(ZM_UTIL_EVENT, "event already exists");
        reg_t *n = (reg_t *)calloc(1, sizeof(*n));
        if (!n)
            zexit(ZM_UTIL_EVENT, "out of memory for an event");
        n->fd = fd;
        n->type = type;
        n->gen = reg_gen;
        n->cb = cb;
        n->arg = arg;
        n->prev = after;
        n->next = at;
        if (at)
            at->prev = n;
        if (after)
            after->next = n;
        else
            r->regs = n;
        r->registered |= type;
    }
    fd_changed(fd);
}

void event_fd_del(int fd, int types, event_fd_fn cb, void *arg)
{
    loop_only("event_fd_del");
    if (fd < 0 || fd >= fd_cap)
        zexit(ZM_UTIL_EVENT, "event not found");
    fd_rec_t *r = &fds[fd];
    for (int type : {VSOCK_READ, VSOCK_WRITE, VSOCK_EXCEPT}) {
        if (!(types & type))
            continue;
        reg_t *x = r->regs;
        while (x && !(x->type == type && x->cb == cb && x->arg == arg))
            x = x->next;
        if (!x)
            zexit(ZM_UTIL_EVENT, "event not found");
        if (x->prev)
            x->prev->next = x->next;
        else
            r->regs = x->next;
        if (x->next)
            x->next->prev = x->prev;
        free(x);
        // The type's bit stays while another registration of this type is left, so the back end
        // goes on watching for it.
        bool left = false;
        for (reg_t *y = r->regs; y && !left; y = y->next)
            left = y->type == type;
        if (!left)
            r->registered &= ~type;
    }
    fd_changed(fd);
}

int event_fd_types(int fd) { return fd >= 0 && fd < fd_cap ? fds[fd].registered : 0; }

// Returns the number of arguments stored, which stops at n even when more registrations match.
int event_fd_args(int fd, int type, void **args, int n)
{
    int k = 0;
    for (reg_t *x = fd >= 0 && fd < fd_cap ? fds[fd].regs : nullptr; x; x = x->next) {
        if (x->type == type && k < n)
            args[k++] = x->arg;
    }
    return k;
}

int event_armed_count(void) { return armed_n; }

void event_ready_push(int type, int fd)
{
    if (event_ready_n >= ready_cap) {
        int cap = ready_cap ? ready_cap * 2 : 64;
        event_ready_t *r = (event_ready_t *)realloc(event_ready, sizeof(*r) * cap);
        if (!r)
            zexit(ZM_UTIL_EVENT, "out of memory for the ready list");
        event_ready = r;
        ready_cap = cap;
    }
    event_ready[event_ready_n].type = type;
    event_ready[event_ready_n].fd = fd;
    event_ready_n++;
}

// Number of types in a mask: 5 (read and except) gives 2. This is the unit in which armed_n
// counts.
static int bits(int m) { return (m & 1) + ((m >> 1) & 1) + ((m >> 2) & 1); }

// A descriptor is closing: registrations left over are a programming error.
static void fd_closing(int fd)
{
    if (fd < fd_cap) {
        fd_rec_t *r = &fds[fd];
        if (r->registered)
            zexit(ZM_UTIL_EVENT, "types %d on close", r->registered);
        // Clearing armed here also settles a deletion still on the changed list: apply_changes
        // then finds 0 on both sides and does not call set for the closed descriptor.
        armed_n -= bits(r->armed);
        r->armed = 0;
    }
    if (event_backend->close)
        event_backend->close(fd);
}

static void fd_release(int fd)
{
    if (event_backend->release)
        event_backend->release(fd);
}

static void fd_shutdown(int fd)
{
    // Readable and writable for what is registered, an exception always.
    int reg = event_fd_types(fd);
    if (reg & 1)
        event_ready_push(1, fd);
    if (reg & 2)
        event_ready_push(2, fd);
    // Pushed even when nobody registered for it; the dispatch loop then finds no match and calls
    // nothing.
    event_ready_push(4, fd);
}

static const vsock_backend_t vsock_hooks = {fd_closing, fd_release, fd_shutdown};

static void apply_changes(void)
{
    while (changed_head >= 0) {
        int fd = changed_head;
        fd_rec_t *r = &fds[fd];
        changed_head = r->changed_next;
        r->queued = false;
        // Changes that cancel out, such as an add and a delete between two waits, cost no back-end
        // call.
        if (r->armed == r->registered)
            continue;
        int old = r->armed;
        armed_n += bits(r->registered) - bits(old);
        r->armed = r->registered;
        event_backend->set(fd, old, r->armed);
    }
}

// The delivery itself ends an alertable wait; the function only gives back its place in wakes_out.
static void CALLBACK wake_apc(ULONG_PTR) { InterlockedDecrement(&wakes_out); }

void event_loop_wake(void)
{
    if (!loop_tid)
        return;
    // At most two wakes are outstanding. A third caller takes its increment back and relies on
    // those already queued, which stay pending until the loop thread next waits alertably.
    if (InterlockedIncrement(&wakes_out) > 2) {
        InterlockedDecrement(&wakes_out);
        return;
    }
    HANDLE t = OpenThread(THREAD_SET_CONTEXT, FALSE, loop_tid);
    if (!t || !QueueUserAPC(wake_apc, t, 0))
        InterlockedDecrement(&wakes_out);
    if (t)
        CloseHandle(t);
}

void event_loop_init(void)
{
    vsock_init();
    loop_tid = GetCurrentThreadId();
    loop_now = time_ms();
    vsock_backend_set(&vsock_hooks);
    vsock_loop_thread_set(loop_tid);
    event_backend->init();
}

// Jobs and timers still queued stay queued. With loop_tid back at 0, loop_only accepts calls from
// any thread again.
void event_loop_uninit(void)
{
    event_backend->uninit();
    vsock_loop_thread_set(0);
    vsock_backend_set(nullptr);
    loop_tid = 0;
    if (spare) {
        pool_free(spare);
        spare = nullptr;
    }
}

uint32_t event_loop_thread(void) { return loop_tid; }
int64_t event_now(void) { return loop_now; }

static void run_cb(event_fn cb, void *arg)
{
    event_cb_begin();
    cb(arg);
    if (event_cb_check())
        event_cb_report((const void *)cb, "job");
}

int event_loop_run_once(int64_t max_ms)
{
    loop_only("event_loop_run_once");
    int ran = 0;
    loop_now = time_ms();
    // Jobs queued by these callbacks wait for the next round.
    int jobs = 0;
    for (ev_timer *t = imm.head; t; t = t->inext)
        jobs++;
    // The count taken above limits the round: a job that queues itself again runs once. The head
    // check covers callbacks that delete jobs already counted.
    for (; jobs > 0 && imm.head; jobs--) {
        ev_timer *t = imm.head;
        event_fn cb = t->cb;
        void *arg = t->arg;
        // The entry is gone before its callback runs, so the callback can add the same pair again
        // as a new entry. Hence the copies of cb and arg.
        timer_unlink(t);
        pool_free(t);
        run_cb(cb, arg);
        ran++;
    }
    loop_now = time_ms();
    // Timers armed by these callbacks wait for the next round as well.
    int64_t due = loop_now;
    // due stays fixed while loop_now moves on. With due 100 and a period of 5, a tick lasting 15
    // ms is re-armed for 105 before it runs; at 115 the clock has passed that, but 105 > 100 ends
    // the loop.
    while (heap_n > HEAP_ROOT && heap[HEAP_ROOT]->expiry <= due) {
        ev_timer *t = heap[HEAP_ROOT];
        event_fn cb = t->cb;
        void *arg = t->arg;
        if (t->period) {
            // From now: a callback slower than its period cannot keep the
            // loop here.
            t->expiry = loop_now + t->period;
            heap_resift(t->heap_idx);
        } else {
            timer_unlink(t);
            pool_free(t);
        }
        run_cb(cb, arg);
        ran++;
        loop_now = time_ms();
    }
    // After the jobs and timers and before the wait, so that registrations they changed already
    // count in this round.
    apply_changes();
    int64_t wait = max_ms;
    if (imm.head)
        wait = 0;
    else if (heap_n > HEAP_ROOT) {
        int64_t next = heap[HEAP_ROOT]->expiry - loop_now;
        // A timer may have come due while callbacks ran: expiry 105 at time 115 gives -10, which
        // would read as a special wait value.
        if (next < 0)
            next = 0;
        // A negative limit yields to the timer: -1 with a timer due in 20 ms waits 20, and so does
        // a limit of 50.
        if (wait < 0 || next < wait)
            wait = next;
    }
    // Entries reported between rounds (a local shutdown) are there already.
    if (event_ready_n)
        wait = EVENT_WAIT_POLL;
    else if (wait > 0x7fffffff)
        wait = 0x7fffffff;
    int n = event_backend->wait((int)wait);
    loop_now = time_ms();
    // Makes every existing registration eligible, including those added by this round's jobs and
    // timers. Ones added from here on carry the new number and are passed over.
    reg_gen++;
    for (int i = 0; i < n && i < event_ready_n; i++) {
        int type = event_ready[i].type, fd = event_ready[i].fd;
        if (type == EVENT_MSG || fd >= fd_cap)
            continue;
        // Callbacks may add and remove registrations: each one is looked up
        // again before it is called, and new ones wait for the next round.
        for (;;) {
            reg_t *x = fds[fd].regs;
            while (x && !(x->type == type && x->gen != reg_gen))
                x = x->next;
            if (!x)
                break;
            // Marked before the call, as the callback may delete the registration and free x. The
            // mark also keeps a second ready entry for the same type and descriptor from calling
            // it twice.
            x->gen = reg_gen;
            event_fd_fn cb = x->cb;
            void *arg = x->arg;
            event_cb_begin();
            cb(fd, arg);
            if (event_cb_check())
                event_cb_report((const void *)cb, "fd event");
            ran++;
        }
    }
    event_ready_n = 0;
    return ran;
}

// The condition is tested before the clock, so one that already holds gives 0 even with ms 0, and
// one that turns true in the last round still counts.
int event_loop_run_until(bool (*cond)(void *arg), void *arg, int64_t ms)
{
    int64_t end = time_ms() + ms;
    while (!cond(arg)) {
        int64_t left = end - time_ms();
        if (left <= 0)
            return -1;
        event_loop_run_once(left);
    }
    return 0;
}

void event_cb_begin(void) { cb_clock.now = time_ms(); }

// Shifts the clock: the last reading becomes start and the present time becomes now. Begun at 1000
// and checked at 1200, it gives 200 ms, which event_cb_report then logs from the same two fields;
// call it before the next begin or check.
bool event_cb_check(void)
{
    cb_clock.start = cb_clock.now;
    cb_clock.now = time_ms();
    return event_long_cb_ms > 0 && cb_clock.now - cb_clock.start >= event_long_cb_ms;
}

int64_t event_cb_elapsed(void) { return time_ms() - cb_clock.now; }

void event_cb_report(const void *fn, const char *describe)
{
    zerr(ZM_UTIL_EVENT | event_long_cb_level, "long callback 0x%p %s: %lldms", fn,
        describe ? describe : "", (long long)(cb_clock.now - cb_clock.start));
}

// Opens a bracket on the calling thread's own stack of 16; a 17th open one is fatal. name and
// detail are kept as pointers and must stay valid until the matching end.
void event_known_begin(const char *name, int expected_ms, const char *detail)
{
    bool on_loop = loop_tid && GetCurrentThreadId() == loop_tid;
    if (event_long_cb_ms > 0 && loop_tid && (on_loop || cb_clock.known_n)) {
        int64_t ran = event_cb_elapsed();
        if (ran > event_long_cb_ms) {
            zerr(ZM_UTIL_EVENT | event_long_cb_level,
                "%slong callback before known issue %s %s: %lldms", on_loop ? "" : "thread ",
                name, detail ? detail : "", (long long)ran);
        }
    }
    if (cb_clock.known_n >= (int)(sizeof(cb_clock.known) / sizeof(cb_clock.known[0])))
        zexit(ZM_UTIL_EVENT, "known issues nested too deep");
    known_t *k = &cb_clock.known[cb_clock.known_n++];
    k->name = name;
    k->expected = expected_ms;
    k->detail = detail;
    k->start = time_ms();
}

// Closes the innermost bracket of this thread. Running over the expected time is reported even
// with the monitor off; otherwise the threshold decides.
void event_known_end(void)
{
    if (!cb_clock.known_n)
        zexit(ZM_UTIL_EVENT, "known issue end without begin");
    known_t *k = &cb_clock.known[--cb_clock.known_n];
    int64_t d = time_ms() - k->start;
    bool over = k->expected && d > k->expected;
    bool check = event_long_cb_ms > 0 && d >= event_long_cb_ms;
    if (!d || !loop_tid || (!over && !check))
        return;
    bool on_loop = GetCurrentThreadId() == loop_tid;
    char suffix[32] = "";
    int level = event_long_cb_level;
    // 200 ms against an expected 10000 and a threshold of 20 logs "ok (<10000ms)" at notice level;
    // against an expected 10 it logs "(>10ms)" at the monitor's level. With no expectation the
    // suffix stays empty.
    if (k->expected && !over) {
        snprintf(suffix, sizeof(suffix), "ok (<%dms)", k->expected);
        level = L_NOTICE;
    } else if (over) {
        snprintf(suffix, sizeof(suffix), "(>%dms)", k->expected);
    }
    zerr(ZM_UTIL_EVENT | level, "%slong callback in known issue %s %s: %dms %s",
        on_loop ? "" : "thread ", k->name, k->detail ? k->detail : "", (int)d, suffix);
}
