// Copyright Vimo. Tests of the HTTP client against a loopback server of the
// test's own that answers each connection with a canned response.
#include "util/wget.h"

#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/testdata.h"
#include "util/str.h"
#include "util/thread.h"
#include "util/io/vsock.h"
#include "util/zerr.h"

namespace {

// Accepts connections on 127.0.0.1 and answers each one: reads the request
// head, waits `delay_ms`, writes `reply` (with `trickle_ms` it then writes a
// blank every that many ms; when `hold` is set it keeps the connection open
// until the server stops) and closes.
// The answer of the servers below that answer: they serve one request a
// connection and close it, which HTTP/1.1 wants said (a client that keeps
// the connection for its next request sends that one into the close).
const char *const OK_REPLY = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok";

struct test_server {
    SOCKET listener = INVALID_SOCKET;
    int port = 0;
    std::string reply;
    int delay_ms = 0;
    int trickle_ms = 0;
    bool hold = false;
    std::atomic<bool> stopping{false};
    std::atomic<int> requests{0};
    std::string last_request;
    std::thread thread;
    std::vector<std::thread> conns;

    void start(const std::string &r)
    {
        reply = r;
        vsock_init();
        listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof(a);
        ASSERT_EQ(bind(listener, (sockaddr *)&a, sizeof(a)), 0);
        ASSERT_EQ(getsockname(listener, (sockaddr *)&a, &len), 0);
        ASSERT_EQ(listen(listener, 16), 0);
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            for (;;) {
                SOCKET c = accept(listener, nullptr, nullptr);
                if (c == INVALID_SOCKET)
                    return;
                conns.emplace_back([this, c] { serve(c); });
            }
        });
    }
    void serve(SOCKET c)
    {
        std::string head;
        char buf[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
            int n = recv(c, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            head.append(buf, n);
        }
        last_request = head;
        requests++;
        for (int waited = 0; waited < delay_ms && !stopping; waited += 10)
            Sleep(10);
        if (!stopping)
            send(c, reply.data(), (int)reply.size(), 0);
        for (int waited = 0; hold && !stopping; waited += 10) {
            if (trickle_ms && waited && waited % trickle_ms == 0)
                send(c, " ", 1, 0);
            Sleep(10);
        }
        shutdown(c, SD_SEND);
        closesocket(c);
    }
    std::string url(const char *path = "/x.json")
    {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    ~test_server()
    {
        stopping = true;
        closesocket(listener);
        if (thread.joinable())
            thread.join();
        for (auto &t : conns)
            t.join();
    }
};

struct Wget : testing::Test {
    void SetUp() override
    {
        test_lines.clear();
        zerr_sink_add(10, L_DEBUG, test_capture, nullptr);
    }
    void TearDown() override
    {
        zerr_sink_del(test_capture, nullptr);
        if (HasFailure()) {
            for (auto &l : test_lines)
                fprintf(stderr, "log: %s\n", l.msg.c_str());
        }
        EXPECT_EQ(wget_open_count(), 0);
    }
    bool logged(const std::string &prefix)
    {
        for (auto &l : test_lines) {
            if (l.msg.rfind(prefix, 0) == 0 && ZM_INDEX(l.flags) == ZM_INDEX(ZM_HTTPD))
                return true;
        }
        return false;
    }
};

const wget_opts no_limit = {-1};

// The response of a request without a limit to `srv`, started to answer
// `reply`; null (with a failure) when the request could not be made.
wget_response *fetch(test_server &srv, const std::string &reply)
{
    srv.start(reply);
    wget_response *r = nullptr;
    EXPECT_EQ(wget(srv.url().c_str(), &no_limit, &r), 0);
    return r;
}

TEST_F(Wget, BodiesWithAndWithoutLengthAndBeyondTheFirstBuffer)
{
    std::string big(20000, 'b');
    struct {
        std::string reply, body;
        int status, content_length;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", 200, 5},
        {"HTTP/1.0 404 Not Found\r\nX-A: 1\r\n\r\nno such thing", "no such thing", 404, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + big, big, 200, 20000},
        {"HTTP/1.0 200 OK\r\nX-B: 2\r\n\r\n" + big + big, big + big, 200, 0},
    };
    for (auto &c : cases) {
        test_server srv;
        wget_response *r = fetch(srv, c.reply);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->content_length, c.content_length);
        ASSERT_NE(r->body, nullptr);
        EXPECT_EQ(std::string(r->body, r->body_len), c.body);
        EXPECT_EQ(r->body[r->body_len], 0);
        EXPECT_EQ(srv.last_request.rfind("GET /x.json HTTP/1.1\r\n", 0), 0u) << srv.last_request;
        EXPECT_NE(srv.last_request.find("Connection: close\r\n"), std::string::npos);
        EXPECT_NE(srv.last_request.find("User-Agent: wget\r\n"), std::string::npos);
        wget_response_free(&r);
    }
    EXPECT_TRUE(test_lines.empty() || !logged("WinHttp"));
}

TEST_F(Wget, ResponsesWithoutABodyEndAtTheirHeaders)
{
    for (const char *reply : {"HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n",
             "HTTP/1.1 304 Not Modified\r\nETag: x\r\n\r\n",
             "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}) {
        test_server srv;
        srv.start(reply);
        srv.hold = true; // the client must not wait for the connection to close
        wget_response *r = nullptr;
        ASSERT_EQ(wget(srv.url().c_str(), &no_limit, &r), 0);
        ASSERT_NE(r, nullptr) << reply;
        EXPECT_NE(r->status, 0) << reply;
        EXPECT_EQ(r->body_len, 0);
        // an empty body, NUL-terminated like any other
        ASSERT_NE(r->body, nullptr) << reply;
        EXPECT_EQ(r->body[0], 0) << reply;
        wget_response_free(&r);
    }
}

// A Content-Length that is not a count is a header error: the headers are
// dropped, the request ends without reading a body.
TEST_F(Wget, ABadContentLengthIsAHeaderError)
{
    for (const char *cl : {"abc", "5x", "-1", "", "99999999999"}) {
        test_lines.clear();
        test_server srv;
        wget_response *r = fetch(srv,
            std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + cl + "\r\n\r\nhello");
        ASSERT_NE(r, nullptr) << cl;
        EXPECT_TRUE(logged("error parsing headers")) << cl;
        EXPECT_EQ(r->status, 0) << cl;
        EXPECT_EQ(r->headers, nullptr) << cl;
        EXPECT_FALSE(r->complete) << cl;
        EXPECT_EQ(r->body_len, 0) << cl;
        ASSERT_NE(r->body, nullptr) << cl;
        EXPECT_EQ(r->body[0], 0) << cl;
        wget_response_free(&r);
    }
}

TEST_F(Wget, AStatusLineAloneIsAHeaderError)
{
    test_server srv;
    wget_response *r = fetch(srv, "HTTP/1.1 200 OK\r\n\r\nbody");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->body_len, 0);
    ASSERT_NE(r->body, nullptr);
    EXPECT_EQ(r->body[0], 0);
    EXPECT_TRUE(logged("error parsing headers ")) ;
    wget_response_free(&r);
}

TEST_F(Wget, SetUpRefusesWhatItCannotFetch)
{
    for (const char *url : {"https://127.0.0.1/x", "ftp://127.0.0.1/x", "http:///x", "::"}) {
        // the request ends at once: the slot gets an empty response
        wget_response *r = nullptr;
        EXPECT_EQ(wget(url, &no_limit, &r), -1) << url;
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->status, 0);
        EXPECT_EQ(r->body_len, 0);
        wget_response_free(&r);
    }
    EXPECT_EQ(vsock_count(), 0);
}

// Windows ends an aborted request at once; Wine 8 ends it only when its
// pending read returns (the server answers or drops the connection, or the
// read's time-out passes). Either way the call returns within its limit and
// one second more (allowed 8 s here, short of the 10 s phase time-out), and
// the caller's slot is never written late: the answer comes after the call
// has returned.
TEST_F(Wget, ALimitAbortsASlowServer)
{
    wget_response *r = nullptr;
    {
        test_server srv;
        srv.start(OK_REPLY);
        srv.delay_ms = 2500;
        wget_opts opts = {300};
        int64_t t0 = time_ms();
        ASSERT_EQ(wget(srv.url().c_str(), &opts, &r), 0);
        int64_t spent = time_ms() - t0;
        EXPECT_GE(spent, 250);
        EXPECT_LT(spent, 8000);
        // aborted before the headers (Windows), or given up on (Wine): not
        // the server's answer
        EXPECT_TRUE(!r || r->status == 0);
        wget_response *seen = r;
        EXPECT_EQ(wget_wait_idle(30000), 0);
        EXPECT_EQ(r, seen);
    }
    wget_response_free(&r);
}

// A server that never answers, and one that trickles its body a byte at a
// time without end: a waited request ends at its limit (the phase limits
// end it where the abort alone waits for the server, as Wine's does), the
// caller's slot holds a response marked incomplete or, when the request took
// longer than the second it is given to end, nothing, and is not written
// later.
TEST_F(Wget, ALimitEndsSilentAndTricklingServers)
{
    struct {
        const char *reply;
        int trickle_ms, status;
    } cases[] = {
        {"", 0, 0},
        {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{", 100, 200},
    };
    for (auto &c : cases) {
        wget_response *r = nullptr, *seen;
        int open_left;
        int64_t spent;
        {
            test_server srv;
            srv.start(c.reply);
            srv.hold = true;
            srv.trickle_ms = c.trickle_ms;
            wget_opts opts = {500};
            int64_t t0 = time_ms();
            ASSERT_EQ(wget(srv.url().c_str(), &opts, &r), 0);
            spent = time_ms() - t0;
            seen = r;
            // the server still holds the connection, or trickles on
            wget_wait_idle(30000);
            open_left = wget_open_count();
        }
        // (the server never ends: any bound shows the limit at work; this
        // one is short of the 10 s phase time-out)
        EXPECT_GE(spent, 480) << c.reply;
        EXPECT_LT(spent, 8000) << c.reply;
        EXPECT_EQ(open_left, 0) << c.reply;
        EXPECT_EQ(r, seen) << c.reply;
        if (r) {
            EXPECT_FALSE(r->complete) << c.reply;
            EXPECT_EQ(r->status, c.status) << c.reply;
            EXPECT_TRUE(!r->body || !r->body[r->body_len]);
        }
        wget_response_free(&r);
    }
}

// Whole answers are marked complete; a body cut short by the server is not.
TEST_F(Wget, OnlyAWholeAnswerIsComplete)
{
    struct {
        const char *reply;
        bool complete;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
        {"HTTP/1.0 200 OK\r\nX-A: 1\r\n\r\nuntil the end", true},
        {"HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nshort", false},
        {"HTTP/1.1 200 OK\r\n\r\nbody", false},
    };
    for (auto &c : cases) {
        test_server srv;
        wget_response *r = fetch(srv, c.reply);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->complete, c.complete) << c.reply;
        wget_response_free(&r);
    }
}

int refused_connect(int, const void *, int)
{
    zerrno_set(WSAECONNREFUSED);
    return -1;
}

// Where loopback connections are refused (security suites block or hook
// them), requests still go out and end: none rests on a loopback pair.
TEST_F(Wget, RequestsNeedNoLoopbackPair)
{
    test_server srv;
    srv.start(OK_REPLY);
    struct seam {
        seam() { vsock_pair_connect = refused_connect; }
        ~seam() { vsock_pair_connect = vsock_connect_addr; }
    } refused;
    int p[2];
    EXPECT_EQ(vsock_pair(p), -1);
    wget_response *r = nullptr;
    wget_opts opts = {20000};
    EXPECT_EQ(wget(srv.url().c_str(), &opts, &r), 0);
    EXPECT_EQ(wget(srv.url().c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(wget_wait_idle(20000), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->complete);
    EXPECT_EQ(srv.requests, 2);
    wget_response_free(&r);
}

TEST_F(Wget, NothingListensGivesAnEmptyResponse)
{
    test_server srv;
    srv.start("");
    int port = srv.port;
    closesocket(srv.listener);
    srv.listener = INVALID_SOCKET;
    wget_response *r = nullptr;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    ASSERT_EQ(wget(url.c_str(), &no_limit, &r), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->body_len, 0);
    EXPECT_TRUE(logged("status request error "));
    wget_response_free(&r);
}

TEST_F(Wget, FireAndForgetIsDrainedThenAbortedAtExit)
{
    test_server fast;
    fast.start(OK_REPLY);
    {
        test_server slow;
        slow.start(OK_REPLY);
        slow.delay_ms = 60000;
        for (int i = 0; i < 8; i++) {
            ASSERT_EQ(wget(fast.url().c_str(), nullptr, nullptr), 0);
            ASSERT_EQ(wget(slow.url().c_str(), nullptr, nullptr), 0);
        }
        // Every request has reached its server: the fast ones are answered,
        // the slow ones wait.
        for (int i = 0; i < 1500 && (fast.requests < 8 || slow.requests < 8); i++)
            Sleep(20);
        ASSERT_EQ(fast.requests, 8);
        ASSERT_EQ(slow.requests, 8);
        int64_t t0 = time_ms();
        wget_close_all(true);
        int64_t spent = time_ms() - t0;
        // a second to finish, then the abort and up to a second to end (Wine
        // ends an aborted request only once its server lets go of it); 8 s
        // stands for "not until the slow server answers"
        EXPECT_GE(spent, 900);
        EXPECT_LT(spent, 8000);
        if (wget_open_count()) {
            EXPECT_TRUE(logged("Some wget requests are still open"));
        }
    }
    EXPECT_EQ(wget_wait_idle(30000), 0);
}

// The wait for open requests ends when the last has gone, or at its limit
// with the request still open.
TEST_F(Wget, WaitIdleEndsWithTheLastRequestOrAtTheLimit)
{
    EXPECT_EQ(wget_wait_idle(0), 0);
    EXPECT_EQ(wget_wait_idle(1000), 0);
    {
        test_server slow;
        slow.start(OK_REPLY);
        slow.delay_ms = 300;
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(wget(slow.url().c_str(), nullptr, nullptr), 0);
        EXPECT_EQ(wget_wait_idle(20000), 0);
        EXPECT_EQ(wget_open_count(), 0);
        EXPECT_EQ(slow.requests, 3);
    }
    {
        test_server stuck;
        stuck.start("");
        stuck.hold = true;
        ASSERT_EQ(wget(stuck.url().c_str(), nullptr, nullptr), 0);
        EXPECT_EQ(wget_wait_idle(100), -1);
        EXPECT_EQ(wget_open_count(), 1);
        wget_close_all(true);
    }
    EXPECT_EQ(wget_wait_idle(30000), 0);
}

// Requests' notifications pass through here on their way to the client's
// callback (the test puts spy_set in place of WinHttpSetStatusCallback), and
// the record of the last request that closed is kept.
extern "C" decltype(&WinHttpSetStatusCallback) __imp_WinHttpSetStatusCallback;
decltype(&WinHttpSetStatusCallback) real_set_callback;
std::atomic<WINHTTP_STATUS_CALLBACK> client_callback;
std::atomic<DWORD_PTR> closed_ctx;

void CALLBACK spy_callback(HINTERNET h, DWORD_PTR ctx, DWORD status, void *info, DWORD len)
{
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING && ctx)
        closed_ctx = ctx;
    client_callback.load()(h, ctx, status, info, len);
}

WINHTTP_STATUS_CALLBACK WINAPI spy_set(HINTERNET h, WINHTTP_STATUS_CALLBACK cb, DWORD flags,
    DWORD_PTR reserved)
{
    if (cb)
        client_callback = cb;
    return real_set_callback(h, cb ? spy_callback : nullptr, flags, reserved);
}

// Notifications that come after a request's closing one (Windows sends
// none; Wine has been seen to send one from another pool thread) are
// ignored: they reached the freed record before.
TEST_F(Wget, NotificationsAfterTheClosingOneAreIgnored)
{
    WinHttpSetStatusCallback(nullptr, nullptr, 0, 0); // resolves the import
    real_set_callback = __imp_WinHttpSetStatusCallback;
    __imp_WinHttpSetStatusCallback = spy_set;
    test_server srv;
    wget_response *r = fetch(srv, OK_REPLY);
    __imp_WinHttpSetStatusCallback = real_set_callback;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->body, r->body_len), "ok");
    wget_response_free(&r);
    ASSERT_EQ(wget_wait_idle(30000), 0);
    ASSERT_NE(closed_ctx.load(), 0u);
    DWORD n = 5;
    WINHTTP_ASYNC_RESULT failed = {API_SEND_REQUEST, ERROR_WINHTTP_TIMEOUT};
    struct {
        DWORD status;
        void *info;
    } late[] = {
        {WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE, nullptr},
        {WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE, nullptr},
        {WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE, &n},
        {WINHTTP_CALLBACK_STATUS_READ_COMPLETE, nullptr},
        {WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, &failed},
        {WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, nullptr},
    };
    test_lines.clear();
    for (auto &l : late)
        client_callback.load()(nullptr, closed_ctx, l.status, l.info, l.info ? 0 : n);
    EXPECT_TRUE(test_lines.empty()) << test_lines[0].msg;
    // ...and the client goes on.
    test_server again;
    r = fetch(again, OK_REPLY);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, 200);
    wget_response_free(&r);
}

// Many requests that end on WinHTTP's threads while the caller gives up on
// them and closes them all: nothing is freed twice or lost.
TEST_F(Wget, TimeOutsAndCloseAllRaceTheCallbacks)
{
    test_server srv;
    srv.start(OK_REPLY);
    srv.delay_ms = 40;
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; t++) {
        callers.emplace_back([&srv, t] {
            for (int i = 0; i < 10; i++) {
                wget_response *r = nullptr;
                wget_opts opts = {30 + 5 * ((t + i) % 4)};
                wget(srv.url().c_str(), &opts, &r);
                wget_response_free(&r);
                wget(srv.url().c_str(), nullptr, nullptr);
            }
        });
    }
    for (auto &c : callers)
        c.join();
    wget_close_all(true);
    // (close_all itself gives aborted requests a second to end)
    EXPECT_EQ(wget_wait_idle(30000), 0);
}

} // namespace
