// Copyright Vimo. Reading the IPC channel's reply frames.
#include "svc/ipc/ipc_frame.h"

#include <stdlib.h>
#include <string.h>

#include "util/zerr.h"

void ipc_u32_put(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

uint32_t ipc_u32_get(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

namespace {

// A word at the head of the reply or its status: the end of the stream
// before it means the peer closed without replying.
int word_read(ipc_read_fn rd, void *ctx, uint32_t *v)
{
    unsigned char b[4];
    int got = rd(ctx, b, 4);
    if (got < 0)
        return got;
    if (got == 0)
        return -3;
    if (got < 4)
        return -1;
    *v = ipc_u32_get(b);
    return 0;
}

int blob_read(ipc_read_fn rd, void *ctx, char **out, int *out_len)
{
    unsigned char b[4];
    if (rd(ctx, b, 4) != 4)
        return -1;
    uint32_t len = ipc_u32_get(b);
    if (len > IPC_BLOB_MAX)
        return zerr(ZM_SVC_IPC | L_ERR, "reply blob of %u bytes refused", len);
    char *p = (char *)malloc(len + 1);
    if (!p)
        return zerr(ZM_SVC_IPC | L_ERR, "out of memory for a %u byte reply blob", len);
    if (len && rd(ctx, p, (int)len) != (int)len) {
        free(p);
        return -1;
    }
    p[len] = 0;
    if (out) {
        *out = p;
        if (out_len)
            *out_len = (int)len;
    } else {
        free(p);
    }
    return 0;
}

} // namespace

int ipc_reply_read(ipc_read_fn rd, void *ctx, int *status, char **data, int *data_len,
    char **data2)
{
    if (data) {
        free(*data);
        *data = nullptr;
    }
    if (data_len)
        *data_len = 0;
    if (data2) {
        free(*data2);
        *data2 = nullptr;
    }
    uint32_t flags, st;
    int rc = word_read(rd, ctx, &flags);
    if (rc)
        return rc;
    // Only the fields the known flags announce are read; a bit this client
    // does not know (a newer peer's) is passed over, so that a reply it can
    // read keeps its meaning.
    if ((flags & IPC_F_STATUS) && (rc = word_read(rd, ctx, &st)))
        return rc;
    if ((flags & IPC_F_DATA) && blob_read(rd, ctx, data, data_len))
        return -1;
    if ((flags & IPC_F_DATA2) && blob_read(rd, ctx, data2, nullptr)) {
        if (data) {
            free(*data);
            *data = nullptr;
        }
        if (data_len)
            *data_len = 0;
        return -1;
    }
    if ((flags & IPC_F_STATUS) && status)
        *status = (int32_t)st;
    return 0;
}
