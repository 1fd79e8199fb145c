// Copyright Vimo. The dump of running tasks: each task with its frames, the
// tasks spawned from them as a tree, selected by the ETASK_DUMP_ flags.
#include "util/event/etask.h"

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "util/event/etask_int.h"
#include "util/str.h"
#include "util/thread.h"

using etask_impl::transition;

// Renders a task, and the tasks spawned from its frames, as indented text. etask_dump gives
// dump_task an empty buffer; dump_task appends the task's name line, walks the frames from the
// outside in and calls itself for tasks spawned from a frame, passing down longer prefixes. The
// flags and the highlighted frame decide how far it descends, with spawned_from and on_chain
// answering by walking up the spawner links. The lists are walked live, so a print_fn must not add
// or remove frames or tasks.
static void dump_task(char **out, const char *first, const char *prefix, etask_task_t *t,
    int flags, etask_frame_t *hl);

// Matches the exact frame, not its task: a task spawned from another frame of f's task gives
// false.
static bool spawned_from(etask_task_t *t, etask_frame_t *f)
{
    for (etask_frame_t *s = t->spawner; s; s = s->task->spawner) {
        if (s == f)
            return true;
    }
    return false;
}

static bool on_chain(etask_task_t *t, etask_frame_t *hl)
{
    // t is hl's task or one of the tasks that spawned it, further up.
    for (etask_task_t *x = hl ? hl->task : nullptr; x; x = x->spawner ? x->spawner->task : nullptr) {
        if (x == t)
            return true;
    }
    return false;
}

// Minutes are not folded into hours: 3725042 ms gives 62:05.042.
static void time_fmt(char *buf, size_t n, int64_t ms)
{
    snprintf(buf, n, "%d:%02d.%03d", (int)(ms / 60000), (int)(ms / 1000 % 60), (int)(ms % 1000));
}

static void rtrim(char **s)
{
    if (!*s)
        return;
    size_t n = strlen(*s);
    while (n && (*s)[n - 1] == ' ')
        (*s)[--n] = 0;
}

static void dump_task(char **out, const char *first, const char *prefix, etask_task_t *t,
    int flags, etask_frame_t *hl)
{
    char *line = nullptr;
    str_fmt(&line, "%s%s", first, t->name);
    if (flags & ETASK_DUMP_TIME) {
        char tb[32];
        time_fmt(tb, sizeof(tb), time_ms() - t->created);
        str_catfmt(&line, " %s", tb);
    }
    rtrim(&line);
    str_catfmt(out, "%s\n", line);
    str_free(&line);
    // These flags list the frames from the base down; without them just t->current is shown, and
    // the loop breaks after it.
    bool all = flags & (ETASK_DUMP_ALL | ETASK_DUMP_ONLY_SELECTED | ETASK_DUMP_CHAIN);
    for (etask_frame_t *f = all ? t->base : t->current; f; f = f->child) {
        bool selected = (flags & ETASK_DUMP_ALL) ||
            ((flags & ETASK_DUMP_SELECTED) && (f == hl || (hl && spawned_from(t, hl))));
        // The base frame, at depth 0, gets no line, but tasks spawned from it are still listed
        // below.
        if (f->depth > 0) {
            char tr[160];
            str_fmt(&line, "%s", prefix);
            if (all && f == hl)
                str_catfmt(&line, "*** ");
            if (etask_current() == f)
                str_catfmt(&line, "RUNNING ");
            str_catfmt(&line, "%s", f->name);
            if (flags & ETASK_DUMP_HANDLER) {
                if (f->handler_name)
                    str_catfmt(&line, "(%s", f->handler_name);
                else
                    str_catfmt(&line, "(%p", (void *)f->handler);
                str_catfmt(&line, " sp %p t %p)", (void *)f, f->data);
            }
            str_catfmt(&line, ".%s ", transition(f, tr, sizeof(tr)));
            if (flags & ETASK_DUMP_TIME) {
                char tb[32];
                time_fmt(tb, sizeof(tb), time_ms() - f->start_time);
                str_catfmt(&line, "%s ", tb);
            }
            if (f->print_fn) {
                f->print_fn(&line, f);
                str_catfmt(&line, " ");
            }
            for (etask_notify_t *n = f->notifies; n; n = n->next) {
                if (n->print_fn) {
                    n->print_fn(&line, f, n->user);
                    str_catfmt(&line, " ");
                }
            }
            rtrim(&line);
            str_catfmt(out, "%s\n", line);
            str_free(&line);
        }
        // Skips just the spawned tasks; the loop still goes on to print the next child frame.
        if ((flags & ETASK_DUMP_ONLY_SELECTED) && !selected)
            continue;
        for (etask_task_t *c = f->spawned; c; c = c->next) {
            if ((flags & ETASK_DUMP_CHAIN) && !selected && !on_chain(c, hl))
                continue;
            // Both prefixes add four characters, so under an empty prefix the first of two
            // siblings gets "|\_ k1" and its frame "|   k1.S1".
            const char *conn = c->next ? "|" : f->child ? "." : " ";
            char *p1 = nullptr, *p2 = nullptr;
            str_fmt(&p1, "%s%s\\_ ", prefix, conn);
            str_fmt(&p2, "%s%s   ", prefix, conn);
            dump_task(out, p1, p2, c, flags, hl);
            str_free(&p1);
            str_free(&p2);
        }
        if (!all)
            break;
    }
}

// Returns a heap string that is never null, and is empty for a null t; the caller frees it with
// free().
char *etask_dump(const char *first_prefix, const char *prefix, etask_task_t *t, int flags,
    etask_frame_t *highlight)
{
    char *out = nullptr;
    if (t)
        dump_task(&out, first_prefix ? first_prefix : "", prefix ? prefix : "", t, flags, highlight);
    return out ? out : strdup("");
}

void etask_dump_all(void)
{
    etask_frame_t *root = etask_root();
    char *s = etask_dump("", "", root ? root->task : nullptr, ETASK_DUMP_ALL, nullptr);
    fprintf(stderr, "%s", s);
    if (IsDebuggerPresent())
        OutputDebugStringA(s);
    free(s);
}

