// Copyright Vimo. The in-memory file system (memfs) and the virtual
// descriptor layer (vfs) through which its files are opened. Tar archives are
// mounted read-only in place: their files point into the archive image,
// which must outlive the mount.
#pragma once
#include <stdint.h>

#include "util/posix.h"

struct vfs;
struct memfs_node;

// Node types.
enum {
    MEMFS_DIR = 1, MEMFS_DEV = 2, MEMFS_HARDLINK = 3, MEMFS_SYMLINK = 4,
    MEMFS_FILE = 5,  // data in its own blocks
    MEMFS_IMAGE = 6, // data in an external read-only image
};
// Codes the vfs leaves in the error slot besides those of the file layer.
enum { VFS_EBUSY = ZERRNO_POSIX(16), VFS_EEXIST = ZERRNO_POSIX(17), VFS_ENOTSUP = ZERRNO_POSIX(129) };

// A new context whose root is a fresh memfs; a failure is fatal.
vfs *vfs_new(void);
void vfs_free(vfs *v);
// The process's default context, used when `v` is null. The default-files
// archive is mounted on its root at start-up (vfs_default_files_mount).
vfs *vfs_default(void);

// Adds the archive's directories and files under `path` of the memfs found
// there. 0 or -1 (logged under module util).
int tar_mount(vfs *v, const char *path, const void *data, int64_t len);
// Mounts a fresh, empty memfs on the directory `path`; 0 or -1.
int vfs_mount_memfs(vfs *v, const char *path);
int vfs_unmount(vfs *v, const char *path);

// Resolves `path` from the context's root; access is a mask of read 4,
// write 2, execute 1 (0: none). Null with the code in the error slot.
memfs_node *memfs_eval_path(vfs *v, const char *path, int access);

int vfs_open(vfs *v, const char *path, int flags, int mode);
int vfs_close(int vfd);
int64_t vfs_read(int vfd, void *buf, int64_t n);
int64_t vfs_write(int vfd, const void *buf, int64_t n);
int64_t vfs_lseek(int vfd, int64_t off, int whence);
int vfs_fstat(int vfd, z_stat_t *st);
int vfs_stat(vfs *v, const char *path, z_stat_t *st);
int vfs_mkdir(vfs *v, const char *path, int mode);
// times null: now; else [0] access, [1] modification.
int vfs_utime(vfs *v, const char *path, const int64_t *times);
// Sorted names of a directory; *out is freed first (null: empty).
char **vfs_scandir(vfs *v, char ***out, const char *path);
// Whole file into *buf (freed first), NUL-terminated; "" on failure.
char *vfs_read_all(vfs *v, char **buf, const char *path, int64_t *len);
