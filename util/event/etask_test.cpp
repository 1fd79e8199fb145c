// Copyright Vimo. Tests of the task engine driven by the event loop: calls
// and returns, signals, sleeps, notifies, scratch memory, the ready-made
// write frames against a loopback socket, names, dumps and misuse.
#include "util/event/etask.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/testdata.h"
#include "util/event/ejob.h"
#include "util/event/event.h"
#include "util/str.h"
#include "util/thread.h"
#include "util/io/sbuf.h"
#include "util/io/vsock.h"
#include "util/zerr.h"

namespace {

// Drives the task engine through the real event loop and checks what its handlers leave behind.
// Small state-machine handlers append "frame:event" strings to the shared trace, and tests compare
// that list, so the order of steps is checked as well as the results. The Etask fixture clears the
// trace, starts the loop and records the pool count, then drains the loop and compares the count
// after the test. A test therefore has to end or pop the tasks it spawned, often with
// etask_return_async as its last step, which the fixture's drain carries out.
std::vector<std::string> trace;

struct Etask : testing::Test {
    int pools;
    void SetUp() override
    {
        trace.clear();
        event_loop_init();
        pools = etask_pool_in_use();
    }
    // The drain comes first because pops asked for with etask_return_async finish in the loop;
    // counting earlier would find their frames still in use.
    void TearDown() override
    {
        drain();
        // Every frame, task, signal and notify went back to its pool.
        EXPECT_EQ(etask_pool_in_use(), pools);
        event_loop_uninit();
    }
    // Runs the loop until no timer is pending or ms has passed. Running out of time is not
    // reported here, so a stuck task shows up in the checks that follow.
    static void drain(int64_t ms = 30000)
    {
        int64_t end = time_ms() + ms;
        while (event_timer_count() && time_ms() < end)
            event_loop_run_once(50);
    }
};

void mark(etask_frame_t *sp, const char *what)
{
    trace.push_back(std::string(sp->name) + ":" + what);
}

// Returns 7 after a sleep of 10 ms.
void sleeper(etask_frame_t *sp)
{
    switch (etask_state(sp)) {
    case ETASK_S(0):
        mark(sp, "start");
        // The next run enters the state stored here, so it is set before the sleep starts; left at
        // S0, the handler would sleep again on waking.
        etask_state(sp) = ETASK_S(1);
        etask_sleep(sp, 10);
        return;
    case ETASK_S(1):
        mark(sp, sv_fmt("slept %d", etask_retval(sp)));
        etask_return(sp, 7);
        return;
    default:
        etask_unhandled(sp);
    }
}

// Calls the sleeper and returns what it returned plus one.
void caller(etask_frame_t *sp)
{
    switch (etask_state(sp)) {
    case ETASK_S(0):
        etask_state(sp) = ETASK_S(1);
        etask_call("sleeper", sp, sleeper, nullptr, nullptr, nullptr);
        return;
    case ETASK_S(1):
        mark(sp, sv_fmt("child gave %d", etask_retval(sp)));
        etask_return(sp, etask_retval(sp) + 1);
        return;
    default:
        etask_unhandled(sp);
    }
}

struct child_seen {
    int n;
    int32_t retval;
};
// For ETASK_EV_CHILD_RETURN, arg points to an etask_child_ret_t. The value is copied out so the
// test can read it after the task has ended.
void on_child(etask_frame_t *sp, int event, void *user, void *arg)
{
    child_seen *c = (child_seen *)user;
    c->n++;
    c->retval = ((etask_child_ret_t *)arg)->retval;
}

TEST_F(Etask, CallSleepReturnAndTheSpawnersNotify)
{
    etask_frame_t *parent = etask_spawn("parent", nullptr);
    // etask_spawn returns the task's base frame, and the handler frame becomes its child. The
    // empty handler never returns, so this frame stays to receive the notify until the test pops
    // it.
    etask_call("parent", parent, [](etask_frame_t *sp) {}, nullptr, nullptr, nullptr);
    etask_frame_t *top = parent->child;
    child_seen seen = {};
    etask_notify_add(top, ETASK_EV_CHILD_RETURN, on_child, &seen, nullptr, nullptr);
    etask_frame_t *b = etask_spawn("worker", top);
    etask_call("caller", b, caller, nullptr, nullptr, nullptr);
    drain();
    EXPECT_EQ(trace, (std::vector<std::string>{"sleeper:start", "sleeper:slept 0",
                         "caller:child gave 7"}));
    EXPECT_EQ(seen.n, 1);
    EXPECT_EQ(seen.retval, 8);
    // The parent's frame is popped from outside: its task ends.
    etask_return_async(top, 0);
    drain();
    EXPECT_EQ(etask_root(), nullptr);
}

void sleep0(etask_frame_t *sp)
{
    switch (etask_state(sp)) {
    case ETASK_S(0):
        etask_state(sp) = ETASK_S(1);
        etask_sleep(sp, 0);
        return;
    case ETASK_S(1):
        mark(sp, "woke");
        etask_return(sp, 0);
        return;
    }
}

TEST_F(Etask, ZeroSleepReturnsOnlyThroughTheJobQueue)
{
    etask_frame_t *b = etask_spawn("t", nullptr);
    etask_call("sleep0", b, sleep0, nullptr, nullptr, nullptr);
    // Running the frame directly executes S0 within this call. The trace, still empty, shows that
    // a zero sleep does not go on into S1 at once; that takes a pass of the loop.
    etask_run(b->child);
    EXPECT_TRUE(trace.empty());
    drain();
    EXPECT_EQ(trace, std::vector<std::string>{"sleep0:woke"});
}

int released;
void release_note(void *data) { released++; }

// Waits in S1 and ignores USIG1; returns on USIG2.
void sig_handler(etask_frame_t *sp)
{
    switch (etask_state(sp)) {
    case ETASK_S(0):
        etask_state(sp) = ETASK_S(1);
        return;
    case ETASK_S(1):
        return;
    // A signal arrives as ETASK_SIG combined with its number, in place of the state. This case
    // leaves the state alone, so the frame is back in S1 afterwards.
    case ETASK_SIG | ETASK_S(1):
        mark(sp, sv_fmt("usig1 data %s released %d", (const char *)sp->sig_data, released));
        return;
    case ETASK_SIG | ETASK_S(2):
        etask_return(sp, 2);
        return;
    default:
        etask_unhandled(sp);
    }
}

TEST_F(Etask, SignalsKeepTheStateAndReleaseTheirData)
{
    released = 0;
    etask_frame_t *b = etask_spawn("t", nullptr);
    etask_frame_t *f = etask_call("sig", b, sig_handler, nullptr, nullptr, nullptr);
    drain();
    etask_sig(f, ETASK_S(1), (void *)"one", release_note);
    drain();
    // Handled without a state change: back in S1, data released after.
    EXPECT_EQ(trace, std::vector<std::string>{"sig:usig1 data one released 0"});
    EXPECT_EQ(released, 1);
    EXPECT_EQ(etask_state(f), ETASK_S(1));
    // A signal for a frame that is popped first is dropped, data released.
    etask_sig(f, ETASK_S(2), nullptr, nullptr);
    etask_sig(f, ETASK_S(1), (void *)"late", release_note);
    drain();
    // The count goes from 1 to 2 for "late" alone, since the popping signal carried no release
    // function; the trace keeps its single entry.
    EXPECT_EQ(released, 2);
    EXPECT_EQ(trace.size(), 1u);
}

// Moves to S1 once and does nothing on later runs, so a frame with this handler stays until it is
// popped from outside or together with the frame it hangs on. Tests use it where a frame just has
// to exist.
void idle(etask_frame_t *sp)
{
    if (etask_state(sp) == ETASK_S(0))
        etask_state(sp) = ETASK_S(1);
}

int cleanups;
void cleanup_note(void *user, etask_frame_t *sp) { cleanups++; }
void notify_nop(etask_frame_t *sp, int event, void *user, void *arg) {}

TEST_F(Etask, PoppingFreesSpawnedTasksNotifiesAndRefs)
{
    cleanups = 0;
    etask_frame_t *b = etask_spawn("outer", nullptr);
    etask_frame_t *f = etask_call("outer", b, idle, nullptr, nullptr, nullptr);
    etask_frame_t *kid = etask_spawn("kid", f);
    etask_frame_t *kf = etask_call("kid", kid, idle, nullptr, nullptr, nullptr);
    drain();
    etask_frame_t *ref = nullptr;
    etask_ref(kf, &ref);
    EXPECT_EQ(ref, kf);
    // An identical registration replaces the old one: its cleanup runs once.
    etask_notify_add(f, 77, notify_nop, nullptr, cleanup_note, nullptr);
    etask_notify_add(f, 77, notify_nop, nullptr, cleanup_note, nullptr);
    EXPECT_EQ(cleanups, 1);
    // An idle task stays idle: nothing happens without a signal or a run.
    drain();
    EXPECT_EQ(etask_state(f), ETASK_S(1));
    // Only f is popped here. kid goes with it because it was spawned from f, and that is what
    // clears ref, which pointed at kid's frame.
    etask_return_async(f, 0);
    drain();
    EXPECT_EQ(ref, nullptr);
    // One cleanup came from the replaced registration and one from popping f: 1 + 1 = 2.
    EXPECT_EQ(cleanups, 2);
}

void alarmed(etask_frame_t *sp)
{
    switch (etask_state(sp)) {
    case ETASK_S(0):
        etask_state(sp) = ETASK_S(1);
        etask_alarm(sp, 20, false);
        mark(sp, etask_alarm_left(sp) > 0 ? "armed" : "not armed");
        return;
    case ETASK_S(1):
        return;
    case ETASK_SIG | ETASK_SIG_ALARM:
        mark(sp, sv_fmt("alarm in %s left %d", etask_name(sp), (int)etask_alarm_left(sp)));
        etask_return(sp, 3);
        return;
    default:
        etask_unhandled(sp);
    }
}

TEST_F(Etask, AlarmSignalsItsFrame)
{
    etask_frame_t *b = etask_spawn("t", nullptr);
    etask_call("alarmed", b, alarmed, nullptr, nullptr, nullptr);
    drain();
    EXPECT_EQ(trace, (std::vector<std::string>{"alarmed:armed",
                         "alarmed:alarm in t:alarmed.S1->SSIGalarm left -1"}));
}

struct scratch_probe {
    void *first, *again;
    void *small, *big;
};

void scratch_user(etask_frame_t *sp)
{
    scratch_probe *p = (scratch_probe *)sp->data;
    switch (etask_state(sp)) {
    case ETASK_S(0):
        etask_state(sp) = ETASK_S(1);
        // Scratch from etask_alloc follows the stack: it lasts through the child called next and
        // is given back once that child is popped. etask_sock_write relies on this for the record
        // it passes to its frame.
        p->first = etask_alloc(sp, 64);
        etask_call("child", sp, idle, nullptr, nullptr, nullptr);
        etask_return_async(sp->child, 0);
        return;
    case ETASK_S(1):
        etask_state(sp) = ETASK_S(2);
        // The child is gone: the same memory again.
        p->again = etask_alloc(sp, 64);
        p->small = etask_alloc(sp, 16);
        p->big = etask_alloc(sp, 100000);
        etask_return(sp, 0);
        return;
    }
}

TEST_F(Etask, ScratchFollowsTheStack)
{
    scratch_probe p = {};
    etask_frame_t *b = etask_spawn("t", nullptr);
    etask_call("scratch", b, scratch_user, &p, nullptr, nullptr);
    drain();
    EXPECT_EQ(p.again, p.first);
    // The first block is full: each further allocation moves on to a new one.
    auto outside_first = [&](void *x) {
        return (char *)x < (char *)p.first || (char *)x >= (char *)p.first + 64;
    };
    EXPECT_TRUE(outside_first(p.small));
    EXPECT_TRUE(outside_first(p.big));
    EXPECT_NE(p.big, p.small);
}

// Shared by the test and the writer frame through sp->data, so it must outlive the frame. result
// stays 0 until the socket write ends, which the test takes as "not finished"; buf is borrowed
// from the test.
struct writer_job {
    int fd;
    std::string data;
    int result;
    sbuf_t *buf;
};

void writer(etask_frame_t *sp)
{
    writer_job *j = (writer_job *)sp->data;
    switch (etask_state(sp)) {
    case ETASK_S(0):
        etask_state(sp) = ETASK_S(1);
        etask_sock_write(sp, j->fd, j->data.data(), (int)j->data.size(), true);
        return;
    case ETASK_S(1):
        // Saved now because the stream write will replace the return value. This state is reached
        // whether the bytes went out at once or a child frame had to wait.
        j->result = etask_retval(sp);
        etask_state(sp) = ETASK_S(2);
        etask_stream_write(sp, j->buf);
        return;
    case ETASK_S(2):
        etask_return(sp, etask_retval(sp));
        return;
    }
}

// Joins the reader of a test on every way out of it: lets it start, ends the
// stream it reads (so that it cannot wait for more) and waits for it.
struct reader_guard {
    std::thread &t;
    HANDLE go;
    int write_end;
    // The event is set first, since a reader still waiting for it would never reach its read loop
    // and the join would hang. Shutting down the sending side then makes its read return 0. After
    // the test's own join the thread is no longer joinable, and what remains is closing the
    // handle, which this guard owns.
    ~reader_guard()
    {
        SetEvent(go);
        if (t.joinable()) {
            vsock_shutdown(write_end, SD_SEND);
            t.join();
        }
        CloseHandle(go);
    }
};

TEST_F(Etask, SocketAndStreamWritesWaitForRoom)
{
    int p[2];
    vsock_pair(p);
    vsock_set_nonblock(p[0], true);
    // Small socket buffers, and a reader that starts only once the writer
    // has been seen waiting: the write must wait whatever the machine's
    // default buffers would take.
    int small = 4096;
    for (int fd : p) {
        SOCKET s = (SOCKET)vsock_os_socket(fd);
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, (const char *)&small, sizeof(small));
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, (const char *)&small, sizeof(small));
    }
    writer_job j;
    j.fd = p[0];
    // Far more than the socket buffers take at once.
    j.data.assign(1 << 20, 'w');
    j.result = 0;
    sbuf_t sb;
    sbuf_init(&sb, p[0]);
    sbuf_printf(&sb, "tail %d", 42);
    j.buf = &sb;
    // "tail 42" is 7 bytes, so the reader expects 1048576 + 7 = 1048583.
    size_t want = j.data.size() + 7;
    std::string got;
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // got is captured by reference and filled by this thread, so the test must not look at it
    // before the join.
    std::thread reader([&] {
        WaitForSingleObject(go, INFINITE);
        std::vector<char> buf(65536);
        while (got.size() < want) {
            int n = vsock_read(p[1], buf.data(), (int)buf.size());
            if (n <= 0)
                break;
            got.append(buf.data(), n);
        }
    });
    // Declared after reader, so it is destroyed first and joins the thread; destroying a
    // std::thread that is still joinable would end the process. This matters because the ASSERT
    // below can return early.
    reader_guard guard = {reader, go, p[0]};
    etask_frame_t *b = etask_spawn("w", nullptr);
    etask_frame_t *f = etask_call("writer", b, writer, &j, nullptr, nullptr);
    // While it waits, the dump shows the write frame and its progress.
    int64_t end = time_ms() + 60000;
    char *dump = nullptr;
    while (!dump && time_ms() < end) {
        event_loop_run_once(10);
        // A child frame with this name exists only when the first write left some of the data
        // unsent, so finding it proves that the writer had to wait.
        if (f->child && !strcmp(f->child->name, "esock_write_handler"))
            dump = etask_dump("", "  ", b->task, ETASK_DUMP_ALL, nullptr);
    }
    ASSERT_TRUE(dump);
    EXPECT_NE(std::string(dump).find("esock_write_handler.S1 fd"), std::string::npos) << dump;
    EXPECT_NE(std::string(dump).find("\"wwwwwwwwwwwwwwwwwwwwwwwwwwwwww\"..."), std::string::npos);
    free(dump);
    // Seen: the rest may go at the machine's pace.
    int large = 1 << 20;
    for (int fd : p) {
        SOCKET s = (SOCKET)vsock_os_socket(fd);
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, (const char *)&large, sizeof(large));
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, (const char *)&large, sizeof(large));
    }
    SetEvent(go);
    end = time_ms() + 120000;
    // Stops when both writes have finished. A failed write gives a nonzero result too but may
    // leave the buffer pending, so the deadline ends the wait.
    while ((!j.result || sbuf_pending(&sb)) && time_ms() < end)
        event_loop_run_once(50);
    // All written (or given up on): the reader ends at the end of the stream.
    vsock_shutdown(p[0], SD_SEND);
    reader.join();
    EXPECT_EQ(j.result, (int)j.data.size());
    EXPECT_EQ(got.size(), want);
    EXPECT_EQ(got.substr(got.size() - 7), "tail 42");
    EXPECT_EQ(sbuf_pending(&sb), 0);
    sbuf_free(&sb);
    vsock_close(p[0]);
    vsock_close(p[1]);
}

// The cases pin down how a word is read: ETASK_S(n) prints as S or, with ETASK_SIG, as USIG; a
// plain 1 with ETASK_SIG is LSIG1; the 0x2000 kind is SS or SSIG, with names for signals 2, 3 and
// 4.
TEST(EtaskNames, StatesSignalsAndFrames)
{
    struct {
        uint32_t word;
        const char *name;
    } cases[] = {
        {ETASK_S(0), "S0"}, {ETASK_S(12), "S12"}, {ETASK_LS(3), "LS3"}, {0x2005, "SS5"},
        {ETASK_SFINISH, "Sfinish"}, {ETASK_SIG | 1, "LSIG1"}, {ETASK_SIG | ETASK_S(2), "USIG2"},
        {ETASK_SIG | 0x2002, "SSIGalarm"}, {ETASK_SIG | 0x2003, "SSIGchild"},
        {ETASK_SIG | 0x2004, "SSIGretval"}, {ETASK_SIG | 0x2009, "SSIG9"},
    };
    for (auto &c : cases)
        EXPECT_STREQ(etask_state_name(c.word), c.name) << std::hex << c.word;
    EXPECT_STREQ(etask_name(nullptr), "none");
}

// One handler serves both frames: "job" calls "inner" with the same function, and the name check
// keeps inner from calling further.
void named(etask_frame_t *sp)
{
    switch (etask_state(sp)) {
    case ETASK_S(0):
        etask_state(sp) = ETASK_S(1);
        if (!strcmp(sp->name, "job"))
            etask_call("inner", sp, named, nullptr, nullptr, nullptr);
        return;
    case ETASK_S(1): {
        char *stack = etask_stack_name(sp, "notify %s");
        mark(sp, sv_fmt("%s | %s", etask_name(sp), stack));
        free(stack);
        return;
    }
    }
}

TEST_F(Etask, NamesAndStackText)
{
    etask_frame_t *b = etask_spawn("job", nullptr);
    etask_frame_t *f = etask_call("job", b, named, nullptr, nullptr, nullptr);
    drain();
    etask_frame_t *inner = f->child;
    etask_continue(inner, 0);
    etask_run(inner);
    ASSERT_EQ(trace.size(), 1u);
    // The first "inner:" comes from mark. etask_name gives task and frame, with #2 because inner
    // is the second frame of job; the stack text lists the frames from the root.
    EXPECT_EQ(trace[0], "inner:job#2:inner.S1 | notify root:job.S1:inner.S1");
    char *dump = etask_dump("> ", "  ", b->task, ETASK_DUMP_ALL, inner);
    EXPECT_STREQ(dump, "> job\n  job.S1\n  *** inner.S1\n");
    free(dump);
    // Tasks spawned from a frame hang under it: "|" while siblings follow,
    // "." for the last one when the frame has a child frame.
    etask_call("k1", etask_spawn("k1", f), idle, nullptr, nullptr, nullptr);
    etask_call("k2", etask_spawn("k2", f), idle, nullptr, nullptr, nullptr);
    drain();
    dump = etask_dump("", "", b->task, ETASK_DUMP_ALL, nullptr);
    EXPECT_STREQ(dump, "job\njob.S1\n|\\_ k1\n|   k1.S1\n.\\_ k2\n.   k2.S1\ninner.S1\n");
    free(dump);
    // Only the innermost frame without the flags.
    dump = etask_dump("", "", b->task, 0, nullptr);
    EXPECT_STREQ(dump, "job\ninner.S1\n");
    free(dump);
    etask_return_async(f, 0);
}

// A chain of tasks a -> b -> c -> e, each spawned from the frame of the one
// before, highlighted at b's frame.
TEST_F(Etask, DumpSelectsWhatTheHighlightSpawnedAndNamesHandlers)
{
    etask_frame_t *af = etask_call("af", etask_spawn("a", nullptr), idle, nullptr, nullptr,
        nullptr);
    etask_frame_t *bf = etask_call("bf", etask_spawn("b", af), idle, nullptr, nullptr, nullptr);
    etask_frame_t *cf = etask_call("cf", etask_spawn("c", bf), idle, nullptr, nullptr, nullptr);
    etask_frame_t *ef = etask_call("ef", etask_spawn("e", cf), idle, nullptr, nullptr, nullptr);
    drain();
    // ONLY_SELECTED needs SELECTED beside it: without it no frame would count as selected, and the
    // dump would not descend into spawned tasks.
    const int only = ETASK_DUMP_ONLY_SELECTED | ETASK_DUMP_SELECTED;
    struct {
        etask_task_t *task;
        const char *dump;
    } cases[] = {
        // above the highlight nothing is selected
        {af->task, "a\naf.S1\n"},
        // the highlight and the tasks spawned from it, further down too
        {bf->task, "b\n*** bf.S1\n \\_ c\n    cf.S1\n     \\_ e\n        ef.S1\n"},
    };
    for (auto &c : cases) {
        char *dump = etask_dump("", "", c.task, only, bf);
        EXPECT_STREQ(dump, c.dump);
        free(dump);
    }
    // With the handler flag each frame shows its handler by name.
    char *dump = etask_dump("", "", cf->task, ETASK_DUMP_HANDLER, nullptr);
    EXPECT_STREQ(dump, sv_fmt("c\ncf(idle sp %p t %p).S1\n \\_ e\n    ef(idle sp %p t %p).S1\n",
        (void *)cf, nullptr, (void *)ef, nullptr));
    free(dump);
    // b was spawned from af, c from bf and e from cf, so this one pop ends the whole chain.
    etask_return_async(af, 0);
}

// Waits for the job-closed and queue signals and notes them.
void job_waiter(etask_frame_t *sp)
{
    switch (etask_state(sp)) {
    case ETASK_S(0):
        etask_state(sp) = ETASK_S(1);
        return;
    case ETASK_S(1):
        return;
    case ETASK_SIG | ETASK_SIG_EJOB_CLOSED:
        mark(sp, "peer closed");
        return;
    case ETASK_SIG | ETASK_SIG_EJOB_QUEUE:
        mark(sp, "left queue");
        return;
    default:
        etask_unhandled(sp);
    }
}

void job_closed(ejob_end_t *closing, void *arg)
{
    trace.push_back(std::string((const char *)arg) + " told");
}

void job_gone(void *user) { trace.push_back(std::string("destroyed ") + (const char *)user); }

void queue_left(ejob_queue_t *q, ejob_end_t *e, void *arg) { trace.push_back("released"); }

TEST_F(Etask, JobEndsTellEachOtherAndTheQueue)
{
    etask_frame_t *a = etask_call("a", etask_spawn("ta", nullptr), job_waiter, nullptr, nullptr,
        nullptr);
    etask_frame_t *b = etask_call("b", etask_spawn("tb", nullptr), job_waiter, nullptr, nullptr,
        nullptr);
    drain();
    ejob_t *j = ejob_new(job_gone, (void *)"j");
    ejob_open(ejob_end(j, 0), a, job_closed, (void *)"a", false);
    ejob_open(ejob_end(j, 1), b, job_closed, (void *)"b", false);
    ejob_queue_t *q = ejob_queue_new(b, queue_left, nullptr);
    ejob_queue_add(q, ejob_end(j, 0));
    ejob_close(ejob_end(j, 0));
    EXPECT_EQ(ejob_queue_len(q), 0);
    drain();
    // Closing end 0 tells the other end first, then its own, then the queue. The two signals come
    // last and go to b, once as the frame of the other end and once as the frame of the queue; a
    // closed its own end and gets none.
    EXPECT_EQ(trace, (std::vector<std::string>{"b told", "a told", "released", "b:peer closed",
                         "b:left queue"}));
    // Popping the frame closes its end; the job is done with both.
    trace.clear();
    etask_return_async(b, 0);
    drain();
    // End 0 was closed before, so "a told" does not come again; with end 1 closed as well, the job
    // is destroyed.
    EXPECT_EQ(trace, (std::vector<std::string>{"b told", "destroyed j"}));
    // A queue freed closes the ends still in it.
    trace.clear();
    ejob_t *k = ejob_new(job_gone, (void *)"k");
    // End 1 of k is never opened, and the job is still destroyed when end 0 closes: an unopened
    // end does not keep it alive.
    ejob_open(ejob_end(k, 0), nullptr, nullptr, nullptr, false);
    ejob_queue_t *q2 = ejob_queue_new(nullptr, queue_left, nullptr);
    ejob_queue_add(q2, ejob_end(k, 0));
    ejob_queue_free(q2);
    EXPECT_EQ(trace, (std::vector<std::string>{"released", "destroyed k"}));
    ejob_queue_free(q);
    etask_return_async(a, 0);
}

// Opens the pipe while its frame runs in S0 and ends at once, which is why the report says
// opener.S0.
void opener(etask_frame_t *sp)
{
    *(int *)sp->data = vsock_pipe("opened_in_a_task");
    etask_return(sp, 0);
}

TEST_F(Etask, ExitReportNamesWhereDescriptorsWereOpened)
{
    test_lines.clear();
    zerr_sink_add(10, 7, test_capture, this);
    // The opener frame is gone by the time of the report, so its name has to be recorded when the
    // pipe is opened; the switch is therefore on before that.
    vsock_sp_backtrace = true;
    int fd = -1;
    etask_call("opener", etask_spawn("t", nullptr), opener, &fd, nullptr, nullptr);
    drain();
    int plain = vsock_pipe("opened_outside");
    ASSERT_GE(fd, 0);
    // The module end reports what is still open, with where it was opened.
    vsock_uninit();
    vsock_init();
    vsock_sp_backtrace = false;
    zerr_sink_del(test_capture, this);
    std::string report;
    for (const test_line &l : test_lines) {
        if (l.msg.find("socket_memleak") != std::string::npos)
            report = l.msg;
    }
    EXPECT_NE(report.find(sv_fmt("%d: root:t:opener.S0\n", fd)), std::string::npos) << report;
    EXPECT_NE(report.find(sv_fmt("%d: \n", plain)), std::string::npos) << report;
    EXPECT_NE(report.find("were open at exit"), std::string::npos) << report;
    vsock_close(fd);
    vsock_close(plain);
}

TEST_F(Etask, WrongTagIsAnErrorOrFatal)
{
    int fd = vsock_pipe("tagged");
    vsock_tag_set(fd, 0x750000);
    EXPECT_EQ(vsock_tag_check(fd, 0x750000), 0);
    EXPECT_EQ(vsock_tag_check(fd, 0x5b0000), -1);
    // With the flag set, the mismatch that gave -1 ends the process. EXPECT_DEATH runs it in a
    // child process, so this one goes on and has to clear the flag again.
    vsock_tag_assert = true;
    EXPECT_DEATH(vsock_tag_check(fd, 0x5b0000), "invalid socket tag fd\\d+ 750000!=5b0000");
    vsock_tag_assert = false;
    vsock_close(fd);
}

using EtaskDeathTest = Etask;

void reenter(etask_frame_t *sp) { etask_run(sp); }

// The statements die in a child process, so this process keeps its tasks as they were and pops
// them itself at the end.
TEST_F(EtaskDeathTest, MisuseIsFatal)
{
    etask_frame_t *b = etask_spawn("t", nullptr);
    etask_frame_t *f = etask_call("idle", b, idle, nullptr, nullptr, nullptr);
    drain();
    // b already has f as its child, and a call is accepted from the innermost frame alone. f,
    // tried next, is innermost but idle, and is refused because nothing scheduled it to run.
    EXPECT_DEATH(etask_call("x", b, idle, nullptr, nullptr, nullptr),
        "t etask_call\\(\\): not bottom sp");
    EXPECT_DEATH(etask_call("x", f, idle, nullptr, nullptr, nullptr),
        "t:idle.S1 etask_call\\(\\): not scheduled to run");
    EXPECT_DEATH(etask_notify_del(f, 5, notify_nop, nullptr), "idle: cannot find notify");
    EXPECT_DEATH(etask_unhandled(f), "t:idle.S1 unhandled state S1");
    EXPECT_DEATH(etask_state_name(0x20001000), "invalid state/sig type 20001000");
    EXPECT_DEATH(etask_state_name(0x3001), "invalid state S3001");
    EXPECT_DEATH(etask_state_name(ETASK_SIG | 0x4001), "invalid sig SIG4001");
    EXPECT_DEATH(etask_finish(b), "cannot pop the dummy stack entry");
    etask_frame_t *b2 = etask_spawn("r", nullptr);
    etask_call("reenter", b2, reenter, nullptr, nullptr, nullptr);
    EXPECT_DEATH(etask_run(b2->child),
        "r:reenter.S0: etask_run\\(\\) called from inside etask state machine r:reenter.S0");
    // reenter ran in the child process alone; here the frame is still waiting in S0 and is popped
    // instead of run.
    etask_return_async(b2->child, 0);
    etask_return_async(f, 0);
    ejob_t *j = ejob_new(nullptr, nullptr);
    EXPECT_DEATH(ejob_close(ejob_end(j, 0)), "ejob not opened");
    ejob_open(ejob_end(j, 0), nullptr, nullptr, nullptr, false);
    ejob_open(ejob_end(j, 1), nullptr, nullptr, nullptr, false);
    // End 1 is still open, so the job still exists when end 0 is closed a second time; closing end
    // 1 at the end lets the job go.
    ejob_close(ejob_end(j, 0));
    EXPECT_DEATH(ejob_close(ejob_end(j, 0)), "ejob already closed");
    ejob_close(ejob_end(j, 1));
}

} // namespace
