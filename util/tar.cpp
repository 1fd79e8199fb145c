// Copyright Vimo. Tar extraction from memory to disk and the program's own
// archive resources.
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

// Writes one member whose header is at `h` with `avail` bytes of image from
// the header on (-1: unknown). The data is written from the image in place.
static int member_write(const char *dir, const unsigned char *h, int64_t avail,
    const char *out_name, int64_t *consumed)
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
    while (remaining) {
        int64_t used = TAR_BLOCK;
        if (!tar_block_is_zero(p) && member_write(dir, p, remaining, nullptr, &used) < 0)
            return -1;
        p += used;
        remaining -= used;
    }
    return 0;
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
