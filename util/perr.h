// Copyright Vimo. Error reports: failures the makers want to hear about, with
// a short identifier and a message. Each is logged as a report line ("perr
// <id> <message>", ERROR plus L_PERR) under the caller's module.
#pragma once

// Returns -1 so that callers can `return perr(...)`.
int perr(int module_flags, const char *id, const char *fmt, ...);
