// Copyright Vimo. The updater sub-sequence: stopping the updater service and
// replacing, reinstalling and restarting it, or (uninstall) removing it.
#pragma once

// The "updater" step action for MODE_INSTALL, MODE_UPGRADE or MODE_UNINSTALL;
// nothing when `no_updater` is on. After a successful install or upgrade
// `no_updater` is set: nothing later in the run repeats it.
int updater_run(int mode);
// Waits up to 5 s for the updater service to run and reach its server;
// always 0 (a missing server is only logged).
int updater_wait(const char *service);
