// Copyright Vimo. Error reports: failures the makers want to hear about, with
// a short identifier and a message. Each is logged as a report line ("perr
// <id> <message>", ERROR plus L_PERR) under the caller's module.
#pragma once

// Returns -1 so that callers can `return perr(...)`.
int perr(int module_flags, const char *id, const char *fmt, ...);

// Report files with the build description (the install-failed one with the
// log tail) in `dir`. The report-file writer is not part of this build yet:
// these log that the report was not written and return -1.
int report_install_failed(const char *dir, int dump);
// As above for the uninstall report; waits 2,000 ms like the writer does.
int report_uninstall(const char *dir);
