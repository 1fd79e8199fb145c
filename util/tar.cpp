// Copyright Vimo. Tar extraction from memory to disk and the program's own
// archive resources.
#include "util/tar.h"

#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include "util/file.h"
#include "util/posix.h"
#include "util/str.h"
#include "util/win32/handle.h"
#include "util/zerr.h"

enum { TAR_BLOCK = 512 };

// Directories one extraction has made or found, so that each is asked for
// once: members of the same directory follow one another in an archive.
struct tar_dirs {
    char **dirs;
    int n, cap;
};

static void tar_dirs_free(tar_dirs *d)
{
    for (int i = 0; i < d->n; i++)
        free(d->dirs[i]);
    free(d->dirs);
    *d = tar_dirs{};
}

static bool tar_dirs_has(const tar_dirs *d, const char *dir, size_t len)
{
    // Newest first: the directory of the previous member is the likely one.
    for (int i = d->n - 1; i >= 0; i--) {
        if (!strncmp(d->dirs[i], dir, len) && !d->dirs[i][len])
            return true;
    }
    return false;
}

static void tar_dirs_add(tar_dirs *d, const char *dir, size_t len)
{
    if (tar_dirs_has(d, dir, len))
        return;
    if (d->n == d->cap) {
        int cap = d->cap ? d->cap * 2 : 16;
        char **grown = (char **)realloc(d->dirs, (size_t)cap * sizeof(char *));
        if (!grown)
            return; // only a lost shortcut: the directory is asked for again
        d->dirs = grown;
        d->cap = cap;
    }
    char *copy = (char *)malloc(len + 1);
    if (!copy)
        return;
    memcpy(copy, dir, len);
    copy[len] = 0;
    d->dirs[d->n++] = copy;
}

// Makes sure the directory `dir` (without a trailing "/") exists. Under a
// parent already known it is one mkdir; otherwise mkdir_p walks the path
// and every directory on it becomes known.
static int tar_dir_ensure(tar_dirs *known, const char *dir)
{
    size_t len = strlen(dir);
    while (len > 1 && dir[len - 1] == '/')
        len--;
    if (!known) {
        char *d = nullptr;
        str_ncpy(&d, dir, len);
        int rv = mkdir_p(d, 0777);
        str_free(&d);
        return rv;
    }
    if (tar_dirs_has(known, dir, len))
        return 0;
    char *d = nullptr;
    str_ncpy(&d, dir, len);
    const char *slash = strrchr(d, '/');
    int rv = 0;
    // A failed mkdir (the directory exists already, or cannot be made) is
    // left to mkdir_p, which tells a directory from a file and logs.
    if (!(slash && slash > d && tar_dirs_has(known, d, (size_t)(slash - d)) &&
            !z_mkdir(d, 0777))) {
        rv = mkdir_p(d, 0777);
    }
    if (!rv) {
        for (char *p = d + 1; *p; p++) {
            if (*p == '/' && p[-1] != '/')
                tar_dirs_add(known, d, (size_t)(p - d));
        }
        tar_dirs_add(known, d, len);
    }
    str_free(&d);
    return rv;
}

// Creates `path` for writing as a new file. A file of that name is removed
// first, or moved aside when it is busy; a missing one costs nothing more.
static HANDLE member_create(const char *path)
{
    const DWORD access = GENERIC_WRITE;
    HANDLE h = (HANDLE)z_CreateFile(path, access, FILE_SHARE_READ, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!h && (zerrno_get() == ERROR_FILE_EXISTS || zerrno_get() == ERROR_ALREADY_EXISTS ||
                  zerrno_get() == ERROR_ACCESS_DENIED)) {
        if (unlink_or_mv_to_tmpdir(path) < 0)
            return nullptr;
        h = (HANDLE)z_CreateFile(path, access, FILE_SHARE_READ, nullptr, CREATE_NEW,
            FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (!h)
        zerr(ZM_UTIL_FILE | L_ERR, "could not open %s: %m", path);
    return h;
}

// Writes `size` bytes in calls of at most 64 MiB; the count written.
static uint64_t member_data_write(HANDLE h, const unsigned char *data, uint64_t size)
{
    uint64_t done = 0;
    while (done < size) {
        uint64_t left = size - done;
        DWORD ask = left > (64u << 20) ? (DWORD)(64u << 20) : (DWORD)left;
        DWORD wrote = 0;
        if (!WriteFile(h, data + done, ask, &wrote, nullptr)) {
            zerrno_sys();
            break;
        }
        done += wrote;
        if (wrote < ask) {
            zerrno_set(ERROR_DISK_FULL);
            break;
        }
    }
    return done;
}

static FILETIME member_filetime(int64_t sec)
{
    uint64_t t = (uint64_t)(sec * 10000000 + 116444736000000000LL);
    FILETIME ft;
    ft.dwLowDateTime = (DWORD)t;
    ft.dwHighDateTime = (DWORD)(t >> 32);
    return ft;
}

// Writes one member whose header is at `h` with `avail` bytes of image from
// the header on (-1: unknown). The data is written from the image in place
// through one handle: create, write, times, close. `known` (may be null)
// carries the directories that exist already.
static int member_write(const char *dir, const unsigned char *h, int64_t avail,
    const char *out_name, int64_t *consumed, tar_dirs *known)
{
    const char *why = tar_member_fault(h, avail);
    if (!why && out_name && !tar_name_safe(out_name))
        why = "output name outside the target";
    if (why)
        return tar_member_refuse(h, why);
    uint64_t size = tar_octal((const char *)h + 124, 12);
    int64_t mtime = (int64_t)tar_octal((const char *)h + 136, 12);
    char *path = nullptr;
    int rv = -1;
    str_fmt(&path, "%s/%s", dir, out_name ? out_name : (const char *)h);
    char *parent = nullptr;
    const char *slash = strrchr(path, '/');
    str_ncpy(&parent, path, (size_t)(slash - path));
    if (tar_dir_ensure(known, parent) < 0)
        goto out;
    if (path[strlen(path) - 1] == '/') {
        if (tar_dir_ensure(known, path) < 0)
            goto out;
    } else {
        HANDLE f = member_create(path);
        if (!f)
            goto out;
        uint64_t wrote = member_data_write(f, h + TAR_BLOCK, size);
        if (wrote != size) {
            zerr(ZM_UTIL_FILE | L_ERR, "failed WriteFile(%s, sz %lld) wrote %lld: %m", path,
                (long long)size, (long long)wrote);
            CloseHandle(f);
            goto out;
        }
        FILETIME ft = member_filetime(mtime);
        if (!SetFileTime(f, nullptr, &ft, &ft)) {
            zerrno_sys();
            zerr(ZM_UTIL_FILE | L_ERR, "failed SetFileTime(%s): %m", path);
            CloseHandle(f);
            goto out;
        }
        // A close that fails has lost what the file was to hold.
        if (!CloseHandle(f)) {
            zerrno_sys();
            zerr(ZM_UTIL_FILE | L_ERR, "failed CloseHandle(%s, sz %lld): %m", path,
                (long long)size);
            goto out;
        }
    }
    if (consumed)
        *consumed = TAR_BLOCK + tar_round_up(size);
    rv = 0;
out:
    str_free(&parent);
    str_free(&path);
    return rv;
}

int tar_extract_all(const char *dir, const void *data, int64_t len)
{
    // Nothing is written from an archive that is damaged anywhere.
    if (tar_verify(data, len) < 0)
        return -1;
    const unsigned char *p = (const unsigned char *)data;
    int64_t remaining = len;
    tar_dirs known = {};
    int rv = 0;
    while (remaining) {
        int64_t used = TAR_BLOCK;
        if (!tar_block_is_zero(p) && member_write(dir, p, remaining, nullptr, &used, &known) < 0) {
            rv = -1;
            break;
        }
        p += used;
        remaining -= used;
    }
    tar_dirs_free(&known);
    return rv;
}

int tar_extract_member(const char *dir, const void *header, int64_t remaining,
    const char *out_name, int64_t *consumed)
{
    const unsigned char *h = (const unsigned char *)header;
    if (remaining >= 0 && remaining < TAR_BLOCK)
        return -1;
    if (tar_block_is_zero(h)) {
        if (consumed)
            *consumed = TAR_BLOCK;
        return 0;
    }
    return member_write(dir, h, remaining, out_name, consumed, nullptr);
}

int res_binary_get(const char *name, const void **data, uint32_t *size)
{
    wchar_t wname[64];
    utf8_to_utf16_buf(wname, name);
    HRSRC r = FindResourceW(nullptr, wname, L"BINARY");
    if (!r)
        return zerrno_sys();
    DWORD n = SizeofResource(nullptr, r);
    HGLOBAL g = LoadResource(nullptr, r);
    const void *p = g ? LockResource(g) : nullptr;
    if (!p)
        return zerrno_sys();
    if (n < 20) {
        zerrno_set(ERROR_INVALID_DATA);
        return -1;
    }
    *data = p;
    *size = n;
    return 0;
}
