// Copyright Vimo. Tests of the registry layer on real keys below
// HKCU\Software\VimoTest\<test> (and HKLM\SOFTWARE\VimoTest for the null
// root), removed again after each test. Results are checked through the raw
// Reg*W calls, not through the layer itself.
#include <windows.h>

#include <gtest/gtest.h>

#include "tests/testdata.h"

#include <algorithm>
#include <string.h>
#include <string>
#include <vector>

#include "pkg/install/product.h"
#include "pkg/install/version.h"
#include "util/str.h"
#include "util/win32/reg.h"
#include "util/zerr.h"

namespace {

// The lines logged on "util/win32/reg" while a test runs.
std::vector<test_line> &lines = test_lines;
const test_modules reg_module = {ZM_UTIL_WIN32_REG};

bool key_exists(HKEY root, const std::string &path)
{
    HKEY k;
    if (RegOpenKeyExW(root, test_wide(path).c_str(), 0, KEY_READ, &k))
        return false;
    RegCloseKey(k);
    return true;
}

// The raw value: type and bytes; type REG_NONE with rc when it is missing.
struct raw_value {
    LONG rc;
    DWORD type;
    std::string bytes;
};

raw_value raw_get(HKEY root, const std::string &path, const char *name)
{
    raw_value v = {0, REG_NONE, ""};
    HKEY k;
    if ((v.rc = RegOpenKeyExW(root, test_wide(path).c_str(), 0, KEY_READ, &k)))
        return v;
    DWORD size = 0;
    std::wstring wn = test_wide(name);
    if (!(v.rc = RegQueryValueExW(k, wn.c_str(), NULL, &v.type, NULL, &size))) {
        v.bytes.resize(size);
        v.rc = RegQueryValueExW(k, wn.c_str(), NULL, &v.type, (BYTE *)&v.bytes[0], &size);
        v.bytes.resize(size);
    }
    RegCloseKey(k);
    return v;
}

void raw_set(HKEY root, const std::string &path, const char *name, DWORD type,
    const void *data, DWORD size)
{
    HKEY k;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(root, test_wide(path).c_str(), 0, NULL, 0,
        KEY_ALL_ACCESS, NULL, &k, NULL));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, test_wide(name).c_str(), 0, type,
        (const BYTE *)data, size));
    RegCloseKey(k);
}

// Stores exactly `size` bytes. RegSetValueExW under Wine adds a NUL to
// string data that lacks one, so the edge cases go through ntdll.
void raw_set_exact(HKEY root, const std::string &path, const wchar_t *name, DWORD type,
    const void *data, DWORD size)
{
    struct ustr {
        USHORT len, max;
        const wchar_t *buf;
    } n = {(USHORT)(wcslen(name) * 2), (USHORT)(wcslen(name) * 2), name};
    typedef LONG(NTAPI * set_fn)(HANDLE, ustr *, ULONG, ULONG, const void *, ULONG);
    set_fn set = (set_fn)(void *)GetProcAddress(GetModuleHandleW(L"ntdll.dll"),
        "NtSetValueKey");
    ASSERT_TRUE(set);
    HKEY k;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(root, test_wide(path).c_str(), 0, NULL, 0,
        KEY_ALL_ACCESS, NULL, &k, NULL));
    EXPECT_EQ(0, set(k, &n, 0, type, data, size));
    RegCloseKey(k);
}

class RegTest : public testing::Test {
  protected:
    std::string base; // below HKCU
    test_thresholds_saved thresholds;

    void SetUp() override
    {
        base = std::string("Software\\VimoTest\\") +
            testing::UnitTest::GetInstance()->current_test_info()->name();
        RegDeleteTreeW(HKEY_CURRENT_USER, test_wide(base).c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, test_wide(base).c_str());
        zerr_thresholds[ZM_INDEX(ZM_UTIL_WIN32_REG)] = L_DEBUG;
        lines.clear();
        zerr_sink_add(10, 7, test_capture_modules, (void *)&reg_module);
    }
    void TearDown() override
    {
        zerr_sink_del(test_capture_modules, (void *)&reg_module);
        RegDeleteTreeW(HKEY_CURRENT_USER, test_wide(base).c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, test_wide(base).c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\VimoTest");
    }
    std::string sub(const std::string &rel) { return base + "\\" + rel; }
};

// Each mode letter set asks for exactly its access; checked with the calls
// that need query, set and notify access on the key handle.
TEST_F(RegTest, ModeLettersGrantTheirAccess)
{
    ASSERT_EQ(0, reg_set_dword(HKEY_CURRENT_USER, base.c_str(), "v", 1));
    struct {
        const char *mode;
        bool read, write, notify;
    } cases[] = {
        {"r", true, false, true}, // read access includes notification
        {"w", false, true, false},
        {"wr", true, true, true},
        {"rw", true, true, true},
        {"s", false, true, false},
        {"sn", false, true, true},
        {"wn", false, true, true},
        {"r+", true, false, true},
    };
    for (auto &c : cases) {
        HKEY k = reg_open(HKEY_CURRENT_USER, base.c_str(), c.mode);
        ASSERT_TRUE(k) << c.mode;
        DWORD v, size = sizeof(v);
        EXPECT_EQ(c.read, !RegQueryValueExW(k, L"v", NULL, NULL, (BYTE *)&v, &size))
            << c.mode;
        v = 2;
        EXPECT_EQ(c.write, !RegSetValueExW(k, L"v", 0, REG_DWORD, (BYTE *)&v, sizeof(v)))
            << c.mode;
        HANDLE ev = CreateEventW(NULL, TRUE, FALSE, NULL);
        EXPECT_EQ(c.notify, !RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_LAST_SET,
            ev, TRUE)) << c.mode;
        reg_close(&k);
        EXPECT_EQ(k, nullptr);
        CloseHandle(ev);
    }
    HKEY none = nullptr;
    reg_close(&none); // a null key is left alone
    EXPECT_TRUE(lines.empty());
}

// A missing key: null and "not found" quietly without "+", created with it.
TEST_F(RegTest, OpenMissingKeyCreatesOnlyWithPlus)
{
    std::string path = sub("a\\b");
    zerrno_set(0);
    EXPECT_EQ(reg_open(HKEY_CURRENT_USER, path.c_str(), "wr"), nullptr);
    EXPECT_EQ(zerrno_get(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, path));
    HKEY k = reg_open(HKEY_CURRENT_USER, path.c_str(), "s+");
    ASSERT_TRUE(k);
    // The created key is opened with all access whatever the letters said.
    DWORD v, size = sizeof(v);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(k, L"x", NULL, NULL, (BYTE *)&v,
        &size));
    reg_close(&k);
    EXPECT_TRUE(key_exists(HKEY_CURRENT_USER, path));
    EXPECT_TRUE(lines.empty());
}

TEST_F(RegTest, ModeWithoutAccessIsFatal)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    for (const char *mode : {"", "+", "x+"}) {
        EXPECT_DEATH(reg_open(HKEY_CURRENT_USER, base.c_str(), mode),
            "no regkey mode specified") << mode;
    }
}

// The null root is the local machine.
TEST_F(RegTest, NullRootIsLocalMachine)
{
    const char *path = "SOFTWARE\\VimoTest\\NullRoot";
    ASSERT_EQ(0, reg_set_str(nullptr, path, "s", "machine"));
    raw_value v = raw_get(HKEY_LOCAL_MACHINE, path, "s");
    EXPECT_EQ(v.rc, 0);
    EXPECT_EQ(v.bytes.substr(0, 14), std::string("m\0a\0c\0h\0i\0n\0e\0", 14));
    char *s = nullptr;
    EXPECT_STREQ(reg_query_str(&s, nullptr, path, "s"), "machine");
    EXPECT_EQ(reg_query_dword(HKEY_LOCAL_MACHINE, path, "s"), 0u);
    EXPECT_EQ(0, reg_delete_key(nullptr, "SOFTWARE\\VimoTest", 1));
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\VimoTest"));
    str_free(&s);
}

// With an open key as root the value calls ignore the path and neither open
// nor create anything below it.
TEST_F(RegTest, OpenKeyRootIgnoresPath)
{
    HKEY k = z_RegCreateKey(HKEY_CURRENT_USER, base.c_str(), 1);
    ASSERT_TRUE(k);
    DWORD v = 7;
    EXPECT_EQ(0, z_RegSetValue(k, "not\\used", "n", REG_DWORD, &v, sizeof(v), "r"));
    EXPECT_EQ(0, reg_set_str(k, "not\\used", "s", "text"));
    EXPECT_EQ(raw_get(HKEY_CURRENT_USER, base, "n").bytes, std::string("\7\0\0\0", 4));
    EXPECT_EQ(reg_query_dword(k, "other", "n"), 7u);
    char *s = nullptr;
    EXPECT_STREQ(reg_query_str(&s, k, "other", "s"), "text");
    EXPECT_EQ(0, reg_delete_value(k, "missing\\key", "n"));
    EXPECT_EQ(raw_get(HKEY_CURRENT_USER, base, "n").rc, ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, sub("not")));
    EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, sub("other")));
    EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, sub("missing")));
    reg_close(&k);
    str_free(&s);
    EXPECT_TRUE(lines.empty());
}

TEST_F(RegTest, CreateKeyKeepOrClose)
{
    EXPECT_EQ(z_RegCreateKey(HKEY_CURRENT_USER, sub("closed\\deep").c_str(), 0), nullptr);
    EXPECT_TRUE(key_exists(HKEY_CURRENT_USER, sub("closed\\deep")));
    // An existing key opens as well.
    HKEY k = z_RegCreateKey(HKEY_CURRENT_USER, sub("closed").c_str(), 1);
    ASSERT_TRUE(k);
    HKEY child = z_RegCreateKey(k, "child", 1); // below an open key
    ASSERT_TRUE(child);
    reg_close(&child);
    reg_close(&k);
    EXPECT_TRUE(key_exists(HKEY_CURRENT_USER, sub("closed\\child")));
    EXPECT_TRUE(lines.empty());

    // A root that is no key.
    EXPECT_EQ(z_RegCreateKey((HKEY)(uintptr_t)0x1234, "refused", 1), nullptr);
    EXPECT_EQ(zerrno_get(), ERROR_INVALID_HANDLE);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].msg, "z_RegCreateKey: failed refused");
    EXPECT_EQ(lines[0].flags & L_MASK, L_ERR);
}

TEST_F(RegTest, EnumSubkeys)
{
    const char *names[] = {"alpha", "b\xc3\xa9ta", "gamma-longer-name"};
    for (const char *n : names)
        z_RegCreateKey(HKEY_CURRENT_USER, sub(n).c_str(), 0);
    HKEY k = reg_open(HKEY_CURRENT_USER, base.c_str(), "r");
    ASSERT_TRUE(k);
    std::vector<std::string> got;
    char *name = nullptr;
    int i = 0;
    for (; reg_enum_subkey(k, i, &name) == 0; i++)
        got.push_back(name);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, std::vector<std::string>(names, names + 3));
    EXPECT_EQ(reg_enum_subkey(k, 3, &name), 1);
    EXPECT_EQ(reg_enum_subkey(k, 100, &name), 1);
    reg_close(&k);
    // A key that cannot be queried.
    EXPECT_EQ(reg_enum_subkey((HKEY)(uintptr_t)0x1234, 0, &name), -1);
    str_free(&name);
    EXPECT_TRUE(lines.empty());
}

TEST_F(RegTest, DeleteKeyTrees)
{
    std::string deep = sub("tree\\one\\two\\three");
    ASSERT_EQ(0, reg_set_dword(HKEY_CURRENT_USER, deep.c_str(), "v", 1));
    ASSERT_EQ(0, reg_set_dword(HKEY_CURRENT_USER, sub("tree\\one").c_str(), "v", 1));
    z_RegCreateKey(HKEY_CURRENT_USER, sub("tree\\side").c_str(), 0);
    // Without the flag a key with sub-keys stays, with the system's code.
    int rc = reg_delete_key(HKEY_CURRENT_USER, sub("tree").c_str(), 0);
    EXPECT_GT(rc, 0);
    EXPECT_TRUE(key_exists(HKEY_CURRENT_USER, deep));
    EXPECT_EQ(0, reg_delete_key(HKEY_CURRENT_USER, sub("tree").c_str(), 1));
    EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, sub("tree")));
    // A leaf goes without the flag.
    z_RegCreateKey(HKEY_CURRENT_USER, sub("leaf").c_str(), 0);
    EXPECT_EQ(0, reg_delete_key(HKEY_CURRENT_USER, sub("leaf").c_str(), 0));
    EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, sub("leaf")));
    // Below an open key.
    z_RegCreateKey(HKEY_CURRENT_USER, sub("p\\q\\r").c_str(), 0);
    HKEY k = reg_open(HKEY_CURRENT_USER, base.c_str(), "wr");
    EXPECT_EQ(0, reg_delete_key(k, "p", 1));
    reg_close(&k);
    EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, sub("p")));
    EXPECT_TRUE(lines.empty());
    // A missing key: -1, nothing logged, its parent untouched.
    EXPECT_EQ(-1, reg_delete_key(HKEY_CURRENT_USER, sub("missing").c_str(), 1));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, reg_delete_key(HKEY_CURRENT_USER,
        sub("missing").c_str(), 0));
    EXPECT_TRUE(key_exists(HKEY_CURRENT_USER, base));
    EXPECT_TRUE(lines.empty());
}

TEST_F(RegTest, DeleteValue)
{
    ASSERT_EQ(0, reg_set_dword(HKEY_CURRENT_USER, base.c_str(), "v", 1));
    EXPECT_EQ(0, reg_delete_value(HKEY_CURRENT_USER, base.c_str(), "v"));
    EXPECT_EQ(raw_get(HKEY_CURRENT_USER, base, "v").rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, reg_delete_value(HKEY_CURRENT_USER, base.c_str(), "v"));
    // Under a missing key: the key is made (empty) on the way.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
        reg_delete_value(HKEY_CURRENT_USER, sub("made").c_str(), "v"));
    EXPECT_TRUE(key_exists(HKEY_CURRENT_USER, sub("made")));
    EXPECT_TRUE(lines.empty());
}

// Strings go in as UTF-16 without their NUL and come back whole, also when
// another writer stored them without one or with an odd byte count.
TEST_F(RegTest, StringValues)
{
    const char *text = "gr\xc3\xbc\xc3\x9f \xe2\x82\xac";
    ASSERT_EQ(0, reg_set_str(HKEY_CURRENT_USER, base.c_str(), "s", text));
    raw_value v = raw_get(HKEY_CURRENT_USER, base, "s");
    EXPECT_EQ(v.type, (DWORD)REG_SZ);
    std::wstring w = test_wide(text);
    // Handed over without the NUL; Wine's RegSetValueExW adds one itself.
    std::string want((const char *)w.c_str(), w.size() * 2);
    EXPECT_TRUE(v.bytes == want || v.bytes == want + std::string(2, '\0'));
    char *s = nullptr;
    int code = -5;
    EXPECT_STREQ(reg_query_str(&s, HKEY_CURRENT_USER, base.c_str(), "s", &code), text);
    EXPECT_EQ(code, 0);

    // The default value and an expandable string.
    ASSERT_EQ(0, reg_set_str(HKEY_CURRENT_USER, base.c_str(), nullptr, "dflt"));
    EXPECT_STREQ(reg_query_str(&s, HKEY_CURRENT_USER, base.c_str(), nullptr), "dflt");
    ASSERT_EQ(0, reg_set_str(HKEY_CURRENT_USER, base.c_str(), "x", "%TEMP%\\a", REG_EXPAND_SZ));
    EXPECT_EQ(raw_get(HKEY_CURRENT_USER, base, "x").type, (DWORD)REG_EXPAND_SZ);
    EXPECT_STREQ(reg_query_str(&s, HKEY_CURRENT_USER, base.c_str(), "x", &code,
        REG_EXPAND_SZ), "%TEMP%\\a");
    // The empty string.
    ASSERT_EQ(0, reg_set_str(HKEY_CURRENT_USER, base.c_str(), "e", ""));
    EXPECT_EQ(raw_get(HKEY_CURRENT_USER, base, "e").bytes, "");
    str_cpy(&s, "old");
    EXPECT_STREQ(reg_query_str(&s, HKEY_CURRENT_USER, base.c_str(), "e"), "");
    EXPECT_TRUE(lines.empty());

    // Stored without NUL, with one inside, and with an odd byte count by
    // another writer.
    raw_set_exact(HKEY_CURRENT_USER, base, L"raw", REG_SZ, L"abcdef", 12);
    ASSERT_EQ(raw_get(HKEY_CURRENT_USER, base, "raw").bytes.size(), 12u);
    EXPECT_STREQ(reg_query_str(&s, HKEY_CURRENT_USER, base.c_str(), "raw"), "abcdef");
    raw_set_exact(HKEY_CURRENT_USER, base, L"nul", REG_SZ, L"abc\0def", 16);
    EXPECT_STREQ(reg_query_str(&s, HKEY_CURRENT_USER, base.c_str(), "nul"), "abc");
    EXPECT_TRUE(lines.empty());
    raw_set_exact(HKEY_CURRENT_USER, base, L"odd", REG_SZ, L"abcd", 7);
    ASSERT_EQ(raw_get(HKEY_CURRENT_USER, base, "odd").bytes.size(), 7u);
    // The half unit at the end counts as a unit with a zero high byte.
    EXPECT_STREQ(reg_query_str(&s, HKEY_CURRENT_USER, base.c_str(), "odd"), "abcd");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].msg, "RegQueryValue(1) strange size 7 not % 2");
    EXPECT_EQ(lines[0].flags & L_MASK, L_ERR);
    str_free(&s);
}

// Typed reads: a value of another type reads as empty / 0 with the type
// mismatch logged; a missing value or key quietly, with the system's code.
TEST_F(RegTest, TypedReads)
{
    ASSERT_EQ(0, reg_set_dword(HKEY_CURRENT_USER, base.c_str(), "d", 0xfedcba98u));
    ASSERT_EQ(0, reg_set_str(HKEY_CURRENT_USER, base.c_str(), "s", "12"));
    EXPECT_EQ(raw_get(HKEY_CURRENT_USER, base, "d").type, (DWORD)REG_DWORD);
    EXPECT_EQ(reg_query_dword(HKEY_CURRENT_USER, base.c_str(), "d"), 0xfedcba98u);
    EXPECT_TRUE(lines.empty());

    struct {
        const char *what;
        std::string msg; // "" when nothing is logged
    } cases[] = {
        {"dword of string", "RegQueryValue(REG_DWORD) incorrect type: 1"},
        {"string of dword", "RegQueryValue(1) incorrect type: 4"},
        {"expand of string", "RegQueryValue(2) incorrect type: 1"},
        {"missing dword", ""},
        {"missing string", ""},
        {"string of missing key", ""},
    };
    char *s = nullptr;
    int code;
    for (auto &c : cases) {
        lines.clear();
        std::string what = c.what;
        code = -5;
        if (what == "dword of string") {
            EXPECT_EQ(reg_query_dword(HKEY_CURRENT_USER, base.c_str(), "s"), 0u);
        } else if (what == "string of dword") {
            EXPECT_STREQ(reg_query_str(&s, HKEY_CURRENT_USER, base.c_str(), "d", &code), "");
            EXPECT_EQ(code, 0);
        } else if (what == "expand of string") {
            EXPECT_STREQ(reg_query_str(&s, HKEY_CURRENT_USER, base.c_str(), "s", &code,
                REG_EXPAND_SZ), "");
        } else if (what == "missing dword") {
            EXPECT_EQ(reg_query_dword(HKEY_CURRENT_USER, base.c_str(), "none"), 0u);
        } else if (what == "missing string") {
            str_cpy(&s, "stale");
            EXPECT_STREQ(reg_query_str(&s, HKEY_CURRENT_USER, base.c_str(), "none", &code), "");
            EXPECT_EQ(code, ERROR_FILE_NOT_FOUND);
        } else {
            EXPECT_STREQ(reg_query_str(&s, HKEY_CURRENT_USER, sub("no").c_str(), "s", &code), "");
            EXPECT_EQ(code, -1);
            EXPECT_EQ(zerrno_get(), ERROR_FILE_NOT_FOUND);
        }
        if (c.msg.empty()) {
            EXPECT_TRUE(lines.empty()) << what;
        } else {
            ASSERT_EQ(lines.size(), 1u) << what;
            EXPECT_EQ(lines[0].msg, c.msg);
            EXPECT_EQ(lines[0].flags & L_MASK, L_ERR);
        }
    }
    str_free(&s);
}

// Raw reads keep type and size, end in zero bytes, and free what the out
// variable held before.
TEST_F(RegTest, QueryValueRaw)
{
    const unsigned char bin[] = {0, 1, 0, 0xff, 0x7f};
    DWORD type = 0, size = 0;
    void *data = malloc(16); // replaced, not leaked
    DWORD before = test_handle_count();
    ASSERT_EQ(0, z_RegSetValue(HKEY_CURRENT_USER, base.c_str(), "b", REG_BINARY, bin,
        sizeof(bin), "wr+"));
    ASSERT_EQ(0, reg_query_value(HKEY_CURRENT_USER, base.c_str(), "b", &type, &data, &size));
    EXPECT_EQ(type, (DWORD)REG_BINARY);
    ASSERT_EQ(size, sizeof(bin));
    EXPECT_EQ(0, memcmp(data, bin, sizeof(bin)));
    EXPECT_EQ(((unsigned char *)data)[5], 0);
    EXPECT_EQ(((unsigned char *)data)[6], 0);
    // A multi-string comes back with its own terminators.
    raw_set(HKEY_CURRENT_USER, base, "m", REG_MULTI_SZ, L"a\0bc\0", 12);
    ASSERT_EQ(0, reg_query_value(HKEY_CURRENT_USER, base.c_str(), "m", &type, &data, &size));
    EXPECT_EQ(type, (DWORD)REG_MULTI_SZ);
    EXPECT_EQ(std::wstring((wchar_t *)data, 6), std::wstring(L"a\0bc\0\0", 6));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, reg_query_value(HKEY_CURRENT_USER, base.c_str(), "none",
        &type, &data, &size));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(-1, reg_query_value(HKEY_CURRENT_USER, sub("none").c_str(), "b", &type, &data,
        &size));
    EXPECT_EQ(test_handle_count(), before);
    EXPECT_TRUE(lines.empty());
}

// The conversion buffers are per thread: threads writing and reading long
// values of their own at the same time each get their own text back.
TEST_F(RegTest, ThreadsKeepTheirOwnBuffers)
{
    struct job {
        std::string key, text;
        int bad;
    } jobs[3];
    HANDLE th[3];
    for (int i = 0; i < 3; i++) {
        jobs[i].key = sub("t" + std::to_string(i));
        jobs[i].text = std::string(200 + i * 50, (char)('a' + i)) + "\xc3\xa4";
        jobs[i].bad = 0;
        th[i] = CreateThread(NULL, 0, [](void *p) -> DWORD {
            job *j = (job *)p;
            char *s = nullptr;
            for (int n = 0; n < 200; n++) {
                reg_set_str(HKEY_CURRENT_USER, j->key.c_str(), j->text.c_str(),
                    j->text.c_str());
                if (j->text != reg_query_str(&s, HKEY_CURRENT_USER, j->key.c_str(),
                        j->text.c_str()))
                    j->bad++;
            }
            str_free(&s);
            return 0;
        }, &jobs[i], 0, NULL);
    }
    WaitForMultipleObjects(3, th, TRUE, INFINITE);
    for (int i = 0; i < 3; i++) {
        CloseHandle(th[i]);
        EXPECT_EQ(jobs[i].bad, 0) << i;
    }
}

// Repeating every operation leaves no key handle behind. A deliberate leak
// first shows that the count does move on this system.
TEST_F(RegTest, NoHandleGrowth)
{
    DWORD start = test_handle_count();
    HKEY leak = reg_open(HKEY_CURRENT_USER, "Software", "r");
    ASSERT_TRUE(leak);
    ASSERT_EQ(test_handle_count(), start + 1);
    reg_close(&leak);
    ASSERT_EQ(test_handle_count(), start);

    char *s = nullptr, *name = nullptr;
    void *data = nullptr;
    DWORD before = test_handle_count();
    for (int i = 0; i < 300; i++) {
        std::string k = sub("loop\\k" + std::to_string(i % 7));
        reg_set_dword(HKEY_CURRENT_USER, k.c_str(), "d", i);
        reg_set_str(HKEY_CURRENT_USER, k.c_str(), "s", "text");
        reg_query_dword(HKEY_CURRENT_USER, k.c_str(), "d");
        reg_query_dword(HKEY_CURRENT_USER, k.c_str(), "s"); // mismatch path
        reg_query_str(&s, HKEY_CURRENT_USER, k.c_str(), "s");
        reg_query_str(&s, HKEY_CURRENT_USER, k.c_str(), "missing");
        reg_query_value(HKEY_CURRENT_USER, k.c_str(), "d", NULL, &data, NULL);
        reg_delete_value(HKEY_CURRENT_USER, k.c_str(), "d");
        z_RegCreateKey(HKEY_CURRENT_USER, (k + "\\x\\y").c_str(), 0);
        HKEY h = reg_open(HKEY_CURRENT_USER, sub("loop").c_str(), "r");
        reg_enum_subkey(h, 0, &name);
        reg_close(&h);
        if (i % 7 == 6)
            reg_delete_key(HKEY_CURRENT_USER, sub("loop").c_str(), 1);
    }
    EXPECT_EQ(test_handle_count(), before);
    free(data);
    str_free(&s);
    str_free(&name);
}

// The installed version goes through the layer: counted only with the
// uninstall entry present, stored strings without NUL read whole.
TEST_F(RegTest, InstalledVersionReadsProductKey)
{
    raw_set(HKEY_LOCAL_MACHINE, PRODUCT_UNINSTALL_KEY, "DisplayName", REG_SZ, L"Vimo", 8);
    raw_set_exact(HKEY_LOCAL_MACHINE, PRODUCT_REG_KEY, L"" PRODUCT_REG_VERSION,
        REG_EXPAND_SZ, L"1.7.600", 14);
    const char *v = installed_version();
    ASSERT_TRUE(v);
    EXPECT_STREQ(v, "1.7.600");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"" PRODUCT_UNINSTALL_KEY);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"" PRODUCT_UNINSTALL_KEY);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"" PRODUCT_REG_KEY);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"" PRODUCT_REG_KEY);
    EXPECT_TRUE(lines.empty());
}

} // namespace
