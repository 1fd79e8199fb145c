// Copyright Vimo. In-memory file system, tar mounts and virtual descriptors.
#include "util/vfs.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "util/str.h"
#include "util/tar.h"
#include "util/thread.h"
#include "util/win_host.h"
#include "util/zerr.h"

namespace {

// Keeps file systems as trees of nodes in memory and offers them through paths and descriptors. A
// vfs context has a root tree and a list of mounts; walk turns a path into a node, crossing from a
// covered directory into the tree mounted on it, and node_resolve follows links, each calling the
// other. vfs_open ties the node it finds to a slot of the descriptor table, of which there is one
// for all contexts. tar_mount adds nodes whose contents stay in the caller's archive. The lock
// covers the descriptor table, not the trees.
const uint32_t MEMFS_UMASK = 022;

struct memfs;

} // namespace

struct memfs_node {
    memfs_node *next, *prev; // siblings; the first's prev is the last
    memfs_node *parent;
    char *name;
    uint32_t mode;
    uint16_t nlink, ino;
    int64_t atime, mtime, ctime;
    int type;
    uint32_t size;
    // `type` says which member is live; the members share the same bytes, so test it before
    // reading one.
    union {
        memfs_node *child;       // MEMFS_DIR: first child
        memfs_node *target;      // MEMFS_HARDLINK
        char *symlink;           // MEMFS_SYMLINK
        // Points into the archive given to tar_mount, which must outlive the node; node_free
        // leaves it alone.
        const unsigned char *image; // MEMFS_IMAGE
        unsigned char *own;      // MEMFS_FILE
        uint32_t dev[2];         // MEMFS_DEV
    };
    memfs *fs;
    struct vfs_mount *mount; // the file system mounted on this directory
};

namespace {

struct memfs {
    memfs_node *root;
    uint16_t ino;
};

} // namespace

struct vfs_mount {
    vfs_mount *next;
    memfs *fs;
    memfs_node *on; // null for the context's own root
};

struct vfs {
    memfs *rootfs;
    vfs_mount *mounts;
};

namespace {

int64_t now_sec(void)
{
    return (int64_t)time(nullptr);
}

// Makes a node and appends it to the parent's children. The parent must be a directory, because
// `child` shares its bytes with the other union members. Names are not compared here; create_in
// does that before it calls.
memfs_node *node_new(memfs *fs, memfs_node *parent, const char *name, size_t len,
    uint32_t mode, int type)
{
    if (type < MEMFS_DIR || type > MEMFS_IMAGE)
        zexit(ZM_UTIL, "invalid node type");
    memfs_node *n = (memfs_node *)calloc(1, sizeof(*n));
    n->name = (char *)malloc(len + 1);
    memcpy(n->name, name, len);
    n->name[len] = 0;
    // Group and others lose write permission: 0777 becomes 0755 and 0666 becomes 0644.
    n->mode = mode & ~MEMFS_UMASK;
    n->nlink = 1;
    n->ino = ++fs->ino;
    n->atime = n->mtime = n->ctime = now_sec();
    n->type = type;
    n->fs = fs;
    n->parent = parent;
    if (parent) {
        memfs_node *first = parent->child;
        if (!first) {
            parent->child = n;
            n->prev = n;
        } else {
            // The first child's prev gives the tail without a walk, so children stay in order of
            // creation at constant cost.
            memfs_node *last = first->prev;
            last->next = n;
            n->prev = last;
            first->prev = n;
        }
    }
    return n;
}

// Frees a node and, for a directory, everything under it. It does not unlink the node from its
// parent or siblings, nor does it enter a mounted tree or a hard link's target, so it suits whole
// trees only.
void node_free(memfs_node *n)
{
    if (n->type == MEMFS_DIR) {
        for (memfs_node *c = n->child, *next; c; c = next) {
            // Read before the child is freed.
            next = c->next;
            node_free(c);
        }
    } else if (n->type == MEMFS_SYMLINK) {
        free(n->symlink);
    } else if (n->type == MEMFS_FILE) {
        free(n->own);
    }
    free(n->name);
    free(n);
}

memfs *memfs_new(void)
{
    memfs *fs = (memfs *)calloc(1, sizeof(*fs));
    fs->root = node_new(fs, nullptr, "", 0, Z_S_IFDIR | 0777, MEMFS_DIR);
    return fs;
}

// Follows hard links and symbolic links to a directory-or-file node.
memfs_node *node_resolve(vfs *v, memfs_node *n, int depth);
memfs_node *walk(vfs *v, memfs_node *start, const char *path, int access,
    char *last, int depth);

memfs_node *node_resolve(vfs *v, memfs_node *n, int depth)
{
    while (n && (n->type == MEMFS_HARDLINK || n->type == MEMFS_SYMLINK)) {
        // walk hands back its final component unresolved, so a symbolic link to itself returns as
        // the same node again and again; this count is what ends the loop.
        if (depth > 40) {
            zerrno_set(Z_ELOOP);
            return nullptr;
        }
        if (n->type == MEMFS_HARDLINK) {
            n = n->target;
        } else {
            // A relative target starts in the directory that holds the link, an absolute one at
            // the context's root, even inside a mounted tree.
            memfs_node *from = n->symlink[0] == '/' ? v->rootfs->root : n->parent;
            n = walk(v, from, n->symlink, 0, nullptr, depth + 1);
        }
        depth++;
    }
    return n;
}

// The root of the file system a node belongs to, and what it is mounted on.
vfs_mount *mount_of(vfs *v, memfs *fs)
{
    for (vfs_mount *m = v->mounts; m; m = m->next) {
        if (m->fs == fs)
            return m;
    }
    return nullptr;
}

// Walks `path` from `start`. With `last`, stops at the parent of the final
// component and copies that component there (at most 255 bytes).
memfs_node *walk(vfs *v, memfs_node *start, const char *path, int access,
    char *last, int depth)
{
    memfs_node *n = start;
    const char *p = path;
    if (*p == '/')
        n = v->rootfs->root;
    if (n->mount)
        n = n->mount->fs->root;
    while (*p) {
        while (*p == '/')
            p++;
        const char *end = strchr(p, '/');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (!len)
            break;
        // 255 bytes and a NUL just fill the 256-byte `last` of the callers.
        if (len >= 256) {
            zerrno_set(Z_ENAMETOOLONG);
            return nullptr;
        }
        const char *rest = p + len;
        // Slashes are skipped before the test for the final component, so "a/b/" ends at b just as
        // "a/b" does.
        while (*rest == '/')
            rest++;
        bool final = !*rest;
        if (final && last) {
            if ((len == 1 && *p == '.') || (len == 2 && !strncmp(p, "..", 2))) {
                zerrno_set(Z_EINVAL);
                return nullptr;
            }
            memcpy(last, p, len);
            last[len] = 0;
            // The parent may still be a link or a plain file, since these are checked only when
            // descending; create_in and tar_mount resolve and test it themselves.
            return n;
        }
        if (len == 1 && *p == '.') {
            p = rest;
            continue;
        }
        if (len == 2 && !strncmp(p, "..", 2)) {
            if (n == v->rootfs->root) {
                // stays at the context's root
            } else if (n == n->fs->root) {
                // the root of a mounted file system: back across the mount
                vfs_mount *m = mount_of(v, n->fs);
                // A mounted root has no parent of its own, so ".." goes to the parent of the
                // directory it covers: from the root of a tree mounted on /a/b the walk goes on at
                // /a.
                n = m && m->on ? (m->on->parent ? m->on->parent : m->on) : n;
            } else {
                n = n->parent;
            }
            p = rest;
            continue;
        }
        // Links are followed only when the walk has to go through them, so a link at the end of
        // the path is returned as itself.
        n = node_resolve(v, n, depth);
        if (!n)
            return nullptr;
        if (n->type != MEMFS_DIR) {
            zerrno_set(Z_ENOTDIR);
            return nullptr;
        }
        if (!(n->mode & 0100)) {
            zerrno_set(Z_EACCES);
            return nullptr;
        }
        memfs_node *c = n->child;
        for (; c; c = c->next) {
            // The lengths must match first, because `p` has no NUL at the end of the component.
            if (strlen(c->name) == len && !memcmp(c->name, p, len))
                break;
        }
        if (!c) {
            zerrno_set(Z_ENOENT);
            return nullptr;
        }
        // A covered directory is replaced by the root of the tree mounted on it.
        n = c->mount ? c->mount->fs->root : c;
        p = rest;
    }
    if (last) {
        zerrno_set(Z_EINVAL);
        return nullptr;
    }
    // `access` uses the bits of one octal digit, 4 to read and 2 to write, against the owner's
    // digit of the mode. For 0644 that digit is 6, so a request for 6 passes; for 0444 a request
    // for 2 fails. Zero asks for nothing.
    if (access && ((n->mode >> 6) & (uint32_t)access) != (uint32_t)access) {
        zerrno_set(Z_EACCES);
        return nullptr;
    }
    return n;
}

// A null context stands for the shared default one.
vfs *ctx(vfs *v)
{
    return v ? v : vfs_default();
}

// Descriptor table: records plus a bitmap of used slots, one lock.
struct vfd_rec {
    memfs_node *node;
    int flags;
    int64_t pos;
};

CRITICAL_SECTION vfd_lock;
thread_once_t vfd_once;
vfd_rec *vfds;
// One bit per slot, in words of 64: descriptor 70 is bit 6 of word 1.
uint64_t *vfd_used;
// Zero or a multiple of 64, so vfd_count / 64 is the exact number of bitmap words.
int vfd_count;

void vfd_lock_init(void *)
{
    InitializeCriticalSection(&vfd_lock);
}

// Gives the lowest free number. A full table grows to 64 slots, then 128 and so on, and the first
// slot of the new part is used.
int vfd_alloc(memfs_node *n, int flags)
{
    thread_once(&vfd_once, vfd_lock_init, nullptr);
    EnterCriticalSection(&vfd_lock);
    int fd = -1;
    for (int w = 0; w < vfd_count / 64 && fd < 0; w++) {
        // A full word inverts to 0, for which __builtin_ctzll has no defined result, so it is
        // passed over. A word of binary 0111 gives slot 3.
        if (~vfd_used[w])
            fd = w * 64 + __builtin_ctzll(~vfd_used[w]);
    }
    if (fd < 0) {
        int count = vfd_count ? vfd_count * 2 : 64;
        // The records may move here, so a pointer from vfd_get does not hold across an open.
        vfds = (vfd_rec *)realloc(vfds, sizeof(*vfds) * (size_t)count);
        vfd_used = (uint64_t *)realloc(vfd_used, sizeof(*vfd_used) * (size_t)(count / 64));
        memset(vfd_used + vfd_count / 64, 0, sizeof(*vfd_used) * (size_t)((count - vfd_count) / 64));
        fd = vfd_count;
        vfd_count = count;
    }
    if (fd < 0 || fd >= vfd_count)
        zexit(ZM_UTIL, "failed locating free vfd");
    vfd_used[fd / 64] |= 1ull << (fd % 64);
    vfds[fd] = {n, flags, 0};
    LeaveCriticalSection(&vfd_lock);
    return fd;
}

// An unknown or closed descriptor ends the process instead of giving an error code.
vfd_rec *vfd_get(int fd)
{
    thread_once(&vfd_once, vfd_lock_init, nullptr);
    EnterCriticalSection(&vfd_lock);
    bool ok = fd >= 0 && fd < vfd_count && (vfd_used[fd / 64] & (1ull << (fd % 64)));
    vfd_rec *r = ok ? &vfds[fd] : nullptr;
    LeaveCriticalSection(&vfd_lock);
    if (!r)
        zexit(ZM_UTIL, "invalid vfd %d", fd);
    return r;
}

bool vfd_in_use(memfs *fs)
{
    bool busy = false;
    // An unmount may come before any descriptor was ever opened.
    thread_once(&vfd_once, vfd_lock_init, nullptr);
    EnterCriticalSection(&vfd_lock);
    for (int i = 0; i < vfd_count && !busy; i++) {
        if ((vfd_used[i / 64] & (1ull << (i % 64))) && vfds[i].node->fs == fs)
            busy = true;
    }
    LeaveCriticalSection(&vfd_lock);
    return busy;
}

memfs_node *create_in(vfs *v, const char *path, uint32_t mode, int type)
{
    char last[256];
    memfs_node *parent = walk(v, v->rootfs->root, path, 0, last, 0);
    if (!parent)
        return nullptr;
    parent = node_resolve(v, parent, 0);
    if (!parent || parent->type != MEMFS_DIR) {
        zerrno_set(Z_ENOTDIR);
        return nullptr;
    }
    for (memfs_node *c = parent->child; c; c = c->next) {
        if (!strcmp(c->name, last)) {
            zerrno_set(VFS_EEXIST);
            return nullptr;
        }
    }
    // The node joins parent->fs, not the root tree, because the path may have led into a mount.
    return node_new(parent->fs, parent, last, strlen(last), mode, type);
}

void stat_fill(const memfs_node *n, z_stat_t *st)
{
    memset(st, 0, sizeof(*st));
    st->mode = n->mode;
    st->nlink = n->nlink;
    st->size = n->type == MEMFS_FILE || n->type == MEMFS_IMAGE ? n->size : 0;
    st->atim.sec = n->atime;
    st->mtim.sec = n->mtime;
    st->ctim.sec = n->ctime;
}

} // namespace

vfs *vfs_new(void)
{
    vfs *v = (vfs *)calloc(1, sizeof(*v));
    v->rootfs = memfs_new();
    // The root tree gets a mount entry too, with `on` left null: mount_of finds it, vfs_unmount
    // refuses it and vfs_free frees it like the others.
    vfs_mount *m = (vfs_mount *)calloc(1, sizeof(*m));
    if (!v->rootfs || !m)
        zexit(ZM_UTIL, "failed vfs_new mount");
    m->fs = v->rootfs;
    v->mounts = m;
    return v;
}

// Each tree is freed through its mount entry, so rootfs needs no call of its own. Descriptors are
// not looked at: those open on this context must be closed beforehand.
void vfs_free(vfs *v)
{
    while (v->mounts) {
        vfs_mount *m = v->mounts;
        v->mounts = m->next;
        node_free(m->fs->root);
        free(m->fs);
        free(m);
    }
    free(v);
}

vfs *vfs_default(void)
{
    static vfs *v;
    if (!v)
        v = vfs_new();
    return v;
}

// A link at the end of the path is not followed. vfs_open and vfs_scandir go on to node_resolve,
// while vfs_stat reports on the link itself.
memfs_node *memfs_eval_path(vfs *v, const char *path, int access)
{
    v = ctx(v);
    return walk(v, v->rootfs->root, path, access, nullptr, 0);
}

// Reads the archive header by header and adds its directories and files below `path`. File nodes
// point into `data`, so it must stay in place as long as they live. There is no rollback: members
// added before an error remain.
int tar_mount(vfs *v, const char *path, const void *data, int64_t len)
{
    v = ctx(v);
    memfs_node *at = memfs_eval_path(v, path, 0);
    if (!at)
        return -1;
    vfs_mount *m = mount_of(v, at->fs);
    if (!m || at->type != MEMFS_DIR)
        return zerr(ZM_UTIL | L_ERR, "not a memfs");
    const unsigned char *img = (const unsigned char *)data;
    int64_t off = 0;
    char long_name[256];
    bool pending = false;
    bool slash = path[0] && path[strlen(path) - 1] == '/';
    for (;;) {
        if (len - off < 512)
            return zerr(ZM_UTIL | L_ERR, "invalid tar offset");
        const unsigned char *h = img + off;
        bool zero = true;
        for (int i = 0; i < 512 && zero; i++)
            zero = !h[i];
        // An all-zero block is the only good end; data that merely runs out is an error.
        if (zero) {
            if (pending)
                return zerr(ZM_UTIL | L_ERR, "premature end of tar");
            return 0;
        }
        if (memcmp(h + 257, "ustar  ", 7))
            return zerr(ZM_UTIL | L_ERR, "invalid tar header");
        char type = (char)h[156];
        uint64_t size = tar_octal((const char *)h + 124, 12);
        // Contents are padded to whole 512-byte blocks: 700 bytes take up 1024, and 0 bytes take
        // up none.
        int64_t data_len = (int64_t)((size + 511) / 512 * 512);
        if (type == 'L') {
            if (size > 255)
                return zerr(ZM_UTIL | L_ERR, "tar member filename too long");
            if (len - off - 512 < data_len)
                return zerr(ZM_UTIL | L_ERR, "invalid tar offset");
            size_t n = strnlen((const char *)h + 512, (size_t)size);
            memcpy(long_name, h + 512, n);
            long_name[n] = 0;
            // This entry carried only the name for the member whose header comes next; the flag
            // makes that header use it.
            pending = true;
            off += 512 + data_len;
            continue;
        }
        char name[256];
        if (pending) {
            strcpy(name, long_name);
        } else {
            // A name of the full 100 bytes has no NUL in its field, hence the bounded length.
            size_t n = strnlen((const char *)h, 100);
            memcpy(name, h, n);
            name[n] = 0;
        }
        // Names stay below the mount point, as they do on disk.
        if (!tar_name_safe(name))
            return zerr(ZM_UTIL | L_ERR, "unsafe tar member name %s", name);
        uint32_t hmode = (uint32_t)tar_octal((const char *)h + 100, 8);
        int64_t mtime = (int64_t)tar_octal((const char *)h + 136, 12);
        uint32_t sum = (uint32_t)tar_octal((const char *)h + 148, 8);
        if (tar_checksum(h) != sum)
            return zerr(ZM_UTIL | L_ERR, "invalid tar chksum");
        char *full = nullptr;
        str_fmt(&full, "%s%s%s", path, slash ? "" : "/", name);
        off += 512;
        // The archive's mode is not used: the umask makes this 0755. If the directory exists,
        // vfs_mkdir fails and the loop goes on with the one that is there.
        if (type == '5') {
            vfs_mkdir(v, full, 0777);
        } else if (type == '0') {
            if (len - off < data_len) {
                str_free(&full);
                return zerr(ZM_UTIL | L_ERR, "invalid tar offset");
            }
            char last[256];
            // Nothing creates missing directories, so an archive must list a directory before the
            // files in it unless it is already there.
            memfs_node *parent = walk(v, v->rootfs->root, full, 0, last, 0);
            if (parent)
                parent = node_resolve(v, parent, 0);
            if (!parent || parent->type != MEMFS_DIR) {
                zerr(ZM_UTIL | L_ERR, "failed eval_path %s", full);
                str_free(&full);
                return -1;
            }
            memfs_node *f = node_new(parent->fs, parent, last, strlen(last),
                (hmode & 0777) | Z_S_IFREG, MEMFS_IMAGE);
            f->size = (uint32_t)size;
            f->image = img + off;
            f->atime = f->mtime = mtime;
            off += data_len;
        }
        str_free(&full);
        pending = false;
    }
}

int vfs_mount_memfs(vfs *v, const char *path)
{
    v = ctx(v);
    memfs_node *at = memfs_eval_path(v, path, 0);
    if (!at)
        return -1;
    if (at->type != MEMFS_DIR) {
        zerrno_set(Z_ENOTDIR);
        return -1;
    }
    // Evaluating the path crosses into mounts, so a directory that is already covered shows up
    // here as the root of the mounted tree. The same test refuses the context's own root.
    if (at->mount || at == at->fs->root) {
        zerrno_set(VFS_EBUSY);
        return -1;
    }
    vfs_mount *m = (vfs_mount *)calloc(1, sizeof(*m));
    m->fs = memfs_new();
    m->on = at;
    at->mount = m;
    m->next = v->mounts;
    v->mounts = m;
    return 0;
}

int vfs_unmount(vfs *v, const char *path)
{
    v = ctx(v);
    memfs_node *root = memfs_eval_path(v, path, 0);
    if (!root)
        return -1;
    vfs_mount *m = mount_of(v, root->fs);
    if (!m || root != root->fs->root) {
        zerrno_set(Z_EACCES);
        return -1;
    }
    // Refused for the context's own root, and while a descriptor is open on a node of the tree,
    // since it would be left pointing at freed memory.
    if (!m->on || root->mount || vfd_in_use(root->fs)) {
        zerrno_set(VFS_EBUSY);
        return -1;
    }
    // A mount whose tree holds the mount point of another is busy too.
    for (vfs_mount *o = v->mounts; o; o = o->next) {
        if (o != m && o->on && o->on->fs == root->fs) {
            zerrno_set(VFS_EBUSY);
            return -1;
        }
    }
    for (vfs_mount **p = &v->mounts; *p; p = &(*p)->next) {
        if (*p == m) {
            *p = m->next;
            break;
        }
    }
    // Uncovers the directory, so that its former children can be reached again, before the mounted
    // tree is freed.
    m->on->mount = nullptr;
    node_free(m->fs->root);
    free(m->fs);
    free(m);
    return 0;
}

int vfs_open(vfs *v, const char *path, int flags, int mode)
{
    v = ctx(v);
    int acc = flags & Z_O_ACCMODE;
    int want = (acc == Z_O_RDONLY || acc == Z_O_RDWR ? 4 : 0) |
        (acc == Z_O_WRONLY || acc == Z_O_RDWR ? 2 : 0);
    // The slot is taken first, with no node in it, so a failure below has to close it again.
    int fd = vfd_alloc(nullptr, flags);
    memfs_node *n = memfs_eval_path(v, path, want);
    if (n && (flags & Z_O_CREAT) && (flags & Z_O_EXCL)) {
        zerrno_set(VFS_EEXIST);
        n = nullptr;
    } else if (!n && zerrno_get() == Z_ENOENT && (flags & Z_O_CREAT)) {
        if (create_in(v, path, (uint32_t)(mode & 07777) | Z_S_IFREG, MEMFS_FILE))
            n = memfs_eval_path(v, path, want);
    }
    if (n)
        n = node_resolve(v, n, 0);
    if (!n) {
        // Saved so that closing the slot cannot replace the reason for the failure.
        int err = zerrno_get();
        vfs_close(fd);
        zerrno_set(err);
        return -1;
    }
    if ((flags & Z_O_TRUNC) && n->type == MEMFS_FILE)
        n->size = 0;
    vfd_get(fd)->node = n;
    return fd;
}

int vfs_close(int vfd)
{
    // Called for its check: closing a descriptor that is not open is fatal.
    vfd_get(vfd);
    EnterCriticalSection(&vfd_lock);
    vfd_used[vfd / 64] &= ~(1ull << (vfd % 64));
    LeaveCriticalSection(&vfd_lock);
    return 0;
}

int64_t vfs_read(int vfd, void *buf, int64_t n)
{
    vfd_rec *r = vfd_get(vfd);
    memfs_node *f = r->node;
    if (f->type != MEMFS_FILE && f->type != MEMFS_IMAGE) {
        zerrno_set(Z_EINVAL);
        return -1;
    }
    if ((r->flags & Z_O_ACCMODE) == Z_O_WRONLY) {
        zerrno_set(Z_EBADF);
        return -1;
    }
    // Negative after a seek past the end, which then reads as end of file. With size 10 and
    // position 8, a request for 5 bytes gives 2.
    int64_t left = (int64_t)f->size - r->pos;
    if (left <= 0)
        return 0;
    if (n > left)
        n = left;
    memcpy(buf, (f->type == MEMFS_IMAGE ? f->image : f->own) + r->pos, (size_t)n);
    r->pos += n;
    f->atime = now_sec();
    return n;
}

int64_t vfs_write(int vfd, const void *buf, int64_t n)
{
    vfd_rec *r = vfd_get(vfd);
    memfs_node *f = r->node;
    if (f->type != MEMFS_FILE) {
        // files of a mounted archive are read-only images
        zerrno_set(VFS_ENOTSUP);
        return -1;
    }
    if ((r->flags & Z_O_ACCMODE) == Z_O_RDONLY) {
        zerrno_set(Z_EBADF);
        return -1;
    }
    // Done at each write and not at the open, so data added through another descriptor in between
    // is kept.
    if (r->flags & Z_O_APPEND)
        r->pos = f->size;
    int64_t end = r->pos + n;
    if (end > 0xffffffffll) {
        zerrno_set(Z_EFBIG);
        return -1;
    }
    if (end > f->size) {
        f->own = (unsigned char *)realloc(f->own, (size_t)end);
        // With size 4, position 10 and 2 bytes to write, bytes 4 to 9 are zeroed here and the size
        // becomes 12.
        if (r->pos > f->size)
            memset(f->own + f->size, 0, (size_t)(r->pos - f->size));
        f->size = (uint32_t)end;
    }
    memcpy(f->own + r->pos, buf, (size_t)n);
    r->pos = end;
    f->mtime = now_sec();
    return n;
}

int64_t vfs_lseek(int vfd, int64_t off, int whence)
{
    vfd_rec *r = vfd_get(vfd);
    int64_t base = whence == SEEK_CUR ? r->pos : whence == SEEK_END ? r->node->size : 0;
    if (base + off < 0) {
        zerrno_set(Z_EINVAL);
        return -1;
    }
    // A position past the end is allowed; a later vfs_write fills the gap with zeros.
    r->pos = base + off;
    return r->pos;
}

int vfs_fstat(int vfd, z_stat_t *st)
{
    stat_fill(vfd_get(vfd)->node, st);
    return 0;
}

int vfs_stat(vfs *v, const char *path, z_stat_t *st)
{
    memfs_node *n = memfs_eval_path(v, path, 0);
    if (!n)
        return -1;
    stat_fill(n, st);
    return 0;
}

int vfs_mkdir(vfs *v, const char *path, int mode)
{
    v = ctx(v);
    return create_in(v, path, (uint32_t)(mode & 07777) | Z_S_IFDIR, MEMFS_DIR) ? 0 : -1;
}

int vfs_utime(vfs *v, const char *path, const int64_t *times)
{
    memfs_node *n = memfs_eval_path(v, path, 0);
    if (!n)
        return -1;
    n->atime = times ? times[0] : now_sec();
    n->mtime = times ? times[1] : now_sec();
    return 0;
}

char **vfs_scandir(vfs *v, char ***out, const char *path)
{
    lines_free(out);
    memfs_node *d = memfs_eval_path(v, path, 4);
    if (d)
        d = node_resolve(ctx(v), d, 0);
    if (!d || d->type != MEMFS_DIR) {
        if (d)
            zerrno_set(Z_ENOTDIR);
        return *out;
    }
    int count = 0;
    for (memfs_node *c = d->child; c; c = c->next)
        count++;
    char **names = (char **)calloc((size_t)count + 1, sizeof(char *));
    int i = 0;
    for (memfs_node *c = d->child; c; c = c->next)
        names[i++] = c->name;
    // Children are kept in order of creation, so the names are sorted here, by byte value: "B"
    // comes before "a".
    qsort(names, (size_t)count, sizeof(char *), [](const void *a, const void *b) {
        return strcmp(*(char *const *)a, *(char *const *)b);
    });
    for (i = 0; i < count; i++)
        lines_add(out, names[i]);
    free(names);
    return *out;
}

char *vfs_read_all(vfs *v, char **buf, const char *path, int64_t *len)
{
    // Both results are set before the open, so that they are defined when it fails.
    str_cpy(buf, "");
    if (len)
        *len = 0;
    int fd = vfs_open(v, path, Z_O_RDONLY, 0);
    if (fd < 0)
        return *buf;
    z_stat_t st;
    vfs_fstat(fd, &st);
    *buf = (char *)realloc(*buf, (size_t)st.size + 1);
    // A directory can be opened but not read: n is then -1, which counts as no bytes.
    int64_t n = vfs_read(fd, *buf, st.size);
    (*buf)[n > 0 ? n : 0] = 0;
    if (len)
        *len = n > 0 ? n : 0;
    vfs_close(fd);
    return *buf;
}
