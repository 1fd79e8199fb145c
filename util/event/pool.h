// Copyright Vimo. Fixed-size object pools: elements of one size handed out
// from a free list, each preceded by a two-word header (owning pool, free-
// list link), so that the engine's small objects cost no allocator call once
// the pool has warmed up. Single-threaded: a pool belongs to one thread.
#pragma once

struct pool_t {
    int elm_size;
    void *free_list;  // headers of free elements
    int total;        // elements allocated from the system
    int in_use;
    // Optional replacements for the two operations.
    void *(*alt_alloc)(pool_t *p);
    void (*alt_free)(pool_t *p, void *elm);
};
#define POOL_INIT(size) {(size), nullptr, 0, 0, nullptr, nullptr}

// A zeroed element.
void *pool_alloc(pool_t *p);
// Returns an element to the pool it came from.
void pool_free(void *elm);
// Frees the free list. A pool whose remaining elements do not match its
// in-use count is fatal; elements still in use are logged as a leak.
void pool_uninit(pool_t *p);
