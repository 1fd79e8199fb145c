// Copyright Vimo. The HTTP client: one GET through WinHTTP's asynchronous
// API, waited for with a limit, without one, or fired and forgotten. Plain
// "http" URLs only. Logs on "httpd".
#pragma once
#include <stdint.h>

#include "util/attrib.h"

// A response; the caller owns it once it is handed over.
struct wget_response {
    char *body;             // zero-filled: always NUL-terminated, empty
                            // when no body came
    int32_t body_len;       // bytes received
    int32_t content_length; // the Content-Length header, 0 when absent (a
                            // value that is not a count is a header error)
    int32_t status;         // from the status line; 0 when none was parsed
    attrib_t *status_line;  // "HTTP_VERSION", "STATUS", "STATUS_PHRASE"
    attrib_t *headers;      // one entry per header line
    bool complete;          // the request reached its normal end: the whole
                            // body, or a status that has none
};
void wget_response_free(wget_response **r);

struct wget_opts {
    int32_t wait_ms; // 0: do not wait; negative: no limit; else at most that long
};

// Fetches `url`. With a result slot, a response the slot holds is freed first
// and the new one is stored there when the request ends (after a limit that
// passed, the request is aborted and the slot holds what had arrived, not
// complete, or nothing when the request took more than a second more to
// end); without one the response is freed when the request ends. With
// options whose wait limit is not 0 the call returns once the request has
// ended or the limit has passed. Each phase of a request (name resolution,
// connecting, sending, the response headers, each read of the body) gives
// up after 10 s, or after the wait limit when that is shorter. 0 when the
// request was sent, -1 when setting it up failed (a bad URL, "https", a
// refused handle).
int wget(const char *url, const wget_opts *opts, wget_response **result);
// End of the run: open requests get up to 1 s to finish (with `wait`), are
// then aborted, and get up to 1 s more to end.
void wget_close_all(bool wait);
// Requests still open.
int wget_open_count(void);
// Waits until no request is open or `limit_ms` has passed, whichever comes
// first: 0 when none is open, -1 when some still are at the limit.
int wget_wait_idle(int64_t limit_ms);
