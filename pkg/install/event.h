// Copyright Vimo. Analytics events of the installer ("www_dl_win_...").
#pragma once

// Sends event `name` with an optional JSON payload (null for none), unless
// analytics are off. Never blocks the installation and is never retried.
void install_event(const char *name, const char *payload);

// Reads the services' client identifiers from their files in the install dir
// (with `wait`, polling up to 20 s until both exist and are not empty): the
// engine's when not 0, else the updater's. The outs (may be null) get both.
int install_cid_read(bool wait, int *svc = nullptr, int *updater = nullptr);
// Reads the identifiers (waiting with `wait`) and sends "www_dl_win_install_cid".
void install_cid_event(bool wait);
