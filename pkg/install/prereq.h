// Copyright Vimo. The prerequisites check both sequences run, and the named
// mutexes the installer holds while it works.
#pragma once

// OS class, administrator rights, newer version, the installer mutex, the
// do-not-run mutexes and the proxy reset. 0 to go on, -1 to stop.
int prerequisites(int mode);

// Which do-not-run mutex: the updater's, the engine's, the user interface's.
enum { DONT_RUN_UPDATER = 0, DONT_RUN_SVC = 1, DONT_RUN_UI = 2 };
// Gives one up (nothing when not held).
void dont_run_release(int which);
// Gives up every mutex the installer holds (end of a sequence).
void mutexes_release(void);
// Terminates other installers of the product ("Vimo-Setup-..."): those of
// other users, or all with force. The OR of the terminations' results.
int installers_close(bool force);
