// Copyright Vimo. Fuzz target: the IPC channel's reply frames, read one
// after another from a stream until one fails. The first input byte, when
// not 0, makes the stream fail (with a code of its own) at the read that
// would pass that many bytes of the rest; the rest is the stream.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "svc/ipc/ipc_frame.h"

namespace {

const int READ_FAILED = -5; // the stream's own failure code

struct stream {
    const uint8_t *p;
    size_t size, pos, fail_at;
};

int stream_read(void *ctx, void *buf, int n)
{
    stream *s = (stream *)ctx;
    if (n < 0)
        abort();
    if (s->fail_at && s->pos + (size_t)n > s->fail_at)
        return READ_FAILED;
    size_t take = s->size - s->pos < (size_t)n ? s->size - s->pos : (size_t)n;
    memcpy(buf, s->p + s->pos, take);
    s->pos += take;
    return (int)take;
}

// Reads frames until one fails; with `outputs`, into the reply's outputs,
// which are checked against the contract after every frame.
void read_all(const uint8_t *p, size_t size, size_t fail_at, bool outputs)
{
    stream s = {p, size, 0, fail_at};
    int status = 7, len = 0;
    char *data = nullptr, *data2 = nullptr;
    for (;;) {
        size_t before = s.pos;
        status = 7;
        int rc = outputs ? ipc_reply_read(stream_read, &s, &status, &data, &len, &data2)
                         : ipc_reply_read(stream_read, &s, nullptr, nullptr, nullptr, nullptr);
        if (rc != 0 && rc != -1 && rc != -3 && rc != READ_FAILED)
            abort();
        if (outputs) {
            if (data ? data[len] != 0 || len > IPC_BLOB_MAX : len != 0)
                abort();
            // a failed frame hands nothing over; the status comes only
            // with its flag
            if (rc && (data || data2 || status != 7))
                abort();
            if (!rc && !(ipc_u32_get(p + before) & IPC_F_STATUS) && status != 7)
                abort();
        }
        if (rc)
            break;
        if (s.pos < before + 4) // every frame has its flags word
            abort();
    }
    free(data);
    free(data2);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!size)
        return 0;
    // The stream is read in place: a heap copy of exactly its length lets
    // the sanitizer see any read past its end.
    size_t n = size - 1;
    uint8_t *copy = (uint8_t *)malloc(n ? n : 1);
    memcpy(copy, data + 1, n);
    read_all(copy, n, data[0], true);
    read_all(copy, n, data[0], false);
    if (n >= 4) {
        unsigned char b[4];
        ipc_u32_put(b, ipc_u32_get(copy));
        if (memcmp(b, copy, 4))
            abort();
    }
    free(copy);
    return 0;
}
