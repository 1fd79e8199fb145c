// Copyright Vimo. The install-step runner: nested weighted steps, the step
// path, progress, the "install_step" record, step events and retries.
#pragma once

// The run modes of a sequence, which its steps are told.
enum { MODE_INSTALL = 1, MODE_UPGRADE = 2, MODE_UNINSTALL = 3 };
const char *mode_name(int mode); // "install", "upgrade", "uninstall"

#include <stddef.h>

// Step policy bits for step_run and the step tables.
enum {
    STEP_RETRY = 1,       // a failed action may be retried through the dialog
    STEP_ERR_EVENT = 2,   // a failed step sends the step-error event
    STEP_BEST_EFFORT = 4, // a failed action is logged by itself; the step is done
    STEP_CALL = 8,        // (tables) no step: a plain call
    STEP_MUST = 16,       // (tables) a failure ends the level in the uninstall too
};

typedef int (*step_fn)(void *ctx);

// Pushes a frame (name may be null: a frame that only carries a weight).
// With announce: logs the new step path and records it.
void step_open(const char *name, int weight, bool announce);
// Pops the innermost frame; with credit its weight counts as done and the
// progress moves. Popping an empty stack is fatal.
void step_close(bool credit);
// Closes the innermost step after `result` and logs "%s ok." or
// "%s failed!"; -1 on failure or when the run was cancelled.
int step_end(int result);
// Opens, runs (retrying per policy), sends the step-start event, ends.
// -1 when the step failed; with STEP_ERR_EVENT the step-error event is sent.
int step_run(const char *name, int weight, step_fn fn, void *ctx, int policy);
// One entry of a step table, a sequence level as data. The action is told
// the level's mode (MODE_INSTALL, MODE_UPGRADE or MODE_UNINSTALL) when it
// takes one.
struct step_def {
    const char *name;        // null: a frame that only carries a weight
    int weight;
    int (*fn)(int mode);     // one of the two is set
    int (*fn_plain)(void);
    int policy;              // STEP_* bits
    step_def(const char *n, int w, int (*f)(int), int p = 0)
        : name(n), weight(w), fn(f), fn_plain(nullptr), policy(p) {}
    step_def(const char *n, int w, int (*f)(void), int p = 0)
        : name(n), weight(w), fn(nullptr), fn_plain(f), policy(p) {}
};
// Runs a level's steps in order: the first failed step ends the level with
// -1. In the uninstall a failed step is only logged (by the runner) and the
// next one runs, unless it is marked STEP_MUST.
int steps_run(const step_def *defs, size_t n, int mode);
template <size_t N>
int steps_run(const step_def (&defs)[N], int mode)
{
    return steps_run(defs, N, mode);
}

// The names of the open frames joined with "->" (per-thread buffer).
const char *step_path(void);
int step_depth(void);

// The recording switch of the "install_step" record.
void step_record_enable(bool on);
bool step_record_enabled(void);
// Writes `value` as the record when recording is allowed.
void step_record_set(const char *value);

// Shown progress in 1/1024 of the bar; never decreases.
int step_progress(void);
// Forgets every frame and all progress (tests).
void step_reset(void);
