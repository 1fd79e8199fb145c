// Copyright Vimo. Job handles: a job with two ends, each held by one side of
// a piece of work (typically a task frame on each side). Closing one end
// tells the other (signal ETASK_SIG_EJOB_CLOSED to its bound frame and its
// close callback); the job's destructor runs once both ends are done. An end
// bound to a frame closes when the frame is popped; an end may sit in a
// queue, which is told (signal ETASK_SIG_EJOB_QUEUE to its frame) when the
// end leaves it. Misuse is fatal on "util/ejob".
#pragma once

struct etask_frame_t;
struct ejob_t;
struct ejob_end_t;
struct ejob_queue_t;

enum { ETASK_SIG_EJOB_CLOSED = 0x2005, ETASK_SIG_EJOB_QUEUE = 0x2008 };
enum { EJOB_OPEN = 0, EJOB_CLOSING = 1, EJOB_CLOSED = 2 };

typedef void (*ejob_close_fn)(ejob_end_t *closing, void *arg);
typedef void (*ejob_queue_fn)(ejob_queue_t *q, ejob_end_t *end, void *arg);

// A job whose destructor is called with `user` when both ends are done.
ejob_t *ejob_new(void (*destructor)(void *user), void *user);
// End 0 or 1 of the job.
ejob_end_t *ejob_end(ejob_t *j, int side);
// Opens an end: bound to a frame (or none), with a close callback (or none)
// called with the end that closes; no_signals keeps signals from the frame.
void ejob_open(ejob_end_t *e, etask_frame_t *bound, ejob_close_fn cb, void *arg, bool no_signals);
void ejob_close(ejob_end_t *e);
int ejob_state(const ejob_end_t *e);
ejob_t *ejob_of(ejob_end_t *e);

// Queues of job ends: the frame (or none) is signalled and the release
// callback called as an end leaves; freeing the queue closes the ends in it.
ejob_queue_t *ejob_queue_new(etask_frame_t *frame, ejob_queue_fn release, void *arg);
void ejob_queue_add(ejob_queue_t *q, ejob_end_t *e);
int ejob_queue_len(const ejob_queue_t *q);
void ejob_queue_free(ejob_queue_t *q);
