// Copyright Vimo. Access to the payload archive.
#include "pkg/install/payload.h"

#include "pkg/install/ui.h"
#include "util/file.h"
#include "util/tar.h"

namespace {

const void *carried;
int64_t carried_len;

} // namespace

void payload_carry(const void *data, int64_t len)
{
    carried = data;
    carried_len = len;
}

int payload_get(const void **data, int64_t *len)
{
    if (carried) {
        *data = carried;
        *len = carried_len;
        return 0;
    }
    uint32_t size;
    if (res_binary_get("app", data, &size) < 0) {
        ui_box_damaged();
        return -1;
    }
    *len = size;
    return 0;
}

int payload_check(void)
{
    const void *data;
    int64_t len;
    return payload_get(&data, &len);
}

int payload_extract_to(const char *dir)
{
    const void *data;
    int64_t len;
    if (payload_get(&data, &len) < 0)
        return -1;
    if (rmdir_recursive(dir, 1) < 0 || mkdir_p(dir, 0777) < 0)
        return -1;
    return tar_extract_all(dir, data, len);
}
