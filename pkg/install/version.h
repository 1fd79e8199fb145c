// Copyright Vimo. Versions and the system class the installer decides on.
#pragma once

// Compares "%d.%d.%d" versions (missing parts are 0): the difference of the
// first unequal pair, or 0.
int version_cmp(const char *a, const char *b);
// The installed product's version, read once; null when none.
const char *installed_version(void);
// Makes the next installed_version() read the registry again (tests).
void installed_version_forget(void);
// 0 older than 2000, 1 Windows 2000, 2 XP/2003, 3 Vista, 4 Windows 7, 5 later.
int os_class(void);
// "win64 6.1.7601.2 sp1" as sent with the start event.
const char *os_string(void);
