// Copyright Vimo. Tests of the job and timer queue, the descriptor-event
// registry, the wait back end (AFD and its select fall-back) against real
// sockets, pipes and events, the long-callback monitor and the pools.
#include "util/event/event.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/testdata.h"
#include "util/event/pool.h"
#include "util/thread.h"
#include "util/win32/compat_sys.h"
#include "util/io/vsock.h"
#include "util/zerr.h"

namespace {

std::vector<std::string> fired;
void note(void *arg) { fired.push_back((const char *)arg); }
void note2(void *arg) { fired.push_back(std::string("2:") + (const char *)arg); }

struct Event : testing::Test {
    void SetUp() override
    {
        fired.clear();
        test_lines.clear();
        zerr_sink_add(10, 7, test_capture, this);
        event_loop_init();
    }
    void TearDown() override
    {
        event_loop_uninit();
        zerr_sink_del(test_capture, this);
        event_long_cb_ms = 0;
    }
    // Runs the loop until nothing is queued (or, for a loop that never
    // empties, half a minute has passed).
    void drain()
    {
        int64_t end = time_ms() + 30000;
        while (event_timer_count() && time_ms() < end)
            event_loop_run_once(50);
    }
};

TEST_F(Event, JobsInOrderAndTimersByExpiry)
{
    static const char *names[] = {"t40", "t10", "t30", "t0", "t20", "t50", "t25", "t5"};
    static const int ms[] = {40, 10, 30, 0, 20, 50, 25, 5};
    event_job_add(note, (void *)"j1");
    for (int i = 0; i < 8; i++)
        event_timer_add(ms[i], note, (void *)names[i]);
    event_job_add(note, (void *)"j2");
    drain();
    std::vector<std::string> want = {"j1", "t0", "j2", "t5", "t10", "t20", "t25", "t30", "t40",
        "t50"};
    EXPECT_EQ(fired, want);
}

TEST_F(Event, RearmMovesTheEntry)
{
    event_timer_add(5000, note, (void *)"a");
    int64_t first = event_timer_expiry(note, (void *)"a");
    event_timer_add(10000, note, (void *)"a");
    EXPECT_EQ(event_timer_count(), 1);
    EXPECT_GE(event_timer_expiry(note, (void *)"a"), first + 4000);
    // Re-armed with 0 ms: off the heap, to the end of the job list.
    event_job_add(note, (void *)"b");
    event_timer_add(0, note, (void *)"a");
    EXPECT_EQ(event_timer_count(), 2);
    event_loop_run_once(0);
    EXPECT_EQ(fired, (std::vector<std::string>{"b", "a"}));
    // Same argument, other callback: another entry.
    event_timer_add(20, note, (void *)"c");
    event_timer_add(10, note2, (void *)"c");
    EXPECT_EQ(event_timer_count(), 2);
    event_timer_del(note, (void *)"c");
    event_timer_del(note, (void *)"never added");
    EXPECT_EQ(event_timer_count(), 1);
    drain();
    EXPECT_EQ(fired.back(), "2:c");
}

int periodic_n;
void periodic(void *) { periodic_n++; }

TEST_F(Event, PeriodicTimerRepeatsUntilDeleted)
{
    periodic_n = 0;
    event_timer_set(5, periodic, nullptr, 1);
    int64_t end = time_ms() + 30000;
    while (periodic_n < 3 && time_ms() < end)
        event_loop_run_once(50);
    EXPECT_GE(periodic_n, 3);
    EXPECT_EQ(event_timer_count(), 1);
    event_timer_del(periodic, nullptr);
    EXPECT_EQ(event_timer_count(), 0);
}

int64_t expected_expiry[300];
std::vector<int64_t> fired_expiry;
void note_key(void *arg) { fired_expiry.push_back(expected_expiry[*(int *)arg]); }

int slow_ticks;
void slow_tick(void *) { slow_ticks++; Sleep(15); }
void readd_job(void *arg) { (*(int *)arg)++; event_job_add(readd_job, arg); }

TEST_F(Event, ARoundEndsEvenWhenCallbacksRequeueThemselves)
{
    // A periodic timer slower than its period, and a job that queues itself
    // again: each runs once a round.
    slow_ticks = 0;
    int readds = 0;
    event_timer_set(5, slow_tick, nullptr, 1);
    event_job_add(readd_job, &readds);
    // Until the clock (whose tick may be coarse) shows the timer due.
    while (time_ms() < event_timer_expiry(slow_tick, nullptr))
        Sleep(5);
    event_loop_run_once(0);
    EXPECT_EQ(slow_ticks, 1);
    EXPECT_EQ(readds, 1);
    event_timer_del(slow_tick, nullptr);
    event_timer_del(readd_job, &readds);
}

TEST_F(Event, ManyTimersKeepTheHeapOrdered)
{
    // A shuffled set through inserts, re-arms and deletes.
    static int keys[300];
    for (int i = 0; i < 300; i++) {
        keys[i] = i;
        event_timer_add(1 + (i * 7919) % 200, note_key, &keys[i]);
    }
    for (int i = 0; i < 300; i += 3)
        event_timer_add(1 + (i * 31) % 200, note_key, &keys[i]);
    for (int i = 1; i < 300; i += 5)
        event_timer_del(note_key, &keys[i]);
    int n = 0;
    for (int i = 0; i < 300; i++) {
        expected_expiry[i] = event_timer_expiry(note_key, &keys[i]);
        if (i % 5 == 1)
            EXPECT_EQ(expected_expiry[i], -1);
        else
            n++;
    }
    EXPECT_EQ(event_timer_count(), n);
    fired_expiry.clear();
    drain();
    EXPECT_EQ((int)fired_expiry.size(), n);
    EXPECT_TRUE(std::is_sorted(fired_expiry.begin(), fired_expiry.end()));
}

void fd_note(int fd, void *arg) { fired.push_back((const char *)arg); }

TEST_F(Event, RegistrationsAreSortedByArgument)
{
    static char a[2], b[2];
    char *lo = +a < +b ? a : b, *hi = +a < +b ? b : a;
    event_fd_add(7, VSOCK_READ, fd_note, hi);
    event_fd_add(7, VSOCK_READ, fd_note, lo);
    event_fd_add(7, VSOCK_READ | VSOCK_WRITE, fd_note, nullptr);
    void *args[4];
    ASSERT_EQ(event_fd_args(7, VSOCK_READ, args, 4), 3);
    EXPECT_EQ(args[0], nullptr);
    EXPECT_EQ(args[1], lo);
    EXPECT_EQ(args[2], hi);
    EXPECT_EQ(event_fd_types(7), VSOCK_READ | VSOCK_WRITE);
    event_fd_del(7, VSOCK_WRITE, fd_note, nullptr);
    EXPECT_EQ(event_fd_types(7), VSOCK_READ);
    event_fd_del(7, VSOCK_READ, fd_note, nullptr);
    event_fd_del(7, VSOCK_READ, fd_note, lo);
    event_fd_del(7, VSOCK_READ, fd_note, hi);
    EXPECT_EQ(event_fd_types(7), 0);
}

using EventDeathTest = Event;

TEST_F(EventDeathTest, RegistryMisuseIsFatal)
{
    static char x;
    event_fd_add(9, VSOCK_READ, fd_note, &x);
    EXPECT_DEATH(event_fd_add(9, VSOCK_READ, fd_note, &x), "event already exists");
    EXPECT_DEATH(event_fd_del(9, VSOCK_WRITE, fd_note, &x), "event not found");
    event_fd_del(9, VSOCK_READ, fd_note, &x);
    int p[2];
    vsock_pair(p);
    event_fd_add(p[0], VSOCK_READ | VSOCK_EXCEPT, fd_note, &x);
    EXPECT_DEATH(vsock_close(p[0]), "types 5 on close");
    event_fd_del(p[0], VSOCK_READ | VSOCK_EXCEPT, fd_note, &x);
    vsock_close(p[0]);
    vsock_close(p[1]);
    pool_t pool = POOL_INIT(16);
    void *e = pool_alloc(&pool);
    pool.total++; // as if an element went missing
    EXPECT_DEATH(pool_uninit(&pool), "pools_uninit: sz 2 != n 1");
    pool.total--;
    pool_free(e);
    pool_uninit(&pool);
}

// The queue and the registry are the loop thread's alone.
TEST_F(EventDeathTest, CallsOffTheLoopThreadAreFatal)
{
    auto off_loop = [](void (*call)()) {
        std::thread t(call);
        t.join();
    };
    EXPECT_DEATH(off_loop([] { event_job_add(note, (void *)"x"); }),
        "event_timer_set called off the loop thread");
    EXPECT_DEATH(off_loop([] { event_fd_add(9, VSOCK_READ, fd_note, nullptr); }),
        "event_fd_add called off the loop thread");
    EXPECT_DEATH(off_loop([] { event_loop_run_once(0); }),
        "event_loop_run_once called off the loop thread");
    // Waking the loop is for other threads.
    std::thread([] { event_loop_wake(); }).join();
}

// The timer pool goes at exit; an entry still queued then is reported (the
// spare entry the queue keeps is not).
TEST_F(EventDeathTest, TimerPoolIsTornDownAtExit)
{
    EXPECT_EXIT({
        // (the capture's lines are gone by the time the exit work runs)
        zerr_sink_del(test_capture, this);
        event_timer_add(60000, note, (void *)"left");
        exit(0);
    }, testing::ExitedWithCode(0), "pools_uninit: memory leak 1 allocated elm");
}

// Runs the loop until `n` callbacks were noted or half a minute passed.
void run_for(size_t n)
{
    int64_t end = time_ms() + 30000;
    while (fired.size() < n && time_ms() < end)
        event_loop_run_once(100);
}

void socket_events(void)
{
    int p[2];
    vsock_pair(p);
    vsock_set_nonblock(p[1], true);
    event_fd_add(p[1], VSOCK_READ, fd_note, (void *)"read");
    event_loop_run_once(0);
    EXPECT_TRUE(fired.empty());
    vsock_write(p[0], "x", 1);
    run_for(1);
    EXPECT_EQ(fired, std::vector<std::string>{"read"});
    // Level-triggered: still readable until the byte is taken.
    fired.clear();
    run_for(1);
    EXPECT_EQ(fired.size(), 1u);
    char c;
    vsock_read(p[1], &c, 1);
    fired.clear();
    event_loop_run_once(50);
    EXPECT_TRUE(fired.empty());
    event_fd_add(p[1], VSOCK_WRITE, fd_note, (void *)"write");
    run_for(1);
    EXPECT_EQ(fired, std::vector<std::string>{"write"});
    event_fd_del(p[1], VSOCK_WRITE, fd_note, (void *)"write");
    // A blocking wait on the descriptor in between does not lose the watch.
    int types = VSOCK_READ;
    EXPECT_EQ(vsock_wait(p[1], &types, 0), 0);
    fired.clear();
    vsock_write(p[0], "y", 1);
    run_for(1);
    EXPECT_EQ(fired, std::vector<std::string>{"read"});
    // The peer closing is readable (the end of the stream).
    vsock_read(p[1], &c, 1);
    fired.clear();
    vsock_close(p[0]);
    run_for(1);
    EXPECT_EQ(fired, std::vector<std::string>{"read"});
    EXPECT_EQ(vsock_read(p[1], &c, 1), 0);
    event_fd_del(p[1], VSOCK_READ, fd_note, (void *)"read");
    event_loop_run_once(0);
    EXPECT_EQ(event_armed_count(), 0);
    vsock_close(p[1]);
}

TEST_F(Event, SocketEventsThroughAfd)
{
    // Wine 8 has the AFD device and its poll request; Windows has had them
    // since NT.
    EXPECT_TRUE(event_afd_active());
    socket_events();
}

TEST_F(Event, SocketEventsThroughTheSelectFallBack)
{
    event_loop_uninit();
    event_afd_off = true;
    event_loop_init();
    event_afd_off = false;
    EXPECT_FALSE(event_afd_active());
    socket_events();
}

TEST_F(Event, AnNtdllWithoutThePollCallsFallsBackToSelect)
{
    for (compat_sys_id missing : {COMPAT_NtCreateFile, COMPAT_NtDeviceIoControlFile}) {
        SCOPED_TRACE(compat_sys_name(missing));
        event_loop_uninit();
        test_defer restore{[] {
            compat_sys_restore();
            event_loop_uninit();
            event_loop_init();
        }};
        compat_sys_replace(missing, nullptr);
        event_loop_init();
        fired.clear();
        EXPECT_FALSE(event_afd_active());
        socket_events();
    }
    EXPECT_TRUE(event_afd_active());
}

// A socket number closed off the loop thread (which leaves the back end
// uninformed) and taken again by another socket: the new socket is watched,
// not the one that went.
void number_reuse(void)
{
    // A listener of the test's own, outside the descriptor layer.
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof(a);
    bind(l, (sockaddr *)&a, sizeof(a));
    getsockname(l, (sockaddr *)&a, &len);
    listen(l, 1);
    int old_fd = vsock_tcp(true);
    event_fd_add(old_fd, VSOCK_READ, fd_note, (void *)"old");
    event_loop_run_once(0);
    event_fd_del(old_fd, VSOCK_READ, fd_note, (void *)"old");
    std::thread([old_fd] { vsock_close(old_fd); }).join();
    // A socket of the test's own takes the old socket's handle value once it
    // is free, so that the new socket has another one.
    SOCKET hold = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    int fd = vsock_tcp(false);
    int connected = vsock_connect(fd, "127.0.0.1", ntohs(a.sin_port));
    SOCKET peer = accept(l, nullptr, nullptr);
    vsock_set_nonblock(fd, true);
    event_fd_add(fd, VSOCK_READ, fd_note, (void *)"new");
    send(peer, "x", 1, 0);
    run_for(1);
    event_fd_del(fd, VSOCK_READ, fd_note, (void *)"new");
    event_loop_run_once(0);
    vsock_close(fd);
    closesocket(peer);
    closesocket(hold);
    closesocket(l);
    EXPECT_EQ(fd, old_fd);
    EXPECT_EQ(connected, 0);
    EXPECT_EQ(fired, std::vector<std::string>{"new"});
}

TEST_F(Event, AReusedSocketNumberIsWatchedAnew)
{
    for (bool afd_off : {false, true}) {
        SCOPED_TRACE(afd_off ? "select" : "afd");
        fired.clear();
        event_loop_uninit();
        event_afd_off = afd_off;
        event_loop_init();
        event_afd_off = false;
        number_reuse();
    }
}

TEST_F(Event, LocalShutdownReportsReady)
{
    int p[2];
    vsock_pair(p);
    event_fd_add(p[0], VSOCK_READ, fd_note, (void *)"r");
    event_fd_add(p[0], VSOCK_EXCEPT, fd_note, (void *)"e");
    vsock_shutdown(p[0], SD_BOTH);
    event_loop_run_once(0);
    EXPECT_NE(std::find(fired.begin(), fired.end(), "r"), fired.end());
    EXPECT_NE(std::find(fired.begin(), fired.end(), "e"), fired.end());
    event_fd_del(p[0], VSOCK_READ, fd_note, (void *)"r");
    event_fd_del(p[0], VSOCK_EXCEPT, fd_note, (void *)"e");
    vsock_close(p[0]);
    vsock_close(p[1]);
}

TEST_F(Event, PipeDescriptorTurnsReadable)
{
    std::string name = "event_test_" + std::to_string(GetCurrentProcessId());
    std::wstring path = test_wide("\\\\.\\pipe\\wyn_" + name);
    HANDLE srv = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
        4096, 4096, 0, nullptr);
    int fd = vsock_pipe(name.c_str());
    ASSERT_EQ(vsock_connect(fd, nullptr, 0), 0);
    vsock_set_nonblock(fd, true);
    ConnectNamedPipe(srv, nullptr);
    event_fd_add(fd, VSOCK_READ, fd_note, (void *)"pipe");
    event_fd_add(fd, VSOCK_WRITE, fd_note, (void *)"pipe-w");
    run_for(1);
    EXPECT_EQ(fired, std::vector<std::string>{"pipe-w"});
    event_fd_del(fd, VSOCK_WRITE, fd_note, (void *)"pipe-w");
    fired.clear();
    std::thread writer([&] {
        Sleep(50);
        DWORD n;
        WriteFile(srv, "hi", 2, &n, nullptr);
    });
    run_for(1);
    writer.join();
    EXPECT_EQ(fired, std::vector<std::string>{"pipe"});
    char buf[4];
    EXPECT_EQ(vsock_read(fd, buf, 4), 2);
    EXPECT_EQ(std::string(buf, 2), "hi");
    event_fd_del(fd, VSOCK_READ, fd_note, (void *)"pipe");
    event_loop_run_once(0);
    vsock_close(fd);
    // The record is gone once the back end dropped its references.
    EXPECT_EQ(vsock_flags(fd), 0u);
    CloseHandle(srv);
}

TEST_F(Event, EventHandleSignalledFromAnotherThread)
{
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    int fd = vsock_event(ev);
    event_fd_add(fd, VSOCK_READ, fd_note, (void *)"event");
    event_loop_run_once(0);
    std::thread setter([&] {
        Sleep(50);
        SetEvent(ev);
    });
    int64_t start = time_ms();
    // The registered wait wakes the loop out of a long wait.
    event_loop_run_once(10000);
    int64_t took = time_ms() - start;
    setter.join();
    if (fired.empty())
        run_for(1);
    EXPECT_EQ(fired, std::vector<std::string>{"event"});
    EXPECT_LT(took, 9000);
    event_fd_del(fd, VSOCK_READ, fd_note, (void *)"event");
    event_loop_run_once(0);
    vsock_close(fd);
}

// A pause long against the 20 ms threshold and the 10 ms expectation below,
// short against the 10 s ones, also on a clock that moves in steps (Wine
// updates the shared interrupt time now and then).
const DWORD PAUSE_MS = 200;

void slow_job(void *) { Sleep(PAUSE_MS); }

bool logged(const char *part, int level = -1)
{
    for (const test_line &l : test_lines) {
        if (l.msg.find(part) != std::string::npos && (level < 0 || (l.flags & L_MASK) == level))
            return true;
    }
    return false;
}

TEST_F(Event, LongCallbacksAndKnownIssues)
{
    int32_t old = zerr_thresholds[ZM_INDEX(ZM_UTIL_EVENT)];
    zerr_thresholds[ZM_INDEX(ZM_UTIL_EVENT)] = L_DEBUG;
    event_job_add(slow_job, nullptr);
    event_loop_run_once(0);
    EXPECT_FALSE(logged("long callback"));
    event_long_cb_ms = 20;
    event_job_add(slow_job, nullptr);
    event_loop_run_once(0);
    EXPECT_TRUE(logged(" job: ", L_ERR));
    // Within its expected time and over the threshold: "ok" at NOTICE.
    test_lines.clear();
    event_cb_begin();
    event_known_begin("ipc_cmd", 10000, "quit");
    Sleep(PAUSE_MS);
    event_known_end();
    EXPECT_TRUE(logged("long callback in known issue ipc_cmd quit: ", L_NOTICE));
    EXPECT_TRUE(logged("ok (<10000ms)"));
    // Within its expected time, under the threshold: nothing.
    test_lines.clear();
    event_long_cb_ms = 10000;
    event_known_begin("ipc_cmd", 10000, "quit");
    Sleep(PAUSE_MS);
    event_known_end();
    EXPECT_TRUE(test_lines.empty());
    // Over its expected time: reported at the monitor's level.
    event_known_begin("ipc_cmd", 10, "quit");
    Sleep(PAUSE_MS);
    event_known_end();
    EXPECT_TRUE(logged("(>10ms)", L_ERR));
    // The callback had already run long before the bracket began.
    test_lines.clear();
    event_long_cb_ms = 20;
    event_cb_begin();
    Sleep(PAUSE_MS);
    event_known_begin("ipc_cmd", 0, "quit");
    event_known_end();
    EXPECT_TRUE(logged("long callback before known issue ipc_cmd quit: "));
    zerr_thresholds[ZM_INDEX(ZM_UTIL_EVENT)] = old;
}

TEST_F(Event, MessagePumpModeReportsWaitingMessages)
{
    event_msg_pump = true;
    PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);
    int n = event_backend->wait(5000);
    event_msg_pump = false;
    ASSERT_EQ(n, 1);
    EXPECT_EQ(event_ready[0].type, EVENT_MSG);
    EXPECT_EQ(event_ready[0].fd, 0);
    event_ready_n = 0;
    MSG m;
    EXPECT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(Event, WakeFromAnotherThreadEndsTheWait)
{
    std::thread waker([] {
        Sleep(50);
        event_loop_wake();
    });
    int64_t start = time_ms();
    event_loop_run_once(10000);
    EXPECT_LT(time_ms() - start, 9000);
    waker.join();
}

} // namespace
