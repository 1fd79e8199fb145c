// Copyright Vimo. File-system helpers over the POSIX layer: streams with mode
// letters, whole-file reads and writes, directories, the temporary directory,
// moving busy files aside, recursive removal, listings and library loading.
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

struct dll_t {
    dll_t *next;
    void *module;
    char *name;
    int32_t uses;
};
dll_t *dll_load(const char *name, int fatal);
// mode 0: failures at ERROR; nonzero: fatal; -1: a missing function is null,
// silently (a library that cannot be loaded is still fatal).
void *dll_func(const char *lib, const char *func, int mode);

// Thin wrappers (UTF-8 names; the invalid handle becomes null).
void *z_CreateFile(const char *path, uint32_t access, uint32_t share, void *sa,
    uint32_t disposition, uint32_t flags, void *templ);
void *z_CreateNamedPipe(const char *name, uint32_t open_mode, uint32_t pipe_mode,
    uint32_t instances, uint32_t out_size, uint32_t in_size, uint32_t timeout, void *sa);
void *z_NtCreateFile(const char *path, uint32_t access, uint32_t share, uint32_t disposition);
// Cancels the pending I/O of the handle (all of it where the system can).
// pCancelIo_ext, when the socket layer sets it, runs first.
int handle_cancel_io(void *handle);
extern int (*pCancelIo_ext)(void *handle);
void handle_close(void **handle);
uint32_t wait_handle_alertable(void *handle);
