// Copyright Vimo. Fixed-size object pools.
#include "util/event/pool.h"

#include <stdlib.h>
#include <string.h>

#include "util/zerr.h"

namespace {

// Puts this header right in front of each element, so pool_free needs nothing but the element
// pointer to find the owning pool. Freed elements are reused before malloc is asked again.
struct pool_hdr {
    pool_t *pool;
    pool_hdr *next;
};

} // namespace

void *pool_alloc(pool_t *p)
{
    if (p->alt_alloc)
        return p->alt_alloc(p);
    pool_hdr *h = (pool_hdr *)p->free_list;
    if (h) {
        p->free_list = h->next;
    } else {
        h = (pool_hdr *)malloc(sizeof(pool_hdr) + (size_t)p->elm_size);
        if (!h)
            zexit(ZM_UTIL, "out of memory for a pool element of %d bytes", p->elm_size);
        p->total++;
    }
    p->in_use++;
    h->pool = p;
    h->next = nullptr;
    memset(h + 1, 0, (size_t)p->elm_size);
    return h + 1;
}

void pool_free(void *elm)
{
    if (!elm)
        return;
    pool_hdr *h = (pool_hdr *)elm - 1;
    pool_t *p = h->pool;
    // The header is read before alt_free is known, so elements from alt_alloc need one as well.
    // The counters are left alone on this path.
    if (p->alt_free) {
        p->alt_free(p, elm);
        return;
    }
    h->next = (pool_hdr *)p->free_list;
    p->free_list = h;
    p->in_use--;
}

void pool_uninit(pool_t *p)
{
    while (pool_hdr *h = (pool_hdr *)p->free_list) {
        p->free_list = h->next;
        free(h);
        p->total--;
    }
    // With the free list drained, total should count just the elements that callers still hold.
    if (p->total != p->in_use)
        zexit(ZM_UTIL, "pools_uninit: sz %d != n %d", p->total, p->in_use);
    if (p->in_use)
        zerr(ZM_UTIL | L_ERR, "pools_uninit: memory leak %d allocated elm", p->in_use);
}
