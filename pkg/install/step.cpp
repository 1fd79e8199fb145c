// Copyright Vimo. Install steps and progress.
#include "pkg/install/step.h"

#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include "pkg/install/event.h"
#include "pkg/install/options.h"
#include "pkg/install/product.h"
#include "pkg/install/progress.h"
#include "pkg/install/ui.h"
#include "util/str.h"
#include "util/win32/reg.h"
#include "util/zerr.h"

namespace {

// Runs install steps on a stack of weighted frames and derives from it the logged path, the
// registry record and the position of the bar. steps_run walks a table and hands each entry to
// step_run, which opens a frame, runs the action and closes the frame through step_end. Opens and
// closes must pair up, as an overfull or empty stack ends the program. The stack and the progress
// are plain globals without a lock; only the path buffer is per thread.
struct frame {
    char *name;
    int weight;
};

const int MAX_DEPTH = 32;
frame frames[MAX_DEPTH];
int depth;
int completed[MAX_DEPTH]; // per depth: weights of the frames that ended well
int shown;                // the bar's position, in 1/1024
bool recording;

// Weights are percentages of the enclosing frame, so each open frame narrows the span for the next
// depth. With open frames of 100 and 50 and a finished child of 50, the span goes 1024, 1024, 512
// and the value is 50 * 512 / 100 = 256. Each division truncates.
int progress_value(void)
{
    int span = 1024, value = 0;
    for (int i = 0; i <= depth && i < MAX_DEPTH; i++) {
        value += completed[i] * span / 100;
        if (i < depth)
            span = span * frames[i].weight / 100;
    }
    return value;
}

} // namespace

const char *mode_name(int mode)
{
    return mode == MODE_INSTALL ? "install" : mode == MODE_UPGRADE ? "upgrade" : "uninstall";
}

// The next call on the same thread rewrites the buffer, so a caller that keeps the path across
// other steps must copy it. An empty stack gives "".
const char *step_path(void)
{
    thread_local char *path;
    str_cpy(&path, "");
    for (int i = 0; i < depth; i++) {
        if (frames[i].name)
            str_catfmt(&path, "%s%s", *path ? "->" : "", frames[i].name);
    }
    return path;
}

int step_depth(void)
{
    return depth;
}

void step_record_enable(bool on)
{
    recording = on;
}

bool step_record_enabled(void)
{
    return recording;
}

void step_record_set(const char *value)
{
    if (!recording || settings.no_svc || settings.plugin_name)
        return;
    // A failed write of the record is not worth failing the step for.
    reg_set_str(HKEY_LOCAL_MACHINE, PRODUCT_REG_KEY, PRODUCT_REG_INSTALL_STEP, value, REG_SZ);
}

void step_open(const char *name, int weight, bool announce)
{
    if (depth >= MAX_DEPTH)
        zexit(ZM_INSTALL, "progress stack is full");
    // Null marks a frame without a name, which step_path leaves out.
    frames[depth].name = nullptr;
    if (name)
        str_cpy(&frames[depth].name, name);
    frames[depth].weight = weight;
    depth++;
    if (announce) {
        // Built after the push, so the path ends with the new step itself.
        const char *path = step_path();
        zerr(ZM_INSTALL | L_NOTICE, "%s", path);
        step_record_set(path);
    }
}

void step_close(bool credit)
{
    if (!depth)
        zexit(ZM_INSTALL, "progress stack is empty");
    depth--;
    str_free(&frames[depth].name);
    if (!credit)
        return;
    // depth now indexes the frame just popped, so its weight is credited at its own level.
    completed[depth] += frames[depth].weight;
    int value = progress_value();
    // The value can fall below what is shown: a child brings the bar to 256, its parent closes
    // without credit, and a sibling of 10 then gives only 102.
    if (value > shown) {
        shown = value;
        ui_progress_pos(shown);
    }
}

int step_end(int result)
{
    char *path = nullptr;
    // Copied before the close, which takes this step's name out of the path.
    str_cpy(&path, step_path());
    int rv = 0;
    if (result) {
        step_close(false);
        zerr(ZM_INSTALL | L_ERR, "%s failed!", path);
        rv = -1;
    } else {
        step_close(true);
        zerr(ZM_INSTALL | L_NOTICE, "%s ok.", path);
        // Looked at only after a success: the finished step keeps its credit and its "ok." line,
        // but the caller gets -1 and stops.
        if (settings.cancelled) {
            zerr(ZM_INSTALL | L_ERR, "installation cancelled");
            rv = -1;
        }
    }
    str_free(&path);
    return rv;
}

int step_run(const char *name, int weight, step_fn fn, void *ctx, int policy)
{
    step_open(name, weight, true);
    char *path = nullptr;
    // The action may open steps of its own, which rewrite the shared path buffer.
    str_cpy(&path, step_path());
    int result = fn(ctx);
    // Cleared before the retry loop, so a best-effort failure never brings up the dialog.
    if (policy & STEP_BEST_EFFORT)
        result = 0;
    // There is no limit on the rounds; the user's answer, a success or a cancellation ends them.
    while (result && (policy & STEP_RETRY) && !settings.silent && !settings.cancelled) {
        zerr(ZM_INSTALL | L_ERR, "%s failed!", path);
        if (!ui_box_install_failed())
            break;
        zerr(ZM_INSTALL | L_NOTICE, "%s retry", path);
        result = fn(ctx);
    }
    // Sent once per step, after the action and any retries have run.
    install_event("www_dl_win_install_step_start", sv_fmt("{\"step\":%5.s}", path));
    int rv = step_end(result);
    if (rv && (policy & STEP_ERR_EVENT)) {
        install_event("www_dl_win_install_step_err",
            sv_fmt("{\"step\":%5.s, \"err\": \"failed\"}", path));
    }
    str_free(&path);
    return rv;
}

namespace {

// Carries both the entry and the mode through the single context pointer of step_fn.
struct table_call {
    const step_def *def;
    int mode;
};

int table_step(void *ctx)
{
    table_call *c = (table_call *)ctx;
    return c->def->fn ? c->def->fn(c->mode) : c->def->fn_plain();
}

} // namespace

int steps_run(const step_def *defs, size_t n, int mode)
{
    for (size_t i = 0; i < n; i++) {
        const step_def &d = defs[i];
        table_call c = {&d, mode};
        int r;
        // A plain call opens no frame, and only a negative result counts as its failure; step_run
        // takes any nonzero result as one.
        if (d.policy & STEP_CALL)
            r = table_step(&c) < 0 && !(d.policy & STEP_BEST_EFFORT) ? -1 : 0;
        else
            r = step_run(d.name, d.weight, table_step, &c, d.policy);
        if (r < 0 && (mode != MODE_UNINSTALL || (d.policy & STEP_MUST)))
            return -1;
    }
    return 0;
}

int step_progress(void)
{
    return shown;
}

void step_reset(void)
{
    // Closing one by one frees the names, and without credit the bar is not touched.
    while (depth)
        step_close(false);
    memset(completed, 0, sizeof(completed));
    shown = 0;
    recording = false;
}
