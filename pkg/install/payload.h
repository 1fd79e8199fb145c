// Copyright Vimo. The payload archive this program carries: the resource
// "APP" of type "BINARY", read in place.
#pragma once
#include <stdint.h>

// 0 with the archive's bytes, or -1 after the damaged-installer box when it
// is missing or too short.
int payload_get(const void **data, int64_t *len);
// The extract option: removes `dir` (busy files moved aside), creates it and
// writes every member into it. 0 or -1.
int payload_extract_to(const char *dir);
