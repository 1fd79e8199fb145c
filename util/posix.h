// Copyright Vimo. A POSIX-shaped file layer over the Windows file API: UTF-8
// paths, descriptors, status records, directory streams, a tree walk and
// deletes that wait until the object is really gone. Every call leaves its
// failure code in the thread's error slot (zerrno_get()).
#pragma once
#include <stdint.h>
#include <stddef.h>
#include <wchar.h>

#include "util/zerrno.h"

// Open flags (the runtime's usual bit values).
#define Z_O_RDONLY 0
#define Z_O_WRONLY 1
#define Z_O_RDWR 2
#define Z_O_ACCMODE 3
#define Z_O_APPEND 0x8
#define Z_O_RANDOM 0x10
#define Z_O_SEQUENTIAL 0x20
#define Z_O_TEMPORARY 0x40
#define Z_O_NOINHERIT 0x80
#define Z_O_CREAT 0x100
#define Z_O_TRUNC 0x200
#define Z_O_EXCL 0x400
#define Z_O_SHORT_LIVED 0x1000
#define Z_O_TEXT 0x4000
#define Z_O_BINARY 0x8000
#define Z_O_WTEXT 0x10000
#define Z_O_U16TEXT 0x20000
#define Z_O_U8TEXT 0x40000

// Mode bits of a status record.
#define Z_S_IFMT 0170000
#define Z_S_IFDIR 0040000
#define Z_S_IFREG 0100000
#define Z_S_IFLNK 0120000
#define Z_S_ISDIR(m) (((m) & Z_S_IFMT) == Z_S_IFDIR)
#define Z_S_ISREG(m) (((m) & Z_S_IFMT) == Z_S_IFREG)

// Layer error codes (the C runtime's POSIX-style numbers in the slot's
// application range, zerrno.h), besides Windows codes from failed calls.
enum {
    Z_ENOENT = ZERRNO_POSIX(2), Z_EBADF = ZERRNO_POSIX(9), Z_EACCES = ZERRNO_POSIX(13),
    Z_ENOTDIR = ZERRNO_POSIX(20), Z_EINVAL = ZERRNO_POSIX(22), Z_EMFILE = ZERRNO_POSIX(24),
    Z_EFBIG = ZERRNO_POSIX(27), Z_ENAMETOOLONG = ZERRNO_POSIX(38),
    Z_ENOSYS = ZERRNO_POSIX(40), // not implemented
    Z_ELOOP = ZERRNO_POSIX(114), // too many symbolic links
};

struct z_timespec {
    int64_t sec;
    int32_t nsec;
};

struct z_stat_t {
    uint32_t mode;
    uint32_t dev;     // volume serial number
    uint32_t nlink;   // always 1
    int64_t size;
    z_timespec atim, mtim, ctim;
};

// Per-thread UTF-8 -> UTF-16 conversion slots (0-3) for system calls; the
// result lives until the same slot is used again on this thread.
const wchar_t *z_wpath(const char *path, int slot);
// UTF-16 -> UTF-8 into per-thread slot `slot` (0-3).
const char *z_u8path(const wchar_t *wpath, int slot);

int z_open(const char *path, int flags, int mode);
int z_close(int fd);
int64_t z_read(int fd, void *buf, size_t n);
int64_t z_write(int fd, const void *buf, size_t n);
int64_t z_lseek(int fd, int64_t off, int whence);
int z_stat(const char *path, z_stat_t *st);
int z_lstat(const char *path, z_stat_t *st);
int z_fstat(int fd, z_stat_t *st);
// Status plus the 64-bit file index (null ok).
int z_stat_index(const char *path, z_stat_t *st, uint64_t *index);
int z_access(const char *path, int mode);
int z_mkdir(const char *path, int mode);
int z_unlink(const char *path);
int z_rmdir(const char *path);
int z_rename(const char *from, const char *to);
// times null: both access and modification become now; else [0] access,
// [1] modification, in seconds since 1970.
int z_utime(const char *path, const int64_t *times);
// Windows handle behind a descriptor (INVALID_HANDLE_VALUE when none).
void *z_fd_handle(int fd);
int z_isatty_or_pipe(int fd);

struct z_dirent {
    char d_name[260];
    int d_namlen;
    int d_type; // Z_DT_DIR or Z_DT_REG
};
enum { Z_DT_DIR = 4, Z_DT_REG = 8 };
struct z_dir;
// The system call that starts a directory listing (FindFirstFileW, with a
// WIN32_FIND_DATAW), replaceable so that tests can make a listing fail with
// a code of their choice; null is the system's own.
extern void *(*z_find_first_fn)(const wchar_t *pattern, void *find_data);
z_dir *z_opendir(const char *path);
z_dirent *z_readdir(z_dir *d);
int z_closedir(z_dir *d);

// Tree walk flags and reported types.
enum { Z_FTW_PHYS = 1, Z_FTW_MOUNT = 2, Z_FTW_CHDIR = 4, Z_FTW_DEPTH = 8 };
enum {
    Z_FTW_F = 0, Z_FTW_D = 1, Z_FTW_DNR = 2, Z_FTW_NS = 3, Z_FTW_SL = 4,
    Z_FTW_DP = 5, Z_FTW_SLN = 6,
};
struct z_ftw_pos {
    int base;  // offset of the base name within the path
    int level;
};
typedef int (*z_nftw_fn)(const char *path, const z_stat_t *st, int type,
    z_ftw_pos *pos);
int z_nftw(const char *path, z_nftw_fn fn, int max_open, int flags);

// Full path of an existing path with "/" separators (malloc'ed), or null.
char *z_realpath(const char *path);
// Per-thread 260-byte buffers; null with Z_ENAMETOOLONG when too long.
const char *z_basename(const char *path);
const char *z_dirname(const char *path);

const char *z_getenv(const char *name);
// 1 and no change when the name exists and overwrite is 0; 0 when set.
int z_setenv(const char *name, const char *value, int overwrite);
