// Copyright Vimo. Test helpers: fixture files made at build time and fresh
// scratch directories.
#pragma once
#include <stdint.h>

#include <string>

// Contents of build-dir/testdata/NAME ("" when missing).
std::string testdata_read(const char *name);
// A fresh, empty directory under the temporary directory, named after the
// running test.
std::string scratch_dir(void);
// Handles open in this process. Wine's GetProcessHandleCount answers 0, so
// the system-wide handle table is counted there.
uint32_t test_handle_count(void);
// An event's report request as the log shows it ("perr http://...?id=NAME
// ...&info=...") turned into "event NAME INFO" with the information decoded;
// any other line is returned unchanged.
std::string test_event_line(const std::string &msg);
