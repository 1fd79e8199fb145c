// Copyright Vimo. Access to the payload archive.
#include "pkg/install/payload.h"

#include "pkg/install/ui.h"
#include "util/file.h"
#include "util/tar.h"
#include "util/zerr.h"

namespace {

const void *carried;
int64_t carried_len;
int verified; // 0 not yet, 1 sound, -1 damaged

} // namespace

void payload_carry(const void *data, int64_t len)
{
    carried = data;
    carried_len = len;
    verified = 0;
}

int payload_get(const void **data, int64_t *len)
{
    uint32_t size = 0;
    if (carried) {
        *data = carried;
        *len = carried_len;
    } else if (res_binary_get("app", data, &size) < 0) {
        zerr(ZM_INSTALL | L_ERR, "payload resource missing: %m");
        ui_box_damaged();
        return -1;
    } else {
        *len = size;
    }
    // The whole archive is checked before any member is written: a member
    // that would land outside the target, a link, a bad header or a short
    // archive make the installer damaged in every mode that extracts.
    if (!verified)
        verified = tar_verify(*data, *len) < 0 ? -1 : 1;
    if (verified < 0) {
        ui_box_damaged();
        return -1;
    }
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
