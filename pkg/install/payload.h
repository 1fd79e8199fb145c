// Copyright Vimo. The payload archive this program carries: the resource
// "APP" of type "BINARY", read in place.
#pragma once
#include <stdint.h>

// 0 with the archive's bytes, or -1 after the damaged-installer box when it
// is missing, too short or fails tar_verify (checked once per archive).
int payload_get(const void **data, int64_t *len);
// Carries `data` (which must outlive its use) instead of the resource; null
// goes back to the resource. For programs without the resource: the tests.
void payload_carry(const void *data, int64_t len);
// The "archive_init" step: 0 when the archive is there, else -1 after the
// damaged-installer box.
int payload_check(void);
// The extract option: removes `dir` (busy files moved aside), creates it and
// writes every member into it. 0 or -1.
int payload_extract_to(const char *dir);
