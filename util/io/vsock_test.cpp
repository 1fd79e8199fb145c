// Copyright Vimo. Tests of the descriptor layer against real peers: a
// named-pipe server run by the test and loopback sockets; the byte buffers
// and the stream layers.
#include "util/io/vsock.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/testdata.h"
#include "util/io/bio.h"
#include "util/io/bio_enc.h"
#include "util/str.h"
#include "util/io/rbuf.h"
#include "util/io/sbuf.h"
#include "util/win32/compat_sys.h"
#include "util/zerr.h"

namespace {

struct Vsock : testing::Test {
    void SetUp() override { vsock_init(); }
};

// A named-pipe server "\\.\pipe\wyn_NAME" whose script runs on its own
// thread once the client has connected; then the server waits until the
// client has read everything and closes its end.
struct pipe_server {
    std::string name;
    HANDLE h;
    std::atomic<bool> connected{false};
    std::thread t;
    // `disconnect`: the server disconnects the client before it closes.
    explicit pipe_server(std::function<void(HANDLE)> script, bool disconnect = false)
    {
        static int n;
        name = "vsock_test_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++n);
        std::wstring path = test_wide("\\\\.\\pipe\\wyn_" + name);
        h = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
        t = std::thread([this, script, disconnect] {
            bool ok = ConnectNamedPipe(h, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
            connected = true;
            if (!ok)
                return;
            script(h);
            FlushFileBuffers(h);
            if (disconnect)
                DisconnectNamedPipe(h);
            CloseHandle(h);
        });
    }
    // A test that stopped before its client came leaves the server waiting
    // for one: it gets a client that leaves at once.
    ~pipe_server()
    {
        if (!t.joinable())
            return;
        std::wstring path = test_wide("\\\\.\\pipe\\wyn_" + name);
        while (!connected) {
            HANDLE c = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                OPEN_EXISTING, 0, nullptr);
            if (c != INVALID_HANDLE_VALUE) {
                CloseHandle(c);
                break;
            }
            Sleep(10);
        }
        t.join();
    }
};

void put(HANDLE h, const std::string &s)
{
    DWORD n;
    WriteFile(h, s.data(), (DWORD)s.size(), &n, nullptr);
}

std::string get(HANDLE h, size_t n)
{
    std::string s(n, 0);
    size_t done = 0;
    DWORD got;
    while (done < n && ReadFile(h, &s[done], (DWORD)(n - done), &got, nullptr) && got)
        done += got;
    s.resize(done);
    return s;
}

int pipe_client(const std::string &name)
{
    int fd = vsock_pipe(name.c_str());
    EXPECT_EQ(vsock_connect(fd, nullptr, 0), 0) << zerrno_get();
    EXPECT_EQ(vsock_set_nonblock(fd, true), 0);
    return fd;
}

TEST_F(Vsock, LowestFreeIndexAndTableGrowth)
{
    int before = vsock_count();
    std::vector<int> fds;
    // The 65th descriptor grows the table from 64 to 128 slots.
    while ((int)fds.size() + before < 65)
        fds.push_back(vsock_pipe("x"));
    EXPECT_EQ(fds.back(), 64);
    EXPECT_EQ(vsock_table_size(), 128);
    vsock_close(fds[3]);
    vsock_close(fds[5]);
    EXPECT_EQ(vsock_pipe("y"), fds[3]);
    EXPECT_EQ(vsock_pipe("z"), fds[5]);
    for (int fd : fds)
        vsock_close(fd);
    EXPECT_EQ(vsock_count(), before);
}

TEST_F(Vsock, PipeProbeByteComesFirst)
{
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    test_defer close_go{[go] { CloseHandle(go); }};
    pipe_server srv([&](HANDLE h) {
        put(h, "AB");
        WaitForSingleObject(go, INFINITE);
        put(h, "CDE");
        WaitForSingleObject(go, INFINITE);
    });
    // The server goes on, however the test ends.
    test_defer release{[go] { SetEvent(go); }};
    int fd = pipe_client(srv.name);
    int types = VSOCK_READ;
    ASSERT_EQ(vsock_wait(fd, &types, 30000), 1);
    EXPECT_EQ(types, VSOCK_READ);
    EXPECT_TRUE(vsock_flags(fd) & VSOCK_PROBE_BYTE);
    char buf[8] = {};
    // A read of exactly one byte gets the probe byte.
    EXPECT_EQ(vsock_read(fd, buf, 1), 1);
    EXPECT_EQ(buf[0], 'A');
    EXPECT_FALSE(vsock_flags(fd) & (VSOCK_PROBE_BYTE | VSOCK_READABLE));
    EXPECT_EQ(vsock_read(fd, buf, 8), 1);
    EXPECT_EQ(buf[0], 'B');
    // Nothing waiting: a non-blocking read would block.
    EXPECT_EQ(vsock_read(fd, buf, 8), -1);
    EXPECT_EQ(zerrno_get(), VSOCK_EWOULDBLOCK);
    SetEvent(go);
    types = VSOCK_READ;
    ASSERT_EQ(vsock_wait(fd, &types, 30000), 1);
    // The probe byte and the bytes behind it in one read.
    int got = vsock_read_full(fd, buf, 3, 30000);
    EXPECT_EQ(got, 3);
    EXPECT_EQ(std::string(buf, 3), "CDE");
    vsock_close(fd);
}

void pipe_wait_cancels_its_probe()
{
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    test_defer close_go{[go] { CloseHandle(go); }};
    pipe_server srv([&](HANDLE h) { WaitForSingleObject(go, INFINITE); });
    test_defer release{[go] { SetEvent(go); }};
    int fd = pipe_client(srv.name);
    int types = VSOCK_READ;
    EXPECT_EQ(vsock_wait(fd, &types, 100), 0);
    EXPECT_EQ(types, 0);
    EXPECT_FALSE(vsock_flags(fd) & VSOCK_READ_PENDING);
    // A writable pipe answers at once.
    types = VSOCK_READ | VSOCK_WRITE;
    EXPECT_EQ(vsock_wait(fd, &types, 0), 1);
    EXPECT_EQ(types, VSOCK_WRITE);
    char buf[4];
    EXPECT_EQ(vsock_read_full(fd, buf, 4, 50), -2);
    SetEvent(go);
    vsock_close(fd);
}

TEST_F(Vsock, PipeWaitTimesOutAndCancelsItsProbe)
{
    // Before Vista there is no CancelIoEx: the probe is cancelled with
    // CancelIo, by the thread that started it.
    for (bool has_cancel_ex : {true, false}) {
        SCOPED_TRACE(has_cancel_ex ? "CancelIoEx" : "CancelIo");
        test_defer restore{compat_sys_restore};
        if (!has_cancel_ex)
            compat_sys_replace(COMPAT_CancelIoEx, nullptr);
        pipe_wait_cancels_its_probe();
    }
}


TEST_F(Vsock, PipeWriteBeyondRoomReturnsWhatFitted)
{
    std::string got;
    pipe_server srv([&](HANDLE h) { got = get(h, 20000); });
    int fd = pipe_client(srv.name);
    std::string data(20000, 0);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 7 + i / 251);
    zerrno_set(0);
    EXPECT_EQ(vsock_write(fd, data.data(), 10000), VSOCK_PIPE_SBUF_MAX);
    EXPECT_EQ(zerrno_get(), VSOCK_EWOULDBLOCK);
    // The rest goes out as the overlapped writes complete during the waits.
    int rest = vsock_write_full(fd, data.data() + VSOCK_PIPE_SBUF_MAX,
        (int)data.size() - VSOCK_PIPE_SBUF_MAX, 30000);
    EXPECT_EQ(rest, (int)data.size() - VSOCK_PIPE_SBUF_MAX);
    // Let the last overlapped writes finish before the server counts.
    for (int i = 0; i < 3000 && (vsock_flags(fd) & VSOCK_WRITE_PENDING); i++)
        SleepEx(10, TRUE);
    srv.t.join();
    EXPECT_EQ(got, data);
    EXPECT_EQ(vsock_bytes_written(fd), (int64_t)data.size());
    vsock_close(fd);
}

TEST_F(Vsock, PipeServerCloseEndsReadsAndBreaksWrites)
{
  for (bool disconnect : {false, true}) {
    SCOPED_TRACE(disconnect ? "server disconnects" : "server closes");
    pipe_server srv([&](HANDLE h) { put(h, "bye"); }, disconnect);
    int fd = pipe_client(srv.name);
    char buf[16];
    EXPECT_EQ(vsock_read_full(fd, buf, 16, 30000), 3);
    EXPECT_EQ(vsock_read(fd, buf, 16), 0);
    int types = VSOCK_EXCEPT;
    EXPECT_EQ(vsock_wait(fd, &types, 30000), 1);
    // Once the break has been seen, writes fail with EPIPE.
    int rc = 0;
    for (int i = 0; i < 3 && rc >= 0; i++) {
        rc = vsock_write(fd, "x", 1);
        SleepEx(10, TRUE);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(zerrno_get(), VSOCK_EPIPE);
    vsock_close(fd);
  }
}

TEST_F(Vsock, PipeConnectWithoutServerFails)
{
    int fd = vsock_pipe("vsock_test_nobody_listens");
    EXPECT_EQ(vsock_connect(fd, nullptr, 0), -1);
    EXPECT_EQ(zerrno_get(), ERROR_FILE_NOT_FOUND);
    vsock_close(fd);
}

// vsock_pair's connect, replaced for a test and put back at its end.
struct pair_connect_as {
    explicit pair_connect_as(int (*fn)(int, const void *, int)) { vsock_pair_connect = fn; }
    ~pair_connect_as() { vsock_pair_connect = vsock_connect_addr; }
};

int refused_connect(int, const void *, int)
{
    zerrno_set(WSAECONNREFUSED);
    return -1;
}

// Another local program that connects to the pair's listener just before
// the pair's own end does.
SOCKET racer = INVALID_SOCKET;
int racing_connect(int fd, const void *addr, int len)
{
    racer = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (connect(racer, (const sockaddr *)addr, len))
        return -1;
    return vsock_connect_addr(fd, addr, len);
}

bool logged(const std::string &prefix)
{
    for (auto &l : test_lines) {
        if (l.msg.rfind(prefix, 0) == 0)
            return true;
    }
    return false;
}

struct VsockPair : Vsock {
    void SetUp() override
    {
        Vsock::SetUp();
        test_lines.clear();
        zerr_sink_add(10, L_DEBUG, test_capture, nullptr);
    }
    void TearDown() override { zerr_sink_del(test_capture, nullptr); }
};

// A machine whose loopback connections fail (blocked or hooked by a
// security suite) gets an error it can live with, and nothing stays open.
TEST_F(VsockPair, AFailedConnectIsAnOrdinaryError)
{
    int before = vsock_count();
    pair_connect_as refused(refused_connect);
    int p[2] = {7, 7};
    EXPECT_EQ(vsock_pair(p), -1);
    EXPECT_EQ(zerrno_get(), WSAECONNREFUSED);
    EXPECT_EQ(p[0], -1);
    EXPECT_EQ(p[1], -1);
    EXPECT_EQ(vsock_count(), before);
    EXPECT_TRUE(logged("connect failed: port "));
}

// The listener takes the connection of the pair's own end, not one that
// another program slipped in first; that one is dropped.
TEST_F(VsockPair, AForeignConnectionIsNotThePeer)
{
    pair_connect_as racing(racing_connect);
    int p[2];
    ASSERT_EQ(vsock_pair(p), 0);
    ASSERT_NE(racer, INVALID_SOCKET);
    EXPECT_EQ(vsock_write(p[0], "x", 1), 1);
    char c = 0;
    EXPECT_EQ(vsock_read_full(p[1], &c, 1, 30000), 1);
    EXPECT_EQ(c, 'x');
    // the racer's connection was closed: its end of stream (or reset)
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(racer, &rd);
    timeval tv = {5, 0};
    EXPECT_EQ(select(0, &rd, nullptr, nullptr, &tv), 1);
    if (FD_ISSET(racer, &rd)) {
        EXPECT_LE(recv(racer, &c, 1, 0), 0);
    }
    closesocket(racer);
    racer = INVALID_SOCKET;
    EXPECT_TRUE(logged("pair listener: dropped a connection from port "));
    vsock_close(p[0]);
    vsock_close(p[1]);
}

TEST_F(Vsock, SocketPairFullReadWriteAndTimeouts)
{
    int before = vsock_connected_count();
    int p[2];
    vsock_pair(p);
    EXPECT_EQ(vsock_connected_count(), before + 2);
    EXPECT_FALSE(vsock_flags(p[0]) & VSOCK_PAIR_LISTEN);
    vsock_set_nonblock(p[1], true);
    std::string big(300000, 'q');
    std::thread reader([&] {
        std::string in(big.size(), 0);
        EXPECT_EQ(vsock_read_full(p[1], &in[0], (int)in.size(), 30000), (int)in.size());
        EXPECT_EQ(in, big);
    });
    EXPECT_EQ(vsock_write_full(p[0], big.data(), (int)big.size(), 30000), (int)big.size());
    reader.join();
    char buf[10];
    // Nothing comes: -2; a part comes: the part.
    EXPECT_EQ(vsock_read_full(p[1], buf, 10, 50), -2);
    vsock_write(p[0], "abc", 3);
    EXPECT_EQ(vsock_read_full(p[1], buf, 10, 200), 3);
    // The peer's shutdown ends the stream: the count so far.
    vsock_write(p[0], "de", 2);
    EXPECT_EQ(vsock_shutdown(p[0], SD_SEND), 0);
    EXPECT_EQ(vsock_read_full(p[1], buf, 10, 30000), 2);
    EXPECT_EQ(vsock_bytes_read(p[1]), (int64_t)big.size() + 5);
    vsock_close(p[0]);
    vsock_close(p[1]);
    EXPECT_EQ(vsock_connected_count(), before);
}

// A layer that never has anything to give: every read would block.
int starved_read(vsock_layer_t *, void *, int)
{
    zerrno_set(VSOCK_EWOULDBLOCK);
    return -1;
}
const vsock_layer_ops_t starved_ops = {"starved", starved_read, nullptr, nullptr, nullptr,
    nullptr};

using VsockLog = VsockPair;

// A wait that fails under a full read is logged once, where it failed.
TEST_F(VsockLog, AFailedWaitIsLoggedOnce)
{
    int fd = vsock_tcp(false);
    ASSERT_GE(fd, 0);
    vsock_layer_push(fd, &starved_ops, nullptr);
    // The socket goes away under the descriptor: select refuses it.
    closesocket((SOCKET)vsock_os_socket(fd));
    char c;
    int rc = vsock_read_full(fd, &c, 1, 1000);
    vsock_close(fd);
    EXPECT_EQ(rc, -1);
    int n = 0;
    for (auto &l : test_lines)
        n += l.msg.rfind("select failed", 0) == 0;
    EXPECT_EQ(n, 1);
}

TEST_F(Vsock, BindRefusesAListenedPort)
{
    int a = vsock_tcp_bind("127.0.0.1", 0, false);
    ASSERT_GE(a, 0);
    sockaddr_in me = {};
    int len = sizeof(me);
    getsockname((SOCKET)vsock_os_socket(a), (sockaddr *)&me, &len);
    listen((SOCKET)vsock_os_socket(a), 1);
    int count = vsock_count();
    int b = vsock_tcp_bind("127.0.0.1", ntohs(me.sin_port), false);
    EXPECT_EQ(b, -1);
    // The failed socket is not left open.
    EXPECT_EQ(vsock_count(), count);
    int c = vsock_tcp(true);
    // Non-blocking connect to the listener, then a wait for writable.
    int rc = vsock_connect(c, "127.0.0.1", ntohs(me.sin_port));
    EXPECT_TRUE(rc == 0 || zerrno_get() == VSOCK_EWOULDBLOCK);
    int types = VSOCK_WRITE;
    EXPECT_EQ(vsock_wait(c, &types, 30000), 1);
    EXPECT_EQ(types, VSOCK_WRITE);
    vsock_close(c);
    vsock_close(a);
}

// Paths only a troubled or old system takes, through stand-ins in the
// system functions' table.
std::vector<int> send_sizes;
int send_fails_above;

int WSAAPI send_short_of_buffers(SOCKET s, const char *buf, int n, int flags)
{
    send_sizes.push_back(n);
    if (n > send_fails_above) {
        WSASetLastError(WSAENOBUFS);
        return SOCKET_ERROR;
    }
    return ((compat_send_fn)compat_sys_system(COMPAT_send))(s, buf, n, flags);
}

TEST_F(Vsock, AWriteShortOfBuffersIsTakenInHalves)
{
    int p[2];
    ASSERT_EQ(vsock_pair(p), 0);
    test_defer close_pair{[&] { vsock_close(p[0]); vsock_close(p[1]); }};
    test_defer restore{compat_sys_restore};
    compat_sys_replace(COMPAT_send, (void *)send_short_of_buffers);
    // The system takes 4 KB at most: 20000 is offered in halves until it fits.
    send_sizes.clear();
    send_fails_above = 4096;
    std::string out(20000, 'h');
    EXPECT_EQ(vsock_write(p[0], out.data(), (int)out.size()), 2500);
    EXPECT_EQ(send_sizes, (std::vector<int>{20000, 10000, 5000, 2500}));
    char in[2500];
    EXPECT_EQ(vsock_read_full(p[1], in, sizeof(in), 30000), (int)sizeof(in));
    // Halving stops at 1 KB: the write fails with the system's error.
    send_sizes.clear();
    send_fails_above = 0;
    EXPECT_EQ(vsock_write(p[0], out.data(), 3000), -1);
    EXPECT_EQ(zerrno_get(), WSAENOBUFS);
    EXPECT_EQ(send_sizes, (std::vector<int>{3000, 1500, 750}));
}

// A listening socket on 127.0.0.1 at a free port.
int loopback_listener(u_short *port)
{
    int l = vsock_tcp_bind("127.0.0.1", 0, false);
    if (l < 0)
        return l;
    SOCKET ls = (SOCKET)vsock_os_socket(l);
    EXPECT_EQ(listen(ls, 1), 0);
    sockaddr_in at = {};
    int len = sizeof(at);
    getsockname(ls, (sockaddr *)&at, &len);
    *port = ntohs(at.sin_port);
    return l;
}

std::vector<SOCKET> connect_sockets;

int WSAAPI connect_out_of_ports_once(SOCKET s, const sockaddr *a, int len)
{
    connect_sockets.push_back(s);
    if (connect_sockets.size() == 1) {
        WSASetLastError(WSAEADDRINUSE);
        return SOCKET_ERROR;
    }
    return ((compat_connect_fn)compat_sys_system(COMPAT_connect))(s, a, len);
}

TEST_F(Vsock, ALoopbackConnectOutOfPortsTakesANewSocket)
{
    u_short port;
    int l = loopback_listener(&port);
    ASSERT_GE(l, 0);
    test_defer close_l{[&] { vsock_close(l); }};
    int c = vsock_tcp(false);
    ASSERT_GE(c, 0);
    test_defer close_c{[&] { vsock_close(c); }};
    test_defer restore{compat_sys_restore};
    connect_sockets.clear();
    compat_sys_replace(COMPAT_connect, (void *)connect_out_of_ports_once);
    ASSERT_EQ(vsock_connect(c, "127.0.0.1", port), 0) << zerrno_get();
    compat_sys_restore();
    // The second try went out on another socket, now the descriptor's.
    ASSERT_EQ(connect_sockets.size(), 2u);
    EXPECT_NE(connect_sockets[0], connect_sockets[1]);
    EXPECT_EQ((SOCKET)vsock_os_socket(c), connect_sockets[1]);
    SOCKET peer = accept((SOCKET)vsock_os_socket(l), nullptr, nullptr);
    ASSERT_NE(peer, INVALID_SOCKET);
    test_defer close_peer{[&] { closesocket(peer); }};
    EXPECT_EQ(vsock_write(c, "ok", 2), 2);
    char buf[2];
    EXPECT_EQ(recv(peer, buf, 2, MSG_WAITALL), 2);
}

int bind_calls;

int WSAAPI bind_in_use_once(SOCKET s, const sockaddr *a, int len)
{
    if (++bind_calls == 1) {
        WSASetLastError(WSAEADDRINUSE);
        return SOCKET_ERROR;
    }
    return ((compat_bind_fn)compat_sys_system(COMPAT_bind))(s, a, len);
}

TEST_F(Vsock, APortInUseThatNobodyListensOnIsReused)
{
    // A port nobody holds any more.
    SOCKET t = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(t, (sockaddr *)&at, sizeof(at)), 0);
    int len = sizeof(at);
    getsockname(t, (sockaddr *)&at, &len);
    closesocket(t);
    test_defer restore{compat_sys_restore};
    bind_calls = 0;
    compat_sys_replace(COMPAT_bind, (void *)bind_in_use_once);
    int fd = vsock_tcp_bind("127.0.0.1", ntohs(at.sin_port), false);
    compat_sys_restore();
    ASSERT_GE(fd, 0) << zerrno_get();
    test_defer close_fd{[&] { vsock_close(fd); }};
    EXPECT_EQ(bind_calls, 2);
    BOOL reuse = FALSE;
    int n = sizeof(reuse);
    getsockopt((SOCKET)vsock_os_socket(fd), SOL_SOCKET, SO_REUSEADDR, (char *)&reuse, &n);
    EXPECT_TRUE(reuse);
    sockaddr_in me = {};
    len = sizeof(me);
    getsockname((SOCKET)vsock_os_socket(fd), (sockaddr *)&me, &len);
    EXPECT_EQ(me.sin_port, at.sin_port);
}

// Vista's loopback connects are made blocking, then the socket is
// non-blocking again.
TEST_F(Vsock, OnVistaALoopbackConnectIsMadeBlocking)
{
    vsock_uninit();
    test_defer restart{[] {
        vsock_uninit();
        compat_sys_restore();
        vsock_init();
    }};
    test_windows_version(6, 0);
    vsock_init();
    u_short port;
    int l = loopback_listener(&port);
    ASSERT_GE(l, 0);
    test_defer close_l{[&] { vsock_close(l); }};
    int c = vsock_tcp(true);
    ASSERT_GE(c, 0);
    test_defer close_c{[&] { vsock_close(c); }};
    EXPECT_EQ(vsock_connect(c, "127.0.0.1", port), 0) << zerrno_get();
    char b;
    EXPECT_EQ(vsock_read(c, &b, 1), -1);
    EXPECT_EQ(zerrno_get(), VSOCK_EWOULDBLOCK);
}

TEST_F(Vsock, FileDescriptorReadsAndWrites)
{
    std::string path = scratch_dir() + "/f.txt";
    FILE *f = fopen(path.c_str(), "wb");
    fputs("file body", f);
    fclose(f);
    int fd = vsock_file(_open(path.c_str(), _O_RDWR | _O_BINARY));
    char buf[32];
    EXPECT_EQ(vsock_read(fd, buf, sizeof(buf)), 9);
    EXPECT_EQ(vsock_read(fd, buf, sizeof(buf)), 0);
    EXPECT_EQ(vsock_write(fd, "+more", 5), 5);
    EXPECT_EQ(vsock_close(fd), 0);
    EXPECT_EQ(test_read_file(path), "file body+more");
}

TEST_F(Vsock, ExitListNamesWhatIsStillOpen)
{
    int a = vsock_pipe("left");
    char *list = vsock_open_list();
    ASSERT_TRUE(list);
    EXPECT_NE(std::string(list).find(std::to_string(a) + " "), std::string::npos);
    free(list);
    // A reference held beyond the close keeps the record (and the slot).
    vsock_hold(a);
    vsock_close(a);
    EXPECT_EQ(vsock_flags(a), 0u);
    int other = vsock_pipe("other");
    EXPECT_NE(other, a);
    vsock_drop(a);
    int b = vsock_pipe("again");
    EXPECT_EQ(b, a);
    vsock_close(b);
    vsock_close(other);
}

using VsockDeathTest = Vsock;

// The module end runs at exit and reports what was left open.
TEST_F(VsockDeathTest, ExitReportsLeakedDescriptors)
{
    EXPECT_EXIT({
        vsock_pipe("leaked");
        exit(0);
    }, testing::ExitedWithCode(0), "socket_memleak \\d+ were open at exit");
}

TEST_F(VsockDeathTest, ProgrammingErrorsAreFatal)
{
    int fd = vsock_pipe("dead");
    vsock_close(fd);
    EXPECT_DEATH(vsock_close(fd), "double sock_close fd");
    int g = vsock_pipe("guarded");
    vsock_assert_close(g, true);
    EXPECT_DEATH(vsock_close(g), "sock_close fd\\d+ with ASSERT_CLOSE");
    EXPECT_DEATH(vsock_write(g, "x", 1), "sock_write fd\\d+ with ASSERT_CLOSE");
    vsock_assert_close(g, false);
    vsock_close(g);
    int ev = vsock_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    int types = VSOCK_READ;
    EXPECT_DEATH(vsock_wait(ev, &types, 0), "select_single is not supported");
    char c;
    EXPECT_DEATH(vsock_read(ev, &c, 1), "read from non-stream");
    vsock_close(ev);
}

// Byte buffers.

TEST(Sbuf, GrowsByDoublingUpToItsMaximum)
{
    sbuf_t b;
    sbuf_init(&b, -1);
    EXPECT_EQ(b.cap, 128);
    std::string a(100, 'a');
    EXPECT_EQ(sbuf_append(&b, a.data(), 100), 0);
    EXPECT_EQ(sbuf_append(&b, a.data(), 100), 0);
    EXPECT_EQ(b.cap, 256);
    sbuf_consume(&b, 150);
    // 50 pending, 56 free at the end: the pending bytes move to the front.
    EXPECT_EQ(sbuf_append(&b, a.data(), 100), 0);
    EXPECT_EQ(b.cap, 256);
    EXPECT_EQ(b.start, 0);
    EXPECT_EQ(sbuf_pending(&b), 150);
    sbuf_set_max(&b, 200);
    EXPECT_EQ(sbuf_room(&b), 50);
    EXPECT_EQ(sbuf_append(&b, a.data(), 51), -1);
    EXPECT_EQ(sbuf_append(&b, a.data(), 50), 0);
    sbuf_consume(&b, 200);
    EXPECT_EQ(b.start, 0);
    EXPECT_EQ(b.end, 0);
    EXPECT_EQ(sbuf_printf(&b, "n=%d %s", 42, "x"), 0);
    EXPECT_EQ(std::string(sbuf_bytes(&b), sbuf_pending(&b)), "n=42 x");
    sbuf_free(&b);
}

TEST(Rbuf, TakeShortfallGrowsAndNulIsRestored)
{
    rbuf_t b;
    rbuf_init(&b, -1, RBUF_NUL);
    int room;
    char *p = rbuf_space(&b, 3, &room);
    EXPECT_EQ(room, 4);
    memcpy(p, "abcd", 4);
    rbuf_commit(&b, 4);
    EXPECT_EQ(rbuf_take(&b, 6), nullptr);
    EXPECT_EQ(b.need, 2);
    EXPECT_GE(b.cap, 6);
    char *s = rbuf_take(&b, 2);
    ASSERT_TRUE(s);
    EXPECT_STREQ(s, "ab");
    // The NUL over 'c' is undone by the next take.
    s = rbuf_take(&b, 2);
    ASSERT_TRUE(s);
    EXPECT_STREQ(s, "cd");
    rbuf_free(&b);
}

TEST(VbufDeathTest, MisuseIsFatal)
{
    sbuf_t b;
    sbuf_init(&b, -1);
    sbuf_append(&b, "abc", 3);
    EXPECT_DEATH(sbuf_consume(&b, 4), "acked too many bytes 4, available 3-0");
    sbuf_append(&b, std::string(300, 'x').data(), 300);
    EXPECT_DEATH(sbuf_set_max(&b, 200), "too much data in buffer");
    rbuf_t r;
    rbuf_init(&r, -1, 0);
    int room;
    rbuf_space(&r, 8, &room);
    EXPECT_DEATH(rbuf_commit(&r, room + 1), "pushed 9 bytes, alloced only 8-0");
    sbuf_free(&b);
    rbuf_free(&r);
}

// Stream layers.

const EVP_CIPHER *rc4(void)
{
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    return EVP_get_cipherbyname("rc4");
}

const char KEY[] = "0123456789abcdef";

std::string rc4_apply(EVP_CIPHER_CTX *c, const std::string &in)
{
    std::string out(in.size(), 0);
    int n = 0;
    EVP_CipherUpdate(c, (unsigned char *)&out[0], &n, (const unsigned char *)in.data(),
        (int)in.size());
    return out;
}

EVP_CIPHER_CTX *rc4_ctx(void)
{
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, rc4(), nullptr, (const unsigned char *)KEY, nullptr, 1);
    return c;
}

void ipc_stack(int fd)
{
    ASSERT_EQ(bio_sock_push(fd), 0);
    ASSERT_EQ(bio_buf_push(fd), 0);
    ASSERT_EQ(bio_enc_push(fd), 0);
    bio_enc_cipher(fd, "rc4");
    ASSERT_EQ(bio_enc_key(fd, BIO_ENC_RECV, KEY, 16), 0);
    ASSERT_EQ(bio_enc_key(fd, BIO_ENC_SEND, KEY, 16), 0);
    vsock_ctrl(fd, VSOCK_CTRL_LIMIT, 0x100000);
}

TEST_F(Vsock, EncryptedBufferedStackOverAPipe)
{
    std::string req = "frame one|frame two";
    std::string seen;
    EVP_CIPHER_CTX *dec = rc4_ctx(), *enc = rc4_ctx();
    pipe_server srv([&](HANDLE h) {
        seen = rc4_apply(dec, get(h, req.size()));
        put(h, rc4_apply(enc, "reply"));
    });
    int fd = pipe_client(srv.name);
    ipc_stack(fd);
    EXPECT_EQ(bio_enc_key(fd, BIO_ENC_SEND, KEY, 8), -1);
    // Writes collect in the buffering layer until the flush.
    EXPECT_EQ(vsock_write_full(fd, req.data(), 9, 30000), 9);
    EXPECT_EQ(vsock_write_full(fd, req.data() + 9, (int)req.size() - 9, 30000),
        (int)req.size() - 9);
    EXPECT_EQ(bio_buf_pending(fd), (int)req.size());
    EXPECT_EQ(vsock_flush(fd), 0);
    char buf[5];
    EXPECT_EQ(vsock_read_full(fd, buf, 5, 30000), 5);
    EXPECT_EQ(std::string(buf, 5), "reply");
    EXPECT_EQ(seen, req);
    vsock_close(fd);
    EVP_CIPHER_CTX_free(dec);
    EVP_CIPHER_CTX_free(enc);
}

TEST_F(Vsock, EncryptionTooLargeForItsBufferIsError14)
{
    int p[2];
    vsock_pair(p);
    ipc_stack(p[0]);
    vsock_ctrl(p[0], VSOCK_CTRL_LIMIT, 1024);
    std::string big(1025, 'x');
    EXPECT_EQ(vsock_write(p[0], big.data(), (int)big.size()), -1);
    EXPECT_EQ(zerrno_get(), VSOCK_EFAULT);
    vsock_close(p[0]);
    vsock_close(p[1]);
}

// A lowest layer that takes at most three bytes a call and refuses every
// other call, to drive the encryption layer's partial writes.
int trickle_calls;
int trickle_write(vsock_layer_t *l, const void *p, int n)
{
    if (++trickle_calls % 2 == 0) {
        zerrno_set(VSOCK_EWOULDBLOCK);
        return -1;
    }
    return vsock_raw_write(l->fd, p, n < 3 ? n : 3);
}
const vsock_layer_ops_t trickle_ops = {"trickle", nullptr, trickle_write, nullptr, nullptr,
    nullptr};

TEST_F(Vsock, EncryptionKeepsTheKeystreamInStepOnPartialWrites)
{
    int p[2];
    vsock_pair(p);
    vsock_layer_push(p[0], &trickle_ops, nullptr);
    ASSERT_EQ(bio_enc_push(p[0]), 0);
    bio_enc_cipher(p[0], "rc4");
    bio_enc_key(p[0], BIO_ENC_SEND, KEY, 16);
    std::string plain = "the quick brown fox jumps over the lazy dog";
    EXPECT_EQ(vsock_write_full(p[0], plain.data(), (int)plain.size(), 30000), (int)plain.size());
    EXPECT_EQ(vsock_flush(p[0]), 0);
    std::string wire(plain.size(), 0);
    ASSERT_EQ(vsock_read_full(p[1], &wire[0], (int)wire.size(), 30000), (int)wire.size());
    EVP_CIPHER_CTX *dec = rc4_ctx();
    EXPECT_EQ(rc4_apply(dec, wire), plain);
    EVP_CIPHER_CTX_free(dec);
    // A layer that refuses reads gives error 22.
    char c;
    EXPECT_EQ(vsock_read(p[0], &c, 1), -1);
    EXPECT_EQ(zerrno_get(), VSOCK_EINVAL);
    vsock_close(p[0]);
    vsock_close(p[1]);
}

TEST_F(VsockDeathTest, EncryptionLayerMisuse)
{
    int p[2];
    vsock_pair(p);
    EXPECT_EQ(bio_enc_push(p[0]), -1);
    bio_sock_push(p[0]);
    EXPECT_EQ(bio_sock_push(p[0]), -1);
    bio_enc_push(p[0]);
    EXPECT_DEATH(bio_enc_key(p[0], BIO_ENC_SEND, KEY, 16),
        "seting enc_key before seting cipher");
    EXPECT_DEATH(bio_enc_cipher(p[0], "no-such-cipher"),
        "failed EVP_get_cipherbyname: no-such-cipher");
    vsock_close(p[0]);
    vsock_close(p[1]);
}

} // namespace
