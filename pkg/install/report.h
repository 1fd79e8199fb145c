// Copyright Vimo. The installer's plain-text reports in the log dir: the
// install-failed report after a failed installation or a crash, and the
// uninstall report.
#pragma once

// "<dir>/<UTC time>_install_failed.log" with the log tail; with `dump` first
// a minidump of the exception being handled. 0 or -1.
int report_install_failed(const char *dir, int dump);
// "<dir>/<UTC time>_uninstall.log", then a wait until the open report
// requests have left, at most REPORT_UNINSTALL_WAIT_MS. 0 or -1.
enum { REPORT_UNINSTALL_WAIT_MS = 2000 };
int report_uninstall(const char *dir);
