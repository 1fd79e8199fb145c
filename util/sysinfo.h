// Copyright Vimo. What the runtime tells about the system and its own build:
// the Windows version and the build description.
#pragma once
#include <stdint.h>

struct os_version_t {
    uint32_t major, minor, build, platform, sp_major;
};
// The system's version (read again only when a test changed the system
// functions' table); a failure is fatal.
os_version_t os_version(void);
// "Win64 6.1.7601.2 sp1" (the " spN" part only when N is not 0).
const char *os_version_text(void);
// Five lines: version, tag, build date, build flags, OS version.
const char *build_info(void);
// The block that opens logs and reports: build_info(), then "Hostname: "
// with the computer's name and "upx: yes", without a final line break.
// Per-thread buffer, valid until the next call on the thread.
const char *build_banner(void);
