// Copyright Vimo. Versions and the system class the installer decides on.
#pragma once

// Compares "%d.%d.%d" versions (missing parts are 0): the difference of the
// first unequal pair, or 0.
int version_cmp(const char *a, const char *b);
// The installed product's version, read once; null when none.
const char *installed_version(void);
// Makes the next installed_version() read the registry again (tests).
void installed_version_forget(void);
// OS classes, computed once from the system's version numbers.
enum {
    OS_CLASS_OLDER = 0, // older than Windows 2000
    OS_CLASS_2000 = 1,
    OS_CLASS_XP = 2,    // XP and Server 2003
    OS_CLASS_VISTA = 3,
    OS_CLASS_7 = 4,
    OS_CLASS_LATER = 5,
};
int os_class(void);
// "win64 6.1.7601.2 sp1" as sent with the start event.
const char *os_string(void);
