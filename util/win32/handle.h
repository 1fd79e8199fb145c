// Copyright Vimo. Thin wrappers of system handles: UTF-8 names, null for no
// handle, the system's error in the error slot. Logs on "util/win32".
#pragma once
#include <stdint.h>

// CreateFileW with a UTF-8 path; null on failure.
void *z_CreateFile(const char *path, uint32_t access, uint32_t share, void *sa,
    uint32_t disposition, uint32_t flags, void *templ);
// Closes *handle unless it is null or invalid, and makes it null.
void handle_close(void **handle);
// Waits for the handle without a limit, running this thread's completion
// routines on the way; a failed wait is fatal.
uint32_t wait_handle_alertable(void *handle);
