// Copyright Vimo. Analytics events of the installer ("www_dl_win_...").
#pragma once

// Sends event `name` with an optional JSON payload (null for none), unless
// analytics are off. Never blocks the installation and is never retried.
void install_event(const char *name, const char *payload);

// Reads the services' client identifiers (waiting up to 20 s for both files
// with `wait`) and sends "www_dl_win_install_cid".
void install_cid_event(bool wait);
