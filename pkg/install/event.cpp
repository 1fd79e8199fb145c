// Copyright Vimo. Analytics events.
#include "pkg/install/event.h"

#include "pkg/install/options.h"
#include "util/zerr.h"

void install_event(const char *name, const char *payload)
{
    if (settings.no_analytics)
        return;
    // The report request that carries the event to the report server is
    // issued by the HTTP client, which this build does not have yet; the
    // event is logged so that the run stays traceable.
    zerr(ZM_INSTALL | L_DEBUG, "event %s %s", name, payload ? payload : "");
}
