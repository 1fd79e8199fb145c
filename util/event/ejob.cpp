// Copyright Vimo. Job handles.
#include "util/event/ejob.h"

#include <stdlib.h>

#include "util/event/etask.h"
#include "util/zerr.h"

// Pairs up the two ends of a job so that whoever holds one end learns when the other is closed.
// Both ends live inside the ejob_t allocation. ejob_open arms an end; ejob_close tells the other
// end if it is open, runs the end's own callback, takes it out of its queue and frees the job once
// both sides are done. Popping the bound frame reaches the same ejob_close through bound_popped.
// End pointers stay valid only until that free.
struct ejob_end_t {
    ejob_t *job;
    int side;
    bool opened;
    int state;
    etask_frame_t *bound;
    bool no_signals;
    ejob_close_fn cb;
    void *cb_arg;
    ejob_queue_t *queue;
    ejob_end_t *qnext;
};

struct ejob_t {
    ejob_end_t ends[2];
    void (*destructor)(void *user);
    void *user;
};

struct ejob_queue_t {
    ejob_end_t *head;
    etask_frame_t *frame;
    ejob_queue_fn release;
    void *arg;
};

static void bound_popped(etask_frame_t *sp, int event, void *user, void *arg)
{
    ejob_end_t *e = (ejob_end_t *)user;
    if (e->state == EJOB_OPEN)
        ejob_close(e);
}

ejob_t *ejob_new(void (*destructor)(void *user), void *user)
{
    ejob_t *j = (ejob_t *)calloc(1, sizeof(*j));
    if (!j)
        zexit(ZM_UTIL_EJOB, "out of memory for a job");
    for (int i = 0; i < 2; i++) {
        j->ends[i].job = j;
        j->ends[i].side = i;
    }
    j->destructor = destructor;
    j->user = user;
    return j;
}

ejob_end_t *ejob_end(ejob_t *j, int side) { return &j->ends[side ? 1 : 0]; }
ejob_t *ejob_of(ejob_end_t *e) { return e->job; }
// An end that was never opened also reads EJOB_OPEN, as calloc leaves its state at 0.
int ejob_state(const ejob_end_t *e) { return e->state; }

void ejob_open(ejob_end_t *e, etask_frame_t *bound, ejob_close_fn cb, void *arg, bool no_signals)
{
    if (e->opened)
        zexit(ZM_UTIL_EJOB, "ejob already opened");
    e->opened = true;
    e->state = EJOB_OPEN;
    e->bound = bound;
    e->cb = cb;
    e->cb_arg = arg;
    e->no_signals = no_signals;
    if (bound)
        etask_notify_add(bound, ETASK_EV_POP, bound_popped, e, nullptr, nullptr);
}

static void queue_remove(ejob_end_t *e)
{
    ejob_queue_t *q = e->queue;
    ejob_end_t **p = &q->head;
    while (*p && *p != e)
        p = &(*p)->qnext;
    if (!*p)
        zexit(ZM_UTIL_EJOB, "ejob not in queue");
    *p = e->qnext;
    e->qnext = nullptr;
    e->queue = nullptr;
    if (q->release)
        q->release(q, e, q->arg);
    if (q->frame)
        etask_sig(q->frame, ETASK_SIG_EJOB_QUEUE, q, nullptr);
}

void ejob_close(ejob_end_t *e)
{
    if (!e->opened)
        zexit(ZM_UTIL_EJOB, "ejob not opened");
    if (e->state != EJOB_OPEN)
        zexit(ZM_UTIL_EJOB, "ejob already closed");
    // Marked before any callback runs: if the other side answers by closing its own end, that
    // nested call sees EJOB_CLOSING here, sends nothing back and leaves the freeing to this call.
    e->state = EJOB_CLOSING;
    if (e->bound) {
        // Searched for first, because etask_notify_del exits the process when nothing matches.
        etask_notify_t *n = e->bound->notifies;
        while (n && !(n->cb == bound_popped && n->user == e))
            n = n->next;
        // Closing from the pop itself: the registration goes with the frame.
        if (n)
            etask_notify_del(e->bound, ETASK_EV_POP, bound_popped, e);
    }
    ejob_t *j = e->job;
    ejob_end_t *other = &j->ends[!e->side];
    if (other->opened && other->state == EJOB_OPEN) {
        if (other->bound && !other->no_signals)
            etask_sig(other->bound, ETASK_SIG_EJOB_CLOSED, e, nullptr);
        if (other->cb)
            other->cb(e, other->cb_arg);
    }
    if (e->cb)
        e->cb(e, e->cb_arg);
    if (e->queue)
        queue_remove(e);
    // An end never opened counts as done. With both open, the first close stops at EJOB_CLOSED and
    // the second frees the job, after which both end pointers are dead.
    if (!other->opened || other->state == EJOB_CLOSED) {
        if (j->destructor)
            j->destructor(j->user);
        free(j);
        return;
    }
    e->state = EJOB_CLOSED;
}

ejob_queue_t *ejob_queue_new(etask_frame_t *frame, ejob_queue_fn release, void *arg)
{
    ejob_queue_t *q = (ejob_queue_t *)calloc(1, sizeof(*q));
    if (!q)
        zexit(ZM_UTIL_EJOB, "out of memory for a job queue");
    q->frame = frame;
    q->release = release;
    q->arg = arg;
    return q;
}

void ejob_queue_add(ejob_queue_t *q, ejob_end_t *e)
{
    if (e->queue)
        zexit(ZM_UTIL_EJOB, "ejob already in a queue");
    ejob_end_t **p = &q->head;
    while (*p)
        p = &(*p)->qnext;
    *p = e;
    e->queue = q;
}

int ejob_queue_len(const ejob_queue_t *q)
{
    int n = 0;
    for (ejob_end_t *e = q->head; e; e = e->qnext)
        n++;
    return n;
}

void ejob_queue_free(ejob_queue_t *q)
{
    while (ejob_end_t *e = q->head) {
        if (e->state == EJOB_OPEN) {
            ejob_close(e);
        } else {
            // An end whose close is under way is just unlinked, without release or signal; its
            // ejob_close then finds queue null and skips queue_remove.
            q->head = e->qnext;
            e->queue = nullptr;
        }
    }
    free(q);
}
