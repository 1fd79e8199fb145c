// Copyright Vimo. The product's services through the service control manager:
// install, reconfigure, start, stop, query and delete by UTF-8 name. Failures
// are logged under util/win32/service; results are plain numbers. The manager
// handle is opened once at start-up and closed at exit; when it could not be
// opened every call behaves as for a missing service.
#pragma once
#include <windows.h>

// Reconfigures the service in place, or (when that fails) creates it anew,
// replacing one of the same name and waiting out once, for 3 s, a deletion
// still pending; then sets its description and failure actions. 0; -1 when
// it could neither be reconfigured nor created; -2 when the description or
// the failure actions could not be set.
int service_install(const char *name, const char *display, const char *description,
    const char *cmdline, int automatic, int restart);
// Creates the service (own process, local system, normal error control,
// automatic or on-demand start). An existing one is an error without
// `replace` and is deleted first with it. retry_ms (0: none): how long to
// wait before one more try when the old service is still marked for
// deletion. 0 or -1. Blocks for retry_ms at most.
int service_create(const char *name, const char *display, const char *cmdline,
    int replace, int retry_ms, int automatic);
// Changes type, start type, command line and display name of an existing
// service. 0 or -1 (a missing service is not logged).
int service_reconfigure(const char *name, const char *display, const char *cmdline,
    int automatic);
// Sets the description, then the failure actions. 0 or -1.
int service_describe(const char *name, const char *description, int restart);
// restart set: restart after 1 and 2 minutes, reset after two days; clear:
// recovery switched off. 0 or -1.
int service_set_failure_actions(SC_HANDLE service, int restart);
// Changes only the start type (SERVICE_AUTO_START, SERVICE_DEMAND_START...).
// 0 or -1.
int service_set_startup(const char *name, int start_type);
// Starts the service with `args` (a string list, null or empty: none) and
// waits until it runs: up to 60 s without progress, 120 s in all. 0 (also
// when it was running already) or -1.
int service_start(const char *name, char *const *args);
// Asks the service to stop and waits until it has: up to 60 s without
// progress, `limit_ms` in all (0: 120,000). 0 (also when it does not exist
// or was stopped already) or -1.
int service_stop(const char *name, int limit_ms);
// Deletes the service; it goes once the last handle to it is closed. 0 (also
// when it does not exist) or -1.
int service_remove(const char *name);
// The current state (SERVICE_STOPPED ... SERVICE_PAUSED, 1 to 7), or -1.
int service_query_state(const char *name);
// 1 when the service exists (and may be queried), else 0.
int service_exists(const char *name);
