// Copyright Vimo. The HTTP client over WinHTTP's asynchronous API.
//
// WinHTTP calls the status callback on its own worker threads while the
// caller's thread sets requests up, waits for them, aborts them after a time
// limit and closes them all at exit. One lock guards the list of open
// requests and every record's handles; records are reference counted (the
// request itself, and a caller that waits) so that neither side touches a
// record the other has freed; handles are taken out under the lock and
// closed outside it, since closing may call back at once. A waiting caller
// waits on an event that the request's end sets.
#include "util/wget.h"

#include <windows.h>
#include <winhttp.h>
#include <stdlib.h>
#include <string.h>

#include "util/dlist.h"
#include "util/http.h"
#include "util/str.h"
#include "util/thread.h"
#include "util/zerr.h"

namespace {

const DWORD CALLBACK_FLAGS = WINHTTP_CALLBACK_FLAG_HANDLES |
    WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_HEADERS_AVAILABLE |
    WINHTTP_CALLBACK_FLAG_DATA_AVAILABLE | WINHTTP_CALLBACK_FLAG_READ_COMPLETE |
    WINHTTP_CALLBACK_FLAG_REQUEST_ERROR | WINHTTP_CALLBACK_FLAG_SENDREQUEST_COMPLETE;
const int BODY_MIN = 8192;
const int ABORT_END_MS = 1000;
// Each phase of a request gives up after this long: name resolution,
// connecting, sending, the wait for the response headers and each read of
// the body (WinHTTP's own limits are none, 60 s, 30 s, 90 s and 30 s). Events,
// reports and quit requests are not waited for and are aborted at exit; this
// keeps one that a dead network or a silent server holds from keeping its
// connection and a worker thread for minutes of the run. A waiting caller's
// limit, when shorter, is its request's phase limit too, so that a request
// it gives up on ends with it even where an abort waits for the network.
const int PHASE_MS = 10000;


struct wget_req {
    wget_req *prev, *next;
    HINTERNET req, conn, session;
    HANDLE done; // set at the end, for a waiting caller
    wget_response **slot;
    wget_response *resp;
    int32_t cap;
    wget_opts opts;
    int refs;   // the request until it ends, plus a waiting caller
    bool ended;
};

// The open requests, first in first out.
dlist<wget_req, &wget_req::prev, &wget_req::next> open_list;
int open_count;
lock_t wget_lock;
volatile LONG lock_ready;

void lock_once(void)
{
    // The first wget runs before any thread of ours could race it, but a
    // test may start with several; InitOnce would not exist on older systems.
    static volatile LONG initialising;
    if (lock_ready)
        return;
    if (!InterlockedCompareExchange(&initialising, 1, 0)) {
        lock_init(&wget_lock);
        InterlockedExchange(&lock_ready, 1);
    }
    while (!lock_ready)
        Sleep(0);
}

void list_add(wget_req *r)
{
    open_list.append(r);
    open_count++;
}

void list_del(wget_req *r)
{
    open_list.remove(r);
    open_count--;
}

// Ended records are kept for the next RETIRED requests before they are
// freed: WinHTTP makes a handle's closing notification its last, but Wine's
// can deliver one more, from a task still running on another pool thread,
// after it. Such a late notification finds its record ended and is ignored
// instead of reaching freed memory, or a new request at the same address.
const int RETIRED = 64;
wget_req *retired[RETIRED];
int retired_next;

// Drops one reference (under the lock); the last one closes the record's
// event and retires the record.
void unref_locked(wget_req *r)
{
    if (--r->refs)
        return;
    if (r->done)
        CloseHandle(r->done);
    r->done = nullptr;
    free(retired[retired_next]);
    retired[retired_next] = r;
    retired_next = (retired_next + 1) % RETIRED;
}

// Abort: the request handle is closed; WinHTTP then reports the closing and
// the request ends.
void abort_req(wget_req *r)
{
    lock_enter(&wget_lock);
    HINTERNET h = r->req;
    r->req = nullptr;
    lock_leave(&wget_lock);
    if (h)
        WinHttpCloseHandle(h);
}

// End, once per request: the handles go, the response goes to the caller's
// slot (or away), the record leaves the list, the waiter wakes.
void end_req(wget_req *r)
{
    lock_enter(&wget_lock);
    if (r->ended) {
        lock_leave(&wget_lock);
        return;
    }
    r->ended = true;
    HINTERNET handles[3] = {r->req, r->conn, r->session};
    r->req = r->conn = r->session = nullptr;
    // No body came (none was due, or the request ended first): an empty one.
    if (r->resp && !r->resp->body)
        r->resp->body = (char *)calloc(1, 1);
    if (r->slot)
        *r->slot = r->resp;
    else
        wget_response_free(&r->resp);
    r->resp = nullptr;
    if (open_list.contains(r))
        list_del(r);
    lock_leave(&wget_lock);
    if (handles[2])
        WinHttpSetStatusCallback(handles[2], nullptr, CALLBACK_FLAGS, 0);
    for (HINTERNET h : handles) {
        if (h)
            WinHttpCloseHandle(h);
    }
    if (r->done)
        SetEvent(r->done);
    lock_enter(&wget_lock);
    unref_locked(r);
    lock_leave(&wget_lock);
}

// The request handle while the request is open, else null (aborted).
HINTERNET req_handle(wget_req *r)
{
    lock_enter(&wget_lock);
    HINTERNET h = r->req;
    lock_leave(&wget_lock);
    return h;
}

void ask_data(wget_req *r)
{
    HINTERNET h = req_handle(r);
    if (h && !WinHttpQueryDataAvailable(h, nullptr)) {
        zerrno_sys();
        zerr(ZM_HTTPD | L_ERR, "WinHttpQueryDataAvailable failed %m");
        abort_req(r);
    }
}

// A Content-Length value: decimal digits only, short of INT32_MAX (room
// for the terminating NUL); -1 for anything else.
int32_t content_length_parse(const char *s)
{
    int64_t v = 0;
    if (!*s)
        return -1;
    for (; *s; s++) {
        if (*s < '0' || *s > '9')
            return -1;
        v = v * 10 + (*s - '0');
        if (v >= INT32_MAX)
            return -1;
    }
    return (int32_t)v;
}

// The raw header text as UTF-8 lines, trailing empty lines dropped.
char **header_lines(const wchar_t *raw)
{
    char *text = utf16_to_utf8(raw);
    char **lines = nullptr;
    for (char *p = text; p && *p;) {
        char *e = strstr(p, "\r\n");
        size_t n = e ? (size_t)(e - p) : strlen(p);
        char *line = nullptr;
        str_ncpy(&line, p, n);
        lines_add(&lines, line);
        str_free(&line);
        p += n + (e ? 2 : 0);
    }
    free(text);
    int n = lines_count(lines);
    while (n > 0 && !*lines[n - 1]) {
        free(lines[--n]);
        lines[n] = nullptr;
    }
    return lines;
}

void on_headers(wget_req *r)
{
    HINTERNET h = req_handle(r);
    if (!h)
        return;
    DWORD size = 0;
    if (WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        zerrno_sys();
        zerr(ZM_HTTPD | L_ERR, "WinHttpQueryHeaders get len failed %m");
        abort_req(r);
        return;
    }
    wchar_t *raw = (wchar_t *)calloc(size + sizeof(wchar_t), 1);
    if (!raw || !WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF,
        WINHTTP_HEADER_NAME_BY_INDEX, raw, &size, WINHTTP_NO_HEADER_INDEX)) {
        zerrno_sys();
        zerr(ZM_HTTPD | L_ERR, "WinHttpQueryHeaders failed %m");
        free(raw);
        abort_req(r);
        return;
    }
    char **lines = header_lines(raw);
    free(raw);
    wget_response *resp = r->resp;
    bool ok = lines && !http_status_line_parse(lines[0], &resp->status_line);
    if (ok && (lines_count(lines) < 2 || attrib_parse(&resp->headers, lines + 1,
        ATTRIB_SPACE_OPT | ATTRIB_JOIN_BLANK | ATTRIB_EMPTY_END))) {
        attrib_free(&resp->headers);
        char *text = nullptr;
        for (char **l = lines; *l; l++)
            str_catfmt(&text, "%s%s", l == lines ? "" : "\r\n", *l);
        zerr(ZM_HTTPD | L_ERR, "error parsing headers %d %s",
            lines_count(lines) < 2 ? -1 : attrib_parse_err(), text);
        str_free(&text);
        ok = false;
    }
    lines_free(&lines);
    const char *cl = ok ? attrib_find(&resp->headers, "Content-Length") : nullptr;
    int32_t len = cl ? content_length_parse(cl) : 0;
    if (len < 0) {
        zerr(ZM_HTTPD | L_ERR, "error parsing headers: Content-Length \"%s\"", cl);
        attrib_free(&resp->headers);
        ok = false;
    }
    if (!ok) {
        abort_req(r);
        return;
    }
    resp->status = attrib_get_int(&resp->status_line, "STATUS");
    int s = resp->status;
    if (s == 204 || s == 304 || (s >= 100 && s < 200) || (cl && len == 0)) {
        // No body: the end of the request is its normal end.
        resp->complete = true;
        abort_req(r);
        return;
    }
    resp->content_length = len;
    r->cap = resp->content_length + 1 > BODY_MIN ? resp->content_length + 1 : BODY_MIN;
    resp->body = (char *)calloc((size_t)r->cap, 1);
    if (!resp->body) {
        zerr(ZM_HTTPD | L_ERR, "out of memory for a body of %d bytes", r->cap);
        abort_req(r);
        return;
    }
    ask_data(r);
}

void on_data(wget_req *r, DWORD n)
{
    HINTERNET h = req_handle(r);
    if (!h)
        return;
    if (!n) {
        // The end of the data; short of a length the server announced
        // when it let go early.
        r->resp->complete = r->resp->body_len >= r->resp->content_length;
        abort_req(r);
        return;
    }
    wget_response *resp = r->resp;
    int64_t need = (int64_t)resp->body_len + n + 1;
    if (need > r->cap) {
        int64_t cap = r->cap;
        while (cap < need)
            cap *= 2;
        char *b = cap > INT32_MAX ? nullptr : (char *)realloc(resp->body, (size_t)cap);
        if (!b) {
            zerr(ZM_HTTPD | L_ERR, "out of memory for a body of %lld bytes", (long long)cap);
            abort_req(r);
            return;
        }
        memset(b + r->cap, 0, (size_t)(cap - r->cap));
        resp->body = b;
        r->cap = (int32_t)cap;
    }
    if (!WinHttpReadData(h, resp->body + resp->body_len, n, nullptr)) {
        zerrno_sys();
        zerr(ZM_HTTPD | L_ERR, "WinHttpReadData failed %m");
        abort_req(r);
    }
}

void CALLBACK status_callback(HINTERNET h, DWORD_PTR ctx, DWORD status, void *info, DWORD len)
{
    wget_req *r = (wget_req *)ctx;
    if (!r)
        return; // the session's and the connection's own notifications
    lock_enter(&wget_lock);
    bool ended = r->ended;
    lock_leave(&wget_lock);
    if (ended)
        return; // late (see RETIRED)
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        if (HINTERNET rh = req_handle(r)) {
            if (!WinHttpReceiveResponse(rh, nullptr)) {
                zerrno_sys();
                zerr(ZM_HTTPD | L_ERR, "WinHttpReceiveResponse %m");
                abort_req(r);
            }
        }
        break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        on_headers(r);
        break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        on_data(r, *(DWORD *)info);
        break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        r->resp->body_len += (int32_t)len;
        ask_data(r);
        break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        DWORD err = ((WINHTTP_ASYNC_RESULT *)info)->dwError;
        if (err != ERROR_WINHTTP_OPERATION_CANCELLED) {
            zerr(ZM_HTTPD | L_ERR, "status request error %d", (int)err);
            abort_req(r);
        }
        break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        end_req(r);
        break;
    }
}

wchar_t *wide(const char *s)
{
    return utf8_to_utf16(s);
}

} // namespace

void wget_response_free(wget_response **r)
{
    if (!*r)
        return;
    free((*r)->body);
    attrib_free(&(*r)->status_line);
    attrib_free(&(*r)->headers);
    free(*r);
    *r = nullptr;
}

int wget(const char *url, const wget_opts *opts, wget_response **result)
{
    lock_once();
    wget_req *r = (wget_req *)calloc(1, sizeof(*r));
    attrib_t *parts = nullptr;
    wchar_t *host = nullptr, *uri = nullptr;
    HINTERNET req = nullptr;
    bool waits = opts && opts->wait_ms;
    if (!r)
        return zerr(ZM_HTTPD | L_ERR, "out of memory for a request");
    r->resp = (wget_response *)calloc(1, sizeof(wget_response));
    if (result)
        wget_response_free(result);
    r->slot = result;
    if (opts)
        r->opts = *opts;
    r->refs = 1 + waits;
    if (waits && !(r->done = CreateEventW(nullptr, TRUE, FALSE, nullptr))) {
        zerrno_sys();
        zerr(ZM_HTTPD | L_ERR, "CreateEvent failed %m");
        goto fail;
    }
    if (!r->resp || attrib_url_check(&parts, url, 0))
        goto fail;
    r->session = WinHttpOpen(L"wget", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
        WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!r->session)
        goto fail;
    if (WinHttpSetStatusCallback(r->session, status_callback, CALLBACK_FLAGS, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK) {
        zerrno_sys();
        zerr(ZM_HTTPD | L_ERR, "WinHttpSetStatusCallback failed %m");
        goto fail;
    }
    host = wide(attrib_get(&parts, "HOSTNAME"));
    r->conn = WinHttpConnect(r->session, host,
        (INTERNET_PORT)(attrib_find(&parts, "PORT") ? attrib_get_int(&parts, "PORT") : 80), 0);
    if (!r->conn) {
        zerrno_sys();
        zerr(ZM_HTTPD | L_ERR, "WinHttpConnect failed %m");
        goto fail;
    }
    uri = wide(*attrib_get(&parts, "URI") ? attrib_get(&parts, "URI") : "/");
    req = WinHttpOpenRequest(r->conn, L"GET", uri, nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
    if (!req) {
        zerrno_sys();
        zerr(ZM_HTTPD | L_ERR, "WinHttpOpenRequest failed %m");
        goto fail;
    }
    {
        // Before the record goes with the request: a refused handle closes
        // without reaching it.
        int ms = waits && r->opts.wait_ms > 0 && r->opts.wait_ms < PHASE_MS ?
            r->opts.wait_ms : PHASE_MS;
        DWORD head_ms = (DWORD)ms;
        if (!WinHttpSetTimeouts(req, ms, ms, ms, ms) ||
            !WinHttpSetOption(req, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_ms,
                sizeof(head_ms))) {
            zerrno_sys();
            zerr(ZM_HTTPD | L_ERR, "WinHttpSetTimeouts failed %m");
            WinHttpCloseHandle(req);
            goto fail;
        }
        // From here every notification of the request carries its record,
        // the closing of a request that never went out included.
        DWORD_PTR ctx = (DWORD_PTR)r;
        WinHttpSetOption(req, WINHTTP_OPTION_CONTEXT_VALUE, &ctx, sizeof(ctx));
    }
    lock_enter(&wget_lock);
    r->req = req;
    list_add(r);
    lock_leave(&wget_lock);
    WinHttpAddRequestHeaders(req, L"Connection: close", (DWORD)-1,
        WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
    if (!WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
        0, (DWORD_PTR)r)) {
        // Nothing will report this one: it ends here, with the reason.
        zerrno_sys();
        zerr(ZM_HTTPD | L_ERR, "WinHttpSendRequest failed %m");
        abort_req(r);
    }
    free(host);
    free(uri);
    attrib_free(&parts);
    if (waits) {
        DWORD limit = r->opts.wait_ms < 0 ? INFINITE : (DWORD)r->opts.wait_ms;
        if (WaitForSingleObject(r->done, limit) != WAIT_OBJECT_0) {
            // The limit passed: abort, and give the request a second to end;
            // one that takes longer no longer writes the caller's slot.
            abort_req(r);
            if (WaitForSingleObject(r->done, ABORT_END_MS) != WAIT_OBJECT_0) {
                lock_enter(&wget_lock);
                r->slot = nullptr;
                lock_leave(&wget_lock);
            }
        }
        lock_enter(&wget_lock);
        unref_locked(r);
        lock_leave(&wget_lock);
    }
    return 0;
fail:
    free(host);
    free(uri);
    attrib_free(&parts);
    r->refs = 1;
    end_req(r);
    return -1;
}

void wget_close_all(bool wait)
{
    if (!lock_ready)
        return;
    if (wget_open_count())
        zerr(ZM_HTTPD | L_INFO, "Waiting for pending wget requests to complete");
    if (wait)
        wget_wait_idle(1000);
    if (wget_open_count()) {
        zerr(ZM_HTTPD | L_INFO, "Force closing remaining wget requests");
        lock_enter(&wget_lock);
        int n = open_count, k = 0;
        HINTERNET *hs = (HINTERNET *)calloc((size_t)n + 1, sizeof(HINTERNET));
        for (wget_req *r = open_list.head; hs && r; r = r->next) {
            hs[k++] = r->req;
            r->req = nullptr;
        }
        lock_leave(&wget_lock);
        for (int i = 0; hs && i < k; i++) {
            if (hs[i])
                WinHttpCloseHandle(hs[i]);
        }
        free(hs);
    }
    if (wait)
        wget_wait_idle(1000);
    if (wget_open_count())
        zerr(ZM_HTTPD | L_NOTICE, "Some wget requests are still open");
}

int wget_wait_idle(int64_t limit_ms)
{
    // Requests end on WinHTTP's threads; a short poll sees that within a
    // few milliseconds without a wake-up of their own.
    int64_t end = time_ms() + limit_ms;
    while (wget_open_count()) {
        int64_t left = end - time_ms();
        if (left <= 0)
            return -1;
        sleep_ms(left < 10 ? left : 10);
    }
    return 0;
}

int wget_open_count(void)
{
    if (!lock_ready)
        return 0;
    lock_enter(&wget_lock);
    int n = open_count;
    lock_leave(&wget_lock);
    return n;
}
