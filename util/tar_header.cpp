// Copyright Vimo. Tar headers read from memory: octal fields, checksums,
// member names and the check of a whole archive. Nothing here touches the
// disk, so it also builds for the host (the fuzz targets).
#include "util/tar.h"

#include <stdint.h>
#include <string.h>

#include "util/posix.h"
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

bool tar_block_is_zero(const void *block)
{
    const unsigned char *b = (const unsigned char *)block;
    for (int i = 0; i < TAR_BLOCK; i++) {
        if (b[i])
            return false;
    }
    return true;
}

int64_t tar_round_up(uint64_t n)
{
    return (int64_t)((n + TAR_BLOCK - 1) / TAR_BLOCK * TAR_BLOCK);
}

// Only regular files and directories with a plain relative name are members
// of an archive read here; a link, a GNU long-name record or a name that
// leaves the target marks the archive as damaged.
const char *tar_member_fault(const void *header, int64_t avail)
{
    const unsigned char *h = (const unsigned char *)header;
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
    if (avail >= 0 && TAR_BLOCK + tar_round_up(size) > avail)
        return "data past the end of the archive";
    return nullptr;
}

int tar_member_refuse(const void *header, const char *why)
{
    char name[101];
    memcpy(name, header, 100);
    name[100] = 0;
    zerrno_set(Z_EINVAL);
    return zerr(ZM_UTIL_FILE | L_ERR, "damaged tar member \"%s\": %s", name, why);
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
        if (!tar_block_is_zero(p)) {
            const char *why = tar_member_fault(p, remaining);
            if (why)
                return tar_member_refuse(p, why);
            used += tar_round_up(tar_octal((const char *)p + 124, 12));
        }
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
        int64_t used = TAR_BLOCK + tar_round_up(size);
        if (used > remaining)
            return nullptr;
        p += used;
        remaining -= used;
    }
    return nullptr;
}

