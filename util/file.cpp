// Copyright Vimo. File-system helpers over the POSIX layer: streams with mode
// letters, whole-file reads and writes, directories, the temporary directory,
// moving busy files aside, recursive removal and listings.
#include "util/file.h"

#include <windows.h>
#include <errno.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "util/posix.h"
#include "util/regex.h"
#include "util/utf8.h"
#include "util/zerr.h"

// Wraps CRT streams, the z_ calls and a few Win32 calls, reporting failures through the zerr error
// number and log. A mode string carries both the open flags and the log level, so file_read_all
// and file_write_all hand it to file_fopen and read it again for their own messages. Removing a
// tree goes in stages: a plain deletion, then a walk over what is left, then a rename into the
// directory that tmpdir_get finds. That cached path and the per-thread rmdir_state are the state
// kept outside the functions.
static const int64_t READ_ALL_MAX = 1073741824; // 1 GiB

// Log flags of the failure lines of a stream opened with `mode`.
static int mode_level(const char *mode)
{
    // Tested from the most severe letter down, so the order within the mode does not matter: "rEW"
    // and "rWE" both log at L_ERR, and "rEWX" is fatal.
    if (strchr(mode, 'X'))
        return ZM_UTIL_FILE | L_CRIT | L_FATAL;
    if (strchr(mode, 'E'))
        return ZM_UTIL_FILE | L_ERR;
    if (strchr(mode, 'W'))
        return ZM_UTIL_FILE | L_WARN;
    return ZM_UTIL_FILE | L_DEBUG;
}

static bool is_std_stream(FILE *f)
{
    return f == stdin || f == stdout || f == stderr;
}

// Closing stdout would end it for the whole process, so a standard stream from file_fopen is just
// flushed. The result is dropped here, which is why file_write_all does its own checked flush
// first.
static void stream_close(FILE *f)
{
    if (is_std_stream(f))
        fflush(f);
    else
        fclose(f);
}

// `mode` plus "e" when it has none; `buf` holds at least 16 bytes.
static const char *mode_with_e(char *buf, size_t size, const char *mode)
{
    // The added letter and the NUL need two bytes. With the 32-byte buffers used below, a mode of
    // up to 30 characters gets its "e", and a longer one is passed on unchanged.
    if (strchr(mode, 'e') || strlen(mode) + 2 > size)
        return mode;
    strcpy(buf, mode);
    strcat(buf, "e");
    return buf;
}

FILE *file_fopen(const char *path, const char *mode)
{
    int level = mode_level(mode);
    if (!path || !*path) {
        // Just "w" and "a" select stdout, so "r+" without a path still gives stdin.
        bool out = strchr(mode, 'w') || strchr(mode, 'a');
        FILE *f = out ? stdout : stdin;
        // A program without a console has no standard streams.
        if (f && _fileno(f) >= 0)
            return f;
        zerrno_set(Z_EBADF);
        zerr(level, "could not open %s: %m", out ? "/dev/stdout" : "/dev/stdin");
        return NULL;
    }
    // The platform sees only its own letters; "e" is its no-inherit "N".
    wchar_t wmode[32];
    size_t n = 0;
    bool binary = false;
    // Stopping at 28 kept letters leaves room in wmode for the "b" added after the loop and for
    // the terminator.
    for (const char *p = mode; *p && n < 28; p++) {
        switch (*p) {
        // These must not reach _wfopen, which has meanings of its own for some of them: N is
        // no-inherit, D marks a temporary file that is deleted on close, and t asks for newline
        // translation.
        case 'E': case 'W': case 'X': case 'N': case 'D': case 't':
            break;
        case 'e':
            wmode[n++] = L'N';
            break;
        case 'b':
            binary = true;
            wmode[n++] = L'b';
            break;
        default:
            wmode[n++] = (wchar_t)(unsigned char)*p;
        }
    }
    // Without "b" the CRT could fall back to text mode and turn "\n" into "\r\n". The mode "wte"
    // thus reaches _wfopen as "wNb".
    if (!binary)
        wmode[n++] = L'b';
    wmode[n] = 0;
    const wchar_t *wpath = z_wpath(path, 0);
    FILE *f = NULL;
    if (wpath) {
        // Cleared so that zerrno_crt cannot pick up a code left by some earlier call.
        _doserrno = 0;
        errno = 0;
        f = _wfopen(wpath, wmode);
        if (!f)
            zerrno_crt(_doserrno, errno);
    }
    if (!f)
        zerr(level, "could not open %s: %m", path);
    return f;
}

// Reads until an fread comes back short, then settles at the labels below what the caller gets:
// the data, an empty string or null. The old *buf is freed before the file is opened, so path must
// not point into it.
char *file_read_all(char **buf, const char *path, const char *mode, int64_t *len)
{
    free(*buf);
    *buf = NULL;
    if (len)
        *len = 0;
    if (!mode)
        mode = "rbe";
    char mbuf[32];
    mode = mode_with_e(mbuf, sizeof(mbuf), mode);
    int level = mode_level(mode);
    char *data = NULL;
    int64_t total = 0;
    FILE *f = file_fopen(path, mode);
    if (!f)
        goto out;
    {
        int64_t size = 0;
        // With "D" the size stays 0, so the first request is 65 bytes and the growth in the loop
        // does the rest.
        if (!strchr(mode, 'D')) {
            struct _stat64 st;
            _doserrno = 0;
            if (_fstat64(_fileno(f), &st)) {
                zerrno_crt(_doserrno, errno);
                zerr(level, "failed fstat64 %s: %m", path ? path : "/dev/stdin");
                goto close;
            }
            size = st.st_size;
            if (size > READ_ALL_MAX) {
                zerrno_set(Z_EFBIG);
                zerr(level, "file %s too big: %lld bytes",
                    path ? path : "/dev/stdin", (long long)size);
                goto close;
            }
        }
        // Sized from the file, one byte over, so that an ordinary file is
        // read in one call and its end seen by a short read.
        int64_t req = (size > 64 ? size : 64) + 1;
        data = (char *)malloc((size_t)req);
        if (!data) {
            zerrno_set(ERROR_NOT_ENOUGH_MEMORY);
            goto close;
        }
        for (;;) {
            size_t got = fread(data + total, 1, (size_t)req, f);
            total += (int64_t)got;
            // A full read says nothing about the end, so another round follows. A 100-byte file is
            // asked for 101 bytes, delivers 100 and is done after one call.
            if ((int64_t)got < req)
                break;
            // From a first request of 65 the next ones are 130 and 260, and the buffer grows to
            // 195 and then 455 bytes. The limit is tested on the buffer about to be requested, so
            // the size logged here is that request, not the length of the file.
            req *= 2;
            if (total + req > READ_ALL_MAX) {
                zerrno_set(Z_EFBIG);
                zerr(level, "file %s too big: %lld bytes",
                    path ? path : "/dev/stdin", (long long)(total + req));
                free(data);
                data = NULL;
                total = 0;
                goto close;
            }
            char *grown = (char *)realloc(data, (size_t)(total + req));
            if (!grown) {
                zerrno_set(ERROR_NOT_ENOUGH_MEMORY);
                free(data);
                data = NULL;
                total = 0;
                goto close;
            }
            data = grown;
        }
        // The last read was short, so at least one byte of the buffer is unused and takes the NUL.
        data[total] = 0;
    }
close:
    stream_close(f);
out:
    // total is 0 on the failure paths as well as for an empty file, so "N" turns both into null.
    // Without "N" a failure that left no buffer gets an allocated empty string, which the caller
    // frees like any other result.
    if (!total && strchr(mode, 'N')) {
        free(data);
        data = NULL;
    } else if (!data) {
        data = (char *)calloc(1, 1);
    }
    if (len)
        *len = total;
    *buf = data;
    return data;
}

int file_write_all(const char *path, const void *data, int64_t len, const char *mode)
{
    if (!mode)
        mode = "wbEe";
    char mbuf[32];
    mode = mode_with_e(mbuf, sizeof(mbuf), mode);
    // Any negative length, not just -1, means that data is a NUL-terminated string.
    if (len < 0)
        len = (int64_t)strlen((const char *)data);
    FILE *f = file_fopen(path, mode);
    if (!f)
        return -1;
    int rc = 0;
    _doserrno = 0;
    size_t n = fwrite(data, 1, (size_t)len, f);
    const char *name = path && *path ? path : "/dev/stdout";
    if ((int64_t)n < len) {
        zerrno_crt(_doserrno, errno);
        zerr(mode_level(mode), "failed fwrite(%s, sz %d) returned %d", name, (int)len, (int)n);
        rc = -1;
    } else if (fflush(f)) {
        // The stream took every byte, but writing them out failed (a full
        // disk, a locked range): say so rather than blame the fwrite.
        zerrno_crt(_doserrno, errno);
        zerr(mode_level(mode), "failed fflush(%s, sz %d): %m", name, (int)len);
        rc = -1;
    }
    // Reached after a failed write too, so the stream is released in either case. After a good
    // flush nothing is left in the buffer, and the close result is not looked at.
    stream_close(f);
    return rc;
}

// Reads the tail straight into buf and then shifts it down over a dropped first line, so no second
// buffer is needed. From the first store on, buf holds a terminated string, empty on failure; a
// size of 0 is refused before buf is touched.
int file_read_tail(const char *path, char *buf, size_t size, size_t limit, size_t *len)
{
    if (len)
        *len = 0;
    if (!size) {
        zerrno_set(Z_EINVAL);
        return -1;
    }
    buf[0] = 0;
    int fd = z_open(path, Z_O_RDONLY | Z_O_BINARY, 0);
    if (fd < 0)
        return -1;
    z_stat_t st;
    if (z_fstat(fd, &st)) {
        z_close(fd);
        return -1;
    }
    // One byte is kept for the NUL: with a size of 4096, a 5000-byte file gives 4095 and a
    // 100-byte file gives 100.
    size_t n = st.size < (int64_t)(size - 1) ? (size_t)st.size : size - 1;
    size_t got = 0;
    if (z_lseek(fd, -(int64_t)n, SEEK_END) < 0) {
        z_close(fd);
        return -1;
    }
    // A single read may deliver less than asked. A read of 0 bytes ends the loop early, and the
    // tail is then simply shorter.
    while (got < n) {
        int64_t r = z_read(fd, buf + got, n - got);
        if (r < 0) {
            buf[0] = 0;
            z_close(fd);
            return -1;
        }
        if (!r)
            break;
        got += (size_t)r;
    }
    z_close(fd);
    buf[got] = 0;
    size_t start = 0;
    if (got > limit) {
        // Drop the partial first line only when it is short and enough
        // text remains after it.
        const char *nl = (const char *)memchr(buf, '\n', limit);
        if (nl) {
            size_t after = (size_t)(nl + 1 - buf);
            // With 19 bytes read and a limit of 10, a newline at 3 gives 19 - 4 + 1 = 16, more
            // than 10, so the line is dropped. A newline at 9 gives 19 - 10 + 1 = 10, and the text
            // is kept whole.
            if (got - after + 1 > limit)
                start = after;
        }
    }
    // The extra byte moves the NUL along with the text.
    if (start)
        memmove(buf, buf + start, got - start + 1);
    if (len)
        *len = got - start;
    return 0;
}

int file_write_lines(char *const *lines, FILE *f)
{
    // A null list gives 1, while an empty list writes nothing and gives 0.
    if (!lines)
        return 1;
    for (; *lines; lines++)
        fprintf(f, "%s\n", *lines);
    return 0;
}

bool file_exists(const char *path)
{
    // Mode 0 asks for existence alone, so a directory counts as well.
    return !z_access(path, 0);
}

int64_t file_size(const char *path)
{
    z_stat_t st;
    if (z_stat(path, &st))
        return -1;
    return st.size;
}

int disk_free_space(const char *path, uint64_t *free_bytes)
{
    ULARGE_INTEGER avail;
    const wchar_t *w = z_wpath(path, 0);
    if (!w)
        return -1;
    // This figure is what the calling user may still use, which under a quota can be less than the
    // free space of the volume.
    if (!GetDiskFreeSpaceExW(w, &avail, NULL, NULL))
        return zerrno_sys();
    *free_bytes = avail.QuadPart;
    return 0;
}

// Owned here. The pointer that tmpdir_get returns stays good until tmpdir_free runs at exit, and
// callers must not free it.
static char *tmpdir;

static void tmpdir_free(void)
{
    free(tmpdir);
    tmpdir = NULL;
}

// Takes the first of TEMP, TMP, the system's own answer and a Temp directory on the system drive.
// Once a candidate is found the later ones are not tried, so a TEMP that cannot be created ends in
// zexit. The spelling of the source is kept, backslashes included.
const char *tmpdir_get(void)
{
    if (tmpdir)
        return tmpdir;
    char *dir = NULL;
    const char *env = z_getenv("TEMP");
    if (!env || !*env)
        env = z_getenv("TMP");
    if (env && *env)
        dir = _strdup(env);
    if (!dir) {
        // Asked without a buffer, the call returns the length it needs, or 0 on failure.
        DWORD n = GetTempPathW(0, NULL);
        wchar_t *w = n ? (wchar_t *)calloc(n + 1, sizeof(wchar_t)) : NULL;
        if (w && GetTempPathW(n + 1, w) && *w) {
            const char *u = z_u8path(w, 0);
            if (u)
                dir = _strdup(u);
        }
        free(w);
    }
    if (!dir) {
        const char *root = z_getenv("SystemRoot");
        // Just a path that starts with a drive letter is used: "C:\Windows" gives "C:/Temp".
        if (root && ((root[0] >= 'a' && root[0] <= 'z') ||
            (root[0] >= 'A' && root[0] <= 'Z')) && root[1] == ':') {
            dir = (char *)malloc(16);
            snprintf(dir, 16, "%c:/Temp", root[0]);
        }
    }
    if (!dir)
        zexit(ZM_UTIL_FILE, "failed to get temp directory");
    z_stat_t st;
    if (z_stat(dir, &st) || !st.mode || !Z_S_ISDIR(st.mode)) {
        zerr(ZM_UTIL_FILE | L_WARN, "creating temp directory %s", dir);
        if (z_mkdir(dir, 0777))
            zexit(ZM_UTIL_FILE, "failed to create temp directory");
    }
    // Stored after the directory is known to exist. Later calls return at the top, so the exit
    // handler is registered once.
    tmpdir = dir;
    atexit(tmpdir_free);
    return tmpdir;
}

// Rebuilds the path in prefix one component at a time and creates what is missing: "a//b///c/"
// makes a, a/b and a/b/c. It stops at the first failure and leaves the levels already made. Only
// "/" separates components here, so the caller converts backslashes first.
int mkdir_p(const char *path, int mode)
{
    size_t len = strlen(path);
    char *prefix = (char *)malloc(len + 2);
    if (!prefix) {
        zerrno_set(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    // A leading run of slashes stays: "/a" names the root of the drive.
    size_t n = 0;
    const char *p = path;
    while (*p == '/')
        prefix[n++] = *p++;
    int rc = 0;
    while (*p) {
        const char *end = strchr(p, '/');
        size_t clen = end ? (size_t)(end - p) : strlen(p);
        memcpy(prefix + n, p, clen);
        n += clen;
        prefix[n] = 0;
        p += clen;
        while (*p == '/')
            p++;
        z_stat_t st;
        if (!z_stat(prefix, &st)) {
            if (!Z_S_ISDIR(st.mode)) {
                zerrno_set(Z_ENOTDIR);
                rc = zerr(ZM_UTIL_FILE | L_ERR, "%s is not a dir", prefix);
                break;
            }
        } else if (zerrno_get() == ERROR_FILE_NOT_FOUND) {
            if (z_mkdir(prefix, mode)) {
                rc = zerr(ZM_UTIL_FILE | L_ERR, "mkdir failed (%s), error %m", prefix);
                break;
            }
        } else {
            rc = zerr(ZM_UTIL_FILE | L_ERR, "stat failed (%s), error %m", prefix);
            break;
        }
        // Replaces the NUL that ended the prefix for z_stat, and the next component is copied in
        // after it. The last component gets a slash too, which the allocation allows for.
        prefix[n++] = '/';
    }
    free(prefix);
    return rc;
}

// When the name is taken, the old string is freed and *path points to a new one, so the caller
// must not keep a copy of the old pointer. On failure *path is unchanged.
int file_unique_name(char **path)
{
    if (!file_exists(*path))
        return 0;
    const char *s = *path;
    const char *ext = strrchr(s, '.');
    // A dot before the last separator belongs to a directory: "dir.d/file" has no extension and
    // becomes "dir.d/file.1", while "b.txt" becomes "b.1.txt".
    if (ext && strpbrk(ext, "/\\"))
        ext = NULL;
    size_t stem = ext ? (size_t)(ext - s) : strlen(s);
    size_t ext_len = ext ? strlen(ext) : 0;
    // The 12 covers the dot and up to ten digits of i, and the final 1 is for the NUL that comes
    // with the extension.
    char *cand = (char *)malloc(stem + 12 + ext_len + 1);
    if (!cand) {
        zerrno_set(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    for (int i = 1; i < 2147483647; i++) {
        memcpy(cand, s, stem);
        int k = snprintf(cand + stem, 13, ".%d", i);
        memcpy(cand + stem + k, ext ? ext : "", ext_len + 1);
        if (!file_exists(cand)) {
            free(*path);
            *path = cand;
            return 0;
        }
    }
    free(cand);
    zerrno_set(ERROR_FILE_EXISTS);
    return -1;
}

// Works in place and returns its argument, so a call can be nested in another; null passes
// through.
char *path_to_slash(char *path)
{
    for (char *p = path; p && *p; p++) {
        if (*p == '\\')
            *p = '/';
    }
    return path;
}

char *path_to_backslash(char *path)
{
    for (char *p = path; p && *p; p++) {
        if (*p == '/')
            *p = '\\';
    }
    return path;
}

// Renames the file to its base name plus ".del" in the temporary directory, with a number if that
// is taken: a second same_base becomes same_base.1.del. Windows lets a loaded library be renamed
// though not deleted, so this frees the original name at once. A missing path is not logged.
int mv_to_tmpdir(const char *path, int fail_if_missing)
{
    if (!file_exists(path))
        return fail_if_missing ? -1 : 0;
    int rc = -1;
    char *src = _strdup(path);
    char *target = NULL;
    const char *base, *tmp;
    if (!src) {
        zerrno_set(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    base = z_basename(path_to_slash(src));
    tmp = tmpdir_get();
    if (base) {
        // Six bytes for the backslash, ".del" and the NUL.
        size_t n = strlen(tmp) + strlen(base) + 6;
        target = (char *)malloc(n);
        if (target)
            snprintf(target, n, "%s\\%s.del", tmp, base);
    }
    // rc is still -1 if the target could not be allocated or no free name was found, so those
    // cases share the failure message below.
    if (target && !file_unique_name(&target)) {
        path_to_backslash(src);
        rc = z_rename(src, target);
    }
    if (rc)
        zerr(ZM_UTIL_FILE | L_ERR, "mv_to_tmpdir: failed %s to %s: %m", path,
            target ? target : "");
    else
        zerr(ZM_UTIL_FILE | L_INFO, "mv_to_tmpdir: moved %s to %s", path, target);
    free(src);
    free(target);
    return rc;
}

// Deletion comes first, so a file lands in the temporary directory just when it could not be
// unlinked. A result of 0 covers a missing, a deleted and a moved file alike.
int unlink_or_mv_to_tmpdir(const char *path)
{
    if (!file_exists(path) || !z_unlink(path))
        return 0;
    return mv_to_tmpdir(path, 1);
}

namespace {
// Carries the option into rmdir_one and the outcome back, because the z_nftw callback has no
// argument for caller data.
struct rmdir_state_t {
    int move_aside;
    int result;
};
// Kept per thread so that walks on different threads do not mix. rmdir_recursive saves and
// restores it around its own walk.
thread_local rmdir_state_t rmdir_state;
} // namespace

// Removes one object of the walk. With move_aside a failure is looked at again: an object that is
// gone counts as removed, a second try may succeed, and just then is it moved. The return value is
// 0 even after a failure, since anything else would stop the walk; the failure is remembered in
// rmdir_state.result.
static int rmdir_one(const char *path, const z_stat_t *st, int type, z_ftw_pos *pos)
{
    bool dir = type == Z_FTW_DP || type == Z_FTW_NS;
    int rc = dir ? z_rmdir(path) : z_unlink(path);
    if (rc && rmdir_state.move_aside) {
        // The retries overwrite the error number, and the log line should name the first reason.
        int saved = zerrno_get();
        if (!file_exists(path)) {
            rc = 0;
        } else {
            rc = dir ? z_rmdir(path) : z_unlink(path);
            if (rc)
                rc = mv_to_tmpdir(path, 1);
        }
        if (rc)
            zerrno_set(saved);
    }
    if (rc) {
        zerr(ZM_UTIL_FILE | L_ERR, "rmdir_recursive: failed removing file %s: %m%1.s",
            path, "");
        rmdir_state.result = -1;
    }
    return 0;
}

// Deletes the tree at `dir` (a directory, in a buffer of `cap` units)
// with plain calls, each entry's type taken from its directory listing:
// files with DeleteFileW, directories once empty with RemoveDirectoryW, links
// and junctions as themselves, never followed. True when all of it went;
// false at the first object that would not, leaving the rest for the walk.
static bool tree_delete_plain(wchar_t *dir, size_t len, size_t cap)
{
    // Room for the backslash, the star and the NUL.
    if (len + 3 > cap)
        return false;
    wcscpy(dir + len, L"\\*");
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(dir, &fd);
    // dir is one buffer shared by the whole recursion: each level appends to it and cuts it back
    // to its own length before it goes on or returns.
    dir[len] = 0;
    if (h == INVALID_HANDLE_VALUE)
        return false;
    bool ok = true;
    do {
        const wchar_t *n = fd.cFileName;
        if (!wcscmp(n, L".") || !wcscmp(n, L".."))
            continue;
        size_t n_len = wcslen(n);
        if (len + 1 + n_len + 1 > cap) {
            ok = false;
            break;
        }
        dir[len] = L'\\';
        wcscpy(dir + len + 1, n);
        DWORD a = fd.dwFileAttributes;
        if (!(a & FILE_ATTRIBUTE_DIRECTORY))
            ok = DeleteFileW(dir);
        else if (a & FILE_ATTRIBUTE_REPARSE_POINT)
            ok = RemoveDirectoryW(dir);
        else
            ok = tree_delete_plain(dir, len + 1 + n_len, cap);
        dir[len] = 0;
    } while (ok && FindNextFileW(h, &fd));
    // The search handle has to be closed before RemoveDirectoryW, as an open one would keep the
    // directory from going away.
    FindClose(h);
    return ok && RemoveDirectoryW(dir);
}

// The plain pass over the tree at `path` (UTF-8, either separator), in one
// path buffer as long as Windows paths can be.
static bool tree_delete_plain_at(const char *path)
{
    const size_t cap = 32768;
    wchar_t *w = utf8_to_utf16(path);
    // A failed conversion is given the length cap, so it fails the next test together with paths
    // that are too long. If realloc fails, w is still valid and is freed below.
    size_t len = w ? wcslen(w) : cap;
    wchar_t *buf = len < cap ? (wchar_t *)realloc(w, cap * sizeof(wchar_t)) : NULL;
    if (!buf) {
        free(w);
        return false;
    }
    for (wchar_t *p = buf; *p; p++) {
        if (*p == L'/')
            *p = L'\\';
    }
    // tree_delete_plain adds its own separator, so trailing ones are cut; a lone backslash stays.
    while (len > 1 && buf[len - 1] == L'\\')
        buf[--len] = 0;
    bool gone = tree_delete_plain(buf, len, cap);
    free(buf);
    return gone;
}

int rmdir_recursive(const char *path, int move_aside)
{
    if (!file_exists(path))
        return 0;
    // Most trees go with one plain deletion per object; what does not (a
    // busy or read-only file, a file still pending deletion) is left for
    // the walk, which examines each object and moves aside what it must.
    if (tree_delete_plain_at(path))
        return 0;
    rmdir_state_t saved = rmdir_state;
    rmdir_state.move_aside = move_aside;
    rmdir_state.result = 0;
    int rc;
    // Z_FTW_DEPTH brings a directory after its contents, without which it could not be removed.
    // Z_FTW_PHYS keeps the walk from following links, and Z_FTW_MOUNT keeps it on one file system.
    if (z_nftw(path, rmdir_one, 20, Z_FTW_PHYS | Z_FTW_MOUNT | Z_FTW_DEPTH)) {
        rc = zerr(ZM_UTIL_FILE | L_ERR, "rmdir_recursive: nftw failed: %m");
    } else {
        rc = rmdir_state.result;
    }
    rmdir_state = saved;
    return rc;
}

// String lists are null-terminated arrays of malloc'ed strings.
static void list_free(char ***l)
{
    if (!*l)
        return;
    for (char **p = *l; *p; p++)
        free(*p);
    free(*l);
    *l = NULL;
}

// An entry copied out of z_readdir, so that nothing depends on its storage after the next call.
struct dirent_copy_t {
    char *name;
    bool dir;
};

// strcoll follows the C locale of the program. In the default "C" locale that is byte order:
// Q.txt, _x, a.txt.
static int dirent_cmp(const void *a, const void *b)
{
    return strcoll(((const dirent_copy_t *)a)->name, ((const dirent_copy_t *)b)->name);
}

// Copies the entries, sorts them, then filters, so the kept names are already in order. The
// returned pointer and *out are the same list; the caller frees the strings and then the array, or
// passes it in again.
char **file_scandir(char ***out, const char *dir, const char *pattern, const char *kinds)
{
    list_free(out);
    dirent_copy_t *ents = NULL;
    size_t n = 0, cap = 0;
    z_regex *re = NULL;
    bool want_dirs = !kinds || strchr(kinds, 'd');
    bool want_files = !kinds || strchr(kinds, 'f');
    char **list = NULL;
    size_t kept = 0;
    bool failed = false;
    z_dir *d = z_opendir(dir);
    if (!d) {
        failed = true;
    } else {
        // A null from z_readdir means either the end or an error, and just an error number that
        // was 0 before the loop tells them apart.
        zerrno_set(0);
        while (z_dirent *e = z_readdir(d)) {
            if (n == cap) {
                cap = cap ? cap * 2 : 32;
                ents = (dirent_copy_t *)realloc(ents, cap * sizeof(*ents));
            }
            ents[n].name = _strdup(e->d_name);
            ents[n].dir = e->d_type == Z_DT_DIR;
            n++;
        }
        if (zerrno_get())
            failed = true;
        // Closing may change the error number that the log line below prints.
        int saved = zerrno_get();
        z_closedir(d);
        zerrno_set(saved);
    }
    if (failed) {
        zerr(ZM_UTIL_FILE | L_ERR, "scandir %s: %m", dir);
        goto out;
    }
    if (pattern) {
        char *expr = z_glob_to_regex(pattern);
        re = expr ? z_regex_compile(expr, 0) : NULL;
        free(expr);
        // A pattern that does not compile gives an empty list, with no log line from here.
        if (!re)
            goto out;
    }
    qsort(ents, n, sizeof(*ents), dirent_cmp);
    list = (char **)malloc((n + 1) * sizeof(*list));
    for (size_t i = 0; i < n; i++) {
        const char *name = ents[i].name;
        if (!strcmp(name, ".") || !strcmp(name, ".."))
            continue;
        if (re && !z_regex_match(re, name, NULL))
            continue;
        // Whatever is not a directory counts as "f".
        if (ents[i].dir ? !want_dirs : !want_files)
            continue;
        // The string now belongs to the list. The slot is set to null so that the cleanup loop
        // does not free it.
        list[kept++] = ents[i].name;
        ents[i].name = NULL;
    }
out:
    // Reached when the listing or the pattern failed. kept is still 0, so one slot for the
    // terminator is enough.
    if (!list)
        list = (char **)malloc(sizeof(*list));
    list[kept] = NULL;
    for (size_t i = 0; i < n; i++)
        free(ents[i].name);
    free(ents);
    if (re)
        z_regex_free(re);
    *out = list;
    return list;
}
