// Copyright Vimo. The IPC endpoint of the product's stand-in programs.
#include "pkg/product/prod_ipc.h"

#include "build_config.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

// The key's 16 characters are the 16 key bytes as they stand.
static_assert(sizeof(VIMO_IPC_KEY) == 17, "VIMO_IPC_KEY is 16 characters");
#define IPC_KEY_LEN 16
#define IPC_R_UNKNOWN_FLAG 0x20 // a reply flag no reader knows (FAULT_FLAGS)

void prod_rc4_init(prod_rc4 *r, const void *key, size_t len)
{
    const unsigned char *k = (const unsigned char *)key;
    for (int i = 0; i < 256; i++)
        r->s[i] = (unsigned char)i;
    unsigned char j = 0;
    for (int i = 0; i < 256; i++) {
        j = (unsigned char)(j + r->s[i] + k[i % len]);
        unsigned char t = r->s[i];
        r->s[i] = r->s[j];
        r->s[j] = t;
    }
    r->i = r->j = 0;
}

void prod_rc4_apply(prod_rc4 *r, void *buf, size_t len)
{
    unsigned char *p = (unsigned char *)buf;
    unsigned char i = r->i, j = r->j;
    for (size_t n = 0; n < len; n++) {
        i++;
        j = (unsigned char)(j + r->s[i]);
        unsigned char t = r->s[i];
        r->s[i] = r->s[j];
        r->s[j] = t;
        p[n] ^= r->s[(unsigned char)(r->s[i] + r->s[j])];
    }
    r->i = i;
    r->j = j;
}

// Keep in step with the PROD_IPC_FAULT_* list.
static const wchar_t *const ipc_fault_names[] = {
    L"none", L"refuse", L"close", L"slow", L"garbage", L"truncated", L"flags",
    L"huge", L"stay",
};

int prod_ipc_opts_parse(prod_ipc_opts *o, int argc, wchar_t **argv, int first)
{
    memset(o, 0, sizeof(*o));
    o->gap_ms = PROD_IPC_SLOW_GAP_MS;
    for (int i = first; i < argc; i++) {
        if (!wcscmp(argv[i], L"--ipc-fault")) {
            const wchar_t *mode = i + 1 < argc ? argv[++i] : L"";
            const wchar_t *colon = wcschr(mode, L':');
            size_t len = colon ? (size_t)(colon - mode) : wcslen(mode);
            int fault = -1;
            for (int f = 0; f < (int)(sizeof(ipc_fault_names) / sizeof(*ipc_fault_names)); f++) {
                if (wcslen(ipc_fault_names[f]) == len && !wcsncmp(ipc_fault_names[f], mode, len))
                    fault = f;
            }
            if (colon) {
                // Only "slow" takes a value: the gap in ms.
                wchar_t *end;
                unsigned long gap = wcstoul(colon + 1, &end, 10);
                if (fault != PROD_IPC_FAULT_SLOW || end == colon + 1 || *end || gap > 600000)
                    fault = -1;
                else
                    o->gap_ms = (DWORD)gap;
            }
            if (fault < 0) {
                prod_log("unknown --ipc-fault \"%ls\"", mode);
                return -1;
            }
            o->fault = fault;
        } else if (!wcscmp(argv[i], L"--ipc-port")) {
            const wchar_t *text = i + 1 < argc ? argv[++i] : L"";
            wchar_t *end;
            unsigned long port = wcstoul(text, &end, 10);
            if (end == text || *end || !port || port > 65535) {
                prod_log("bad --ipc-port \"%ls\"", text);
                return -1;
            }
            o->tcp_port = (int)port;
        }
    }
    return 0;
}

namespace {

// One client's connection, over a pipe instance or an accepted socket.
struct ipc_conn {
    prod_ipc *srv;
    const char *via;  // "pipe" or "tcp", for the log
    HANDLE pipe;      // null for a socket
    SOCKET sock;
    HANDLE ev;        // the pipe's overlapped event, or the socket's event
    prod_rc4 rx, tx;
    int quit;         // the command is "quit"
    int words_len;
    char words[256];  // the request's words joined by blanks (cut), for the log
};

// One read or write of up to n bytes within ms: the count, 0 at the end of
// the stream, -1 on failure, time-out or stop.
int conn_pipe_io(ipc_conn *c, void *buf, DWORD n, int write, DWORD ms)
{
    OVERLAPPED ov;
    memset(&ov, 0, sizeof(ov));
    ov.hEvent = c->ev;
    BOOL ok = write ? WriteFile(c->pipe, buf, n, NULL, &ov) :
        ReadFile(c->pipe, buf, n, NULL, &ov);
    DWORD err = ok ? 0 : GetLastError(), done = 0;
    if (!ok && err != ERROR_IO_PENDING)
        return !write && err == ERROR_BROKEN_PIPE ? 0 : -1;
    HANDLE waits[2] = {c->ev, c->srv->stop};
    if (WaitForMultipleObjects(2, waits, FALSE, ms) != WAIT_OBJECT_0) {
        CancelIo(c->pipe);
        GetOverlappedResult(c->pipe, &ov, &done, TRUE);
        return -1;
    }
    if (!GetOverlappedResult(c->pipe, &ov, &done, FALSE))
        return !write && GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    return write && !done ? -1 : (int)done;
}

int conn_sock_io(ipc_conn *c, void *buf, DWORD n, int write, DWORD ms)
{
    for (;;) {
        int r = write ? send(c->sock, (const char *)buf, (int)n, 0) :
            recv(c->sock, (char *)buf, (int)n, 0);
        if (r > 0 || (r == 0 && !write))
            return r;
        if (r < 0 && WSAGetLastError() != WSAEWOULDBLOCK)
            return -1;
        HANDLE waits[2] = {c->ev, c->srv->stop};
        if (WaitForMultipleObjects(2, waits, FALSE, ms) != WAIT_OBJECT_0)
            return -1;
        WSANETWORKEVENTS ne;
        WSAEnumNetworkEvents(c->sock, c->ev, &ne); // resets the event
    }
}

int conn_io(ipc_conn *c, void *buf, DWORD n, int write, DWORD ms)
{
    return c->pipe ? conn_pipe_io(c, buf, n, write, ms) : conn_sock_io(c, buf, n, write, ms);
}

// Reads exactly n bytes and deciphers them. 0, or -1 (closed, failed, timed
// out or stopped).
int conn_read(ipc_conn *c, void *buf, DWORD n)
{
    for (DWORD got = 0; got < n;) {
        int r = conn_io(c, (char *)buf + got, n - got, 0, PROD_IPC_WAIT_MS);
        if (r <= 0)
            return -1;
        got += (DWORD)r;
    }
    prod_rc4_apply(&c->rx, buf, n);
    return 0;
}

int conn_read_u32(ipc_conn *c, DWORD *v)
{
    unsigned char b[4];
    if (conn_read(c, b, 4))
        return -1;
    *v = (DWORD)b[0] << 24 | (DWORD)b[1] << 16 | (DWORD)b[2] << 8 | b[3];
    return 0;
}

// Sends n bytes as they are (enciphered or not, as the caller chose). 0 or -1.
int conn_write(ipc_conn *c, const void *buf, DWORD n)
{
    for (DWORD sent = 0; sent < n;) {
        int r = conn_io(c, (char *)buf + sent, n - sent, 1, PROD_IPC_WAIT_MS);
        if (r <= 0)
            return -1;
        sent += (DWORD)r;
    }
    return 0;
}

// Waits up to ms for the client to close its end, dropping what it still
// sends.
void conn_linger(ipc_conn *c, DWORD ms)
{
    DWORD start = GetTickCount();
    char buf[512];
    for (;;) {
        DWORD spent = GetTickCount() - start;
        if (spent >= ms || conn_io(c, buf, sizeof(buf), 0, ms - spent) <= 0)
            return;
    }
}

// Reads a string (or blob) of len bytes; the first argument's text is kept
// for the log and compared with "quit".
int req_read_string(ipc_conn *c, DWORD len, int index)
{
    const int room = (int)sizeof(c->words) - 1;
    if (index > 0 && c->words_len < room)
        c->words[c->words_len++] = ' ';
    char buf[512];
    for (DWORD got = 0; got < len;) {
        DWORD n = len - got < sizeof(buf) ? len - got : (DWORD)sizeof(buf);
        if (conn_read(c, buf, n))
            return -1;
        if (index == 0 && got == 0)
            c->quit = len == 4 && !memcmp(buf, "quit", 4);
        for (DWORD k = 0; index >= 0 && k < n && c->words_len < room; k++) {
            char ch = buf[k];
            c->words[c->words_len++] = ch >= 0x20 && ch < 0x7f ? ch : '?';
        }
        got += n;
    }
    c->words[c->words_len] = 0;
    return 0;
}

// Reads one request frame. 0; -1 when the channel failed (nothing can be
// answered); PROD_IPC_BAD_REQUEST when its flags, count or a length are out
// of bounds (the rest is left unread).
int req_read(ipc_conn *c)
{
    DWORD flags, count = 0, len;
    if (conn_read_u32(c, &flags))
        return -1;
    if (!(flags & PROD_IPC_Q_CMD) ||
        flags & ~(DWORD)(PROD_IPC_Q_CMD | PROD_IPC_Q_ARGV | PROD_IPC_Q_DATA)) {
        prod_log("ipc %s: bad request flags 0x%lx", c->via, flags);
        return PROD_IPC_BAD_REQUEST;
    }
    if (flags & PROD_IPC_Q_ARGV) {
        if (conn_read_u32(c, &count))
            return -1;
        if (count > PROD_IPC_MAX_ARGS) {
            prod_log("ipc %s: %lu arguments, more than %d", c->via, count, PROD_IPC_MAX_ARGS);
            return PROD_IPC_BAD_REQUEST;
        }
        for (DWORD i = 0; i < count; i++) {
            if (conn_read_u32(c, &len))
                return -1;
            if (len > PROD_IPC_MAX_ARG_LEN) {
                prod_log("ipc %s: argument %lu of %lu bytes, more than %d", c->via, i, len,
                    PROD_IPC_MAX_ARG_LEN);
                return PROD_IPC_BAD_REQUEST;
            }
            if (req_read_string(c, len, (int)i))
                return -1;
        }
    }
    if (flags & PROD_IPC_Q_DATA) {
        if (conn_read_u32(c, &len))
            return -1;
        if (len > PROD_IPC_MAX_DATA_LEN) {
            prod_log("ipc %s: data of %lu bytes, more than %d", c->via, len,
                PROD_IPC_MAX_DATA_LEN);
            return PROD_IPC_BAD_REQUEST;
        }
        if (req_read_string(c, len, -1))
            return -1;
    }
    return 0;
}

void put_u32(unsigned char *p, DWORD v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

// Enciphers len bytes of the plain reply and sends them, each after a pause
// of gap_ms when that is not 0. 0 or -1.
int reply_send(ipc_conn *c, unsigned char *buf, DWORD len, DWORD gap_ms)
{
    prod_rc4_apply(&c->tx, buf, len);
    if (!gap_ms)
        return conn_write(c, buf, len);
    for (DWORD i = 0; i < len; i++) {
        if (WaitForSingleObject(c->srv->stop, gap_ms) != WAIT_TIMEOUT ||
            conn_write(c, buf + i, 1))
            return -1;
    }
    return 0;
}

// Serves one connection: reads the request and answers it as the options
// say. 1 when the program is to end (an accepted "quit"), else 0. The caller
// closes the connection.
int ipc_serve(ipc_conn *c)
{
    prod_ipc *s = c->srv;
    prod_rc4_init(&c->rx, VIMO_IPC_KEY, IPC_KEY_LEN);
    prod_rc4_init(&c->tx, VIMO_IPC_KEY, IPC_KEY_LEN);
    int rc = req_read(c);
    if (rc < 0) {
        prod_log("ipc %s: no whole request", c->via);
        return 0;
    }
    int fault = !rc && c->quit ? s->opts.fault : PROD_IPC_FAULT_NONE;
    DWORD status = rc ? PROD_IPC_BAD_REQUEST : !c->quit ? PROD_IPC_UNKNOWN :
        fault == PROD_IPC_FAULT_REFUSE ? PROD_IPC_REFUSED : PROD_IPC_OK;
    if (fault == PROD_IPC_FAULT_CLOSE || fault == PROD_IPC_FAULT_GARBAGE)
        prod_log("ipc %s: \"%s\": no reply, fault %ls", c->via, c->words,
            ipc_fault_names[fault]);
    else
        prod_log("ipc %s: \"%s\": status %lu%s%ls", c->via, c->words, status,
            fault ? ", fault " : "", fault ? ipc_fault_names[fault] : L"");

    unsigned char reply[12];
    DWORD flags = PROD_IPC_R_STATUS, len = 8;
    if (fault == PROD_IPC_FAULT_FLAGS)
        flags |= IPC_R_UNKNOWN_FLAG;
    if (fault == PROD_IPC_FAULT_HUGE)
        flags |= PROD_IPC_R_DATA;
    put_u32(reply, flags);
    put_u32(reply + 4, status);
    if (fault == PROD_IPC_FAULT_HUGE) {
        put_u32(reply + 8, 0xffffffff);
        len = 12;
    }
    DWORD linger = PROD_IPC_LINGER_MS;
    switch (fault) {
    case PROD_IPC_FAULT_CLOSE:
        return 0;
    case PROD_IPC_FAULT_TRUNCATED:
        reply_send(c, reply, 6, 0);
        return 0;
    case PROD_IPC_FAULT_GARBAGE: {
        // What a peer with another key would seem to send.
        static const char garbage[] = "not an ipc reply, not enciphered";
        if (conn_write(c, garbage, sizeof(garbage) - 1))
            return 0;
        linger = PROD_IPC_HOLD_MS;
        break;
    }
    case PROD_IPC_FAULT_HUGE:
        linger = PROD_IPC_HOLD_MS;
        // fall through
    default:
        if (reply_send(c, reply, len, fault == PROD_IPC_FAULT_SLOW ? s->opts.gap_ms : 0)) {
            prod_log("ipc %s: reply not sent", c->via);
            return 0;
        }
    }
    conn_linger(c, linger);
    // A rejected request closes the connection and nothing else happens.
    return !rc && c->quit && (fault == PROD_IPC_FAULT_NONE ||
        fault == PROD_IPC_FAULT_SLOW || fault == PROD_IPC_FAULT_FLAGS);
}

HANDLE pipe_instance(prod_ipc *s)
{
    HANDLE p = CreateNamedPipeW(s->pipe_name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096,
        4096, 0, NULL);
    if (p == INVALID_HANDLE_VALUE) {
        prod_log("CreateNamedPipe(%ls) failed: %lu", s->pipe_name, GetLastError());
        return NULL;
    }
    return p;
}

// A pipe instance waiting for its client.
struct pipe_slot {
    HANDLE pipe; // null when there is none
    HANDLE ev;   // set when a client connected (or the connect failed)
    OVERLAPPED ov;
    int connected; // the client was there before the wait began
};

// Makes the slot's instance (taking the one made at the start, *first,
// when there) and starts waiting for a client on it; a client that is there
// already sets the event at once. 0, or -1 with the slot empty.
int slot_listen(prod_ipc *s, pipe_slot *slot, HANDLE *first)
{
    if (*first) {
        slot->pipe = *first;
        *first = NULL;
    } else if (!(slot->pipe = pipe_instance(s))) {
        return -1;
    }
    memset(&slot->ov, 0, sizeof(slot->ov));
    slot->ov.hEvent = slot->ev;
    slot->connected = 0;
    BOOL ok = ConnectNamedPipe(slot->pipe, &slot->ov);
    DWORD err = ok ? 0 : GetLastError();
    if (err == ERROR_IO_PENDING)
        return 0;
    if (ok || err == ERROR_PIPE_CONNECTED) {
        slot->connected = 1;
        SetEvent(slot->ev);
        return 0;
    }
    if (err != ERROR_NO_DATA) // a client that came and went
        prod_log("ConnectNamedPipe(%ls) failed: %lu", s->pipe_name, err);
    CloseHandle(slot->pipe);
    slot->pipe = NULL;
    return -1;
}

// Two instances wait for clients, so that while one client is served the
// next one can connect at once; the clients are served one after another.
DWORD WINAPI pipe_thread(void *arg)
{
    prod_ipc *s = (prod_ipc *)arg;
    pipe_slot slots[2];
    memset(slots, 0, sizeof(slots));
    HANDLE io = CreateEventW(NULL, TRUE, FALSE, NULL); // the connection's reads and writes
    slots[0].ev = CreateEventW(NULL, TRUE, FALSE, NULL);
    slots[1].ev = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (!io || !slots[0].ev || !slots[1].ev) {
        prod_log("ipc: CreateEvent failed: %lu", GetLastError());
        goto done;
    }
    for (;;) {
        int listening = 0;
        for (int i = 0; i < 2; i++)
            listening += slots[i].pipe || !slot_listen(s, &slots[i], &s->pipes[i]);
        HANDLE waits[3] = {s->stop, slots[0].ev, slots[1].ev};
        // Without an instance, try again in a second.
        DWORD w = WaitForMultipleObjects(3, waits, FALSE, listening ? INFINITE : 1000);
        if (w == WAIT_OBJECT_0)
            break;
        if (w != WAIT_OBJECT_0 + 1 && w != WAIT_OBJECT_0 + 2)
            continue;
        pipe_slot *slot = &slots[w - WAIT_OBJECT_0 - 1];
        DWORD done;
        int quit = 0;
        if (slot->connected || GetOverlappedResult(slot->pipe, &slot->ov, &done, FALSE)) {
            ipc_conn c;
            memset(&c, 0, sizeof(c));
            c.srv = s;
            c.via = "pipe";
            c.pipe = slot->pipe;
            c.sock = INVALID_SOCKET;
            c.ev = io;
            quit = ipc_serve(&c);
        } else if (GetLastError() != ERROR_NO_DATA) {
            prod_log("ConnectNamedPipe(%ls) failed: %lu", s->pipe_name, GetLastError());
        }
        ResetEvent(slot->ev);
        CloseHandle(slot->pipe);
        slot->pipe = NULL;
        if (quit)
            s->on_quit(s->ctx);
    }
done:
    for (pipe_slot &slot : slots) {
        if (slot.pipe) {
            DWORD done;
            CancelIo(slot.pipe);
            GetOverlappedResult(slot.pipe, &slot.ov, &done, TRUE);
            CloseHandle(slot.pipe);
        }
        if (slot.ev)
            CloseHandle(slot.ev);
    }
    if (io)
        CloseHandle(io);
    return 0;
}

struct tcp_state {
    prod_ipc *srv;
    HANDLE ev; // the connection's socket event, reused for each client
};

void tcp_serve(void *ctx, SOCKET sock)
{
    tcp_state *t = (tcp_state *)ctx;
    int quit = 0;
    WSAResetEvent(t->ev);
    // Replaces the listener's selection that the socket inherited.
    if (!WSAEventSelect(sock, t->ev, FD_READ | FD_WRITE | FD_CLOSE)) {
        ipc_conn c;
        memset(&c, 0, sizeof(c));
        c.srv = t->srv;
        c.via = "tcp";
        c.sock = sock;
        c.ev = t->ev;
        quit = ipc_serve(&c);
    }
    shutdown(sock, SD_SEND);
    closesocket(sock);
    if (quit)
        t->srv->on_quit(t->srv->ctx);
}

DWORD WINAPI tcp_thread(void *arg)
{
    tcp_state t = {(prod_ipc *)arg, WSACreateEvent()};
    if (t.ev == WSA_INVALID_EVENT) {
        prod_log("ipc: WSACreateEvent failed: %d", WSAGetLastError());
        return 1;
    }
    int rc = prod_accept_loop(t.srv->sock, t.srv->stop, tcp_serve, &t);
    WSACloseEvent(t.ev);
    return (DWORD)rc;
}

} // namespace

int prod_ipc_start(prod_ipc *s, const wchar_t *name, const prod_ipc_opts *opts,
    prod_quit_fn on_quit, void *ctx)
{
    memset(s, 0, sizeof(*s));
    s->sock = INVALID_SOCKET;
    if (opts)
        s->opts = *opts;
    else
        s->opts.gap_ms = PROD_IPC_SLOW_GAP_MS;
    s->on_quit = on_quit;
    s->ctx = ctx;
    _snwprintf(s->pipe_name, sizeof(s->pipe_name) / sizeof(*s->pipe_name),
        L"\\\\.\\pipe\\wyn_%ls", name);
    s->pipe_name[sizeof(s->pipe_name) / sizeof(*s->pipe_name) - 1] = 0;
    WSADATA wsa;
    if (!(s->stop = CreateEventW(NULL, TRUE, FALSE, NULL))) {
        prod_log("ipc: CreateEvent failed: %lu", GetLastError());
        goto fail;
    }
    // The instances exist before this returns, so clients can connect from
    // now on.
    if (!(s->pipes[0] = pipe_instance(s)) || !(s->pipes[1] = pipe_instance(s)))
        goto fail;
    if (s->opts.tcp_port) {
        if (WSAStartup(MAKEWORD(2, 2), &wsa)) {
            prod_log("ipc: WSAStartup failed");
            goto fail;
        }
        if ((s->sock = prod_tcp_listen(s->opts.tcp_port)) == INVALID_SOCKET) {
            WSACleanup();
            goto fail;
        }
    }
    if (!(s->pipe_thread = CreateThread(NULL, 0, pipe_thread, s, 0, NULL)) ||
        (s->sock != INVALID_SOCKET &&
            !(s->tcp_thread = CreateThread(NULL, 0, tcp_thread, s, 0, NULL)))) {
        prod_log("ipc: CreateThread failed: %lu", GetLastError());
        goto fail;
    }
    prod_log("ipc: serving %ls%s", s->pipe_name, s->sock != INVALID_SOCKET ? " and tcp" : "");
    return 0;
fail:
    prod_ipc_stop(s);
    return -1;
}

void prod_ipc_stop(prod_ipc *s)
{
    if (!s->stop)
        return;
    SetEvent(s->stop);
    HANDLE *threads[] = {&s->pipe_thread, &s->tcp_thread};
    for (HANDLE *t : threads) {
        if (*t) {
            WaitForSingleObject(*t, INFINITE);
            CloseHandle(*t);
        }
    }
    for (HANDLE p : s->pipes) {
        if (p)
            CloseHandle(p);
    }
    if (s->sock != INVALID_SOCKET) {
        closesocket(s->sock);
        WSACleanup();
    }
    CloseHandle(s->stop);
    memset(s, 0, sizeof(*s));
    s->sock = INVALID_SOCKET;
}
