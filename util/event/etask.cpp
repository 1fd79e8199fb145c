// Copyright Vimo. The etask engine: frames, tasks, signals, notifies,
// scratch memory and the ready-made sleep and alarm frames. The write frames
// are in etask_write.cpp, the dump in etask_dump.cpp.
#include "util/event/etask.h"

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "util/event/etask_int.h"
#include "util/event/event.h"
#include "util/event/pool.h"
#include "util/io/vsock.h"
#include "util/str.h"
#include "util/thread.h"
#include "util/zerr.h"

namespace {

// Runs tasks as stacks of handler frames, driven by the event loop's jobs and timers. etask_spawn
// creates a task with a dummy base frame and schedules it; the caller pushes handler frames on
// that base, and etask_run delivers queued signals first, then steps the innermost frame while
// run_pending is set. A task with nothing to do parks until a timer or etask_sig wakes it, and is
// freed once only its base remains. Popped frames and freed tasks are released by later jobs,
// because code further up the C stack still reads them.
pool_t frame_pool = POOL_INIT(sizeof(etask_frame_t));
pool_t task_pool = POOL_INIT(sizeof(etask_task_t));
pool_t signal_pool = POOL_INIT(sizeof(etask_signal_t));
pool_t notify_pool = POOL_INIT(sizeof(etask_notify_t));

etask_task_t *root;
etask_task_t *running;

thread_local char name_buf[512];
// Three slots used in turn: a name outlives the next two etask_state_name calls, and the third
// overwrites it.
thread_local char state_buf[3][64];
thread_local int state_slot;

void task_free(etask_task_t *t);
void pop(etask_frame_t *f);

// A state word's top four bits: a state (0) or a signal delivered in its
// place (1, ETASK_SIG).
const uint32_t KIND_STATE = 0, KIND_SIGNAL = ETASK_SIG >> 28;
uint32_t kind_of(uint32_t s) { return s >> 28; }

// prev_state when no handler call is under way.
const int32_t NO_PREV_STATE = -1;

// Runs a user callback under the long-callback monitor.
#define MONITORED(fn, sp, prefix, call)                                              \
    do {                                                                             \
        event_cb_begin();                                                            \
        call;                                                                        \
        if (event_cb_check()) {                                                      \
            char *text_ = etask_stack_name(sp, prefix);                              \
            event_cb_report((const void *)(fn), text_);                              \
            free(text_);                                                             \
        }                                                                            \
    } while (0)

void frame_release(void *arg)
{
    etask_frame_t *f = (etask_frame_t *)arg;
    while (etask_notify_t *n = f->notifies) {
        f->notifies = n->next;
        if (n->cleanup)
            MONITORED(n->cleanup, f, "notify free %s", n->cleanup(n->user, f));
        pool_free(n);
    }
    if (--f->refcount <= 0)
        pool_free(f);
}

void task_release(void *arg)
{
    etask_task_t *t = (etask_task_t *)arg;
    while (etask_signal_t *s = t->signals) {
        t->signals = s->next;
        if (s->release && s->data)
            s->release(s->data);
        pool_free(s);
    }
    if (--t->refcount <= 0)
        pool_free(t);
}

void run_job(void *arg)
{
    etask_task_t *t = (etask_task_t *)arg;
    t->scheduled = 0;
    etask_run(t->current);
}

void schedule(etask_task_t *t)
{
    // At most one run_job is queued per task. A running task needs none, as its loop rereads
    // signals and run_pending, and a freeing task must not leave a job pointing to it.
    if (t->scheduled || t->freeing || t == running)
        return;
    t->scheduled = 1;
    event_job_add(run_job, t);
}

void notify_fire(etask_frame_t *f, int event, void *arg)
{
    etask_notify_t *n = f->notifies;
    while (n) {
        // Saved first, as a callback may remove its own registration, which bound_popped does
        // through ejob_close. Registrations added meanwhile go to the head and are not visited in
        // this pass.
        etask_notify_t *next = n->next;
        if (n->event == event)
            MONITORED(n->cb, f, "notify %s", n->cb(f, event, n->user, arg));
        n = next;
    }
}

// Pops the frames above t, innermost first. t must be on its task's stack, or the loop reaches the
// base, where pop exits.
void unwind_to(etask_frame_t *t)
{
    etask_task_t *task = t->task;
    while (task->current != t)
        pop(task->current);
}

// Takes the innermost frame off its task. The order matters: spawned tasks go first, then the pop
// callbacks and free_fn run while f is still current, and only then does the parent become
// current.
void pop(etask_frame_t *f)
{
    etask_task_t *t = f->task;
    if (!f->parent || f == t->base)
        zexit(ZM_UTIL_ETASK, "cannot pop the dummy stack entry");
    // The first task's prev is the last one, so the newest goes first; task_free unlinks it, which
    // moves the loop on.
    while (f->spawned)
        task_free(f->spawned->prev);
    notify_fire(f, ETASK_EV_POP, nullptr);
    if (f->free_fn)
        MONITORED(f->free_fn, f, "free %s", f->free_fn(f->data));
    // Signals still queued for this frame must not reach it once it is gone. One being handled is
    // already off the list and stays with etask_run.
    for (etask_signal_t **p = &t->signals; *p;) {
        etask_signal_t *s = *p;
        if (s->sp != f) {
            p = &s->next;
            continue;
        }
        *p = s->next;
        if (s->release && s->data)
            s->release(s->data);
        pool_free(s);
    }
    t->signals_tail = nullptr;
    for (etask_signal_t *s = t->signals; s; s = s->next)
        t->signals_tail = s;
    etask_frame_t *parent = f->parent;
    // The parent's scratch goes back to where its own parent stood, giving up what it allocated
    // for the call. In etask_sleep a caller at offset 0 moves to 32 for the record and is back at
    // 0 after the pop.
    if (parent->scratch_offset) {
        etask_frame_t *gp = parent->parent;
        parent->scratch_index = gp ? gp->scratch_index : 0;
        parent->scratch_offset = gp ? gp->scratch_offset : 0;
    }
    t->current = parent;
    parent->child = nullptr;
    // The outermost handler frame has returned. r lives on the stack, so listeners must copy what
    // they need.
    if (t->spawner && parent == t->base) {
        etask_child_ret_t r = {f, t->retval};
        notify_fire(t->spawner, ETASK_EV_CHILD_RETURN, &r);
    }
    event_job_add(frame_release, f);
}

etask_frame_t *frame_new(etask_task_t *t, const char *name)
{
    etask_frame_t *f = (etask_frame_t *)pool_alloc(&frame_pool);
    f->task = t;
    f->name = name;
    f->prev_state = NO_PREV_STATE;
    f->state = ETASK_S0;
    f->refcount = 1;
    f->start_time = time_ms();
    return f;
}

etask_task_t *task_new(const char *name, etask_frame_t *spawner)
{
    etask_task_t *t = (etask_task_t *)pool_alloc(&task_pool);
    t->name = name;
    t->spawner = spawner;
    t->refcount = 1;
    t->created = time_ms();
    t->base = t->current = frame_new(t, name);
    return t;
}

// next ends in null, but the first task's prev points to the last, so appending needs no walk.
// After A then B, A's next and prev are both B, and B's prev is A.
void spawned_link(etask_frame_t *f, etask_task_t *t)
{
    t->next = nullptr;
    if (!f->spawned) {
        t->prev = t;
        f->spawned = t;
        return;
    }
    etask_task_t *last = f->spawned->prev;
    last->next = t;
    t->prev = last;
    f->spawned->prev = t;
}

void spawned_unlink(etask_frame_t *f, etask_task_t *t)
{
    if (f->spawned == t) {
        f->spawned = t->next;
        if (f->spawned)
            f->spawned->prev = t->prev;
    } else {
        t->prev->next = t->next;
        if (t->next)
            t->next->prev = t->prev;
        else
            f->spawned->prev = t->prev;
    }
    t->next = t->prev = nullptr;
}

void task_free(etask_task_t *t)
{
    if (t->freeing)
        return;
    // Set before anything is popped: callbacks can lead back here, and schedule refuses the task
    // from now on.
    t->freeing = 1;
    while (t->current != t->base)
        pop(t->current);
    event_job_add(frame_release, t->base);
    if (etask_frame_t *sp = t->spawner) {
        spawned_unlink(sp, t);
        // The last task spawned from the root takes the root with it; the next etask_spawn builds
        // a new one.
        if (root && sp->task == root && !sp->spawned && t != root) {
            etask_task_t *r = root;
            root = nullptr;
            task_free(r);
        }
    }
    if (t->scheduled) {
        event_timer_del(run_job, t);
        t->scheduled = 0;
    }
    // Attached values and scratch go after the pops, because free functions may still need them:
    // sleep_cancel reads its record from scratch.
    while (etask_attached_t *a = t->attached) {
        t->attached = a->next;
        if (a->release)
            a->release(a->value);
        free(a);
    }
    for (int i = 0; i < t->scratch_count; i++)
        free(t->scratch[i].p);
    free(t->scratch);
    t->scratch = nullptr;
    t->scratch_count = t->scratch_cap = 0;
    if (t == root)
        root = nullptr;
    event_job_add(task_release, t);
}

} // namespace

namespace etask_impl {

const char *transition(etask_frame_t *f, char *buf, size_t size)
{
    if (f->prev_state != NO_PREV_STATE && (uint32_t)f->prev_state != f->state) {
        char prev[64];
        snprintf(prev, sizeof(prev), "%s", etask_state_name((uint32_t)f->prev_state));
        snprintf(buf, size, "%s->%s", prev, etask_state_name(f->state));
    } else {
        snprintf(buf, size, "%s", etask_state_name(f->state));
    }
    return buf;
}

} // namespace etask_impl

using etask_impl::transition;

// Splits the word into kind, class and number: 0x1003 is kind 0, class 1, number 3 and reads S3;
// 0x10002002 is signal 0x2002 and reads SSIGalarm.
const char *etask_state_name(uint32_t s)
{
    uint32_t kind = kind_of(s), cls = (s >> 12) & 0xf, num = s & 0xfff, w = s & 0x0fffffff;
    if (kind != KIND_STATE && kind != KIND_SIGNAL)
        zexit(ZM_UTIL_ETASK, "invalid state/sig type %x", s);
    if (cls > 2) {
        if (kind)
            zexit(ZM_UTIL_ETASK, "invalid sig SIG%x", w);
        zexit(ZM_UTIL_ETASK, "invalid state S%x", w);
    }
    char *b = state_buf[state_slot = (state_slot + 1) % 3];
    size_t n = sizeof(state_buf[0]);
    if (!kind) {
        if (w == ETASK_SFINISH)
            snprintf(b, n, "Sfinish");
        else
            snprintf(b, n, "%s%d", cls == 0 ? "LS" : cls == 1 ? "S" : "SS", (int)num);
    } else if (w == ETASK_SIG_ALARM) {
        snprintf(b, n, "SSIGalarm");
    } else if (w == ETASK_SIG_CHILD) {
        snprintf(b, n, "SSIGchild");
    } else if (w == ETASK_SIG_RETVAL) {
        snprintf(b, n, "SSIGretval");
    } else {
        snprintf(b, n, "%s%d", cls == 0 ? "LSIG" : cls == 1 ? "USIG" : "SSIG", (int)num);
    }
    return b;
}

// For a task named get, the base gives get, a first frame of the same name get:S1, one named read
// get:read.S1, and read at depth 2 get#2:read.S1. All share name_buf, so copy the text before the
// next call.
const char *etask_name(etask_frame_t *sp)
{
    if (!sp) {
        snprintf(name_buf, sizeof(name_buf), "none");
        return name_buf;
    }
    etask_task_t *t = sp->task;
    char tr[160];
    if (!sp->depth)
        snprintf(name_buf, sizeof(name_buf), "%s", t->name);
    else if (sp->depth == 1 && !strcmp(sp->name, t->name))
        snprintf(name_buf, sizeof(name_buf), "%s:%s", t->name, transition(sp, tr, sizeof(tr)));
    else if (sp->depth == 1)
        snprintf(name_buf, sizeof(name_buf), "%s:%s.%s", t->name, sp->name,
            transition(sp, tr, sizeof(tr)));
    else
        snprintf(name_buf, sizeof(name_buf), "%s#%d:%s.%s", t->name, (int)sp->depth, sp->name,
            transition(sp, tr, sizeof(tr)));
    return name_buf;
}

// Puts `piece` and a ":" before the text (just the piece when it is empty).
static void prepend(char **s, const char *piece)
{
    char *n = nullptr;
    if (*s && **s)
        str_fmt(&n, "%s:%s", piece, *s);
    else
        str_fmt(&n, "%s", piece);
    str_free(s);
    *s = n;
}

// Walks from sp out to its task's base, then on through the spawner up to the root. If frame x
// (S1) of task a spawned task b, whose first frame b is in S0, the result is root:a:x.S1:b.S0.
char *etask_stack_name(etask_frame_t *sp, const char *prefix)
{
    char *out = nullptr;
    for (etask_frame_t *f = sp; f;) {
        etask_task_t *t = f->task;
        const char *outer = nullptr;
        for (; f && f->depth > 0; f = f->parent) {
            prepend(&out, sv_fmt("%s.%s", f->name, etask_state_name(f->state)));
            outer = f->name;
        }
        // A task whose outermost frame carries its name is not named again.
        if (!outer || strcmp(outer, t->name))
            prepend(&out, t->name);
        f = t->spawner;
    }
    if (prefix) {
        char *p = nullptr;
        str_fmt(&p, prefix, out ? out : "");
        str_free(&out);
        out = p;
    }
    return out ? out : strdup("");
}

int32_t etask_retval(etask_frame_t *sp) { return sp->task->retval; }
int32_t etask_errno(etask_frame_t *sp) { return sp->task->error; }
void *etask_data(etask_frame_t *sp) { return sp->data; }
etask_frame_t *etask_current(void) { return running ? running->current : nullptr; }
etask_frame_t *etask_root(void) { return root ? root->base : nullptr; }

static char *sp_text(void)
{
    etask_frame_t *f = etask_current();
    return f ? etask_stack_name(f, nullptr) : nullptr;
}

// At process exit: the pools go, and what is still in use is reported.
static void pools_teardown(void *)
{
    pool_uninit(&frame_pool);
    pool_uninit(&task_pool);
    pool_uninit(&signal_pool);
    pool_uninit(&notify_pool);
}

// Returns the new task's base frame. Push the first handler frame on it with etask_call before
// run_job fires, since a task still at its base is freed on its first run. A null parent means the
// root, created on demand.
etask_frame_t *etask_spawn(const char *name, etask_frame_t *parent)
{
    static bool hooked;
    if (!hooked) {
        hooked = true;
        thread_hook_add(THREAD_HOOK_EXIT, pools_teardown, nullptr);
    }
    if (!root) {
        root = task_new("root", nullptr);
        vsock_sp_text_set(sp_text);
    }
    if (!parent)
        parent = root->base;
    etask_task_t *t = task_new(name, parent);
    spawned_link(parent, t);
    t->run_pending = 1;
    schedule(t);
    return t->base;
}

etask_frame_t *etask_call_named(const char *name, etask_frame_t *sp, etask_handler_fn handler,
    const char *handler_name, void *data, etask_free_fn free_fn, etask_print_fn print_fn)
{
    etask_task_t *t = sp->task;
    if (sp->child || t->current != sp)
        zexit(ZM_UTIL_ETASK, "%s etask_call(): not bottom sp", etask_name(sp));
    // A frame pushed on a task that is neither running nor queued would wait for a run nobody
    // asked for.
    if (t != running && !t->scheduled)
        zexit(ZM_UTIL_ETASK, "%s etask_call(): not scheduled to run", etask_name(sp));
    etask_frame_t *f = frame_new(t, name);
    f->parent = sp;
    f->handler = handler;
    f->handler_name = handler_name;
    f->data = data;
    f->free_fn = free_fn;
    f->print_fn = print_fn;
    f->depth = sp->depth + 1;
    f->scratch_index = sp->scratch_index;
    f->scratch_offset = sp->scratch_offset;
    sp->child = f;
    t->current = f;
    t->retval = 0;
    t->run_pending = 1;
    return f;
}

// Steps the task until it parks, ends or is freed. run_pending is cleared before an ordinary
// handler call, so a handler that only sets its state and returns leaves the task waiting;
// etask_call, etask_goto, etask_return and etask_continue set it again.
void etask_run(etask_frame_t *sp)
{
    if (running) {
        char mine[512];
        snprintf(mine, sizeof(mine), "%s", etask_name(sp));
        zexit(ZM_UTIL_ETASK, "%s: etask_run() called from inside etask state machine %s", mine,
            etask_name(running->current));
    }
    etask_task_t *t = sp->task;
    running = t;
    if (t->current == t->base) {
        task_free(t);
        running = nullptr;
        return;
    }
    for (;;) {
        etask_frame_t *cur = t->current;
        // sleep_handler leaves its pop to this branch; run_pending lets the parent run next.
        if (cur->state == ETASK_SFINISH) {
            t->run_pending = 1;
            pop(cur);
        } else {
            // Signals come in the order sent and go to the frame they name, which need not be the
            // innermost. run_pending is left alone, so a pending step still happens afterwards.
            etask_signal_t *node = t->signals;
            etask_frame_t *target;
            if (node) {
                t->signals = node->next;
                if (!t->signals)
                    t->signals_tail = nullptr;
                target = node->sp;
                target->prev_state = (int32_t)target->state;
                // The signal word replaces the state for one call: a frame in S2 that gets
                // ETASK_SIG_CHILD sees 0x10002003 while prev_state keeps 0x1002.
                target->state = ETASK_SIG | (uint32_t)node->sig;
                target->sig_data = node->data;
            } else if (!t->run_pending) {
                break;
            } else {
                target = cur;
                target->prev_state = (int32_t)target->state;
                t->run_pending = 0;
            }
            if (target->handler)
                MONITORED(target->handler, target, nullptr, target->handler(target));
            if (node) {
                target->sig_data = nullptr;
                // Data sent with a release function ends here, so a handler must copy what it
                // wants to keep.
                if (node->release && node->data)
                    MONITORED(node->release, target, "free %s", node->release(node->data));
                pool_free(node);
                // The handler may have caused this task to be freed, for example by ending the
                // frame that spawned it.
                if (t->freeing) {
                    target->prev_state = NO_PREV_STATE;
                    break;
                }
                // A handler that did not move on from the signal goes back to
                // the state the signal interrupted.
                if (kind_of(target->state) == KIND_SIGNAL)
                    target->state = (uint32_t)target->prev_state;
                target->prev_state = NO_PREV_STATE;
            } else {
                target->prev_state = NO_PREV_STATE;
                if (t->freeing)
                    break;
            }
        }
        if (t->current == t->base) {
            task_free(t);
            break;
        }
    }
    running = nullptr;
}

// The state is set before the children are popped, so their callbacks see the new one. Nothing is
// scheduled: outside a running handler the caller must get the task run.
void etask_goto(etask_frame_t *sp, uint32_t state)
{
    sp->state = state;
    unwind_to(sp);
    sp->task->run_pending = 1;
}

void etask_finish(etask_frame_t *sp)
{
    sp->state = ETASK_SFINISH;
    unwind_to(sp);
    sp->task->run_pending = 1;
    pop(sp);
}

void etask_return(etask_frame_t *sp, int32_t value)
{
    // Stored before the pop, which hands it to ETASK_EV_CHILD_RETURN listeners.
    sp->task->retval = value;
    etask_finish(sp);
}

// Makes sp run again as if a child had just returned value; the state sp has set decides where it
// goes on.
void etask_continue(etask_frame_t *sp, int32_t value)
{
    sp->task->retval = value;
    unwind_to(sp);
    sp->task->run_pending = 1;
}

// For use outside a running handler, where no loop would pick up the parent. schedule does nothing
// if the task is running.
void etask_return_async(etask_frame_t *sp, int32_t value)
{
    etask_task_t *t = sp->task;
    etask_return(sp, value);
    schedule(t);
}

// prev_state holds a state only during a handler call; otherwise it is NO_PREV_STATE.
void etask_state_restore(etask_frame_t *sp) { sp->state = (uint32_t)sp->prev_state; }

void etask_unhandled(etask_frame_t *sp)
{
    char name[512];
    snprintf(name, sizeof(name), "%s", etask_name(sp));
    zexit(ZM_UTIL_ETASK, "%s unhandled state %s", name, etask_state_name(sp->state));
}

// Hands out scratch that lasts until the frame's next child returns or the frame is popped. Sizes
// round up to 16, so 20 takes 32.
void *etask_alloc(etask_frame_t *sp, int size)
{
    etask_task_t *t = sp->task;
    size = (size + 15) & ~15;
    int idx = sp->scratch_index, off = sp->scratch_offset;
    if (idx < t->scratch_count && off + size <= t->scratch[idx].size) {
        sp->scratch_offset += size;
        return t->scratch[idx].p + off;
    }
    // A partly used block stays, as this frame or its callers still hold memory in it. Blocks from
    // idx on hold nothing live and are merged: with 48 of 64 bytes used, a request for 32 and
    // later blocks of 64 and 128, those two become one of 192.
    if (off)
        idx++;
    int64_t sum = 0;
    for (int i = idx; i < t->scratch_count; i++) {
        sum += t->scratch[i].size;
        free(t->scratch[i].p);
        t->scratch[i].p = nullptr;
    }
    int want = size > sum ? size : (int)sum;
    if (idx >= t->scratch_cap) {
        int cap = 4;
        while (cap <= idx)
            cap *= 2;
        etask_scratch_t *s = (etask_scratch_t *)realloc(t->scratch, sizeof(*s) * cap);
        if (!s)
            zexit(ZM_UTIL_ETASK, "out of memory for scratch blocks");
        memset(s + t->scratch_cap, 0, sizeof(*s) * (cap - t->scratch_cap));
        t->scratch = s;
        t->scratch_cap = cap;
    }
    t->scratch[idx].p = (char *)malloc((size_t)want);
    if (!t->scratch[idx].p)
        zexit(ZM_UTIL_ETASK, "out of memory for %d bytes of scratch", want);
    t->scratch[idx].size = want;
    t->scratch_count = idx + 1;
    sp->scratch_index = idx;
    sp->scratch_offset = size;
    return t->scratch[idx].p;
}

// Queues at the tail and wakes the task. If the frame is popped before delivery, the signal is
// dropped and its data released.
void etask_sig(etask_frame_t *sp, int sig, void *data, etask_free_fn release)
{
    etask_task_t *t = sp->task;
    etask_signal_t *s = (etask_signal_t *)pool_alloc(&signal_pool);
    s->sig = sig;
    s->sp = sp;
    s->data = data;
    s->release = release;
    if (t->signals_tail)
        t->signals_tail->next = s;
    else
        t->signals = s;
    t->signals_tail = s;
    schedule(t);
}

static bool notify_remove(etask_frame_t *sp, int event, etask_notify_fn cb, void *user)
{
    for (etask_notify_t **p = &sp->notifies; *p; p = &(*p)->next) {
        etask_notify_t *n = *p;
        if (n->event == event && n->cb == cb && n->user == user) {
            *p = n->next;
            if (n->cleanup)
                MONITORED(n->cleanup, sp, "notify free %s", n->cleanup(n->user, sp));
            pool_free(n);
            return true;
        }
    }
    return false;
}

void etask_notify_add(etask_frame_t *sp, int event, etask_notify_fn cb, void *user,
    etask_cleanup_fn cleanup, etask_notify_print_fn print_fn)
{
    // Replacing an equal registration runs its cleanup on user, so a cleanup that frees user rules
    // out adding the same pointer twice.
    notify_remove(sp, event, cb, user);
    etask_notify_t *n = (etask_notify_t *)pool_alloc(&notify_pool);
    n->event = event;
    n->cb = cb;
    n->user = user;
    n->cleanup = cleanup;
    n->print_fn = print_fn;
    n->next = sp->notifies;
    sp->notifies = n;
}

void etask_notify_del(etask_frame_t *sp, int event, etask_notify_fn cb, void *user)
{
    if (!notify_remove(sp, event, cb, user))
        zexit(ZM_UTIL_ETASK, "%s: cannot find notify", sp->name);
}

static void ref_clear(etask_frame_t *sp, int event, void *user, void *arg)
{
    *(etask_frame_t **)user = nullptr;
}

// var must stay valid until the frame is popped, as ref_clear then writes null through it.
void etask_ref(etask_frame_t *sp, etask_frame_t **var)
{
    *var = sp;
    if (sp)
        etask_notify_add(sp, ETASK_EV_POP, ref_clear, var, nullptr, nullptr);
}

// Sleep.
struct sleep_rec {
    int64_t ms;
    int64_t start;
    int armed;
    etask_frame_t *sp;
};

// Timer callback: 0 replaces the -1 stored by sleep_handler, and the direct etask_run finishes the
// sleep frame and resumes its caller.
static void sleep_wake(void *arg)
{
    etask_frame_t *f = (etask_frame_t *)arg;
    sleep_rec *r = (sleep_rec *)f->data;
    r->armed = 0;
    f->task->retval = 0;
    f->task->run_pending = 1;
    etask_run(f);
}

static void sleep_cancel(void *data)
{
    sleep_rec *r = (sleep_rec *)data;
    if (r->armed)
        event_timer_del(sleep_wake, r->sp);
    r->armed = 0;
}

static void sleep_print(char **out, etask_frame_t *sp)
{
    sleep_rec *r = (sleep_rec *)sp->data;
    str_catfmt(out, "%lld ms (%lld passed)", (long long)r->ms, (long long)(time_ms() - r->start));
}

// The sleep frame's states: called, then woken by its alarm.
enum { SLEEP_CALLED = ETASK_S(0), SLEEP_WAITING = ETASK_S(1) };

static void sleep_handler(etask_frame_t *sp)
{
    switch (sp->state) {
    case SLEEP_CALLED:
        // Returning without setting run_pending parks the task here until sleep_wake sets it.
        sp->state = SLEEP_WAITING;
        sp->task->retval = -1;
        return;
    case SLEEP_WAITING:
        sp->state = ETASK_SFINISH;
        unwind_to(sp);
        sp->task->run_pending = 1;
        return;
    default:
        etask_unhandled(sp);
    }
}

// The record must exist before the call, which takes it as data; its sp and the timer need the new
// frame, so they come after.
void etask_sleep(etask_frame_t *sp, int64_t ms)
{
    sleep_rec *r = (sleep_rec *)etask_alloc(sp, sizeof(sleep_rec));
    r->ms = ms;
    r->start = time_ms();
    etask_frame_t *f = etask_call("etask_sleep_handler", sp, sleep_handler, r, sleep_cancel,
        sleep_print);
    r->sp = f;
    r->armed = 1;
    event_timer_add(ms, sleep_wake, f);
}

// Alarms.
struct alarm_rec {
    // Kept on the heap, since scratch would be given up at the next child return while the alarm
    // still runs.
    etask_frame_t *sp;
    int64_t ms;
    int64_t start;
    int armed;
    bool ret;
};

static void alarm_expire(void *arg);

static void alarm_popped(etask_frame_t *sp, int event, void *user, void *arg)
{
    alarm_rec *a = (alarm_rec *)user;
    if (a->armed)
        event_timer_del(alarm_expire, a);
    a->armed = 0;
}

static void alarm_free(void *user, etask_frame_t *sp) { free(user); }

static void alarm_expire(void *arg)
{
    alarm_rec *a = (alarm_rec *)arg;
    // sp and ret are copied out because etask_notify_del frees the record.
    etask_frame_t *sp = a->sp;
    a->armed = 0;
    bool ret = a->ret;
    // The registration's cleanup frees the record.
    etask_notify_del(sp, ETASK_EV_POP, alarm_popped, a);
    etask_task_t *t = sp->task;
    if (ret)
        etask_return(sp, -1);
    else
        etask_sig(sp, ETASK_SIG_ALARM, nullptr, nullptr);
    // Outside a handler the task is run on the spot. etask_sig may have queued a run_job, which is
    // taken back so the task is not run twice.
    if (!running) {
        if (t->scheduled) {
            event_timer_del(run_job, t);
            t->scheduled = 0;
        }
        if (!t->freeing)
            etask_run(t->current);
    }
}

void etask_alarm(etask_frame_t *sp, int64_t ms, bool ret)
{
    for (etask_notify_t *n = sp->notifies; n; n = n->next) {
        if (n->cb == alarm_popped) {
            etask_notify_del(sp, ETASK_EV_POP, alarm_popped, n->user);
            break;
        }
    }
    alarm_rec *a = (alarm_rec *)calloc(1, sizeof(*a));
    if (!a)
        zexit(ZM_UTIL_ETASK, "out of memory for an alarm");
    a->sp = sp;
    a->ms = ms;
    a->start = time_ms();
    a->armed = 1;
    a->ret = ret;
    etask_notify_add(sp, ETASK_EV_POP, alarm_popped, a, alarm_free, nullptr);
    event_timer_add(ms, alarm_expire, a);
}

// Gives -1 without an armed alarm and 0 when overdue: armed at 1000 for 500 ms and asked at 1200,
// it gives 300.
int64_t etask_alarm_left(etask_frame_t *sp)
{
    for (etask_notify_t *n = sp->notifies; n; n = n->next) {
        if (n->cb != alarm_popped)
            continue;
        alarm_rec *a = (alarm_rec *)n->user;
        if (!a->armed)
            return -1;
        int64_t left = a->start + a->ms - time_ms();
        return left < 0 ? 0 : left;
    }
    return -1;
}

// The key pointer is kept, not copied, so it must outlive the task. A repeated key hides the older
// value, which is still released with the task.
void etask_attach(etask_frame_t *sp, const char *key, void *value, etask_free_fn release)
{
    etask_attached_t *a = (etask_attached_t *)calloc(1, sizeof(*a));
    if (!a)
        zexit(ZM_UTIL_ETASK, "out of memory for an attached value");
    a->key = key;
    a->value = value;
    a->release = release;
    a->next = sp->task->attached;
    sp->task->attached = a;
}

void *etask_attached(etask_frame_t *sp, const char *key)
{
    for (etask_attached_t *a = sp->task->attached; a; a = a->next) {
        if (!strcmp(a->key, key))
            return a->value;
    }
    return nullptr;
}

int etask_pool_in_use(void)
{
    return frame_pool.in_use + task_pool.in_use + signal_pool.in_use + notify_pool.in_use;
}
