// Copyright Vimo. Tar extraction from memory to disk.
#include "util/tar.h"

#include <windows.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "util/file.h"
#include "util/posix.h"
#include "util/str.h"
#include "util/zerr.h"

enum { TAR_BLOCK = 512 };

uint64_t tar_octal(const char *field, int len)
{
    // Read backwards so that leading and trailing blanks or NULs, in any
    // mix, do not matter.
    uint64_t v = 0, scale = 1;
    for (int i = len - 1; i >= 0; i--) {
        if (field[i] < '0' || field[i] > '7')
            continue;
        v += (uint64_t)(field[i] - '0') * scale;
        scale *= 8;
    }
    return v;
}

uint32_t tar_checksum(const void *header)
{
    const unsigned char *h = (const unsigned char *)header;
    uint32_t sum = 0;
    for (int i = 0; i < TAR_BLOCK; i++)
        sum += i >= 148 && i < 156 ? ' ' : h[i];
    return sum;
}

static bool block_is_zero(const unsigned char *b)
{
    for (int i = 0; i < TAR_BLOCK; i++) {
        if (b[i])
            return false;
    }
    return true;
}

static int64_t round_up(uint64_t n)
{
    return (int64_t)((n + TAR_BLOCK - 1) / TAR_BLOCK * TAR_BLOCK);
}

// Why the member at `h` cannot be written under `dir`, or null. `avail` is
// the image from the header on (-1: unknown). Only regular files and
// directories with a plain relative name are members of an archive read
// here; a link, a GNU long-name record or a name that leaves the target
// marks the archive as damaged.
static const char *member_fault(const unsigned char *h, int64_t avail)
{
    if (!memchr(h, 0, 100))
        return "name not terminated";
    if (tar_checksum(h) != (uint32_t)tar_octal((const char *)h + 148, 8))
        return "header checksum mismatch";
    char type = (char)h[156];
    if (type != '0' && type != 0 && type != '5')
        return "not a regular file or directory";
    if (!tar_name_safe((const char *)h))
        return "name outside the target";
    uint64_t size = tar_octal((const char *)h + 124, 12);
    if (size > (uint64_t)INT64_MAX - TAR_BLOCK)
        return "size out of range";
    if (avail >= 0 && TAR_BLOCK + round_up(size) > avail)
        return "data past the end of the archive";
    return nullptr;
}

static int member_refuse(const unsigned char *h, const char *why)
{
    char name[101];
    memcpy(name, h, 100);
    name[100] = 0;
    zerrno_set(Z_EINVAL);
    return zerr(ZM_UTIL_FILE | L_ERR, "damaged tar member \"%s\": %s", name, why);
}

// Writes one member whose header is at `h` with `avail` bytes of image from
// the header on (-1: unknown). The data is written from the image in place.
static int member_write(const char *dir, const unsigned char *h, int64_t avail,
    const char *out_name, int64_t *consumed)
{
    const char *why = member_fault(h, avail);
    if (!why && out_name && !tar_name_safe(out_name))
        why = "output name outside the target";
    if (why)
        return member_refuse(h, why);
    uint64_t size = tar_octal((const char *)h + 124, 12);
    int64_t mtime = (int64_t)tar_octal((const char *)h + 136, 12);
    char *path = nullptr;
    int rv = -1;
    str_fmt(&path, "%s/%s", dir, out_name ? out_name : (const char *)h);
    char *parent = nullptr;
    const char *slash = strrchr(path, '/');
    str_ncpy(&parent, path, (size_t)(slash - path));
    if (mkdir_p(parent, 0777) < 0)
        goto out;
    if (path[strlen(path) - 1] == '/') {
        if (mkdir_p(path, 0777) < 0)
            goto out;
    } else {
        if (unlink_or_mv_to_tmpdir(path) < 0)
            goto out;
        FILE *f = file_fopen(path, "wbEe");
        if (!f)
            goto out;
        _doserrno = 0;
        errno = 0;
        size_t wrote = size ? fwrite(h + TAR_BLOCK, 1, (size_t)size, f) : 0;
        // The last buffered bytes reach the disk only now: a flush or close
        // that fails (a full disk) has left a short file behind.
        int closed = fflush(f) | fclose(f);
        if (wrote != size) {
            zerr(ZM_UTIL_FILE | L_ERR, "failed fwrite(%s, sz %d) returned %d", path,
                (int)size, (int)wrote);
            goto out;
        }
        if (closed) {
            zerrno_set(_doserrno ? (int)_doserrno : errno ? errno : ERROR_WRITE_FAULT);
            zerr(ZM_UTIL_FILE | L_ERR, "failed fclose(%s, sz %d): %m", path, (int)size);
            goto out;
        }
        int64_t times[2] = {mtime, mtime};
        if (z_utime(path, times) < 0)
            goto out;
    }
    if (consumed)
        *consumed = TAR_BLOCK + round_up(size);
    rv = 0;
out:
    str_free(&parent);
    str_free(&path);
    return rv;
}

bool tar_name_safe(const char *name)
{
    // Absolute, rooted (\\server, \\?\) and drive forms ("C:", "C:x").
    if (name[0] == '/' || name[0] == '\\')
        return false;
    if (((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z') && name[1] == ':')
        return false;
    // Each component, with either separator: none that climbs, and at least
    // one that names something (not "", ".", "./" or ".//."). Windows drops
    // the trailing dots and blanks of a component, so "...", ".. " and the
    // like are ".." or "." to it: a component of dots and blanks alone is
    // only accepted as ".".
    bool names_something = false;
    for (const char *p = name; *p;) {
        size_t n = strcspn(p, "/\\");
        if (n && strspn(p, ". ") >= n && !(n == 1 && p[0] == '.'))
            return false;
        if (n && !(n == 1 && p[0] == '.'))
            names_something = true;
        p += n;
        if (*p)
            p++;
    }
    return names_something;
}

int tar_verify(const void *data, int64_t len)
{
    const unsigned char *p = (const unsigned char *)data;
    int64_t remaining = len;
    while (remaining) {
        if (remaining < TAR_BLOCK) {
            zerrno_set(Z_EINVAL);
            return zerr(ZM_UTIL_FILE | L_ERR, "damaged tar: %d bytes after the last block",
                (int)remaining);
        }
        int64_t used = TAR_BLOCK;
        if (!block_is_zero(p)) {
            const char *why = member_fault(p, remaining);
            if (why)
                return member_refuse(p, why);
            used += round_up(tar_octal((const char *)p + 124, 12));
        }
        p += used;
        remaining -= used;
    }
    return 0;
}

int tar_extract_all(const char *dir, const void *data, int64_t len)
{
    // Nothing is written from an archive that is damaged anywhere.
    if (tar_verify(data, len) < 0)
        return -1;
    const unsigned char *p = (const unsigned char *)data;
    int64_t remaining = len;
    while (remaining) {
        int64_t used = TAR_BLOCK;
        if (!block_is_zero(p) && member_write(dir, p, remaining, nullptr, &used) < 0)
            return -1;
        p += used;
        remaining -= used;
    }
    return 0;
}

const void *tar_find_member(const void *data, int64_t len, const char *name)
{
    const unsigned char *p = (const unsigned char *)data;
    int64_t remaining = len;
    while (remaining > TAR_BLOCK - 1) {
        if (!memchr(p, 0, 100))
            return nullptr;
        if (!strcmp((const char *)p, name))
            return p;
        uint64_t size = tar_octal((const char *)p + 124, 12);
        if (size > (uint64_t)remaining)
            return nullptr;
        int64_t used = TAR_BLOCK + round_up(size);
        if (used > remaining)
            return nullptr;
        p += used;
        remaining -= used;
    }
    return nullptr;
}

int tar_extract_member(const char *dir, const void *header, int64_t remaining,
    const char *out_name, int64_t *consumed)
{
    const unsigned char *h = (const unsigned char *)header;
    if (remaining >= 0 && remaining < TAR_BLOCK)
        return -1;
    if (block_is_zero(h)) {
        if (consumed)
            *consumed = TAR_BLOCK;
        return 0;
    }
    return member_write(dir, h, remaining, out_name, consumed);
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
