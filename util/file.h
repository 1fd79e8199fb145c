// Copyright Vimo. File-system helpers over the POSIX layer: streams with mode
// letters, whole-file reads and writes, directories, the temporary directory,
// moving busy files aside, recursive removal and listings.
// Paths are UTF-8 with "/" separators.
#pragma once
#include <stdint.h>
#include <stdio.h>

// Mode letters besides "rwa+b": e no-inherit, E log failures at ERROR,
// W at WARNING, X fatal, N read_all gives null for nothing read, D read_all
// reads to the end without asking the size, t ignored.
// path null or "": stdout for "w"/"a" modes, stdin otherwise.
FILE *file_fopen(const char *path, const char *mode);
// Reads the whole file into *buf (freed first), NUL-terminated. On failure
// "" (or null with "N"). Default mode "rbe". len may be null.
char *file_read_all(char **buf, const char *path, const char *mode, int64_t *len);
// len -1: up to the NUL. Default mode "wbEe". 0 or -1.
int file_write_all(const char *path, const void *data, int64_t len, const char *mode);
// The last size - 1 bytes of the file, the partial first line dropped when
// it lies within `limit` bytes. 0 or -1.
int file_read_tail(const char *path, char *buf, size_t size, size_t limit, size_t *len);
int file_write_lines(char *const *lines, FILE *f);
bool file_exists(const char *path);
int64_t file_size(const char *path);
int disk_free_space(const char *path, uint64_t *free_bytes);
// The temporary directory (cached; a failure is fatal).
const char *tmpdir_get(void);
int mkdir_p(const char *path, int mode);
// Makes *path (a dynamic string) the first free "name.N.ext". 0 or -1.
int file_unique_name(char **path);
int mv_to_tmpdir(const char *path, int fail_if_missing);
int unlink_or_mv_to_tmpdir(const char *path);
int rmdir_recursive(const char *path, int move_aside);
// Sorted listing without "." and ".."; pattern is a glob or null; kinds "d",
// "f", "df" or null for both. Returns *out (freed first; empty on failure).
char **file_scandir(char ***out, const char *dir, const char *pattern, const char *kinds);
char *path_to_slash(char *path);
char *path_to_backslash(char *path);
