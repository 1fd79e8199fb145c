// Copyright Vimo. Tests of the IPC client against a peer run by the test: a
// named-pipe or loopback TCP server on a thread of its own that decrypts
// with libcrypto's RC4 directly (not through the client's stream layers) and
// answers with a scripted reply.
#include "svc/ipc/ipc.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "svc/ipc/ipc_frame.h"
#include "tests/testdata.h"
#include "util/set.h"
#include "util/zerr.h"

namespace {

std::string be32(uint32_t v)
{
    unsigned char b[4];
    ipc_u32_put(b, v);
    return std::string((char *)b, 4);
}

std::string blob(const std::string &s) { return be32((uint32_t)s.size()) + s; }

// One direction's keystream, from the start of the connection.
struct rc4_stream {
    EVP_CIPHER_CTX *c;
    rc4_stream()
    {
        OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER_load(nullptr, "default");
        c = EVP_CIPHER_CTX_new();
        EVP_CipherInit_ex(c, EVP_get_cipherbyname("rc4"), nullptr,
            (const unsigned char *)VIMO_IPC_KEY, nullptr, 1);
    }
    ~rc4_stream() { EVP_CIPHER_CTX_free(c); }
    std::string apply(const std::string &in)
    {
        std::string out(in.size(), 0);
        int n = 0;
        EVP_CipherUpdate(c, (unsigned char *)&out[0], &n, (const unsigned char *)in.data(),
            (int)in.size());
        return out;
    }
};

// The peer's end of one connection: plain bytes in and out.
struct peer_conn {
    std::function<int(char *, int)> raw_read;
    std::function<void(const std::string &)> raw_write;
    rc4_stream rx, tx;
    bool broken = false;
    std::string read(size_t n)
    {
        std::string s(n, 0);
        size_t done = 0;
        while (done < n) {
            int got = raw_read(&s[done], (int)(n - done));
            if (got <= 0) {
                broken = true;
                break;
            }
            done += got;
        }
        s.resize(done);
        return rx.apply(s);
    }
    uint32_t u32() { return ipc_u32_get((const unsigned char *)read(4).data()); }
    std::string str() { return read(u32()); }
    void write(const std::string &s) { raw_write(tx.apply(s)); }
    // The request as "flags argc arg|arg data" for comparing.
    std::string request()
    {
        uint32_t flags = u32();
        std::string r = std::to_string(flags);
        if (flags & IPC_F_ARGV) {
            uint32_t n = u32();
            r += " " + std::to_string(n) + " ";
            for (uint32_t i = 0; i < n && !broken; i++)
                r += (i ? "|" : "") + str();
        }
        if (flags & IPC_F_DATA)
            r += " " + str();
        return r;
    }
};

typedef std::function<void(peer_conn &)> peer_script;

// A pipe "\\.\pipe\wyn_NAME" that serves `script` to `conns` clients one
// after another. The next instance is made before a client is served, so
// the name is there whenever a client comes.
struct pipe_peer {
    std::wstring path;
    std::thread t;
    std::atomic<bool> finished{false};
    HANDLE instance(void)
    {
        return CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
            1 << 16, 1 << 16, 0, nullptr);
    }
    pipe_peer(const std::string &name, peer_script script, int conns = 1)
        : path(test_wide("\\\\.\\pipe\\wyn_" + name))
    {
        HANDLE first = instance();
        t = std::thread([=] {
            HANDLE h = first;
            for (int i = 0; i < conns; i++) {
                // A client may have come, or come and gone (232), before the
                // instance waits; a client that has gone is served anyway and
                // finds its reads failing.
                if (!ConnectNamedPipe(h, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED &&
                    GetLastError() != ERROR_NO_DATA)
                    break;
                HANDLE next = i + 1 < conns ? instance() : INVALID_HANDLE_VALUE;
                peer_conn c;
                c.raw_read = [h](char *p, int n) {
                    DWORD got = 0;
                    return ReadFile(h, p, (DWORD)n, &got, nullptr) ? (int)got : -1;
                };
                c.raw_write = [h](const std::string &s) {
                    DWORD put;
                    WriteFile(h, s.data(), (DWORD)s.size(), &put, nullptr);
                };
                script(c);
                // A client that has gone reads nothing more: no waiting for it.
                if (!c.broken)
                    FlushFileBuffers(h);
                DisconnectNamedPipe(h);
                CloseHandle(h);
                h = next;
            }
            if (h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
            finished = true;
        });
    }
    // Waits until an instance takes clients again: a client that comes back
    // at once may be quicker than the peer's next instance.
    void ready(void)
    {
        for (int i = 0; i < 500 && !WaitNamedPipeW(path.c_str(), 100); i++)
            Sleep(10);
    }
    // A test that stopped early leaves the peer waiting for clients: it gets
    // clients that leave at once.
    ~pipe_peer()
    {
        while (!finished) {
            HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                OPEN_EXISTING, 0, nullptr);
            if (h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
            Sleep(10);
        }
        t.join();
    }
};

// A TCP socket bound to loopback port *port, or to one of the system's
// choice when it is 0; INVALID_SOCKET when the bind fails (the port is
// taken), with the error in *err.
SOCKET loopback_bound(int *port, int *err = nullptr)
{
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((u_short)*port);
    int len = sizeof(a);
    if (bind(s, (sockaddr *)&a, sizeof(a)) || getsockname(s, (sockaddr *)&a, &len)) {
        if (err)
            *err = WSAGetLastError();
        closesocket(s);
        return INVALID_SOCKET;
    }
    *port = ntohs(a.sin_port);
    return s;
}

// A loopback TCP listener serving one client, on `port` or on one of the
// system's choice. `error` is "" when it listens, else why it does not.
struct tcp_peer {
    SOCKET l;
    int port;
    std::string error;
    std::atomic<bool> accepted{false};
    std::thread t;
    explicit tcp_peer(peer_script script, int at = 0) : port(at)
    {
        int err = 0;
        l = loopback_bound(&port, &err);
        if (l == INVALID_SOCKET || listen(l, 1)) {
            error = "cannot listen on loopback port " + std::to_string(at) + ": error " +
                std::to_string(err ? err : WSAGetLastError());
            return;
        }
        t = std::thread([=] {
            SOCKET s = accept(l, nullptr, nullptr);
            accepted = true;
            peer_conn c;
            c.raw_read = [s](char *p, int n) { return recv(s, p, n, 0); };
            c.raw_write = [s](const std::string &d) { send(s, d.data(), (int)d.size(), 0); };
            script(c);
            shutdown(s, SD_SEND);
            closesocket(s);
        });
    }
    // A test that stopped before its client came leaves the peer in accept:
    // it gets a client that leaves at once.
    ~tcp_peer()
    {
        if (t.joinable()) {
            if (!accepted) {
                SOCKET k = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a = {};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons((u_short)port);
                connect(k, (sockaddr *)&a, sizeof(a));
                closesocket(k);
            }
            t.join();
        }
        if (l != INVALID_SOCKET)
            closesocket(l);
    }
};

struct Ipc : testing::Test {
    test_thresholds_saved saved;
    ipc_client *c = nullptr;
    int status = 0;
    char *data = nullptr, *data2 = nullptr;
    int data_len = -1;
    void SetUp() override
    {
        test_lines.clear();
        zerr_sink_add(0, 0xff, test_capture, nullptr);
        ipc_pipe_name_set(nullptr);
        ipc_port_set(0);
        c = ipc_client_new();
    }
    void TearDown() override
    {
        ipc_client_free(&c);
        free(data);
        free(data2);
        zerr_sink_del(test_capture, nullptr);
    }
    int cmd(std::vector<const char *> argv, const void *d = nullptr, int n = 0)
    {
        argv.push_back(nullptr);
        return ipc_cmd(c, argv.data(), d, n, &status, &data, &data_len, &data2);
    }
    bool logged(const std::string &text)
    {
        for (const test_line &l : test_lines) {
            if (l.msg.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
};

std::string unique(const char *base)
{
    static int n;
    return std::string(base) + "_" + std::to_string(GetCurrentProcessId()) + "_" +
        std::to_string(++n);
}

TEST_F(Ipc, CommandAndReplyOverThePipeWithFreshKeystreamsPerConnection)
{
    std::vector<std::string> seen;
    std::string name = unique("ipc_test");
    pipe_peer peer(name, [&](peer_conn &p) {
        seen.push_back(p.request());
        p.write(be32(IPC_F_STATUS | IPC_F_DATA | IPC_F_DATA2) + be32((uint32_t)-7) +
            blob("abc") + blob("xy"));
    }, 2);
    ipc_pipe_name_set(name.c_str());
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(ipc_connect(c), 0);
        EXPECT_EQ(c->tcp, 0);
        EXPECT_EQ(ipc_connect(c), -1) << "a connected client refuses to connect again";
        ASSERT_EQ(cmd({"quit", "--install"}, "payload", 7), 0);
        EXPECT_EQ(status, -7);
        EXPECT_EQ(data_len, 3);
        EXPECT_STREQ(data, "abc");
        EXPECT_STREQ(data2, "xy");
        ipc_client_free(&c);
        c = ipc_client_new();
        peer.ready();
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "13 2 quit|--install payload");
    EXPECT_EQ(seen[1], seen[0]);
}

TEST_F(Ipc, DefaultEndpointAndTextData)
{
    std::string seen;
    pipe_peer peer(IPC_DEFAULT_NAME, [&](peer_conn &p) {
        seen = p.request();
        p.write(be32(0));
    });
    ASSERT_EQ(ipc_connect(c), 0);
    status = 42;
    // A negative length sends a text; a reply without a status leaves it.
    EXPECT_EQ(cmd({"ping"}, "hello", -1), 0);
    EXPECT_EQ(status, 42);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(data_len, 0);
    EXPECT_EQ(seen, "13 1 ping hello");
}

TEST_F(Ipc, BadRepliesGiveTheirCodes)
{
    struct {
        const char *what;
        std::string reply; // plain bytes before the peer closes
        int rc;
        const char *message;
    } cases[] = {
        {"closed without a reply", "", IPC_ECLOSED, "failed ipc quit: -3"},
        {"truncated first word", std::string("\0\0", 2), -1, "failed ipc quit: -1"},
        {"closed before the status", be32(IPC_F_STATUS), IPC_ECLOSED, "failed ipc quit: -3"},
        {"unknown flags do not excuse an oversized blob", be32(0x40 | IPC_F_DATA) +
            be32(IPC_BLOB_MAX + 1), -1, "reply blob of 1048577 bytes refused"},
        {"oversized blob", be32(IPC_F_DATA) + be32(0xffffffffu), -1,
            "reply blob of 4294967295 bytes refused"},
        {"blob just above the limit", be32(IPC_F_DATA) + be32(IPC_BLOB_MAX + 1), -1,
            "reply blob of 1048577 bytes refused"},
        {"truncated blob", be32(IPC_F_STATUS | IPC_F_DATA) + be32(0) + be32(10) + "abc", -1,
            "failed ipc quit: -1"},
        {"truncated second blob", be32(IPC_F_DATA | IPC_F_DATA2) + blob("a") + be32(5), -1,
            "failed ipc quit: -1"},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        test_lines.clear();
        std::string name = unique("ipc_bad");
        pipe_peer peer(name, [&](peer_conn &p) {
            p.request();
            if (!k.reply.empty())
                p.write(k.reply);
        });
        ipc_pipe_name_set(name.c_str());
        ASSERT_EQ(ipc_connect(c), 0);
        status = 5;
        EXPECT_EQ(cmd({"quit", "--silent"}), k.rc);
        EXPECT_EQ(status, 5);
        EXPECT_EQ(data, nullptr);
        EXPECT_TRUE(logged(k.message));
        ipc_client_free(&c);
        c = ipc_client_new();
    }
}

// The reply's flags word announces the fields that follow it; the bits this
// client does not know announce nothing to it and are passed over.
TEST(IpcReply, KnownFlagsAnnounceTheFieldsUnknownBitsAreIgnored)
{
    struct mem_stream {
        std::string bytes;
        size_t pos;
    };
    auto mem_read = [](void *ctx, void *buf, int n) {
        mem_stream *m = (mem_stream *)ctx;
        size_t take = std::min((size_t)n, m->bytes.size() - m->pos);
        memcpy(buf, m->bytes.data() + m->pos, take);
        m->pos += take;
        return (int)take;
    };
    const std::string tail = "TAIL"; // what follows the frame on the stream
    struct {
        const char *what;
        std::string frame;
        int rc;
        int status;        // 5 when none was read
        const char *data;  // null when none came
        const char *data2;
    } cases[] = {
        {"status alone", be32(IPC_F_STATUS) + be32(0), 0, 0, nullptr, nullptr},
        {"a bit of a newer peer beside the status", be32(IPC_F_STATUS | 0x20) + be32(0), 0, 0,
            nullptr, nullptr},
        {"the request's bits in a reply", be32(IPC_F_CMD | IPC_F_ARGV | IPC_F_STATUS) +
            be32((uint32_t)-4), 0, -4, nullptr, nullptr},
        {"unknown bits alone: nothing follows", be32(0x40 | 0x100 | 0x80000000u), 0, 5,
            nullptr, nullptr},
        {"every bit: every known field", be32(0xffffffffu) + be32(7) + blob("abc") +
            blob("xy"), 0, 7, "abc", "xy"},
        {"second blob and an unknown bit", be32(IPC_F_DATA2 | 0x1000) + blob("z"), 0, 5,
            nullptr, "z"},
        {"the blob bound holds", be32(0x20 | IPC_F_STATUS | IPC_F_DATA) + be32(0) +
            be32(IPC_BLOB_MAX + 1), -1, 5, nullptr, nullptr},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        mem_stream m = {k.frame + tail, 0};
        int status = 5, len = -1;
        char *data = nullptr, *data2 = nullptr;
        EXPECT_EQ(ipc_reply_read(mem_read, &m, &status, &data, &len, &data2), k.rc);
        EXPECT_EQ(status, k.status);
        EXPECT_STREQ(data, k.data);
        EXPECT_EQ(len, k.data ? (int)strlen(k.data) : 0);
        EXPECT_STREQ(data2, k.data2);
        if (!k.rc) {
            EXPECT_EQ(m.bytes.substr(m.pos), tail) << "the frame is read to its end, no further";
        }
        free(data);
        free(data2);
    }
}

TEST_F(Ipc, EachWaitHasItsOwnLimit)
{
    std::string name = unique("ipc_slow");
    std::string reply = be32(IPC_F_STATUS | IPC_F_DATA) + be32(0) + blob("slow");
    // A byte at a time, each pause far within the limit, the pauses together
    // beyond it (16 of a tenth of the limit at least).
    const int limit_ms = 2000, pause_ms = limit_ms / 10;
    pipe_peer peer(name, [&](peer_conn &p) {
        p.request();
        for (char ch : reply) {
            Sleep(pause_ms);
            p.write(std::string(1, ch));
        }
    });
    ipc_pipe_name_set(name.c_str());
    ASSERT_EQ(ipc_connect(c), 0);
    c->timeout_ms = limit_ms;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(cmd({"quit"}), 0);
    EXPECT_GT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(limit_ms));
    EXPECT_STREQ(data, "slow");
}

TEST_F(Ipc, SilentPeerTimesOut)
{
    std::string name = unique("ipc_silent");
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    test_defer close_done{[&] { CloseHandle(done); }};
    pipe_peer peer(name, [&](peer_conn &p) {
        p.request();
        WaitForSingleObject(done, INFINITE);
    });
    // The peer is released before it is waited for, however the test ends.
    test_defer release{[&] { SetEvent(done); }};
    ipc_pipe_name_set(name.c_str());
    ASSERT_EQ(ipc_connect(c), 0);
    c->timeout_ms = 300;
    EXPECT_EQ(cmd({"quit"}), IPC_ETIMEDOUT);
    EXPECT_TRUE(logged("failed ipc quit: -2"));
}

TEST_F(Ipc, ArgumentLargerThanTheBufferFailsWithError14)
{
    std::string name = unique("ipc_big");
    // The frame never reaches the peer: the failure comes before the flush.
    pipe_peer peer(name, [&](peer_conn &p) {});
    ipc_pipe_name_set(name.c_str());
    ASSERT_EQ(ipc_connect(c), 0);
    std::string big(IPC_BLOB_MAX + 1, 'a');
    EXPECT_EQ(cmd({"quit", big.c_str()}), -1);
    EXPECT_TRUE(logged("buf too small 1048576 needed 1048577"));
    EXPECT_TRUE(logged("failed ipc quit: -1"));
}

// The client also opens the pipe at identification level, so that a server
// cannot act with its rights; Wine grants the server impersonation whatever
// the client asks, so that half cannot be shown here.
TEST_F(Ipc, PipeMustBeServedByTheExpectedProcess)
{
    std::string name = unique("ipc_peer");
    pipe_peer peer(name, [&](peer_conn &p) {
        p.request();
        p.write(be32(IPC_F_STATUS) + be32(0));
    }, 2);
    ipc_pipe_name_set(name.c_str());
    // The test program serves the pipe itself.
    c->peer_pid = GetCurrentProcessId() + 4;
    EXPECT_EQ(ipc_connect(c), -1);
    EXPECT_TRUE(logged("IPC server is process " + std::to_string(GetCurrentProcessId()) +
        ", not " + std::to_string(GetCurrentProcessId() + 4)));
    EXPECT_EQ(c->fd, -1);

    c->peer_pid = GetCurrentProcessId();
    peer.ready();
    ASSERT_EQ(ipc_connect(c), 0);
    EXPECT_EQ(cmd({"quit"}), 0);
}

TEST_F(Ipc, NoServerFailsToConnect)
{
    ipc_pipe_name_set(unique("ipc_nobody").c_str());
    EXPECT_EQ(ipc_connect(c), -1);
    EXPECT_EQ(c->fd, -1);
    EXPECT_TRUE(logged("failed sock_connect pipe to IPC server"));
    // Without a connection a command fails without waiting.
    EXPECT_EQ(cmd({"quit"}), -1);
}

TEST_F(Ipc, PortOverrideSelectsTcpUnlessThePipeIsForced)
{
    std::string seen;
    tcp_peer peer([&](peer_conn &p) {
        seen = p.request();
        p.write(be32(IPC_F_STATUS) + be32(0));
    });
    ASSERT_EQ(peer.error, "");
    ipc_port_set(peer.port);
    ASSERT_EQ(ipc_connect(c), 0);
    EXPECT_EQ(c->tcp, 1);
    status = 9;
    EXPECT_EQ(cmd({"quit", "--install"}), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(seen, "5 2 quit|--install");
    ipc_client_free(&c);

    // The forced pipe goes to the named pipe, where nobody listens here.
    c = ipc_client_new();
    c->force_pipe = 1;
    ipc_pipe_name_set(unique("ipc_forced").c_str());
    EXPECT_EQ(ipc_connect(c), -1);
    EXPECT_TRUE(logged("failed sock_connect pipe to IPC server"));
}

TEST_F(Ipc, ConfigurationSelectsTcpAndItsPort)
{
    set_handle *conf = nullptr;
    set_new(&conf, 1);
    set_set(conf, "system/ipc_tcp", "1");
    ipc_conf_set(conf);
    test_defer conf_gone{[&] {
        ipc_conf_set(nullptr);
        set_handle_close(&conf);
    }};
    std::vector<std::string> seen;
    auto answer = [&](peer_conn &p) {
        seen.push_back(p.request());
        p.write(be32(IPC_F_STATUS) + be32(3));
    };
    {
        // Without a port of its own the channel goes to the base port plus 2.
        tcp_peer peer(answer, VIMO_BASE_PORT + 2);
        ASSERT_EQ(peer.error, "");
        ASSERT_EQ(ipc_connect(c), 0);
        EXPECT_EQ(c->tcp, 1);
        EXPECT_EQ(cmd({"status"}), 0);
        ipc_client_free(&c);
    }
    tcp_peer peer(answer);
    ASSERT_EQ(peer.error, "");
    set_set(conf, "system/ipcs/port", std::to_string(peer.port).c_str());
    c = ipc_client_new();
    ASSERT_EQ(ipc_connect(c), 0);
    EXPECT_EQ(c->tcp, 1);
    EXPECT_EQ(cmd({"status"}), 0);
    EXPECT_EQ(status, 3);
    EXPECT_EQ(seen, (std::vector<std::string>{"5 1 status", "5 1 status"}));
}

TEST_F(Ipc, TcpWithNobodyListening)
{
    // A port taken from the system and given back: nothing listens there.
    int port = 0;
    SOCKET s = loopback_bound(&port);
    ASSERT_NE(s, INVALID_SOCKET);
    closesocket(s);
    ipc_port_set(port);
    EXPECT_EQ(ipc_connect(c), -1);
    EXPECT_TRUE(logged("failed sock_connect_inet() to IPC server"));
}

} // namespace
