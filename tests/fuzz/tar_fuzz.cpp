// Copyright Vimo. Fuzz target: tar headers and the check of a whole archive,
// as the installer reads its payload before extracting it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "util/tar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The archive is read in place: a heap copy of exactly its length lets
    // the sanitizer see any read past its end.
    uint8_t *img = (uint8_t *)malloc(size ? size : 1);
    memcpy(img, data, size);
    int ok = tar_verify(img, (int64_t)size);
    const void *h = tar_find_member(img, (int64_t)size, "vimo_svc.exe");
    if (h && !ok && tar_member_fault(h, (int64_t)size - ((const uint8_t *)h - img)))
        abort(); // a member of a sound archive is sound
    for (size_t off = 0; off + 512 <= size; off += 512)
        tar_member_fault(img + off, (int64_t)(size - off));
    char *name = (char *)malloc(size + 1);
    memcpy(name, data, size);
    name[size] = 0;
    tar_name_safe(name);
    free(name);
    free(img);
    return 0;
}
