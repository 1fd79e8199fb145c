// Copyright Vimo. The configuration tree: named nodes addressed by
// slash-separated paths, where a setting's value is the name of its node's
// single child, seen through handles that carry a layer mask. A null handle
// is a configuration without settings: lookups give null, "" or 0.
#pragma once
#include <stdint.h>

struct set_node;
struct set_handle;

typedef void (*set_notify_fn)(set_handle *h, void *user, set_node *node, set_node *value);

// Notification flags.
enum {
    SET_NOTIFY_VALUE = 1,    // the node's value (first child)
    SET_NOTIFY_CHILDREN = 2, // each child
    SET_NOTIFY_SUBTREE = 4,  // anything under the node
    SET_NOTIFY_ONCE = 8,     // with SET_NOTIFY_NOW: deliver only once
    SET_NOTIFY_NOW = 0x10,   // deliver the current state at once
    SET_NOTIFY_REG = 0x20,   // registration only
    SET_NOTIFY_DONE = 0x40,  // set when a once-only delivery happened
    SET_NOTIFY_SELF = 0x80,  // the node itself
};

// A new tree whose root carries every layer; *h gets a handle on the root
// with `layers`.
void set_new(set_handle **h, uint32_t layers);
// A new handle on the parent's node with the parent's layers.
void set_handle_open(set_handle **h, set_handle *parent);
// Drops the handle (*h becomes null); the last handle of a tree frees it.
void set_handle_close(set_handle **h);

set_node *set_get(set_handle *h, const char *path);
const char *set_get_str(set_handle *h, const char *path);
int set_get_int(set_handle *h, const char *path);
set_node *set_set(set_handle *h, const char *path, const char *value);
void set_cd(set_handle *h, const char *path);
void set_notify(set_handle *h, set_notify_fn fn, void *user, int flags);
// Root's change callback, called when a change stamps the root.
void set_on_change(set_handle *h, void (*fn)(void *user), void *user);
// Starts a new change round: later changes stamp their nodes again.
void set_change_commit(set_handle *h);

const char *set_node_name(const set_node *n);
uint32_t set_node_stamp(const set_node *n);
set_node *set_handle_node(set_handle *h);
// The node's path below `base` (null: the root), in a per-thread buffer.
const char *set_path(const set_node *base, const set_node *node);
// The conf text of the handle's node and everything under it, in a
// per-thread buffer. `inline_` writes one line; `with_name` includes the
// starting node's own name.
const char *set_to_text(set_handle *h, int inline_, int with_name);
