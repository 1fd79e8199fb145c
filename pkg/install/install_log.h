// Copyright Vimo. The installer log: "install.log" in the temporary directory
// from the first line on, moved to the product's log directory once known.
#pragma once

// First call of the entry: opens the temporary log, writes the banner and
// registers the installer's sink. Later calls do nothing.
void install_log_open(void);
// Moves logging to `path` (lines so far are copied ahead of the new ones)
// and deletes the temporary log.
void install_log_move(const char *path);
// Last call of the entry.
void install_log_close(void);
// The final log's path once it is open, else null (read by crash reports).
const char *install_log_path(void);
