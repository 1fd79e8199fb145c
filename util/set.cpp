// Copyright Vimo. The configuration tree and its conf-format writer.
#include "util/set.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "util/str.h"
#include "util/zerr.h"

// Keeps a tree of named nodes in which a value is simply a child node, and reads, changes, watches
// and prints it through handles. A handle sits on one node and carries a layer mask; lookups pass
// by children that share no layer with it. Paths go through path_eval and child_get, which create
// missing nodes for writers. Changes climb from the touched node to the root through stamp, which
// calls the watchers on the way. Nodes live while a layer, child, handle or registration keeps
// them, and the whole tree goes with its last handle.
struct set_reg {
    set_reg *next;
    set_handle *h;
};

// A value has no field of its own: a setting "a" with value "1" is a node "a" with a child named
// "1". The children array stays sorted by name_cmp, which the binary search in child_find depends
// on.
struct set_node {
    char *name;
    int name_len;
    bool numeric;
    set_node **children;
    int nchildren, cap;
    set_node *parent, *root;
    // Bit mask of the layers the node exists in. A node may remain at 0 while something else keeps
    // it.
    uint32_t layers;
    // The root's counter at the node's latest change; 0 means not stamped yet, as the counter
    // starts at 1.
    uint32_t stamp;
    // The name read as a decimal number, filled in by set_get_int. The name is not changed after
    // node_new, so the cached number needs no reset.
    int64_t ival;
    bool ival_valid;
    int handles;   // open handles sitting on the node
    set_reg *regs; // handles watching the node
    // root only
    int tree_handles; // open handles anywhere in the tree
    uint32_t counter;
    void (*on_change)(void *user);
    void *on_change_user;
};

// A position in the tree plus the layers it sees. It holds at most one notification, since
// set_notify drops the former registration before adding another.
struct set_handle {
    set_node *node;
    uint32_t layers;
    set_notify_fn fn;
    void *user;
    int flags;
    int uses;
};

namespace {

// Numbers start with 1 to 9, so "10" is numeric while "0", "007" and "-5" sort as plain names.
// Ruling out leading zeros lets name_cmp compare by length.
bool name_numeric(const char *s, int len)
{
    if (len < 1 || s[0] < '1' || s[0] > '9')
        return false;
    for (int i = 1; i < len; i++) {
        if (s[i] < '0' || s[i] > '9')
            return false;
    }
    return true;
}

// Non-numeric names first in byte order (a prefix first), then numbers in
// numeric order.
int name_cmp(const char *a, int alen, bool anum, const set_node *b)
{
    if (anum != b->numeric)
        return anum ? 1 : -1;
    // Of two numbers without leading zeros the longer is larger, so "9" comes before "10" without
    // converting either, and numbers of any length compare without overflow.
    if (anum && alen != b->name_len)
        return alen - b->name_len;
    int n = memcmp(a, b->name, (size_t)(alen < b->name_len ? alen : b->name_len));
    return n ? n : alen - b->name_len;
}

// Index of the child named `name`, or -(insertion point) - 1.
int child_find(const set_node *n, const char *name, int len, bool num)
{
    int lo = 0, hi = n->nchildren - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = name_cmp(name, len, num, n->children[mid]);
        if (!c)
            return mid;
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    // The extra 1 keeps "insert at 0" apart from "found at 0". A missing name that belongs at
    // index 2 gives -3, and child_get gets 2 back from -(-3) - 1.
    return -lo - 1;
}

// Copies the root's change counter into the node and its ancestors, up to
// the first one already stamped in this round.
void stamp(set_node *n)
{
    set_node *root = n->root;
    for (; n; n = n->parent) {
        // Earlier stamping went on up to the root, so the ancestors of a stamped node have been
        // handled in this round too. This is also what limits a watcher to one call per round,
        // however many changes happen below it.
        if (n->stamp == root->counter)
            break;
        n->stamp = root->counter;
        for (set_reg *r = n->regs; r; r = r->next) {
            set_handle *h = r->h;
            if (h->fn && !(h->flags & SET_NOTIFY_REG))
                h->fn(h, h->user, n, nullptr);
        }
        if (n == root && root->on_change)
            root->on_change(root->on_change_user);
    }
}

set_node *node_new(set_node *parent, const char *name, int len)
{
    set_node *n = (set_node *)calloc(1, sizeof(*n));
    n->name = (char *)malloc((size_t)len + 1);
    memcpy(n->name, name, (size_t)len);
    n->name[len] = 0;
    n->name_len = len;
    n->numeric = name_numeric(name, len);
    n->parent = parent;
    n->root = parent ? parent->root : n;
    return n;
}

void child_insert(set_node *n, int at, set_node *c)
{
    if (n->nchildren == n->cap) {
        n->cap = n->cap ? n->cap * 2 : 4;
        n->children = (set_node **)realloc(n->children, sizeof(*n->children) * (size_t)n->cap);
    }
    // Opens a gap at `at`; the caller passes the place found by child_find, which keeps the array
    // sorted.
    memmove(n->children + at + 1, n->children + at,
        sizeof(*n->children) * (size_t)(n->nchildren - at));
    n->children[at] = c;
    n->nchildren++;
}

// Frees the node when nothing keeps it: no layer, no children, no handle
// sitting on it, no registration watching it. A node with an open handle
// stays (in no layer, so lookups pass it by) until its last handle leaves.
// True when it was freed.
bool node_free_maybe(set_node *n)
{
    // The root has no parent and so is not freed here; tree_free takes care of it.
    if (n->layers || n->nchildren || n->regs || n->handles || !n->parent)
        return false;
    set_node *p = n->parent;
    int i = child_find(p, n->name, n->name_len, n->numeric);
    if (i >= 0) {
        memmove(p->children + i, p->children + i + 1,
            sizeof(*p->children) * (size_t)(p->nchildren - i - 1));
        p->nchildren--;
    }
    free(n->children);
    free(n->name);
    free(n);
    return true;
}

// Frees the node and then each ancestor that nothing keeps any more.
void node_release(set_node *n)
{
    while (n) {
        set_node *p = n->parent;
        if (!node_free_maybe(n))
            break;
        n = p;
    }
}

// A stack of nodes for the walks below, which go without recursion so that
// a deep tree does not overflow the thread's stack.
struct walk_frame {
    const set_node *n;
    int i, depth;
};

struct walk_stack {
    walk_frame *f;
    int n, cap;
};

void walk_push(walk_stack *s, const set_node *n, int i, int depth)
{
    if (s->n == s->cap) {
        // Frames may move when the array grows, so a frame pointer taken before a push must not be
        // used after it.
        s->cap = s->cap ? s->cap * 2 : 16;
        s->f = (walk_frame *)realloc(s->f, sizeof(*s->f) * (size_t)s->cap);
        if (!s->f)
            zexit(ZM_UTIL_SET, "out of memory walking a tree of depth %d", s->n);
    }
    s->f[s->n++] = {n, i, depth};
}

// Removes `layers` from the node and its subtree, freeing what is left in
// no layer (children before their parent).
void layers_remove(set_node *top, uint32_t layers)
{
    walk_stack st = {nullptr, 0, 0};
    walk_push(&st, top, top->nchildren - 1, 0);
    while (st.n) {
        walk_frame *f = &st.f[st.n - 1];
        if (f->i >= 0) {
            // The index drops before the push, while f is still valid. Going from the last child
            // to the first also means that freeing this child shifts entries above the remaining
            // index and leaves the ones still to visit in place.
            const set_node *c = f->n->children[f->i--];
            walk_push(&st, c, c->nchildren - 1, 0);
            continue;
        }
        set_node *n = (set_node *)f->n;
        st.n--;
        n->layers &= ~layers;
        node_free_maybe(n);
    }
    free(st.f);
}

// One element under `n`: null when missing (or not in the layers) unless
// `create`.
set_node *child_get(set_node *n, const char *name, int len, uint32_t layers, bool create)
{
    bool num = name_numeric(name, len);
    int i = child_find(n, name, len, num);
    set_node *c = i >= 0 ? n->children[i] : nullptr;
    // One shared layer is enough to find a child: a handle with layers 3 sees a node in layer 1. A
    // child that exists solely in other layers counts as missing here, and with `create` it gains
    // the handle's layers and is not duplicated.
    if (c && (c->layers & layers))
        return c;
    if (!create)
        return nullptr;
    // Creating asks for more than finding: the parent must carry all the requested layers, or the
    // child would exist in a layer where its parent does not.
    if ((n->layers & layers) != layers) {
        zexit(ZM_UTIL_SET, "trying to get/create child from/on node that not carry "
            "the layer of the child");
    }
    if (!c) {
        c = node_new(n, name, len);
        child_insert(n, -i - 1, c);
    }
    c->layers |= layers;
    stamp(c);
    return c;
}

// Resolves `path` from the handle's node.
set_node *path_eval(set_handle *h, const char *path, bool create)
{
    set_node *n = h->node;
    if (!path || !*path)
        return n;
    // A path without slash, dot or backslash is a single plain name and skips the element buffer.
    if (!strpbrk(path, "./\\"))
        return child_get(n, path, (int)strlen(path), h->layers, create);
    const char *p = path;
    if (*p == '/') {
        n = n->root;
        p++;
    }
    char *elem = (char *)malloc(strlen(path) + 1);
    while (*p && n) {
        int len = 0;
        bool escaped = false;
        for (; *p && *p != '/'; p++) {
            if (*p == '\\') {
                if (!p[1]) {
                    free(elem);
                    zexit(ZM_UTIL_SET, "invalid path escaping %s", path);
                }
                // A backslash is dropped and the next byte taken literally, so "a\/b" is one
                // element named "a/b". Before a "0" the backslash itself is kept, and the element
                // holds both bytes.
                if (p[1] != '0')
                    p++;
                escaped = true;
            }
            elem[len++] = *p;
        }
        elem[len] = 0;
        if (*p == '/')
            p++;
        if (!len) {
            free(elem);
            zexit(ZM_UTIL_SET, "invalid path %s element empty", path);
        }
        // An escaped dot is part of a name, so "\.." names a child and does not go up.
        if (!escaped && !strcmp(elem, "."))
            continue;
        if (!escaped && !strcmp(elem, "..")) {
            if (!n->parent) {
                free(elem);
                zexit(ZM_UTIL_SET, "cd .. on root node");
            }
            n = n->parent;
            continue;
        }
        // The spelling of an empty name, as set_path writes it; a truly empty element, as in
        // "a//b", is refused above.
        if (!escaped && !strcmp(elem, ". "))
            len = 0;
        n = child_get(n, elem, len, h->layers, create);
    }
    free(elem);
    return n;
}

// The value is the first visible child, so the sort order decides when there are several: "x" is
// returned ahead of "5", and "5" ahead of "10".
set_node *value_of(set_handle *h, set_node *n)
{
    for (int i = 0; n && i < n->nchildren; i++) {
        if (n->children[i]->layers & h->layers)
            return n->children[i];
    }
    return nullptr;
}

// Frees the whole tree under `root`, deepest nodes first, without recursion.
void tree_free(set_node *root)
{
    set_node *n = root;
    while (n) {
        if (n->nchildren) {
            // Lowering the count detaches the child, so when the walk climbs back the parent shows
            // what is left, and a count of 0 means it can be freed.
            n = n->children[--n->nchildren];
            continue;
        }
        set_node *up = n == root ? nullptr : n->parent;
        free(n->children);
        free(n->name);
        while (n->regs) {
            set_reg *r = n->regs;
            n->regs = r->next;
            free(r);
        }
        free(n);
        n = up;
    }
}

} // namespace

void set_new(set_handle **h, uint32_t layers)
{
    set_node *root = node_new(nullptr, "", 0);
    // The root carries all layers, so the parent check in child_get passes for a first-level node
    // whatever the handle's layers are.
    root->layers = 0xffffffff;
    root->counter = 1;
    set_handle *nh = (set_handle *)calloc(1, sizeof(*nh));
    nh->node = root;
    nh->layers = layers;
    nh->uses = 1;
    root->handles = 1;
    root->tree_handles = 1;
    *h = nh;
}

void set_handle_open(set_handle **h, set_handle *parent)
{
    set_handle *nh = (set_handle *)calloc(1, sizeof(*nh));
    nh->node = parent->node;
    nh->layers = parent->layers;
    nh->uses = 1;
    nh->node->handles++;
    nh->node->root->tree_handles++;
    *h = nh;
}

void set_handle_close(set_handle **h)
{
    set_handle *hh = *h;
    if (!hh)
        return;
    *h = nullptr;
    if (hh->fn)
        set_notify(hh, nullptr, nullptr, 0);
    set_node *n = hh->node;
    n->handles--;
    free(hh);
    // The tree goes with its last handle, wherever that one sits; until
    // then every node that carries a handle stays.
    set_node *root = n->root;
    if (!--root->tree_handles) {
        tree_free(root);
        return;
    }
    node_release(n);
}

set_node *set_get(set_handle *h, const char *path)
{
    if (!h)
        return nullptr;
    return value_of(h, path_eval(h, path, false));
}

const char *set_get_str(set_handle *h, const char *path)
{
    set_node *v = set_get(h, path);
    return v ? v->name : "";
}

int set_get_int(set_handle *h, const char *path)
{
    set_node *v = set_get(h, path);
    if (!v)
        return 0;
    // Text that does not start with a number gives 0, the same as a missing value. The cache keeps
    // the 64-bit number, and the limits below are applied on each call, so "99999999999" reads as
    // INT_MAX.
    if (!v->ival_valid) {
        v->ival = strtoll(v->name, nullptr, 10);
        v->ival_valid = true;
    }
    if (v->ival < INT_MIN)
        return INT_MIN;
    if (v->ival > INT_MAX)
        return INT_MAX;
    return (int)v->ival;
}

set_node *set_set(set_handle *h, const char *path, const char *value)
{
    set_node *n = path_eval(h, path, true);
    set_node *v = child_get(n, value, (int)strlen(value), h->layers, true);
    // The value is already the sole child, or was just created as such and stamped by child_get.
    // Setting the same value again therefore changes no stamp and wakes no watcher.
    if (n->nchildren == 1 && !v->nchildren)
        return n;
    // The other children lose this handle's layers and stay if they have others. Counting down
    // keeps the index right when layers_remove frees an entry.
    for (int i = n->nchildren - 1; i >= 0; i--) {
        if (n->children[i] != v)
            layers_remove(n->children[i], h->layers);
    }
    // Matters when the value already existed beside others: child_get then stamped nothing,
    // although the removals changed the node.
    stamp(n);
    return n;
}

void set_cd(set_handle *h, const char *path)
{
    if (h->fn)
        zexit(ZM_UTIL_SET, "/%s has notify open", set_path(nullptr, h->node));
    set_node *n = path_eval(h, path, true);
    h->node->handles--;
    set_node *old = h->node;
    h->node = n;
    // The new node is counted before the old one is released, so moving to "." or to a parent
    // cannot free the node the handle now sits on.
    n->handles++;
    node_release(old);
}

// The bits that say what a notification delivers.
static const int NOTIFY_MODE = SET_NOTIFY_VALUE | SET_NOTIFY_CHILDREN | SET_NOTIFY_SUBTREE |
    SET_NOTIFY_SELF;

// Value mode passes the node with its value, and children mode makes one call per visible child
// with that child's value. Otherwise the node itself is passed, with null for the value when it is
// outside the handle's layers.
static void notify_deliver(set_handle *h)
{
    set_node *n = h->node;
    int mode = h->flags & NOTIFY_MODE;
    if (mode == SET_NOTIFY_VALUE) {
        h->fn(h, h->user, n, value_of(h, n));
    } else if (mode == SET_NOTIFY_CHILDREN) {
        for (int i = 0; i < n->nchildren; i++) {
            set_node *c = n->children[i];
            if (c->layers & h->layers)
                h->fn(h, h->user, c, value_of(h, c));
        }
    } else {
        h->fn(h, h->user, n, (n->layers & h->layers) ? value_of(h, n) : nullptr);
    }
}

void set_notify(set_handle *h, set_notify_fn fn, void *user, int flags)
{
    int mode = flags & NOTIFY_MODE;
    // Value and children modes stand alone, while subtree and self may be combined. Flags of 0 are
    // valid and mean removal.
    bool ok = flags == 0 || flags == SET_NOTIFY_REG || mode == SET_NOTIFY_VALUE ||
        mode == SET_NOTIFY_CHILDREN ||
        ((flags & (SET_NOTIFY_SUBTREE | SET_NOTIFY_SELF)) && !(flags & 3));
    if (!ok)
        zexit(ZM_UTIL_SET, "invalid notify flags %x", flags);
    set_node *n = h->node;
    for (set_reg **r = &n->regs; *r; r = &(*r)->next) {
        if ((*r)->h == h) {
            set_reg *dead = *r;
            *r = dead->next;
            free(dead);
            break;
        }
    }
    h->fn = nullptr;
    h->flags = 0;
    if (!flags)
        return;
    h->fn = fn;
    h->user = user;
    h->flags = flags;
    set_reg *r = (set_reg *)calloc(1, sizeof(*r));
    r->h = h;
    r->next = n->regs;
    n->regs = r;
    // The first delivery runs inside this call, after the registration is linked, so the callback
    // can fire before set_notify returns.
    if ((flags & SET_NOTIFY_NOW) && fn && !(h->flags & SET_NOTIFY_DONE)) {
        notify_deliver(h);
        if (flags & SET_NOTIFY_ONCE)
            h->flags |= SET_NOTIFY_DONE;
    }
}

void set_on_change(set_handle *h, void (*fn)(void *user), void *user)
{
    h->node->root->on_change = fn;
    h->node->root->on_change_user = user;
}

void set_change_commit(set_handle *h)
{
    // Starts a new round: stamps made so far no longer equal the counter, so the next change
    // climbs to the root and notifies again.
    h->node->root->counter++;
}

const char *set_node_name(const set_node *n) { return n->name; }
uint32_t set_node_stamp(const set_node *n) { return n->stamp; }
set_node *set_handle_node(set_handle *h) { return h->node; }

// The result lives in a buffer of the calling thread and holds until that thread's next call. A
// null base, or one that is not an ancestor, gives the path from the root without a leading slash;
// the root itself gives "".
const char *set_path(const set_node *base, const set_node *node)
{
    thread_local char *buf;
    thread_local size_t cap;
    // The whole path at any depth: the length is measured going up, then
    // the names are written backwards from the end of the buffer.
    size_t len = 0;
    for (const set_node *n = node; n && n != base && n->parent; n = n->parent) {
        len += n == node ? 0 : 1;
        if (!n->name_len)
            len += 2;
        for (int j = 0; j < n->name_len; j++) {
            char c = n->name[j];
            // Must agree byte for byte with the writing loop below. A dot is escaped in the first
            // two positions, which keeps names such as "..", "." and ". " from being read as
            // steps. "a.b" becomes "a\.b", 4 bytes, and with a child "x/y" the path takes 4 + 1 +
            // 4 = 9.
            len += c == '/' || c == '\\' || (c == '.' && j < 2) ? 2 : 1;
        }
    }
    if (cap < len + 1) {
        cap = len + 1;
        buf = (char *)realloc(buf, cap);
        if (!buf)
            zexit(ZM_UTIL_SET, "out of memory for a path of %zu bytes", len);
    }
    char *w = buf + len;
    *w = 0;
    for (const set_node *n = node; n && n != base && n->parent; n = n->parent) {
        if (!n->name_len) {
            w -= 2;
            memcpy(w, ". ", 2);
        }
        for (int j = n->name_len - 1; j >= 0; j--) {
            char c = n->name[j];
            *--w = c;
            if (c == '/' || c == '\\' || (c == '.' && j < 2))
                *--w = '\\';
        }
        if (w > buf)
            *--w = '/';
    }
    return buf;
}

namespace {

struct text_out {
    char *buf;
    size_t size, len;
};

void put(text_out *o, const char *s, size_t n)
{
    // The length grows even when nothing is copied, so a text_out of size 0 measures. The strict
    // comparison leaves room for the terminator.
    if (o->len + n < o->size)
        memcpy(o->buf + o->len, s, n);
    o->len += n;
}

void put_name(text_out *o, const set_node *n)
{
    for (int i = 0; i < n->name_len; i++) {
        char c = n->name[i];
        const char *esc = nullptr;
        switch (c) {
        case '\\': esc = "\\\\"; break;
        case '(': esc = "\\("; break;
        case ')': esc = "\\)"; break;
        case '\r': esc = "\\r"; break;
        case '\n': esc = "\\n"; break;
        case '\t': esc = "\\t"; break;
        // A dash is escaped just at the start of a name: "-a" is written "\-a", and "a-b" is
        // unchanged.
        case '-': esc = i ? nullptr : "\\-"; break;
        }
        if (esc)
            put(o, esc, strlen(esc));
        else
            put(o, &c, 1);
    }
}

int children_in(const set_node *n, uint32_t layers, const set_node **only)
{
    int count = 0;
    for (int i = 0; i < n->nchildren; i++) {
        if (n->children[i]->layers & layers) {
            if (!count)
                *only = n->children[i];
            count++;
        }
    }
    return count;
}

void indent(text_out *o, bool inl, int depth)
{
    for (int i = 0; !inl && i < depth; i++)
        put(o, "  ", 2);
}

// Writes "(" and the name of `n` and, when it holds a single leaf, the leaf
// and ")". True when children follow on lines of their own.
bool node_open(text_out *o, const set_node *n, uint32_t layers, int depth, bool inl,
    bool name)
{
    indent(o, inl, depth);
    put(o, "(", 1);
    if (name)
        put_name(o, n);
    const set_node *only = nullptr;
    int count = children_in(n, layers, &only);
    const set_node *dummy;
    // A setting with one plain value stays on one line, as "(a(1))". Two children, or a child with
    // children of its own, leave the bracket open for write_node to close.
    if (count == 1 && !children_in(only, layers, &dummy)) {
        put(o, "(", 1);
        put_name(o, only);
        put(o, ")", 1);
    } else if (count) {
        if (!inl)
            put(o, "\n", 1);
        return true;
    }
    put(o, ")", 1);
    if (!inl)
        put(o, "\n", 1);
    return false;
}

// The conf text of `top` and its subtree, one node per step of a loop.
void write_node(text_out *o, const set_node *top, uint32_t layers, bool inl, bool name)
{
    if (!node_open(o, top, layers, 0, inl, name))
        return;
    walk_stack st = {nullptr, 0, 0};
    walk_push(&st, top, 0, 0);
    while (st.n) {
        walk_frame *f = &st.f[st.n - 1];
        const set_node *n = f->n;
        while (f->i < n->nchildren && !(n->children[f->i]->layers & layers))
            f->i++;
        if (f->i < n->nchildren) {
            // The index and depth are taken from the frame before walk_push, which may move the
            // stack.
            const set_node *c = n->children[f->i++];
            int depth = f->depth + 1;
            if (node_open(o, c, layers, depth, inl, true))
                walk_push(&st, c, 0, depth);
            continue;
        }
        // Reached when no visible child is left; this closes the bracket that node_open left open,
        // at that node's own depth.
        indent(o, inl, f->depth);
        put(o, ")", 1);
        if (!inl)
            put(o, "\n", 1);
        st.n--;
    }
    free(st.f);
}

} // namespace

// Runs the writer twice, first to measure and then to fill the buffer. The text belongs to the
// calling thread's buffer and is overwritten by its next call; a node outside the handle's layers
// gives "".
const char *set_to_text(set_handle *h, int inline_, int with_name)
{
    thread_local char *buf;
    thread_local size_t size;
    if (!h)
        return "";
    text_out o = {nullptr, 0, 0};
    if (h->node->layers & h->layers)
        write_node(&o, h->node, h->layers, inline_, with_name);
    size_t measured = o.len;
    if (size < measured + 1) {
        size = measured + 1;
        buf = (char *)realloc(buf, size);
    }
    o = {buf, size, 0};
    if (h->node->layers & h->layers)
        write_node(&o, h->node, h->layers, inline_, with_name);
    if (o.len > measured)
        zexit(ZM_UTIL_SET, "set str length mismatch %d>%d", (int)o.len, (int)measured);
    buf[o.len] = 0;
    return buf;
}
