// Copyright Vimo. The registry by UTF-8 paths: keys opened by mode letters and
// created on demand, whole trees deleted, values written and read back with
// their type checked. Failures are logged under util/win32/reg; a missing key
// or value is not logged by the open and query calls, so callers decide.
#pragma once
#include <windows.h>
#include <stdint.h>

// Roots: a predefined key (HKEY_CURRENT_USER, ...), null for
// HKEY_LOCAL_MACHINE, or a key opened earlier. The calls that open a key of
// their own for one operation (delete/set/query value) ignore `path` when the
// root is an open key and work on that key itself; reg_open, z_RegCreateKey
// and reg_delete_key always take `path` below the root.

// Opens `path` below `root`. Mode letters: "wr" all access, "w" write, "r"
// read, "s" (alone) set value only; "n" adds change notification, "+"
// creates the key when it cannot be opened. No access at all is fatal.
// The key, or null with the system's code in the error slot (not logged).
HKEY reg_open(HKEY root, const char *path, const char *mode);
// Closes a non-null key and sets the variable to null.
void reg_close(HKEY *key);
// Creates `path` (or opens it when it exists) with all access. keep set: the
// key, which the caller closes; keep clear: the key is closed again and the
// result is null either way. Failure: null, logged.
HKEY z_RegCreateKey(HKEY root, const char *path, int keep);

// The name (UTF-8, into the dynamic string *name) of the sub-key at `index`
// of an open key: 0; 1 when index is at or past the number of sub-keys; -1
// when the key cannot be queried or the enumeration fails.
int reg_enum_subkey(HKEY key, int index, char **name);

// Deletes `path` below `root`. Not recursive: one RegDeleteKey, which fails
// on a key with sub-keys. Recursive: the whole tree. 0, or the system's code,
// or -1 (missing key, or a key in the tree that could not be deleted).
int reg_delete_key(HKEY root, const char *path, int recursive);
// Deletes a value. With a predefined root the key is opened with "wr+", so a
// missing key is created (empty) first. The system's code (0 on success,
// ERROR_FILE_NOT_FOUND for a missing value); -1 when the key cannot be opened.
int reg_delete_value(HKEY root, const char *path, const char *name);

// RegSetValueEx of `size` bytes of `data` as `type`; with a predefined root
// the path is opened with `mode`. The system's code (0 on success, failure
// logged); -1 when the key cannot be opened.
int z_RegSetValue(HKEY root, const char *path, const char *name, DWORD type,
    const void *data, DWORD size, const char *mode);
// As z_RegSetValue with REG_DWORD and mode "wr+".
int reg_set_dword(HKEY root, const char *path, const char *name, uint32_t value);
// As z_RegSetValue with mode "wr+"; the text is stored as UTF-16 without its
// terminating NUL.
int reg_set_str(HKEY root, const char *path, const char *name, const char *text,
    DWORD type = REG_SZ);

// Reads a value: *data (freed first; malloc'ed, the caller frees) holds the
// bytes followed by at least two zero bytes, so string data is terminated even
// when stored without its NUL; *type and *size (null: not wanted) receive the
// type and byte count. The system's code (ERROR_FILE_NOT_FOUND for a missing
// value, not logged); -1 when the key cannot be opened.
int reg_query_value(HKEY root, const char *path, const char *name, DWORD *type,
    void **data, DWORD *size);
// The REG_DWORD value, or 0 when missing or of another type (logged).
uint32_t reg_query_dword(HKEY root, const char *path, const char *name);
// The string value as UTF-8 in *out (a dynamic string, emptied first), which
// is also returned; empty when the value is missing or not of `type`
// (logged). *code (null: not wanted) receives the read's result code.
char *reg_query_str(char **out, HKEY root, const char *path, const char *name,
    int *code = nullptr, DWORD type = REG_SZ);
