// Copyright Vimo. Analytics events.
#include "pkg/install/event.h"

#include <stdlib.h>

#include "pkg/install/options.h"
#include "pkg/install/paths.h"
#include "pkg/install/product.h"
#include "util/file.h"
#include "util/perr.h"
#include "util/str.h"
#include "util/thread.h"
#include "util/zerr.h"

// Sends the installer's analytics through perr_send unless they are turned off, and reads the
// client identifiers that the services leave in files. install_cid_event gets both numbers from
// install_cid_read, puts them in the payload and passes the preferred one along as the event's
// identifier; plain events pass 0 there.
void install_event(const char *name, const char *payload)
{
    if (settings.no_analytics)
        return;
    perr_send(ZM_INSTALL, name, payload, 0);
}

namespace {

// Text that does not start with a number gives 0, which install_cid_read treats as no identifier.
int cid_read(const char *path)
{
    char *text = nullptr;
    file_read_all(&text, path, "rb", nullptr);
    int v = atoi(text);
    str_free(&text);
    return v;
}

} // namespace

int install_cid_read(bool wait, int *svc_out, int *updater_out)
{
    char *svc = nullptr, *updater = nullptr;
    if (paths.known) {
        str_fmt(&svc, "%s/" PRODUCT_SVC_CID_FILE, paths.install_dir);
        str_fmt(&updater, "%s/" PRODUCT_UPDATER_CID_FILE, paths.install_dir);
    } else {
        str_cpy(&svc, "c:/program files/vimo/" PRODUCT_SVC_CID_FILE);
        str_cpy(&updater, "c:/program files/vimo/" PRODUCT_UPDATER_CID_FILE);
    }
    // The services write their files when they first run: up to 20 s, and
    // no longer than it takes them.
    for (int64_t end = time_ms() + 20000; wait && time_ms() < end;) {
        // Both files must have content; when time runs out, the reads below take whatever is
        // there.
        if (file_size(svc) > 0 && file_size(updater) > 0)
            break;
        sleep_ms(20);
    }
    int cid_svc = cid_read(svc), cid_updater = cid_read(updater);
    str_free(&svc);
    str_free(&updater);
    if (svc_out)
        *svc_out = cid_svc;
    if (updater_out)
        *updater_out = cid_updater;
    // With 0 for the engine and 7 for the updater this gives 7; with both 0 it gives 0.
    return cid_svc ? cid_svc : cid_updater;
}

void install_cid_event(bool wait)
{
    int cid_svc, cid_updater;
    int cid = install_cid_read(wait, &cid_svc, &cid_updater);
    if (settings.no_analytics)
        return;
    perr_send(ZM_INSTALL, "www_dl_win_install_cid",
        sv_fmt("{\"cid_svc\": %d, \"cid_updater\": %d}", cid_svc, cid_updater), cid);
}
