// Copyright Vimo. The installer's plain-text reports in the log dir: the
// install-failed report after a failed installation or a crash, and the
// uninstall report.
#pragma once

// "<dir>/<UTC time>_install_failed.log" with the log tail; with `dump` first
// a minidump of the exception being handled. 0 or -1.
int report_install_failed(const char *dir, int dump);
// "<dir>/<UTC time>_uninstall.log", then 2,000 ms for the report request to
// leave. 0 or -1.
int report_uninstall(const char *dir);
