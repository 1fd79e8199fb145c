// Copyright Vimo. Shared pieces of the product's stand-in programs.
#include "pkg/product/prod.h"

#include <bcrypt.h>
#include <shellapi.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

int prod_mutex_held(const wchar_t *name)
{
    // Waiting needs SYNCHRONIZE and ReleaseMutex needs MUTEX_MODIFY_STATE.
    HANDLE m = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
    if (!m)
        return 0;
    // The zero time-out makes this a probe that never blocks. Mutex ownership is per thread and
    // recursive, so a mutex held by the calling thread itself is acquired again and reported as
    // not held.
    DWORD w = WaitForSingleObject(m, 0);
    // An abandoned mutex also passes to the waiter, so it has to be released just like a free one.
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED)
        ReleaseMutex(m);
    CloseHandle(m);
    return w == WAIT_TIMEOUT;
}

int prod_reg_set_dword(const wchar_t *name, DWORD value)
{
    HKEY key;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, PROD_REG_KEY, 0, NULL, 0,
        KEY_SET_VALUE, NULL, &key, NULL);
    if (rc != ERROR_SUCCESS) {
        prod_log("RegCreateKeyEx(HKLM\\%ls) failed: %ld", PROD_REG_KEY, rc);
        return -1;
    }
    rc = RegSetValueExW(key, name, 0, REG_DWORD, (const BYTE *)&value,
        sizeof(value));
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        prod_log("RegSetValueEx(%ls) failed: %ld", name, rc);
        return -1;
    }
    return 0;
}

int prod_reg_get_dword(const wchar_t *name, DWORD *value)
{
    DWORD type, v, size = sizeof(v);
    // The type filter makes a value of another type fail. Reading into a local leaves *value
    // untouched on failure.
    LONG rc = RegGetValueW(HKEY_LOCAL_MACHINE, PROD_REG_KEY, name,
        RRF_RT_REG_DWORD, &type, &v, &size);
    if (rc != ERROR_SUCCESS)
        return -1;
    *value = v;
    return 0;
}

int prod_exe_dir(wchar_t *buf, size_t n)
{
    DWORD len = GetModuleFileNameW(NULL, buf, (DWORD)n);
    // A cut path is reported as a length of n, hence the test against n as well as 0.
    if (!len || len >= n)
        return -1;
    wchar_t *slash = wcsrchr(buf, L'\\');
    // Cuts the file name off: "c:\vimo\app\x.exe" becomes "c:\vimo\app".
    if (slash)
        *slash = 0;
    return 0;
}

// Examples: "c:\vimo\app" gives "c:\vimo", "c:\app" gives "c:\", and "c:\vimo" stays as it is.
void prod_install_dir(const wchar_t *dir, wchar_t *buf, size_t n)
{
    _snwprintf(buf, n, L"%ls", dir);
    // _snwprintf writes no terminator when the text fills the buffer.
    buf[n - 1] = 0;
    wchar_t *slash = wcsrchr(buf, L'\\');
    // A drive root ("c:\app") keeps its backslash as the parent.
    if (slash && !_wcsicmp(slash + 1, L"app"))
        slash[slash > buf && slash[-1] == L':' ? 1 : 0] = 0;
}

static DWORD cid_new(void)
{
    DWORD v = 0;
    if (BCryptGenRandom(NULL, (UCHAR *)&v, sizeof(v),
            BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) {
        // Unique enough for a stand-in: time and process id mixed.
        LARGE_INTEGER t;
        QueryPerformanceCounter(&t);
        v = (DWORD)t.QuadPart * 2654435761u ^ GetCurrentProcessId() << 16;
    }
    v &= 0x7fffffff; // read back as a signed decimal number
    // Zero is replaced by 1 to keep the identifier positive.
    return v ? v : 1;
}

static int cid_present(const wchar_t *path)
{
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &a))
        return 0;
    return a.nFileSizeLow || a.nFileSizeHigh;
}

// An identifier already in place is kept, so repeated calls do not change it.
int prod_cid_write(const wchar_t *install_dir, const wchar_t *name)
{
    wchar_t path[MAX_PATH], tmp[MAX_PATH];
    _snwprintf(path, MAX_PATH, L"%ls\\%ls", install_dir, name);
    path[MAX_PATH - 1] = 0;
    if (cid_present(path))
        return 0;
    // The temporary file sits next to the target, so the rename stays on one volume, and the
    // process id keeps two programs from writing the same one.
    _snwprintf(tmp, MAX_PATH, L"%ls.%lu.tmp", path, GetCurrentProcessId());
    tmp[MAX_PATH - 1] = 0;
    // The largest identifier, 2147483647, takes 10 digits, so the text fits with its terminator.
    char text[16];
    int len = snprintf(text, sizeof(text), "%lu", (unsigned long)cid_new());
    HANDLE f = CreateFileW(tmp, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
        FILE_ATTRIBUTE_NORMAL, NULL);
    if (f == INVALID_HANDLE_VALUE) {
        prod_log("CreateFile(%ls) failed: %lu", tmp, GetLastError());
        return -1;
    }
    DWORD done = 0;
    BOOL ok = WriteFile(f, text, (DWORD)len, &done, NULL) && done == (DWORD)len;
    // Taken before CloseHandle, which may change the last error.
    DWORD err = GetLastError();
    CloseHandle(f);
    if (!ok) {
        prod_log("WriteFile(%ls) failed: %lu", tmp, err);
        DeleteFileW(tmp);
        return -1;
    }
    // Replacing is needed because an empty file may already stand at the target.
    if (!MoveFileExW(tmp, path, MOVEFILE_REPLACE_EXISTING)) {
        prod_log("MoveFileEx(%ls) failed: %lu", path, GetLastError());
        DeleteFileW(tmp);
        return -1;
    }
    return 0;
}

void prod_log(const char *fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    // The size leaves room for the newline and the terminator added below.
    int len = vsnprintf(line, sizeof(line) - 2, fmt, ap);
    va_end(ap);
    if (len < 0)
        return;
    // vsnprintf returns the length the whole text would have had. For 600 characters, 509 were
    // stored, so len becomes 509, the newline goes to index 509 and the terminator to 510.
    if (len > (int)sizeof(line) - 3)
        len = sizeof(line) - 3;
    line[len] = '\n';
    line[len + 1] = 0;
    OutputDebugStringA(line);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD done;
    if (err && err != INVALID_HANDLE_VALUE)
        WriteFile(err, line, (DWORD)len + 1, &done, NULL);
}

wchar_t **prod_args(int *argc)
{
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), argc);
    if (!argv) {
        *argc = 0;
        // One zeroed pointer forms an empty, null-terminated list, and LocalAlloc lets the caller
        // free it the same way as the normal result.
        argv = (wchar_t **)LocalAlloc(LPTR, sizeof(*argv));
    }
    return argv;
}

// "GET /quit.json HTTP/1.x" (a query string is allowed) as the request line.
static int http_is_quit(const char *req)
{
    static const char get[] = "GET /quit.json";
    if (strncmp(req, get, sizeof(get) - 1))
        return 0;
    // What follows the path must be a query or the protocol: "/quit.json?x=1 HTTP/1.1" passes,
    // while "/quit.jsonx HTTP/1.1" does not.
    const char *p = req + sizeof(get) - 1;
    if (*p == '?')
        p += strcspn(p, " \r\n");
    return !strncmp(p, " HTTP/1.", 8);
}

// send may take only part of the buffer, so the rest is offered again. An error just ends the
// sending; http_serve still acts on a quit request.
static void http_send_all(SOCKET c, const char *buf, int len)
{
    while (len > 0) {
        int n = send(c, buf, len, 0);
        if (n <= 0)
            return;
        buf += n;
        len -= n;
    }
}

static void http_serve(prod_http *h, SOCKET c)
{
    // The accepted socket inherits the listener's event selection and
    // non-blocking mode; this exchange is simpler blocking, with limits so
    // a silent client cannot hold the thread.
    WSAEventSelect(c, NULL, 0);
    u_long blocking = 0;
    // This works only after the event selection is cleared; while one is active, ioctlsocket
    // refuses to make the socket blocking.
    ioctlsocket(c, FIONBIO, &blocking);
    DWORD limit = 5000;
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, (const char *)&limit, sizeof(limit));
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, (const char *)&limit, sizeof(limit));

    char req[2048];
    int len = 0;
    // A request may arrive in pieces, so reading goes on until the blank line, a full buffer, or
    // an end, error or time-out. Whatever has arrived by then is judged. One byte stays free for
    // the terminator strstr relies on.
    while (len < (int)sizeof(req) - 1) {
        int n = recv(c, req + len, sizeof(req) - 1 - len, 0);
        if (n <= 0)
            break;
        len += n;
        req[len] = 0;
        if (strstr(req, "\r\n\r\n"))
            break;
    }
    // Needed when the first recv brings nothing: the empty request then gets a 404.
    req[len] = 0;
    int quit = http_is_quit(req);
    const char *status = quit ? "200 OK" : "404 Not Found";
    const char *body = quit ? "{\"status\": 0}\n" : "{\"status\": -1}\n";
    char resp[256];
    int n = snprintf(resp, sizeof(resp), "HTTP/1.1 %s\r\n"
        "Content-Type: application/json\r\nContent-Length: %d\r\n"
        "Connection: close\r\n\r\n%s", status, (int)strlen(body), body);
    http_send_all(c, resp, n);
    // Let the client close first, so the port's closing state stays with it
    // and a restarted program can bind the port again at once.
    shutdown(c, SD_SEND);
    limit = 2000;
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, (const char *)&limit, sizeof(limit));
    // Overwrites req, which is why quit was worked out earlier. The loop ends when the client
    // closes, on an error, or after 2 s of silence.
    while (recv(c, req, sizeof(req), 0) > 0)
        ;
    closesocket(c);
    // Called last, so the reply is out and the client's socket closed before the program begins to
    // end.
    if (quit) {
        prod_log("quit requested over http");
        h->on_quit(h->ctx);
    }
}

int prod_accept_loop(SOCKET listener, HANDLE stop, prod_serve_fn serve, void *ctx)
{
    HANDLE ready = WSACreateEvent();
    if (ready == WSA_INVALID_EVENT || WSAEventSelect(listener, ready, FD_ACCEPT)) {
        prod_log("WSAEventSelect failed: %d", WSAGetLastError());
        if (ready != WSA_INVALID_EVENT)
            WSACloseEvent(ready);
        return 1;
    }
    HANDLE waits[2] = {stop, ready};
    // stop comes first in the array, so it wins when both events are set. A failed wait ends the
    // loop too.
    while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        // Reset before accepting: a client that arrives during the inner loop sets the event
        // again, whereas a later reset could erase that signal and leave the client waiting.
        WSAResetEvent(ready);
        SOCKET c;
        // WSAEventSelect made the listener non-blocking, so accept fails once the queue is empty.
        // Clients are served one at a time on this thread, and stop is looked at again only after
        // the queue is drained.
        while ((c = accept(listener, NULL, NULL)) != INVALID_SOCKET)
            serve(ctx, c);
    }
    WSACloseEvent(ready);
    return 0;
}

static void http_serve_cb(void *ctx, SOCKET c) { http_serve((prod_http *)ctx, c); }

// Works on the caller's prod_http directly, so that object must stay in place until prod_http_stop
// returns.
static DWORD WINAPI http_thread(void *arg)
{
    prod_http *h = (prod_http *)arg;
    return (DWORD)prod_accept_loop(h->sock, h->stop, http_serve_cb, h);
}

SOCKET prod_tcp_listen(int port)
{
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons((u_short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SOCKET s = INVALID_SOCKET;
    // Bounded wait for an earlier instance's socket to go: 20 tries, 250 ms apart.
    for (int i = 0; i < 20; i++) {
        s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET)
            break;
        BOOL excl = TRUE;
        setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, (const char *)&excl,
            sizeof(excl));
        if (!bind(s, (sockaddr *)&a, sizeof(a)) && !listen(s, 8))
            break;
        // Saved before closesocket, which may change the last error.
        int err = WSAGetLastError();
        closesocket(s);
        s = INVALID_SOCKET;
        // Only an address that is taken is worth waiting for; WSAEACCES can also mean that another
        // socket holds it exclusively. Other errors end the tries at once.
        if (err != WSAEADDRINUSE && err != WSAEACCES)
            break;
        Sleep(250);
    }
    if (s == INVALID_SOCKET)
        prod_log("cannot listen on 127.0.0.1:%d: %d", port, WSAGetLastError());
    return s;
}

int prod_http_start(prod_http *h, int port, prod_quit_fn on_quit, void *ctx)
{
    memset(h, 0, sizeof(*h));
    // INVALID_SOCKET is not zero, so the memset alone would leave a value that looks like a
    // socket.
    h->sock = INVALID_SOCKET;
    h->on_quit = on_quit;
    h->ctx = ctx;
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa)) {
        prod_log("WSAStartup failed");
        return -1;
    }
    h->sock = prod_tcp_listen(port);
    if (h->sock == INVALID_SOCKET) {
        WSACleanup();
        return -1;
    }
    // Manual reset, so the stop request stays visible however late the thread looks at it.
    h->stop = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (h->stop)
        h->thread = CreateThread(NULL, 0, http_thread, h, 0, NULL);
    // Covers both failures: without the event no thread is created and the field is still null
    // from the memset.
    if (!h->thread) {
        prod_log("cannot start the http thread: %lu", GetLastError());
        if (h->stop)
            CloseHandle(h->stop);
        h->stop = NULL;
        closesocket(h->sock);
        h->sock = INVALID_SOCKET;
        WSACleanup();
        return -1;
    }
    return 0;
}

void prod_http_stop(prod_http *h)
{
    // A null thread marks a listener that is not running, which also makes a second stop do
    // nothing.
    if (!h->thread)
        return;
    SetEvent(h->stop);
    // The thread uses the event and the socket until it ends, so they are closed only afterwards.
    // A client being served is finished first.
    WaitForSingleObject(h->thread, INFINITE);
    CloseHandle(h->thread);
    CloseHandle(h->stop);
    closesocket(h->sock);
    h->thread = h->stop = NULL;
    h->sock = INVALID_SOCKET;
    WSACleanup();
}
