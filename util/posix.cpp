// Copyright Vimo. The POSIX-shaped file layer: UTF-8 paths converted into
// per-thread UTF-16 slots at each system call, descriptors from the C
// runtime's table, status records from file handles, directory streams over
// FindFirstFileW and a tree walk that keeps a bounded number of them open.
#include "util/posix.h"

#include <windows.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <utility>

#include "util/utf8.h"
#include "util/win32/compat.h"
#include "util/zerr.h"

namespace {

// Number of conversions a thread can hold at once in each direction. A call that needs two paths
// together must use two slots.
const int CONV_SLOTS = 4;
// Number of z_getenv() results that stay valid side by side on one thread.
const int GETENV_RING = 4;
// Size in bytes of the z_basename() and z_dirname() buffers, terminator included.
const int NAME_BUF = 260;

// Per-thread buffers; the destructor runs when the thread ends.
struct posix_tls_t {
    wchar_t *w[CONV_SLOTS];
    size_t wcap[CONV_SLOTS];
    char *u[CONV_SLOTS];
    size_t ucap[CONV_SLOTS];
    // Ring of z_getenv() results; env_next is the entry the next successful lookup replaces.
    char *env[GETENV_RING];
    int env_next;
    char base[NAME_BUF];
    char dir[NAME_BUF];
    // Pointers returned by z_wpath(), z_u8path(), z_getenv(), z_basename() and z_dirname() end
    // with the thread that asked for them, so they must not be kept by another one.
    ~posix_tls_t()
    {
        for (int i = 0; i < CONV_SLOTS; i++) {
            free(w[i]);
            free(u[i]);
        }
        for (int i = 0; i < GETENV_RING; i++)
            free(env[i]);
    }
};
// Thread storage starts out zeroed, which the code relies on: null pointers and zero capacities
// make the first realloc() act as malloc().
thread_local posix_tls_t tls;

// Grows a slot buffer; the old content is not kept.
void *slot_reserve(void **buf, size_t *cap, size_t need)
{
    // Capacities count bytes, for the wide buffers too. Buffers grow but do not shrink while the
    // thread lives.
    if (*cap >= need)
        return *buf;
    // If this fails, the old buffer and its capacity stay in place, so the slot can still serve
    // shorter strings.
    void *p = realloc(*buf, need);
    if (!p)
        return NULL;
    *buf = p;
    *cap = need;
    return p;
}

// The C runtime keeps the Windows code in _doserrno when a system call
// failed, and only errno for its own checks.
int crt_fail(void)
{
    // Needs crt_reset() right before the runtime call; otherwise a code left by an earlier failure
    // could be taken for this one.
    return zerrno_crt(_doserrno, errno);
}

void crt_reset(void)
{
    _doserrno = 0;
    errno = 0;
}

z_timespec filetime_to_ts(const FILETIME *ft)
{
    // FILETIME counts 100 ns units from 1601; the constant is the distance to 1970 in those units.
    int64_t t = (int64_t)(((uint64_t)ft->dwHighDateTime << 32) |
        ft->dwLowDateTime) - 116444736000000000LL;
    z_timespec ts;
    ts.sec = t / 10000000;
    ts.nsec = (int32_t)(t % 10000000) * 100;
    // Division rounds towards zero, so times before 1970 can leave a negative remainder. One unit
    // before the epoch gives 0 s and -100 ns, which becomes -1 s and 999999900 ns.
    if (ts.nsec < 0) {
        ts.sec--;
        ts.nsec += 1000000000;
    }
    return ts;
}

FILETIME sec_to_filetime(int64_t sec)
{
    // The inverse shift for whole seconds: 0 gives 116444736000000000, which is then split into
    // two 32-bit halves.
    uint64_t t = (uint64_t)(sec * 10000000 + 116444736000000000LL);
    FILETIME ft;
    ft.dwLowDateTime = (DWORD)t;
    ft.dwHighDateTime = (DWORD)(t >> 32);
    return ft;
}

// Fills the record from an open handle; `index` may be null. Together with the volume serial in
// st->dev it identifies the file, which is how the tree walk recognises a directory it has met.
int stat_handle(HANDLE h, z_stat_t *st, uint64_t *index)
{
    BY_HANDLE_FILE_INFORMATION fi;
    if (!GetFileInformationByHandle(h, &fi))
        return zerrno_sys();
    uint32_t mode = (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ?
        Z_S_IFDIR : Z_S_IFREG;
    // Permission bits come from the read-only attribute alone: 0444 with it, 0666 without. Access
    // control lists are not consulted.
    mode |= 0444;
    if (!(fi.dwFileAttributes & FILE_ATTRIBUTE_READONLY))
        mode |= 0222;
    // The link bits are added to the file type instead of replacing it, so a linked directory
    // stays recognisable. The tests in mode_is_dir() and mode_is_link() depend on this.
    if (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        mode |= Z_S_IFLNK;
    st->mode = mode;
    st->dev = fi.dwVolumeSerialNumber;
    st->nlink = 1;
    st->size = (int64_t)(((uint64_t)fi.nFileSizeHigh << 32) | fi.nFileSizeLow);
    st->atim = filetime_to_ts(&fi.ftLastAccessTime);
    st->mtim = filetime_to_ts(&fi.ftLastWriteTime);
    // `ctim` holds the creation time here, not the time of the last status change.
    st->ctim = filetime_to_ts(&fi.ftCreationTime);
    if (index)
        *index = ((uint64_t)fi.nFileIndexHigh << 32) | fi.nFileIndexLow;
    return 0;
}

int stat_path(const char *path, z_stat_t *st, uint64_t *index)
{
    const wchar_t *w = z_wpath(path, 0);
    if (!w)
        return -1;
    // Backup semantics so that directories open too; links are followed.
    HANDLE h = CreateFileW(w, FILE_READ_DATA | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return zerrno_sys();
    int rc = stat_handle(h, st, index);
    // CloseHandle() may change the thread's last error, so the value from the query is carried
    // across it.
    DWORD err = GetLastError();
    CloseHandle(h);
    SetLastError(err);
    return rc;
}

bool wait_gone(const wchar_t *w)
{
    WIN32_FILE_ATTRIBUTE_DATA fa;
    DWORD start = GetTickCount();
    // A handle still open on the object keeps it pending deletion, and
    // queries on it fail with access denied until that handle closes.
    while (!GetFileAttributesExW(w, GetFileExInfoStandard, &fa)) {
        // An error other than access denied, such as file not found, ends the wait as success.
        if (GetLastError() != ERROR_ACCESS_DENIED)
            return true;
        // Unsigned subtraction stays right when the tick counter wraps: from 0xffffffff to 2 is 3
        // ticks. The loop does not sleep, so the limit has to stay this short.
        if (GetTickCount() - start > 2) {
            zerrno_set(ERROR_ACCESS_DENIED);
            return false;
        }
    }
    return true;
}

} // namespace

// Converts a path into one of this thread's slots. The result lasts until the same slot is used
// again on this thread, and the functions in this layer use slot 0 themselves, so do not hold a
// slot 0 result across a call to one of them.
const wchar_t *z_wpath(const char *path, int slot)
{
    if (!path || slot < 0 || slot >= CONV_SLOTS) {
        zerrno_set(Z_EINVAL);
        return NULL;
    }
    // One UTF-16 unit per UTF-8 byte is enough: sequences of one to three bytes give one unit and
    // four bytes give two.
    size_t need = (strlen(path) + 1) * sizeof(wchar_t);
    wchar_t *w = (wchar_t *)slot_reserve((void **)&tls.w[slot],
        &tls.wcap[slot], need);
    if (!w) {
        zerrno_set(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    utf8_to_utf16_buf(w, path);
    return w;
}

const char *z_u8path(const wchar_t *wpath, int slot)
{
    if (!wpath || slot < 0 || slot >= CONV_SLOTS) {
        zerrno_set(Z_EINVAL);
        return NULL;
    }
    // A UTF-16 unit takes at most three UTF-8 bytes; a surrogate pair needs four for its two
    // units. The extra byte is for the terminator.
    size_t need = wcslen(wpath) * 3 + 1;
    char *u = (char *)slot_reserve((void **)&tls.u[slot], &tls.ucap[slot],
        need);
    if (!u) {
        zerrno_set(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    utf16_to_utf8_buf(u, wpath);
    return u;
}

// Opens the file through CreateFileW() and wraps the handle in a C runtime descriptor. Flags are
// checked before anything is opened, so a refused combination cannot create or truncate a file.
int z_open(const char *path, int flags, int mode)
{
    if (flags & (Z_O_TEXT | Z_O_WTEXT | Z_O_U16TEXT | Z_O_U8TEXT)) {
        zerrno_set(Z_EINVAL);
        return -1;
    }
    // Descriptors are always binary; an open that relies on a text default
    // would silently get something else.
    if (!(flags & Z_O_BINARY) && _fmode != _O_BINARY) {
        zerrno_set(Z_EINVAL);
        return -1;
    }
    DWORD access;
    switch (flags & Z_O_ACCMODE) {
    case Z_O_RDONLY: access = GENERIC_READ; break;
    case Z_O_WRONLY: access = GENERIC_WRITE; break;
    case Z_O_RDWR: access = GENERIC_READ | GENERIC_WRITE; break;
    default:
        zerrno_set(Z_EINVAL);
        return -1;
    }
    bool creat = flags & Z_O_CREAT, trunc = flags & Z_O_TRUNC,
        excl = flags & Z_O_EXCL;
    DWORD disp;
    // Order matters: exclusive creation is tested before truncation, since a file that must be new
    // has nothing to truncate. Z_O_EXCL without Z_O_CREAT has no effect.
    if (creat && excl)
        disp = CREATE_NEW;
    else if (creat && trunc)
        disp = CREATE_ALWAYS;
    else if (creat)
        disp = OPEN_ALWAYS;
    else if (trunc)
        disp = TRUNCATE_EXISTING;
    else
        disp = OPEN_EXISTING;
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    // The temporary bit in the mode asks for delete sharing without
    // delete-on-close.
    if ((flags & Z_O_TEMPORARY) || (mode & Z_O_TEMPORARY))
        share |= FILE_SHARE_DELETE;
    DWORD attr = FILE_ATTRIBUTE_NORMAL;
    if (flags & Z_O_TEMPORARY) {
        attr |= FILE_FLAG_DELETE_ON_CLOSE;
        // Windows requires delete access on a handle opened with delete-on-close.
        access |= DELETE;
    }
    if (flags & Z_O_SHORT_LIVED)
        attr |= FILE_ATTRIBUTE_TEMPORARY;
    // The two access hints contradict each other; if both are given, the sequential one wins.
    if (flags & Z_O_SEQUENTIAL)
        attr |= FILE_FLAG_SEQUENTIAL_SCAN;
    else if (flags & Z_O_RANDOM)
        attr |= FILE_FLAG_RANDOM_ACCESS;
    // The owner's write bit is the one permission bit used: creating with 0444 marks the file
    // read-only, 0644 does not.
    if (creat && !(mode & 0200))
        attr |= FILE_ATTRIBUTE_READONLY;
    // Handles are inheritable by child processes unless Z_O_NOINHERIT is given. The same choice is
    // repeated for the runtime's table below.
    SECURITY_ATTRIBUTES sa = {sizeof(sa), NULL, !(flags & Z_O_NOINHERIT)};
    const wchar_t *w = z_wpath(path, 0);
    if (!w)
        return -1;
    HANDLE h = CreateFileW(w, access, share, &sa, disp, attr, NULL);
    // An open for reading and writing may thus succeed with a descriptor that can only write; a
    // later read on it fails.
    if (h == INVALID_HANDLE_VALUE && (access & GENERIC_READ)) {
        DWORD first = GetLastError();
        // Some objects grant writing but not reading.
        access &= ~GENERIC_READ;
        h = CreateFileW(w, access, share, &sa, disp, attr, NULL);
        // A read-only open left without any data access would hand out a
        // descriptor that can neither read nor write. Such an open succeeds
        // whatever kept the reading one from it (a sharing violation, a
        // denied right): that is what failed.
        if (h != INVALID_HANDLE_VALUE && !(access & GENERIC_WRITE)) {
            CloseHandle(h);
            zerrno_set(first ? (int)first : Z_EACCES);
            return -1;
        }
    }
    if (h == INVALID_HANDLE_VALUE)
        return zerrno_sys();
    // GetFileType() returns the unknown type both on failure and for objects it cannot classify.
    // Only the last error tells them apart, so it has to be cleared first.
    SetLastError(NO_ERROR);
    DWORD type = GetFileType(h);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
        CloseHandle(h);
        zerrno_set(Z_EACCES);
        return -1;
    }
    // The runtime's table records character devices and pipes itself.
    int crt_flags = _O_BINARY;
    if (flags & Z_O_APPEND)
        crt_flags |= _O_APPEND;
    if ((flags & Z_O_ACCMODE) == Z_O_RDONLY)
        crt_flags |= _O_RDONLY;
    if (flags & Z_O_NOINHERIT)
        crt_flags |= _O_NOINHERIT;
    // On success the descriptor owns the handle and z_close() releases both. On failure the handle
    // is still ours and must be closed here.
    int fd = _open_osfhandle((intptr_t)h, crt_flags);
    if (fd < 0) {
        CloseHandle(h);
        zerrno_set(Z_EMFILE);
        return -1;
    }
    return fd;
}

int z_close(int fd)
{
    crt_reset();
    if (_close(fd))
        return crt_fail();
    return 0;
}

int64_t z_read(int fd, void *buf, size_t n)
{
    // The runtime returns the count as an int, so a larger request is cut to 0x7fffffff bytes. A
    // result below `n` is therefore no proof of the end of the file.
    if (n > 0x7fffffff)
        n = 0x7fffffff;
    crt_reset();
    int r = _read(fd, buf, (unsigned)n);
    if (r < 0)
        return crt_fail();
    return r;
}

int64_t z_write(int fd, const void *buf, size_t n)
{
    // Same limit as in z_read(): a larger buffer is written in part, and the caller continues from
    // the returned count.
    if (n > 0x7fffffff)
        n = 0x7fffffff;
    crt_reset();
    int r = _write(fd, buf, (unsigned)n);
    if (r < 0)
        return crt_fail();
    return r;
}

// Works with 64-bit offsets, so positions beyond 2 GB come back intact.
int64_t z_lseek(int fd, int64_t off, int whence)
{
    crt_reset();
    int64_t r = _lseeki64(fd, off, whence);
    if (r < 0)
        return crt_fail();
    return r;
}

int z_stat(const char *path, z_stat_t *st)
{
    return stat_path(path, st, NULL);
}

int z_lstat(const char *path, z_stat_t *st)
{
    return stat_path(path, st, NULL);
}

// The index is unique just within one volume, so compare it together with st->dev.
int z_stat_index(const char *path, z_stat_t *st, uint64_t *index)
{
    return stat_path(path, st, index);
}

int z_fstat(int fd, z_stat_t *st)
{
    HANDLE h = (HANDLE)z_fd_handle(fd);
    if (h == INVALID_HANDLE_VALUE) {
        zerrno_set(Z_EBADF);
        return -1;
    }
    return stat_handle(h, st, NULL);
}

void *z_fd_handle(int fd)
{
    // The runtime treats a negative descriptor as an invalid parameter, which may end the program,
    // so it is turned away before the call.
    if (fd < 0)
        return INVALID_HANDLE_VALUE;
    // The handle still belongs to the descriptor: callers may query it but must not close it.
    return (void *)_get_osfhandle(fd);
}

int z_isatty_or_pipe(int fd)
{
    HANDLE h = (HANDLE)z_fd_handle(fd);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    return _isatty(fd) || GetFileType(h) == FILE_TYPE_PIPE;
}

int z_access(const char *path, int mode)
{
    const wchar_t *w = z_wpath(path, 0);
    if (!w)
        return -1;
    crt_reset();
    // The runtime's check covers existence and the read-only attribute, not access control lists,
    // so an open can still be denied after this succeeds.
    if (_waccess(w, mode))
        return crt_fail();
    return 0;
}

// `mode` is not used; the new directory takes its permissions from its parent.
int z_mkdir(const char *path, int mode)
{
    const wchar_t *w = z_wpath(path, 0);
    if (!w)
        return -1;
    crt_reset();
    if (_wmkdir(w))
        return crt_fail();
    return 0;
}

int z_unlink(const char *path)
{
    const wchar_t *w = z_wpath(path, 0);
    if (!w)
        return -1;
    WIN32_FILE_ATTRIBUTE_DATA fa;
    // Asked before the delete, since afterwards the name may be gone. If the attributes could not
    // be read even then, there is nothing reliable to wait for and the wait is skipped.
    bool existed = GetFileAttributesExW(w, GetFileExInfoStandard, &fa);
    if (!DeleteFileW(w))
        return zerrno_sys();
    if (!existed)
        return 0;
    // DeleteFileW() can succeed while another handle keeps the name alive, and creating the same
    // name would then fail. A -1 here means that the delete was accepted but the name had not gone
    // within the wait.
    return wait_gone(w) ? 0 : -1;
}

int z_rmdir(const char *path)
{
    const wchar_t *w = z_wpath(path, 0);
    if (!w)
        return -1;
    WIN32_FILE_ATTRIBUTE_DATA fa;
    bool existed = GetFileAttributesExW(w, GetFileExInfoStandard, &fa);
    if (!RemoveDirectoryW(w))
        return zerrno_sys();
    if (!existed)
        return 0;
    // Same wait as for files: removing the parent right afterwards would fail while this name is
    // still pending.
    return wait_gone(w) ? 0 : -1;
}

int z_rename(const char *from, const char *to)
{
    const wchar_t *wf = z_wpath(from, 0);
    // The second path needs slot 1; in slot 0 it would overwrite the first.
    const wchar_t *wt = z_wpath(to, 1);
    if (!wf || !wt)
        return -1;
    // An existing target file is replaced, as POSIX rename() does. Copying is not allowed for, so
    // a move of a file to another volume fails.
    if (!MoveFileExW(wf, wt, MOVEFILE_REPLACE_EXISTING))
        return zerrno_sys();
    return 0;
}

// times[0] is the access time and times[1] the modification time, in whole seconds since 1970. A
// null pointer sets both to the current time.
int z_utime(const char *path, const int64_t *times)
{
    const wchar_t *w = z_wpath(path, 0);
    if (!w)
        return -1;
    HANDLE h = CreateFileW(w, FILE_WRITE_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return zerrno_sys();
    FILETIME at, mt;
    if (times) {
        at = sec_to_filetime(times[0]);
        mt = sec_to_filetime(times[1]);
    } else {
        GetSystemTimeAsFileTime(&at);
        mt = at;
    }
    // The error is recorded before CloseHandle() gets a chance to change it. The creation time is
    // passed as null and stays as it is.
    int rc = SetFileTime(h, NULL, &at, &mt) ? 0 : zerrno_sys();
    CloseHandle(h);
    return rc;
}

struct z_dir {
    char *path;
    // INVALID_HANDLE_VALUE until z_readdir() first succeeds in starting the search.
    HANDLE find;
    // The one entry z_readdir() returns; the next call overwrites it and z_closedir() frees it.
    z_dirent ent;
};

// When set, replaces FindFirstFileW() in z_readdir(). Its result goes on to FindNextFileW() and
// FindClose(), so it must be a real search handle, or INVALID_HANDLE_VALUE with the last error
// set.
void *(*z_find_first_fn)(const wchar_t *pattern, void *find_data);

// Checks that the path is a directory, or a link to one, but does not start the search. A
// directory that may not be listed can therefore open here and fail at the first z_readdir().
z_dir *z_opendir(const char *path)
{
    if (!path || !*path) {
        zerrno_set(Z_ENOENT);
        return NULL;
    }
    z_stat_t st;
    if (z_stat(path, &st))
        return NULL;
    if (!Z_S_ISDIR(st.mode) && (st.mode & Z_S_IFMT) != (Z_S_IFDIR | Z_S_IFLNK)) {
        zerrno_set(Z_ENOTDIR);
        return NULL;
    }
    z_dir *d = (z_dir *)calloc(1, sizeof(*d));
    if (d)
        d->path = strdup(path);
    if (!d || !d->path) {
        free(d);
        zerrno_set(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    d->find = INVALID_HANDLE_VALUE;
    return d;
}

// The first call starts the search and later ones continue it. Null means the end when the error
// code is 0 and a failure otherwise, so callers must look at the code.
z_dirent *z_readdir(z_dir *d)
{
    WIN32_FIND_DATAW fd;
    if (d->find == INVALID_HANDLE_VALUE) {
        size_t len = strlen(d->path);
        char *pattern = (char *)malloc(len + 3);
        if (!pattern) {
            zerrno_set(ERROR_NOT_ENOUGH_MEMORY);
            return NULL;
        }
        memcpy(pattern, d->path, len);
        char *p = pattern + len;
        if (d->path[len - 1] != '/' && d->path[len - 1] != '\\')
            *p++ = '\\';
        strcpy(p, "*");
        const wchar_t *w = z_wpath(pattern, 0);
        // The pattern can go already, because the wide copy lives in the thread's slot.
        free(pattern);
        if (!w)
            return NULL;
        d->find = z_find_first_fn ? (HANDLE)z_find_first_fn(w, &fd) :
            FindFirstFileW(w, &fd);
        if (d->find == INVALID_HANDLE_VALUE) {
            zerrno_sys();
            if (zerrno_get() == ERROR_NO_MORE_FILES)
                zerrno_set(0);
            return NULL;
        }
    } else if (!FindNextFileW(d->find, &fd)) {
        zerrno_sys();
        if (zerrno_get() == ERROR_NO_MORE_FILES)
            zerrno_set(0);
        return NULL;
    }
    const char *name = z_u8path(fd.cFileName, 0);
    if (!name)
        return NULL;
    size_t n = strlen(name);
    // A longer name is cut to the buffer, and d_namlen gives the length after the cut.
    if (n > sizeof(d->ent.d_name) - 1)
        n = sizeof(d->ent.d_name) - 1;
    memcpy(d->ent.d_name, name, n);
    d->ent.d_name[n] = 0;
    d->ent.d_namlen = (int)n;
    d->ent.d_type = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ?
        Z_DT_DIR : Z_DT_REG;
    return &d->ent;
}

// Frees the stream whatever the result, so it must not be used again after -1 either. A stream
// whose search did not start has no handle to close and yields Z_EBADF.
int z_closedir(z_dir *d)
{
    if (!d) {
        zerrno_set(Z_EBADF);
        return -1;
    }
    int rc = 0;
    if (d->find == INVALID_HANDLE_VALUE) {
        zerrno_set(Z_EBADF);
        rc = -1;
    } else if (!FindClose(d->find)) {
        rc = zerrno_sys();
    }
    free(d->path);
    free(d);
    return rc;
}

namespace {

// One directory of the walk's current chain: an open stream, or (once the
// stream limit forced it closed) the names it still had, in memory.
struct walk_dir_t {
    // Non-null while entries come from the stream; null once the remaining ones are in `names`.
    z_dir *d;
    char **names;
    // `n` names are stored and `next` is the one to hand out; names already handed out are kept
    // until walk_dir_free().
    size_t n, next;
};

struct walk_t {
    z_nftw_fn fn;
    int flags;
    int max_open;
    // Streams open in the chain right now, compared with max_open before another is opened.
    int open;
    // Entries 0 to depth - 1 are the directories from the root down to the current one. The array
    // may move when it grows, so hold an index across recursion, not a pointer.
    walk_dir_t *chain;
    int depth, chain_cap;
    // Volume and file index of the directories entered, kept when links are followed, so that a
    // link to an ancestor cannot make the walk endless.
    std::set<std::pair<uint32_t, uint64_t>> seen;
    // One buffer for the whole walk: each level appends a name and cuts it off again. The path
    // given to the callback is valid during that call only.
    char *path;
    size_t path_cap;
};

bool is_dot(const char *name)
{
    // Matches "." and ".." exactly; names such as ".git" or "..a" are ordinary entries.
    return name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]));
}

void walk_dir_free(walk_t *w, walk_dir_t *wd)
{
    if (wd->d) {
        // Closing can set an error code of its own, and the caller may still need the one that
        // ended the listing.
        int err = zerrno_get();
        z_closedir(wd->d);
        zerrno_set(err);
        wd->d = NULL;
        w->open--;
    }
    for (size_t i = 0; i < wd->n; i++)
        free(wd->names[i]);
    free(wd->names);
    wd->names = NULL;
    wd->n = wd->next = 0;
}

// Next name of a directory, "." and ".." skipped; null at the end, with
// code 0, or on failure.
const char *walk_next(walk_dir_t *wd)
{
    if (!wd->d) {
        // A stored name stays valid until walk_dir_free(), whereas one from the stream is
        // overwritten by the next read.
        if (wd->next < wd->n)
            return wd->names[wd->next++];
        zerrno_set(0);
        return NULL;
    }
    z_dirent *e;
    while ((e = z_readdir(wd->d)) && is_dot(e->d_name))
        ;
    return e ? e->d_name : NULL;
}

// Reads the rest of the oldest open stream into memory and closes it.
int walk_spill(walk_t *w)
{
    // The lowest open level is taken because it is needed last: the walk returns to it after
    // everything below is done.
    for (int i = 0; i < w->depth; i++) {
        walk_dir_t *wd = &w->chain[i];
        if (!wd->d)
            continue;
        size_t cap = 0;
        const char *name;
        // `d` is still set, so walk_next() reads from the stream and not from the list being
        // filled. Entries handed out before are not stored again.
        while ((name = walk_next(wd))) {
            if (wd->n + 1 > cap) {
                cap = cap ? cap * 2 : 16;
                char **p = (char **)realloc(wd->names, cap * sizeof(*p));
                if (!p) {
                    // The names gathered so far stay in the entry, and walk_dir_free() releases
                    // them when the walk unwinds.
                    zerrno_set(ERROR_NOT_ENOUGH_MEMORY);
                    return -1;
                }
                wd->names = p;
            }
            if (!(wd->names[wd->n] = strdup(name))) {
                zerrno_set(ERROR_NOT_ENOUGH_MEMORY);
                return -1;
            }
            wd->n++;
        }
        // A zero code means the stream was read to its end; with any other the list would be
        // incomplete.
        if (zerrno_get())
            return -1;
        z_closedir(wd->d);
        wd->d = NULL;
        w->open--;
        zerrno_set(0);
        return 0;
    }
    return 0;
}

int walk_path_reserve(walk_t *w, size_t need)
{
    if (need <= w->path_cap)
        return 0;
    // `need` includes the terminator. Capacity doubles from 256, so 300 bytes get 512. The buffer
    // may move, which is why the walk goes through w->path each time.
    size_t cap = w->path_cap ? w->path_cap : 256;
    while (cap < need)
        cap *= 2;
    char *p = (char *)realloc(w->path, cap);
    if (!p) {
        zerrno_set(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    w->path = p;
    w->path_cap = cap;
    return 0;
}

bool mode_is_dir(uint32_t mode)
{
    // A linked directory carries both type bits and counts as a directory, so it is entered when
    // links are followed.
    return (mode & Z_S_IFMT) == Z_S_IFDIR ||
        (mode & Z_S_IFMT) == (Z_S_IFDIR | Z_S_IFLNK);
}

bool mode_is_link(uint32_t mode)
{
    return (mode & Z_S_IFLNK) == Z_S_IFLNK;
}

// A directory that may not be listed, as opposed to one whose listing
// failed for another reason (which ends the walk).
bool access_code(int code)
{
    // The same refusal can arrive as a POSIX-style code or as the Windows one.
    return code == Z_EACCES || code == ERROR_ACCESS_DENIED;
}

// Visits w->path (of length len, base name at `base`) and, for a directory,
// everything below it.
int walk_one(walk_t *w, size_t len, int base, int level)
{
    z_stat_t st;
    uint64_t index = 0;
    z_ftw_pos pos = {base, level};
    if (stat_path(w->path, &st, &index)) {
        // Attributes are read without following a link. If they show a reparse point although the
        // open failed, the link is there but its target cannot be reached: Z_FTW_SLN.
        const wchar_t *wp = z_wpath(w->path, 0);
        DWORD attr = wp ? GetFileAttributesW(wp) : INVALID_FILE_ATTRIBUTES;
        int type = attr != INVALID_FILE_ATTRIBUTES &&
            (attr & FILE_ATTRIBUTE_REPARSE_POINT) ? Z_FTW_SLN : Z_FTW_NS;
        // A root that is not there is a failed walk, not an entry.
        if (!level && type == Z_FTW_NS)
            return -1;
        // The callback gets a zeroed record, since no field could be filled.
        memset(&st, 0, sizeof(st));
        return w->fn(w->path, &st, type, &pos);
    }
    // In a physical walk a link is reported and not entered, even when it points to a directory.
    if (mode_is_link(st.mode) && (w->flags & Z_FTW_PHYS))
        return w->fn(w->path, &st, Z_FTW_SL, &pos);
    if (!mode_is_dir(st.mode))
        return w->fn(w->path, &st, Z_FTW_F, &pos);
    // A directory met before is passed over silently, without a callback and without ending the
    // walk. Two links to one directory therefore produce one visit.
    if (!(w->flags & Z_FTW_PHYS) &&
        !w->seen.insert(std::make_pair(st.dev, index)).second) {
        return 0;
    }
    if (w->depth == w->chain_cap) {
        int cap = w->chain_cap ? w->chain_cap * 2 : 16;
        walk_dir_t *c = (walk_dir_t *)realloc(w->chain, cap * sizeof(*c));
        if (!c) {
            zerrno_set(ERROR_NOT_ENOUGH_MEMORY);
            return -1;
        }
        w->chain = c;
        w->chain_cap = cap;
    }
    // Done before opening, so the limit is not exceeded. As max_open is at least 1, reaching it
    // means there is an open stream to spill.
    if (w->open >= w->max_open && walk_spill(w))
        return -1;
    // Taken after the array has grown, and cleared because realloc() leaves new memory unset and a
    // used entry may hold old values.
    walk_dir_t *wd = &w->chain[w->depth];
    memset(wd, 0, sizeof(*wd));
    // Read the first entry now, so that a directory that cannot be listed
    // is known before it is reported.
    wd->d = z_opendir(w->path);
    const char *name = NULL;
    if (wd->d) {
        w->open++;
        w->depth++;
        name = walk_next(wd);
        wd = &w->chain[w->depth - 1];
    }
    // Covers a failed open and a failed first read alike. An empty directory also has no name, but
    // its code is 0.
    if (!name && zerrno_get()) {
        int err = zerrno_get();
        if (wd->d) {
            w->depth--;
            walk_dir_free(w, wd);
        }
        // An unlistable directory is an entry for the callback; another failure ends the walk with
        // its code restored after the cleanup.
        if (!access_code(err)) {
            zerrno_set(err);
            return -1;
        }
        return w->fn(w->path, &st, Z_FTW_DNR, &pos);
    }
    int rc = 0;
    if (!(w->flags & Z_FTW_DEPTH))
        rc = w->fn(w->path, &st, Z_FTW_D, &pos);
    int slot = w->depth - 1;
    while (!rc && name) {
        size_t n = strlen(name);
        // The need is the path, a slash, the name and the terminator: "/tmp" and "abc" take 4 + 3
        // + 2 = 9 bytes.
        if (walk_path_reserve(w, len + n + 2)) {
            rc = -1;
            break;
        }
        w->path[len] = '/';
        // The name has to be copied before the recursion, which may spill this stream and
        // overwrite or free the entry it points into.
        memcpy(w->path + len + 1, name, n + 1);
        rc = walk_one(w, len + 1 + n, (int)len + 1, level + 1);
        // Cuts the path back to this directory for the next name and for the callback after the
        // loop.
        w->path[len] = 0;
        if (rc)
            break;
        // The chain may have moved while the entry was walked.
        name = walk_next(&w->chain[slot]);
        if (!name && zerrno_get())
            rc = -1;
    }
    // Every way out of the loop passes here, so the level is taken off the chain and its stream
    // closed after an error too.
    w->depth--;
    walk_dir_free(w, &w->chain[slot]);
    // The stream is closed by now, so the walk's own search handle does not stop the callback from
    // removing the directory.
    if (!rc && (w->flags & Z_FTW_DEPTH))
        rc = w->fn(w->path, &st, Z_FTW_DP, &pos);
    return rc;
}

} // namespace

// Returns 0 after a full walk, the callback's nonzero value if it stopped the walk, or -1 on
// failure.
int z_nftw(const char *path, z_nftw_fn fn, int max_open, int flags)
{
    if (flags & Z_FTW_CHDIR) {
        zerrno_set(Z_ENOSYS);
        return -1;
    }
    if (!path || !*path) {
        zerrno_set(Z_ENOENT);
        return -1;
    }
    walk_t w;
    w.fn = fn;
    w.flags = flags;
    // At least one stream is needed to list anything, so smaller limits are raised to 1.
    w.max_open = max_open < 1 ? 1 : max_open;
    w.open = 0;
    w.chain = NULL;
    w.depth = w.chain_cap = 0;
    w.path = NULL;
    w.path_cap = 0;
    size_t len = strlen(path);
    // Trailing slashes go, but a lone "/" stays: "a//" becomes "a".
    while (len > 1 && path[len - 1] == '/')
        len--;
    int rc = -1;
    if (!walk_path_reserve(&w, len + 1)) {
        memcpy(w.path, path, len);
        w.path[len] = 0;
        // Offset of the last component, handed to the callback: 5 for "/usr/lib", 0 for "lib".
        int base = (int)len;
        while (base > 0 && w.path[base - 1] != '/')
            base--;
        rc = walk_one(&w, len, base, 0);
    }
    for (int i = 0; i < w.depth; i++)
        walk_dir_free(&w, &w.chain[i]);
    free(w.chain);
    free(w.path);
    return rc;
}

char *z_realpath(const char *path)
{
    const wchar_t *w = z_wpath(path, 0);
    if (!w)
        return NULL;
    // GetFullPathNameW() works on the text alone and accepts names that do not exist, so existence
    // is checked first. Links are not resolved.
    if (GetFileAttributesW(w) == INVALID_FILE_ATTRIBUTES) {
        zerrno_sys();
        return NULL;
    }
    // With no buffer the call returns the size including the terminator, which is what the
    // allocation needs.
    DWORD n = GetFullPathNameW(w, 0, NULL, NULL);
    wchar_t *full = n ? (wchar_t *)malloc(n * sizeof(wchar_t)) : NULL;
    if (!n || !full || !GetFullPathNameW(w, n, full, NULL)) {
        if (!n)
            zerrno_sys();
        else
            zerrno_set(ERROR_NOT_ENOUGH_MEMORY);
        free(full);
        return NULL;
    }
    // The caller owns the result and releases it with free().
    char *out = (char *)malloc(wcslen(full) * 3 + 1);
    if (out) {
        utf16_to_utf8_buf(out, full);
        // Going byte by byte is enough, since no byte of a multi-byte UTF-8 sequence equals a
        // backslash.
        for (char *p = out; *p; p++) {
            if (*p == '\\')
                *p = '/';
        }
    } else {
        zerrno_set(ERROR_NOT_ENOUGH_MEMORY);
    }
    free(full);
    return out;
}

namespace {

const char *name_result(char *buf, const char *s, size_t n)
{
    // The terminator needs a byte, so the longest name that fits has 259. Longer ones fail instead
    // of being cut.
    if (n >= NAME_BUF) {
        zerrno_set(Z_ENAMETOOLONG);
        return NULL;
    }
    memcpy(buf, s, n);
    buf[n] = 0;
    return buf;
}

} // namespace

// Leaves its argument unchanged, unlike the POSIX function may. "a/b//" gives "b", "///" gives "/"
// and an empty path gives ".". The result lasts until the next call on this thread; z_dirname()
// has its own buffer, so both results can be used together.
const char *z_basename(const char *path)
{
    if (!path || !*path)
        return name_result(tls.base, ".", 1);
    size_t end = strlen(path);
    while (end > 0 && path[end - 1] == '/')
        end--;
    if (!end)
        return name_result(tls.base, "/", 1);
    size_t start = end;
    while (start > 0 && path[start - 1] != '/')
        start--;
    return name_result(tls.base, path + start, end - start);
}

// Strips trailing slashes, the last component, then the slashes before it: "/usr//lib/" is cut to
// "/usr//lib", "/usr//" and "/usr". "lib" has no directory part and gives "."; "/lib" gives "/".
const char *z_dirname(const char *path)
{
    if (!path || !*path)
        return name_result(tls.dir, ".", 1);
    size_t end = strlen(path);
    while (end > 0 && path[end - 1] == '/')
        end--;
    if (!end)
        return name_result(tls.dir, "/", 1);
    while (end > 0 && path[end - 1] != '/')
        end--;
    if (!end)
        return name_result(tls.dir, ".", 1);
    while (end > 0 && path[end - 1] == '/')
        end--;
    if (!end)
        return name_result(tls.dir, "/", 1);
    return name_result(tls.dir, path, end);
}

// Looks the name up in the process environment block, not in the runtime's copy. The result
// survives three more successful lookups on this thread; the fourth reuses its buffer. A name that
// is not found gives null without setting an error code.
const char *z_getenv(const char *name)
{
    const wchar_t *wn = z_wpath(name, 0);
    if (!wn)
        return NULL;
    int nlen = (int)wcslen(wn);
    wchar_t *block = GetEnvironmentStringsW();
    if (!block) {
        zerrno_sys();
        return NULL;
    }
    const char *found = NULL;
    // The block is a run of terminated strings that ends with an empty one.
    for (wchar_t *e = block; *e; e += wcslen(e) + 1) {
        // Entries such as "=C:=C:\dir" keep their first "=" in the name.
        wchar_t *eq = wcschr(e + 1, L'=');
        if (!eq || eq - e != nlen ||
            !compat_name_eq(e, nlen, wn, nlen)) {
            continue;
        }
        char **slot = &tls.env[tls.env_next];
        char *u = (char *)realloc(*slot, wcslen(eq + 1) * 3 + 1);
        if (!u) {
            zerrno_set(ERROR_NOT_ENOUGH_MEMORY);
            break;
        }
        *slot = u;
        // Moves on after the allocation has succeeded, so a failed lookup uses up no entry.
        tls.env_next = (tls.env_next + 1) % GETENV_RING;
        utf16_to_utf8_buf(u, eq + 1);
        found = u;
        break;
    }
    FreeEnvironmentStringsW(block);
    return found;
}

int z_setenv(const char *name, const char *value, int overwrite)
{
    // An existing variable is kept and reported with 1. This lookup uses slot 0 as well, so it has
    // to come before the conversions below.
    if (!overwrite && z_getenv(name))
        return 1;
    if (!name || !*name || strchr(name, '=')) {
        zerrno_set(Z_EINVAL);
        return -1;
    }
    const wchar_t *wn = z_wpath(name, 0);
    const wchar_t *wv = z_wpath(value, 1);
    // A null value fails here, so this function cannot be used to remove a variable.
    if (!wn || !wv)
        return -1;
    if (!SetEnvironmentVariableW(wn, wv))
        return zerrno_sys();
    // The runtime keeps a copy of its own for getenv(); an empty value
    // would remove the name there, so that copy only follows non-empty ones.
    if (*wv) {
        size_t nl = wcslen(wn), vl = wcslen(wv);
        // Holds the name, an equals sign, the value and the terminator. If the allocation fails
        // the result is still 0, because z_getenv() reads the block that has already been changed.
        wchar_t *entry = (wchar_t *)malloc((nl + vl + 2) * sizeof(wchar_t));
        if (entry) {
            memcpy(entry, wn, nl * sizeof(wchar_t));
            entry[nl] = L'=';
            memcpy(entry + nl + 1, wv, (vl + 1) * sizeof(wchar_t));
            // The runtime copies the string, so the entry can be freed right after.
            _wputenv(entry);
            free(entry);
        }
    }
    return 0;
}
