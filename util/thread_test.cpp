// Copyright Vimo. Tests of threads, hooks, condition variables and the clock.
#include "util/thread.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "tests/testdata.h"
#include "util/zerr.h"

namespace {

// These tests run real worker threads and check what the thread layer gives back through joins,
// hooks, condition variables, run-once guards and the clock. A worker takes one pointer argument,
// which carries a number, a handle or a shared context, and returns an int that thread_join hands
// to the test. Hooks, the log sink, the raw clock source and simulated time outlive a single test,
// so the tests that use them silence or undo them before they end.
int return_code(void *arg)
{
    return (int)(intptr_t)arg;
}

TEST(Thread, JoinAfterReturnGivesCodeAndFrees)
{
    int before = thread_count();
    thread_t *t = thread_create(return_code, (void *)(intptr_t)42);
    EXPECT_EQ(thread_count(), before + 1);
    // Let the thread finish and drop its reference before the join.
    ASSERT_EQ(WaitForSingleObject((HANDLE)thread_handle(t), INFINITE), WAIT_OBJECT_0);
    // The thread has ended, yet it is still counted: its record stays until thread_join has taken
    // the code.
    EXPECT_EQ(thread_count(), before + 1);
    EXPECT_EQ(thread_join(t), 42);
    EXPECT_EQ(thread_count(), before);
}

int wait_then_return(void *arg)
{
    WaitForSingleObject((HANDLE)arg, INFINITE);
    return -3;
}

TEST(Thread, JoinWhileRunningFreesWhenThreadEnds)
{
    int before = thread_count();
    // Manual reset keeps the event signalled, so the worker gets through even if it starts to wait
    // after SetEvent.
    HANDLE go = CreateEventW(NULL, TRUE, FALSE, NULL);
    thread_t *t = thread_create(wait_then_return, go);
    SetEvent(go);
    EXPECT_EQ(thread_join(t), -3);
    EXPECT_EQ(thread_count(), before);
    CloseHandle(go);
}

HANDLE apc_ran;
void CALLBACK apc_fn(ULONG_PTR) { SetEvent(apc_ran); }

// Worker and joiner depend on each other here: the join needs this thread to end, and this thread
// needs the joiner to run the queued routine. A join that did not wait alertably would hang both.
int queue_apc_to_joiner(void *arg)
{
    QueueUserAPC(apc_fn, (HANDLE)arg, 0);
    // The routine can run only while the joiner waits alertably.
    WaitForSingleObject(apc_ran, INFINITE);
    return 5;
}

TEST(Thread, JoinWaitsOnAfterCompletionRoutine)
{
    HANDLE self;
    // GetCurrentThread gives a pseudo handle that means whichever thread uses it; the worker needs
    // a real handle to reach the joiner.
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
        &self, 0, FALSE, DUPLICATE_SAME_ACCESS);
    apc_ran = CreateEventW(NULL, TRUE, FALSE, NULL);
    thread_t *t = thread_create(queue_apc_to_joiner, self);
    // Running the routine ends an alertable wait early, so the join has to wait again before it
    // can return 5.
    EXPECT_EQ(thread_join(t), 5);
    EXPECT_EQ(WaitForSingleObject(apc_ran, 0), WAIT_OBJECT_0);
    CloseHandle(apc_ran);
    CloseHandle(self);
}

// Hook calls as "name:event@thread".
struct hook_log_t {
    lock_t lock;
    std::vector<std::string> calls;
    // The test does not unregister its hooks, so this flag turns them into no-ops for the threads
    // of later tests.
    bool active;
} hook_log;

void hook_record(const char *name, void *arg)
{
    if (!hook_log.active)
        return;
    lock_enter(&hook_log.lock);
    hook_log.calls.push_back(std::string(name) + ":" +
        std::to_string((intptr_t)arg) + "@" + std::to_string(GetCurrentThreadId()));
    lock_leave(&hook_log.lock);
}
void hook_a(void *arg) { hook_record("a", arg); }
void hook_b(void *arg) { hook_record("b", arg); }

DWORD hook_thread_id;
int note_thread_id(void *)
{
    hook_thread_id = GetCurrentThreadId();
    return 0;
}

TEST(Thread, HooksRunAtOnceInOrderAndEndInReverse)
{
    lock_init(&hook_log.lock);
    hook_log.active = true;
    std::string me = "@" + std::to_string(GetCurrentThreadId());
    thread_hook_add(THREAD_HOOK_START | THREAD_HOOK_END, hook_a, NULL);
    EXPECT_EQ(hook_log.calls, std::vector<std::string>{"a:1" + me});
    // Without THREAD_HOOK_USER a hook is passed the event number (1 for start, 4 for end),
    // whatever argument was registered; with it the hook gets its own argument, here 77.
    thread_hook_add(THREAD_HOOK_START | THREAD_HOOK_END | THREAD_HOOK_USER,
        hook_b, (void *)77);
    EXPECT_EQ(hook_log.calls, (std::vector<std::string>{"a:1" + me, "b:77" + me}));
    // An end-only hook does not run at registration.
    thread_hook_add(THREAD_HOOK_END, hook_a, (void *)99);
    EXPECT_EQ(hook_log.calls.size(), 2u);

    hook_log.calls.clear();
    thread_t *t = thread_create(note_thread_id, NULL);
    thread_join(t);
    std::string th = "@" + std::to_string(hook_thread_id);
    // Start hooks run in order of registration, end hooks backwards. The first "a:4" comes from
    // the end-only hook added last, whose 99 is not passed on.
    EXPECT_EQ(hook_log.calls, (std::vector<std::string>{
        "a:1" + th, "b:77" + th, "a:4" + th, "b:77" + th, "a:4" + th}));
    hook_log.active = false;
}

TEST(Thread, EnterIsOnceAndIdIsSet)
{
    thread_enter();
    thread_enter();
    EXPECT_EQ(thread_id(), GetCurrentThreadId());
}

// `ready` is the condition slept on and `woken` a head count. Both change only under `lock`, so a
// sleeper cannot miss a change between its test and its sleep.
struct cv_case_t {
    lock_t lock;
    cond_t cond;
    int ready;
    int woken;
};

int cv_signal(void *arg)
{
    cv_case_t *c = (cv_case_t *)arg;
    lock_enter(&c->lock);
    c->ready = 1;
    cond_wake(&c->cond);
    lock_leave(&c->lock);
    return 0;
}

struct once_ctx {
    thread_once_t once;
    volatile LONG runs;
    volatile LONG done_seen;
    volatile LONG arrived;
    HANDLE go, all_arrived;
};

void once_body(void *arg)
{
    once_ctx *c = (once_ctx *)arg;
    // The body holds on until every caller has come to the once (those
    // that come while it runs wait; any later one finds it done: the
    // result is the same).
    WaitForSingleObject(c->all_arrived, INFINITE);
    InterlockedIncrement(&c->runs);
}

int once_caller(void *arg)
{
    once_ctx *c = (once_ctx *)arg;
    WaitForSingleObject(c->go, INFINITE);
    // InterlockedIncrement returns the new value, so exactly one caller sees 4. The number must
    // match the threads the test starts; with fewer, the body would wait forever.
    if (InterlockedIncrement(&c->arrived) == 4)
        SetEvent(c->all_arrived);
    thread_once(&c->once, once_body, c);
    // Every caller returns only after the body has finished.
    if (c->runs == 1)
        InterlockedIncrement(&c->done_seen);
    return 0;
}

TEST(Thread, OnceRunsOnceAndCallersWaitForIt)
{
    once_ctx c = {};
    c.go = CreateEventW(NULL, TRUE, FALSE, NULL);
    c.all_arrived = CreateEventW(NULL, TRUE, FALSE, NULL);
    std::vector<thread_t *> threads;
    for (int i = 0; i < 4; i++)
        threads.push_back(thread_create(once_caller, &c));
    SetEvent(c.go);
    for (thread_t *t : threads)
        thread_join(t);
    // all_arrived is still signalled, so a body run a second time would raise `runs` to 2 instead
    // of hanging.
    thread_once(&c.once, once_body, &c);
    EXPECT_EQ(c.runs, 1);
    EXPECT_EQ(c.done_seen, 4);
    CloseHandle(c.go);
    CloseHandle(c.all_arrived);
}

TEST(Thread, CondWake)
{
    ASSERT_TRUE(cond_available());
    cv_case_t c = {};
    lock_init(&c.lock);
    cond_init(&c.cond);
    // Holding the lock before the thread exists keeps cv_signal from setting `ready` until
    // cond_sleep lets go of the lock, so the wake cannot be lost.
    lock_enter(&c.lock);
    thread_t *t = thread_create(cv_signal, &c);
    while (!c.ready)
        EXPECT_EQ(cond_sleep(&c.cond, &c.lock, -1), 1);
    lock_leave(&c.lock);
    thread_join(t);

    lock_enter(&c.lock);
    EXPECT_EQ(cond_sleep(&c.cond, &c.lock, 1), 0);
    lock_leave(&c.lock);
    lock_delete(&c.lock);
}

int cv_wait_all(void *arg)
{
    cv_case_t *c = (cv_case_t *)arg;
    lock_enter(&c->lock);
    c->woken++; // counts the sleepers in, then the woken out
    // The test thread and the other worker may sleep on the same condition; waking just one could
    // pick the worker and leave the test asleep.
    cond_wake_all(&c->cond);
    while (!c->ready)
        cond_sleep(&c->cond, &c->lock, -1);
    c->woken++;
    lock_leave(&c->lock);
    return 0;
}

TEST(Thread, CondWakeAll)
{
    cv_case_t c = {};
    lock_init(&c.lock);
    cond_init(&c.cond);
    thread_t *t1 = thread_create(cv_wait_all, &c);
    thread_t *t2 = thread_create(cv_wait_all, &c);
    lock_enter(&c.lock);
    while (c.woken < 2)
        cond_sleep(&c.cond, &c.lock, -1);
    c.ready = 1;
    cond_wake_all(&c.cond);
    lock_leave(&c.lock);
    thread_join(t1);
    thread_join(t2);
    // Two workers each count once going in and once coming out: 0 to 2 before `ready` is set, then
    // up to 4.
    EXPECT_EQ(c.woken, 4);
    lock_delete(&c.lock);
}

const int64_t *raw_seq;
int64_t raw_seq_next(void) { return *raw_seq++; }

// Runs on a fresh thread so that its clock cache starts empty.
int clock_steps(void *arg)
{
    std::vector<int64_t> *out = (std::vector<int64_t> *)arg;
    for (int i = 0; i < 7; i++)
        out->push_back(time_ms());
    return 0;
}

TEST(Thread, ClockNeverGoesBack)
{
    // 10000 ticks make one millisecond, so 10000000 gives 1000 and 20000001 still gives 2000. The
    // drops to 15000000 and 19990000 hold the result at 2000 until 25000000 gives 2500.
    static const int64_t ticks[] = {
        10000000, 20000000, 20000001, 15000000, 15000000, 19990000, 25000000,
    };
    raw_seq = ticks;
    test_lines.clear();
    const test_modules thread_only = {ZM_UTIL_THREAD};
    zerr_sink_add(10, L_ERR | L_PERR, test_capture_modules, (void *)&thread_only);
    time_raw_source_set(raw_seq_next);
    std::vector<int64_t> got;
    thread_join(thread_create(clock_steps, &got));
    time_raw_source_set(NULL);
    // The sink was given the address of a local, so it has to go before the test returns.
    zerr_sink_del(test_capture_modules, (void *)&thread_only);
    EXPECT_EQ(got, (std::vector<int64_t>{1000, 2000, 2000, 2000, 2000, 2000, 2500}));
    // Reported once per new backward tick; the repeated tick is taken from
    // the cache.
    ASSERT_EQ(test_lines.size(), 2u);
    for (auto &l : test_lines)
        EXPECT_EQ(l.msg.rfind("perr time_backwards ", 0), 0u) << l.msg;
}

TEST(Thread, ClockRealIsMonotonicAndSleepWaits)
{
    int64_t a = time_ms();
    EXPECT_GT(a, 0);
    int64_t last = a;
    for (int i = 0; i < 1000; i++) {
        int64_t t = time_ms();
        EXPECT_GE(t, last);
        last = t;
    }
    sleep_ms(20);
    EXPECT_GE(time_ms() - a, 20);
}

TEST(Thread, SimulatedTime)
{
    time_sim_set(5000, 7);
    EXPECT_EQ(time_ms(), 5007);
    time_sim_suspend(true);
    EXPECT_NE(time_ms(), 5007);
    time_sim_suspend(false);
    EXPECT_EQ(time_ms(), 5007);
    // A base of -1 switches the simulation off, so that later tests read the real clock.
    time_sim_set(-1, 0);
    EXPECT_NE(time_ms(), 5007);
}

} // namespace
