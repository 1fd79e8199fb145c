// Copyright Vimo. Registry layer over the Reg*W calls; see reg.h.
#include "util/win32/reg.h"

#include <stdlib.h>
#include <string.h>

#include "util/str.h"
#include "util/zerr.h"

namespace {

// Per-thread UTF-16 buffers, one per argument kind, so that one call can hold
// a key path, a value name and string data at the same time.
enum { CONV_PATH, CONV_NAME, CONV_DATA, CONV_SLOTS };

struct reg_tls_t {
    wchar_t *w[CONV_SLOTS];
    size_t cap[CONV_SLOTS]; // in code units
    ~reg_tls_t()
    {
        for (int i = 0; i < CONV_SLOTS; i++)
            free(w[i]);
    }
};
thread_local reg_tls_t reg_tls;

// The UTF-16 form of `s` in slot `slot`, valid until the slot is used again
// on this thread; null for a null `s` (the root key itself, the default
// value) and when memory runs out.
const wchar_t *reg_wstr(const char *s, int slot, size_t *units = nullptr)
{
    if (!s)
        return nullptr;
    size_t need = strlen(s) + 1;
    if (reg_tls.cap[slot] < need) {
        wchar_t *w = (wchar_t *)realloc(reg_tls.w[slot], need * sizeof(wchar_t));
        if (!w) {
            zerrno_set(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        reg_tls.w[slot] = w;
        reg_tls.cap[slot] = need;
    }
    size_t n = utf8_to_utf16_buf(reg_tls.w[slot], s);
    if (units)
        *units = n;
    return reg_tls.w[slot];
}

// The predefined keys compare by their low 32 bits: a 32-bit value that
// reached us without sign extension still names the same key.
bool reg_root_predefined(HKEY root)
{
    static const HKEY predefined[] = {
        HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS,
        HKEY_PERFORMANCE_DATA, HKEY_PERFORMANCE_TEXT, HKEY_PERFORMANCE_NLSTEXT,
        HKEY_CURRENT_CONFIG, HKEY_DYN_DATA,
    };
    uint32_t low = (uint32_t)(uintptr_t)root;
    if (!low)
        return true;
    for (HKEY k : predefined) {
        if ((uint32_t)(uintptr_t)k == low)
            return true;
    }
    return false;
}

HKEY reg_root(HKEY root)
{
    return root ? root : HKEY_LOCAL_MACHINE;
}

REGSAM reg_mode_access(const char *mode)
{
    bool w = strchr(mode, 'w'), r = strchr(mode, 'r');
    REGSAM access = 0;
    if (w && r)
        access = KEY_ALL_ACCESS;
    else if (w)
        access = KEY_WRITE;
    else if (r)
        access = KEY_READ;
    else if (strchr(mode, 's'))
        access = KEY_SET_VALUE;
    if (strchr(mode, 'n'))
        access |= KEY_NOTIFY;
    if (!access)
        zexit(ZM_UTIL_WIN32_REG, "no regkey mode specified");
    return access;
}

// The key a value operation works on: the open key itself, or `path` opened
// below a predefined root (*opened set, the caller closes it).
HKEY reg_value_key(HKEY root, const char *path, const char *mode, bool *opened)
{
    *opened = reg_root_predefined(root);
    if (!*opened)
        return root;
    return reg_open(root, path, mode);
}

} // namespace

HKEY reg_open(HKEY root, const char *path, const char *mode)
{
    if (!mode)
        mode = "";
    REGSAM access = reg_mode_access(mode);
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(reg_root(root), reg_wstr(path, CONV_PATH), 0, access, &key);
    if (!rc)
        return key;
    if (!strchr(mode, '+')) {
        zerrno_set(rc);
        return nullptr;
    }
    // Created with all access and the security it inherits from its parent.
    return z_RegCreateKey(root, path, 1);
}

void reg_close(HKEY *key)
{
    if (!*key)
        return;
    RegCloseKey(*key);
    *key = nullptr;
}

HKEY z_RegCreateKey(HKEY root, const char *path, int keep)
{
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(reg_root(root), reg_wstr(path, CONV_PATH), 0, nullptr,
        REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (rc) {
        zerrno_set(rc);
        zerr(ZM_UTIL_WIN32_REG | L_ERR, "z_RegCreateKey: failed %s", path);
        return nullptr;
    }
    if (!keep)
        reg_close(&key);
    return key;
}

int reg_enum_subkey(HKEY key, int index, char **name)
{
    DWORD count = 0, longest = 0;
    LONG rc = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, &longest,
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (rc) {
        zerrno_set(rc);
        return -1;
    }
    if (index < 0 || (DWORD)index >= count)
        return 1;
    DWORD len = longest + 1;
    wchar_t *w = (wchar_t *)malloc(len * sizeof(wchar_t));
    if (!w) {
        zerrno_set(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    rc = RegEnumKeyExW(key, (DWORD)index, w, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc) {
        free(w);
        zerrno_set(rc);
        return zerr(ZM_UTIL_WIN32_REG | L_ERR, "RegEnumKey(%d) failed", index);
    }
    w[len] = 0;
    char *u = utf16_to_utf8(w);
    free(w);
    free(*name);
    *name = u;
    return 0;
}

int reg_delete_key(HKEY root, const char *path, int recursive)
{
    if (!recursive) {
        LONG rc = RegDeleteKeyW(reg_root(root), reg_wstr(path, CONV_PATH));
        if (rc)
            zerrno_set(rc);
        return rc;
    }
    HKEY key = reg_open(root, path, "wr");
    if (!key)
        return -1;
    int failed = 0;
    char *sub = nullptr;
    while (reg_enum_subkey(key, 0, &sub) == 0) {
        if (reg_delete_key(key, sub, 1)) {
            // The sub-key stays at index 0: trying again would not end.
            zerr(ZM_UTIL_WIN32_REG | L_ERR, "failed delete key recoursive: %s", sub);
            failed = 1;
            break;
        }
    }
    str_free(&sub);
    reg_close(&key);
    // The recursion above reused the path buffer: convert again.
    LONG rc = RegDeleteKeyW(reg_root(root), reg_wstr(path, CONV_PATH));
    if (rc) {
        zerrno_set(rc);
        return zerr(ZM_UTIL_WIN32_REG | L_ERR, "failed delete key recoursive: %s", path);
    }
    return failed ? -1 : 0;
}

int reg_delete_value(HKEY root, const char *path, const char *name)
{
    bool opened;
    HKEY key = reg_value_key(root, path, "wr+", &opened);
    if (!key)
        return -1;
    LONG rc = RegDeleteValueW(key, reg_wstr(name, CONV_NAME));
    if (opened)
        reg_close(&key);
    if (rc)
        zerrno_set(rc);
    return rc;
}

int z_RegSetValue(HKEY root, const char *path, const char *name, DWORD type,
    const void *data, DWORD size, const char *mode)
{
    bool opened;
    HKEY key = reg_value_key(root, path, mode, &opened);
    if (!key)
        return -1;
    LONG rc = RegSetValueExW(key, reg_wstr(name, CONV_NAME), 0, type,
        (const BYTE *)data, size);
    if (rc) {
        zerrno_set(rc);
        zerr(ZM_UTIL_WIN32_REG | L_ERR, "z_RegSetValue: failed %s", name);
    }
    if (opened)
        reg_close(&key);
    return rc;
}

int reg_set_dword(HKEY root, const char *path, const char *name, uint32_t value)
{
    DWORD v = value;
    return z_RegSetValue(root, path, name, REG_DWORD, &v, sizeof(v), "wr+");
}

int reg_set_str(HKEY root, const char *path, const char *name, const char *text,
    DWORD type)
{
    size_t units = 0;
    const wchar_t *w = reg_wstr(text ? text : "", CONV_DATA, &units);
    if (!w)
        return -1;
    return z_RegSetValue(root, path, name, type, w, (DWORD)(units * sizeof(wchar_t)),
        "wr+");
}

int reg_query_value(HKEY root, const char *path, const char *name, DWORD *type,
    void **data, DWORD *size)
{
    free(*data);
    *data = nullptr;
    if (size)
        *size = 0;
    bool opened;
    HKEY key = reg_value_key(root, path, "r", &opened);
    if (!key)
        return -1;
    const wchar_t *wname = reg_wstr(name, CONV_NAME);
    DWORD t = REG_NONE, n = 0;
    BYTE *buf = nullptr;
    LONG rc = RegQueryValueExW(key, wname, nullptr, nullptr, nullptr, &n);
    if (rc)
        goto out;
    // Zeroed beyond the data so that string data always ends in a NUL code
    // unit, also when it was stored without one or has an odd byte count.
    buf = (BYTE *)calloc(n + 4, 1);
    if (!buf) {
        rc = ERROR_NOT_ENOUGH_MEMORY;
        goto out;
    }
    rc = RegQueryValueExW(key, wname, nullptr, &t, buf, &n);
    if (rc) {
        zerrno_set(rc);
        zerr(ZM_UTIL_WIN32_REG | L_ERR, "second RegQueryValue() failed");
        free(buf);
        goto out;
    }
    *data = buf;
    if (type)
        *type = t;
    if (size)
        *size = n;
out:
    if (opened)
        reg_close(&key);
    if (rc)
        zerrno_set(rc);
    return rc;
}

uint32_t reg_query_dword(HKEY root, const char *path, const char *name)
{
    void *data = nullptr;
    DWORD type, size;
    uint32_t v = 0;
    if (reg_query_value(root, path, name, &type, &data, &size))
        return 0;
    if (type == REG_DWORD) {
        // A short value reads as its bytes followed by zeros.
        memcpy(&v, data, size < sizeof(v) ? size : sizeof(v));
    } else {
        zerr(ZM_UTIL_WIN32_REG | L_ERR, "RegQueryValue(%s) incorrect type: %d",
            "REG_DWORD", (int)type);
    }
    free(data);
    return v;
}

char *reg_query_str(char **out, HKEY root, const char *path, const char *name,
    int *code, DWORD type)
{
    str_cpy(out, "");
    void *data = nullptr;
    DWORD found, size;
    int rc = reg_query_value(root, path, name, &found, &data, &size);
    if (code)
        *code = rc;
    if (rc)
        return *out;
    if (found != type) {
        char expected[16];
        fmt(expected, sizeof(expected), "%u", (unsigned)type);
        zerr(ZM_UTIL_WIN32_REG | L_ERR, "RegQueryValue(%s) incorrect type: %d",
            expected, (int)found);
    } else {
        if (size % 2) {
            zerr(ZM_UTIL_WIN32_REG | L_ERR, "RegQueryValue(%d) strange size %d not %% 2",
                (int)found, (int)size);
        }
        char *u = utf16_to_utf8((const wchar_t *)data);
        free(*out);
        *out = u;
    }
    free(data);
    return *out;
}
