// Copyright Vimo. The install-step runner: nested weighted steps, the step
// path, progress, the "install_step" record, step events and retries.
#pragma once

// Step policy bits for step_run.
enum {
    STEP_RETRY = 1,     // a failed action may be retried through the dialog
    STEP_ERR_EVENT = 2, // a failed step sends the step-error event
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
