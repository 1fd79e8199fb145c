// Copyright Vimo. Tar archives read straight from memory (ustar layout as
// GNU tar writes it): extraction to disk, member lookup, and the program's
// own resources that carry archives.
#pragma once
#include <stdint.h>

// Octal text field: non-digits are skipped, the digits read as one number.
uint64_t tar_octal(const char *field, int len);
// Sum of the 512 header bytes with the checksum field counted as spaces.
uint32_t tar_checksum(const void *header);

// True for a block of 512 zero bytes (the end of an archive).
bool tar_block_is_zero(const void *block);
// `n` rounded up to whole 512-byte blocks.
int64_t tar_round_up(uint64_t n);
// Why the member whose header is at `header` cannot be extracted (a text for
// the log), or null. `avail` is the image from the header on (-1: unknown).
const char *tar_member_fault(const void *header, int64_t avail);
// Logs `why` with the member's name and returns -1 (error slot: invalid).
int tar_member_refuse(const void *header, const char *why);
// True when `name` stays inside the directory it is written under: not
// absolute or rooted, no drive letter, no ".." component (with "/" or "\"
// between components) and not empty or "." alone.
bool tar_name_safe(const char *name);
// 0 when every member of the archive can be extracted: the blocks fill the
// length exactly, each header's checksum matches, each member is a regular
// file or a directory ("name/") with a safe name whose data lies inside the
// archive. Else -1, logged with the first damaged member.
int tar_verify(const void *data, int64_t len);

// Extracts every member into `dir`; 0 only when the whole length was used.
// An archive that fails tar_verify writes nothing.
int tar_extract_all(const char *dir, const void *data, int64_t len);
// The header of the member named `name` (exact), or null.
const void *tar_find_member(const void *data, int64_t len, const char *name);
// Extracts the member at `header` into `dir`, under `out_name` when given;
// a member or output name that tar_verify would refuse writes nothing.
// remaining -1: not known. *consumed (may be null) gets header + data size.
int tar_extract_member(const char *dir, const void *header, int64_t remaining,
    const char *out_name, int64_t *consumed);

// A resource of type "BINARY" of the program's own module, read in place:
// 0 with the pointer and size, or -1 when it is missing, shorter than 20
// bytes or cannot be locked.
int res_binary_get(const char *name, const void **data, uint32_t *size);
