// Copyright Vimo. Tests of the formatting core, dynamic strings and string
// lists.
#include "util/str.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "util/posix.h"
#include "util/io/vsock.h"
#include "util/zerr.h"

namespace {

// Compares the output of the formatting core, the dynamic strings and the string lists with exact
// expected text. F passes its arguments through vformat to fmt_core and returns a std::string, so
// tables of finished results can be handed to check_cases. The tests of %m first put a code in the
// error slot with zerrno_set and then check that formatting leaves it alone. The dynamic string
// tests also feed a string to itself, cross the size of the internal stack buffer and free twice.
// Temporary strings are checked within a ring, across threads and across a callee.
std::string vformat(const char *f, va_list ap)
{
    // Shared by all calls and overwritten by the next, which is why the result is returned as a
    // std::string copy. Not for use from several threads at once.
    static char buf[8192];
    int n = fmt_core(buf, sizeof(buf), f, ap);
    // The returned count is the uncut length, so this also fails for a text that does not fit the
    // buffer or that contains a zero byte.
    EXPECT_EQ((size_t)n, strlen(buf)) << f;
    return buf;
}

std::string F(const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    std::string r = vformat(f, ap);
    va_end(ap);
    return r;
}

// got owns its text because a table holds many results of F at the same time.
struct fmt_case {
    std::string got;
    const char *want;
};

void check_cases(const std::vector<fmt_case> &cases)
{
    // The table is built before any comparison, so a failure can only name the case by its index,
    // counted from 0.
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(StrFmt, IntegerConversions)
{
    // Length modifiers narrow the value first: 300 as hh is 300 - 256 = 44, and 70000 as h is
    // 70000 - 65536 = 4464. A precision switches off zero padding, so %08.3d of 7 gives five
    // spaces and 007. A negative star width means left alignment and a negative star precision
    // means none. Unknown conversions and a lone final percent sign are copied as they are.
    check_cases({
        {F("%d", 0), "0"},
        {F("%d", -42), "-42"},
        {F("%i", 42), "42"},
        {F("%5d", 42), "   42"},
        {F("%-5d|", 42), "42   |"},
        {F("%05d", -42), "-0042"},
        {F("%+d %+d", 5, -5), "+5 -5"},
        {F("% d", 5), " 5"},
        {F("%+ d", 5), "+5"},
        {F("%.3d", 7), "007"},
        {F("%.0d|", 0), "|"},
        {F("%8.3d", -7), "    -007"},
        {F("%08.3d", 7), "     007"},
        {F("%-05d|", 3), "3    |"},
        {F("%u", -1), "4294967295"},
        {F("%hhd", 300), "44"},
        {F("%hhu", -1), "255"},
        {F("%hd", 70000), "4464"},
        {F("%hu", -1), "65535"},
        {F("%ld", -5L), "-5"},
        {F("%lu", 4000000000UL), "4000000000"},
        {F("%lld", INT64_MIN), "-9223372036854775808"},
        {F("%llu", UINT64_MAX), "18446744073709551615"},
        {F("%zu", (size_t)-1), "18446744073709551615"},
        {F("%zd", (ptrdiff_t)-3), "-3"},
        {F("%td", (ptrdiff_t)-4), "-4"},
        {F("%jd", (intmax_t)INT64_MAX), "9223372036854775807"},
        {F("%I64d %I32d", (long long)1 << 40, 9), "1099511627776 9"},
        {F("%Ld", -8589934592LL), "-8589934592"},
        {F("%x %X", 255, 255), "ff FF"},
        {F("%#x %#X", 255, 255), "0xff 0XFF"},
        {F("%#x", 0), "0"},
        {F("%#08x", 255), "0x0000ff"},
        {F("%llx", 0x123456789abcULL), "123456789abc"},
        {F("%o %#o %#o", 8, 8, 0), "10 010 0"},
        {F("%#.0o", 0), "0"},
        {F("%#.3o", 8), "010"},
        {F("%*d", 4, 1), "   1"},
        {F("%*d|", -4, 1), "1   |"},
        {F("%.*d", 3, 1), "001"},
        {F("%.*d", -1, 1), "1"},
        {F("%d%%", 100), "100%"},
        {F("%5%"), "%"},
        {F("a%yb"), "a%yb"},
        {F("%-3y|"), "%-3y|"},
        {F("tail %"), "tail %"},
    });
}

TEST(StrFmt, CharacterStringPointerConversions)
{
    // Wide text comes out as UTF-8, and width and precision count its bytes. The character 0xe9
    // takes two bytes, so %3lc adds one space. %.4ls keeps only that character, because the next
    // one needs three bytes and is not split. Here %hs takes a wide string, a null string prints
    // as (NULL), and %p writes hex digits without a prefix or leading zeros.
    check_cases({
        {F("%c", 'A'), "A"},
        {F("%3c|%-3c|", 'x', 'y'), "  x|y  |"},
        {F("%lc", 'A'), "A"},
        {F("%lc", 0xe9), "\xc3\xa9"},
        {F("%hc", 0x20ac), "\xe2\x82\xac"},
        {F("%3lc|", 0xe9), " \xc3\xa9|"},
        {F("%s", "abc"), "abc"},
        {F("%5s|%-5s|", "ab", "cd"), "   ab|cd   |"},
        {F("%.2s", "abc"), "ab"},
        {F("%.*s", 1, "abc"), "a"},
        {F("%.*s", -1, "abc"), "abc"},
        {F("%*s|", -3, "a"), "a  |"},
        {F("%s", (char *)NULL), "(NULL)"},
        {F("%8s", (char *)NULL), "  (NULL)"},
        {F("%hs", L"wide"), "wide"},
        {F("%ls", L"\u00e9\u20ac"), "\xc3\xa9\xe2\x82\xac"},
        {F("%.4ls", L"\u00e9\u20ac"), "\xc3\xa9"},
        {F("%6ls|%-4ls|", L"ab", L"c"), "    ab|c   |"},
        {F("%ls", (wchar_t *)NULL), "(NULL)"},
        {F("%p", (void *)0x1234abcdULL), "1234abcd"},
        {F("%p", (void *)0xfedcba9876543210ULL), "fedcba9876543210"},
        {F("%p", (void *)NULL), "0"},
        {F("%6p|", (void *)0xabc), "   abc|"},
    });
}

TEST(StrFmt, FloatingPointConversions)
{
    // Exact ties round to the even digit: 2.5 gives 2, 3.5 gives 4 and 2.25 gives 2.2. Zero
    // padding goes after the sign and the 0x prefix, but infinity is padded with spaces. The 1e300
    // case checks only the length: 301 digits, the point and one decimal make 303.
    check_cases({
        {F("%f", 1.5), "1.500000"},
        {F("%.2f", 3.14159), "3.14"},
        {F("%.0f %.0f", 2.5, 3.5), "2 4"},
        {F("%#.0f", 2.0), "2."},
        {F("%8.3f|", -1.5), "  -1.500|"},
        {F("%08.3f", -1.5), "-001.500"},
        {F("%-8.1f|", 2.25), "2.2     |"},
        {F("%+.1f % .1f", 2.0, 2.0), "+2.0  2.0"},
        {F("%e", 12345.678), "1.234568e+04"},
        {F("%.2E", 0.000123), "1.23E-04"},
        {F("%g %g %g", 0.0001, 1e-5, 123456789.0), "0.0001 1e-05 1.23457e+08"},
        {F("%G", 1e20), "1E+20"},
        {F("%#g", 1.0), "1.00000"},
        {F("%a", 1.0), "0x1p+0"},
        {F("%.1A", 1.5), "0X1.8P+0"},
        {F("%010a", -1.0), "-0x0001p+0"},
        {F("%Lf", 1.25L), "1.250000"},
        {F("%.3Le", 12345.6789L), "1.235e+04"},
        {F("%f %F", INFINITY, INFINITY), "inf INF"},
        {F("%6f|%-6f|", -INFINITY, INFINITY), "  -inf|inf   |"},
        {F("%06f", INFINITY), "   inf"},
        {F("%f", NAN), "nan"},
        {F("%.1f", 1e300).size() == 303 ? "long" : "short", "long"},
        {F("%*.*f", 7, 2, 1.0), "   1.00"},
    });
}

TEST(StrFmt, GroupingByThousands)
{
    // The commas count towards the width: 12,345 has six characters, so a width of 10 adds four
    // spaces. Only the integer part is grouped, and the flag has no effect on hex or exponent
    // forms.
    check_cases({
        {F("%'d", 1234567), "1,234,567"},
        {F("%'d", -1234), "-1,234"},
        {F("%'d %'d", 123, 0), "123 0"},
        {F("%'u", 1000), "1,000"},
        {F("%'lld", 1234567890123LL), "1,234,567,890,123"},
        {F("%'10d|", 12345), "    12,345|"},
        {F("%'-10d|", 12345), "12,345    |"},
        {F("%'.2f", 1234567.891), "1,234,567.89"},
        {F("%'f", -999.5), "-999.500000"},
        {F("%'12.1f|", 1234.5), "     1,234.5|"},
        {F("%'x", 0x12345), "12345"},
        {F("%'e", 12345.0), "1.234500e+04"},
    });
}

TEST(StrFmt, EscapingForms)
{
    check_cases({
        {F("%3.s", "a b&c/d"), "a+b%26c%2fd"},
        {F("%3.s", "x,y.z"), "x,y.z"},
        {F("%3.s", "_.-~AZaz09"), "_.-~AZaz09"},
        {F("%3.s", "\xc3\xa9?=\x7f"), "%c3%a9%3f%3d%7f"},
        {F("%3.s|", (char *)NULL), "|"},
        {F("%5.s", "a\n"), "\"a\\n\""},
        {F("%5.s", "\xc3\xa9"), "\"\\u00c3\\u00a9\""},
        {F("%5.s", "q\"\\\r\t\x1f/"), "\"q\\\"\\\\\\r\\u0009\\u001f/\""},
        {F("%5.s", ""), "\"\""},
        {F("%5.s", (char *)NULL), "null"},
        {F("%1.s", "x y"), "x y"},
        {F("[%1.s]", (char *)NULL), "[]"},
        {F("[%s]", (char *)NULL), "[(NULL)]"},
        // Only the bare form selects an escape; anything else is a width.
        {F("[%2.s]", "abc"), "[  ]"},
        {F("[%-3.s]", "abc"), "[   ]"},
        {F("[%3.0s]", "abc"), "[   ]"},
        {F("[%3.1s]", "abc"), "[  a]"},
        {F("%2$3.s %1$5.s", "a\n", "a b"), "a+b \"a\\n\""},
    });
}

TEST(StrFmt, PositionalArguments)
{
    // Width and precision may name their arguments too: %2$*1$d prints argument 2 in the width
    // given by argument 1. In %1$*2$.*3$s the width -6 aligns to the left and the precision 3
    // keeps abc, giving three letters and three spaces. An argument may be used twice or passed
    // over, and a dollar sign outside a conversion is plain text.
    check_cases({
        {F("%2$s %1$s", "a", "b"), "b a"},
        {F("%1$d %1$d", 5), "5 5"},
        {F("%2$*1$d|", 5, 42), "   42|"},
        {F("%3$.*1$f %2$s", 2, "x", 3.14159), "3.14 x"},
        {F("%2$lld %1$f %3$s", 1.5, 1LL << 40, "z"),
            "1099511627776 1.500000 z"},
        {F("%3$s %1$s", "a", 7, "c"), "c a"},
        {F("%3$Lf %2$hhd %1$c", 'q', 300, 2.5L), "2.500000 44 q"},
        {F("%1$'d %1$x %%", 4096), "4,096 1000 %"},
        {F("%1$*2$.*3$s|", "abcdef", -6, 3), "abc   |"},
        {F("$1 %d$", 4), "$1 4$"},
    });
}

TEST(StrFmt, CountConversion)
{
    int n = -1;
    signed char hh = -1;
    long long ll = -1;
    size_t z = 0;
    // Each count covers the text written before it, 3, 5, 6 and 6 characters, and is stored in the
    // size its modifier names.
    EXPECT_EQ(F("abc%nde%hhnf%lln%zn", &n, &hh, &ll, &z), "abcdef");
    EXPECT_EQ(n, 3);
    EXPECT_EQ(hh, 5);
    EXPECT_EQ(ll, 6);
    EXPECT_EQ(z, 6u);
    // The count covers what was cut off as well.
    char small[4];
    // Only 123 and the terminator fit into four bytes, yet n must receive 6.
    fmt(small, sizeof(small), "%s%n", "123456", &n);
    EXPECT_EQ(n, 6);
}

// A logging-style caller: hands its own list to the formatter through %v.
std::string wrap(const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    std::string r = F("<%v>", f, &ap);
    va_end(ap);
    return r;
}

std::string wrap2(const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    // Nests two levels: wrap formats this text with its own %v, and the inner %v then reads the
    // list of wrap2's caller. For %d+%d with 1 and 2 the inner text is 1+2, then [1+2|end], then
    // the same in angle brackets.
    std::string r = wrap("[%v|%s]", f, &ap, "end");
    va_end(ap);
    return r;
}

std::string twice(const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    // Both %v conversions are given the same list, and the 9 after them shows that each takes
    // exactly two arguments.
    std::string r = F("%v %v %d", f, &ap, f, &ap, 9);
    va_end(ap);
    return r;
}

std::string wrap_str(const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    char *s = NULL;
    // Goes through str_fmt rather than F, so a text of 128 characters or more is formatted twice
    // from the same list.
    str_fmt(&s, "%s:%v!", "pre", f, &ap);
    va_end(ap);
    std::string r = s;
    str_free(&s);
    return r;
}

TEST(StrFmt, NestedFormats)
{
    EXPECT_EQ(wrap("%s-%d", "x", 5), "<x-5>");
    EXPECT_EQ(wrap2("%d+%d", 1, 2), "<[1+2|end]>");
    // Each %v reads a copy: the caller's list can be formatted again.
    EXPECT_EQ(twice("%s%d", "a", 1), "a1 a1 9");
    EXPECT_EQ(wrap("%2$s%1$s", "b", "a"), "<ab>");
    // Long enough that the result cannot fit the 128-byte stack buffer of the dynamic strings.
    std::string big(300, 'y');
    // A long text takes the second pass, which must see the same list.
    EXPECT_EQ(wrap_str("%s|%d", big.c_str(), 7), "pre:" + big + "|7!");
    // A null format with a null list prints nothing.
    EXPECT_EQ(F("<%v>", (char *)NULL, (va_list *)NULL), "<>");
}

TEST(StrFmt, CoreCutsToTheBuffer)
{
    char buf[16];
    // The fill makes any write past the given size visible.
    memset(buf, 'X', sizeof(buf));
    // The size includes the terminator: of 20 characters nine are kept, the zero goes to buf[9]
    // and buf[10] stays untouched. The result is still the full 20.
    EXPECT_EQ(fmt(buf, 10, "%s%s", "0123456789", "abcdefghij"), 20);
    EXPECT_STREQ(buf, "012345678");
    EXPECT_EQ(buf[10], 'X');
    // With size 0 nothing is written and the buffer may be null, so the call only measures: 5 + 1
    // + 14 = 20.
    EXPECT_EQ(fmt(NULL, 0, "%d-%s", 12345, "abcdefghijklmn"), 20);
    memset(buf, 'X', sizeof(buf));
    // A size of 1 leaves room for the terminator alone.
    EXPECT_EQ(fmt(buf, 1, "%s", "abc"), 3);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 'X');
    // Padding and escapes are cut the same way.
    EXPECT_EQ(fmt(buf, 4, "%10d", 1), 10);
    EXPECT_STREQ(buf, "   ");
    // Two bytes of six characters each plus two quotes make 14. The cut may fall inside an escape,
    // as the four characters kept here show.
    EXPECT_EQ(fmt(buf, 5, "%5.s", "\xc3\xa9"), 14);
    EXPECT_STREQ(buf, "\"\\u0");
    EXPECT_EQ(fmt(buf, sizeof(buf), "%s", ""), 0);
    EXPECT_STREQ(buf, "");
}

// A fresh directory under the temporary directory for one test.
class StrTempDir : public testing::Test {
  protected:
    void SetUp() override
    {
        wchar_t tmp[MAX_PATH];
        ASSERT_TRUE(GetTempPathW(MAX_PATH, tmp));
        // The process id and tick count keep runs apart. If the directory exists all the same,
        // creating it fails and the assertion stops the test.
        swprintf(dir, MAX_PATH, L"%lsstr_test_%lu_%lu", tmp,
            GetCurrentProcessId(), GetTickCount());
        ASSERT_TRUE(CreateDirectoryW(dir, NULL));
    }
    // RemoveDirectoryW removes only an empty directory, so a test must delete the files it made.
    void TearDown() override { RemoveDirectoryW(dir); }
    wchar_t dir[MAX_PATH];
};

TEST_F(StrTempDir, ErrorTextOfTheSlot)
{
    std::wstring path = std::wstring(dir) + L"\\missing.txt";
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_EQ(h, INVALID_HANDLE_VALUE);
    zerrno_set((int)GetLastError());
    ASSERT_EQ(zerrno_get(), 2);
    // The thread's last error now differs from the slot, which still holds 2. This shows that %m
    // reads the slot, and the checks below that formatting changes neither.
    SetLastError(1234);
    std::string m = F("%m");
    EXPECT_EQ(zerrno_get(), 2);
    EXPECT_EQ(GetLastError(), 1234u);
    wchar_t w[128];
    // Fetches the expected text from the system itself, so the test does not depend on its
    // wording.
    DWORD wn = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM |
        FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK, NULL, 2,
        1033, w, 128, NULL);
    ASSERT_GT(wn, 0u);
    // FORMAT_MESSAGE_MAX_WIDTH_MASK turns the message's line ending into spaces, which %m is
    // expected to leave out.
    while (wn && w[wn - 1] == L' ')
        wn--;
    w[wn] = 0;
    char *text = utf16_to_utf8(w);
    EXPECT_EQ(m, std::string("2 ") + text);
    // utf16_to_utf8 returns heap memory that the caller frees.
    free(text);
    EXPECT_NE(m.back(), ' ');
    printf("%%m for code 2: \"%s\"\n", m.c_str());
    // No argument is taken: the next conversion gets the first one.
    EXPECT_EQ(F("%m|%s|%-3m|", "x").substr(m.size()), "|x|" + m + "|");
}

TEST(StrFmt, ErrorTextWithoutSystemText)
{
    // The slot is put back at the end so that the odd codes do not reach later tests.
    int saved = zerrno_get();
    zerrno_set(987654321);
    // Without a system text only the number is printed, with no space after it.
    EXPECT_EQ(F("[%m]"), "[987654321]");
    zerrno_set(-5);
    EXPECT_EQ(F("%m"), "-5");
    zerrno_set(saved);
}

// The runtime's own codes and the Windows codes of the same numbers each
// print what they are.
TEST_F(StrTempDir, ErrorTextTellsOwnCodesFromWindowsCodes)
{
    // Builds the expected Windows text for a code. If the system has none, wn is 0 and the result
    // is an empty string, which the assertion before the loop catches.
    auto system_text = [](DWORD code) {
        wchar_t w[128];
        DWORD wn = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM |
            FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK, NULL, code,
            1033, w, 128, NULL);
        while (wn && w[wn - 1] == L' ')
            wn--;
        w[wn] = 0;
        char *t = utf16_to_utf8(w);
        std::string r = t;
        free(t);
        return r;
    };
    // A real sharing violation, through the file layer.
    std::wstring held = std::wstring(dir) + L"\\held";
    // Share mode 0 refuses every other open while this handle exists, so the z_open below must
    // fail.
    HANDLE h = CreateFileW(held.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
        FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char *held8 = utf16_to_utf8(held.c_str());
    int fd = z_open(held8, Z_O_RDONLY | Z_O_BINARY, 0);
    // Read at once, before the clean-up calls get a chance to change the slot.
    int sharing = zerrno_get();
    free(held8);
    // Closed before the delete, which the unshared handle would otherwise block, leaving a file
    // that keeps TearDown from removing the directory.
    CloseHandle(h);
    DeleteFileW(held.c_str());
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(sharing, ERROR_SHARING_VIOLATION);

    // Expected form of an own code: the full number as stored in the slot, a space and the errno
    // text.
    auto own = [](int code, const char *text) { return std::to_string(code) + " " + text; };
    // The codes 13, 32 and 38 must give Windows texts, while the runtime's own codes give errno
    // texts. The last two entries have no text at all and print as bare numbers.
    const struct {
        int code;
        std::string want;
    } cases[] = {
        {ERROR_INVALID_DATA, "13 " + system_text(ERROR_INVALID_DATA)},
        {sharing, "32 " + system_text(ERROR_SHARING_VIOLATION)},
        {ERROR_HANDLE_EOF, "38 " + system_text(ERROR_HANDLE_EOF)},
        {Z_EACCES, own(Z_EACCES, "Permission denied")},
        {VSOCK_EPIPE, own(VSOCK_EPIPE, "Broken pipe")},
        {Z_ENAMETOOLONG, own(Z_ENAMETOOLONG, "Filename too long")},
        {Z_ENOSYS, own(Z_ENOSYS, "Function not implemented")},
        {ZERRNO_POSIX(129), own(ZERRNO_POSIX(129), "Operation not supported")},
        // an errno value without a text, and an HRESULT with bit 29
        {ZERRNO_POSIX(999), std::to_string(ZERRNO_POSIX(999))},
        {(int)0xa0000063u, std::to_string((int)0xa0000063u)},
    };
    // An empty system text would make the expected strings above end in a bare space, so its
    // absence is reported here first.
    for (DWORD code : {ERROR_INVALID_DATA, ERROR_SHARING_VIOLATION, ERROR_HANDLE_EOF})
        ASSERT_FALSE(system_text(code).empty()) << code;
    for (const auto &c : cases) {
        // Adds the code to the message of any failure in this round.
        SCOPED_TRACE(c.code);
        zerrno_set(c.code);
        EXPECT_EQ(F("%m"), c.want);
        EXPECT_EQ(zerrno_get(), c.code);
    }
}

TEST(StrDynamic, FormatReplaceAndAppend)
{
    char *s = NULL;
    EXPECT_STREQ(str_fmt(&s, "%s-%d", "ab", 5), "ab-5");
    EXPECT_STREQ(str_catfmt(&s, "+%03d", 7), "ab-5+007");
    // The old text may be an argument.
    EXPECT_STREQ(str_fmt(&s, "%s|%s", s, s), "ab-5+007|ab-5+007");
    // The argument is the string being extended: its first four characters, ab-5, are formatted
    // before the reallocation can move them.
    EXPECT_STREQ(str_catfmt(&s, "%.4s", s), "ab-5+007|ab-5+007ab-5");
    str_free(&s);
    EXPECT_EQ(s, nullptr);
    // Appending nothing to a null string still gives an owned empty string, not null.
    EXPECT_STREQ(str_catfmt(&s, "%s", ""), "");
    str_free(&s);
}

TEST(StrDynamic, LongTextsAroundTheStackBuffer)
{
    // These lengths surround the 128-byte stack buffer: 127 characters plus the terminator just
    // fit, 128 need the second pass. The append below is one character longer, so there 127
    // already takes the second pass.
    for (size_t n : {126u, 127u, 128u, 129u, 5000u}) {
        std::string big(n, 'q');
        char *s = NULL;
        str_fmt(&s, "%s", big.c_str());
        EXPECT_EQ(s, big) << n;
        str_catfmt(&s, "%s%d", big.c_str(), 1);
        EXPECT_EQ(s, big + big + "1") << n;
        str_free(&s);
    }
    std::string big(4000, 'z');
    char *s = NULL;
    // Escaping adds two quotes, so the length has to come from the formatted result, not from the
    // argument.
    str_fmt(&s, "%5.s", big.c_str());
    EXPECT_EQ(s, "\"" + big + "\"");
    str_free(&s);
}

TEST(StrDynamic, CopyAndConcatenate)
{
    char *s = NULL;
    EXPECT_STREQ(str_cpy(&s, "hello"), "hello");
    EXPECT_STREQ(str_cat(&s, " world"), "hello world");
    // The source is the tail of the string itself, world, and must survive the reallocation.
    EXPECT_STREQ(str_cat(&s, s + 6), "hello worldworld");
    EXPECT_STREQ(str_ncpy(&s, "abcdef", 3), "abc");
    EXPECT_STREQ(str_ncpy(&s, "ab", 10), "ab");
    // The source lies in the old string, which may be freed only after the copy.
    EXPECT_STREQ(str_cpy(&s, s + 1), "b");
    EXPECT_STREQ(str_cpy(&s, NULL), "");
    EXPECT_STREQ(str_cat(&s, NULL), "");
    str_free(&s);
    EXPECT_STREQ(str_cat(&s, "x"), "x");
    str_free(&s);
    // str_free leaves the variable null, so a second call does nothing.
    str_free(&s);
}

TEST(StrDynamic, TemporaryRing)
{
    std::vector<const char *> v;
    // The loop runs a single sv_fmt call site, so all SV_RING results share one ring and fill it
    // exactly. One more round would overwrite the first.
    for (int i = 0; i < SV_RING; i++)
        v.push_back(sv_fmt("t%d", i));
    for (int i = 0; i < SV_RING; i++)
        EXPECT_EQ(std::string(v[i]), "t" + std::to_string(i));
    std::string big(500, 'r');
    // Inner and outer call are separate places with separate rings, so the inner result stays
    // valid while the outer one is formatted.
    EXPECT_EQ(std::string(sv_fmt("%s%s", big.c_str(), sv_fmt("%d", 1))),
        big + "1");
    // Each thread has its own ring, freed when the thread ends.
    std::string other;
    // The text is copied into other inside the thread, because its ring is freed when the thread
    // ends.
    std::thread t([&] { other = sv_fmt("%s-%d", "thread", 2); });
    t.join();
    EXPECT_EQ(other, "thread-2");
}

// Formats more temporary strings than a ring holds, as a callee might.
const char *format_many(void)
{
    // Goes round this call's ring twice. The return below is another call site and has its own
    // ring.
    for (int i = 0; i < 2 * SV_RING; i++)
        sv_fmt("callee %d", i);
    return sv_fmt("callee done");
}

TEST(StrDynamic, TemporaryOutlivesItsCalleesFormatting)
{
    // Kept as a bare pointer on purpose: the many calls in format_many use other rings and must
    // not overwrite it.
    const char *mine = sv_fmt("caller %d", 7);
    std::string theirs = format_many();
    EXPECT_STREQ(mine, "caller 7");
    EXPECT_EQ(theirs, "callee done");
}

TEST(StrLines, AddCountFree)
{
    char **l = NULL;
    EXPECT_EQ(lines_count(l), 0);
    lines_add(&l, "one");
    lines_add(&l, "");
    char buf[] = "three";
    lines_add(&l, buf);
    // Changing the buffer after the call shows that the list holds its own copy.
    buf[0] = 'T';
    ASSERT_EQ(lines_count(l), 3);
    EXPECT_STREQ(l[0], "one");
    EXPECT_STREQ(l[1], "");
    EXPECT_STREQ(l[2], "three");
    // The terminating null has to follow the last string, as lines_count and lines_free stop
    // there.
    EXPECT_EQ(l[3], nullptr);
    lines_free(&l);
    EXPECT_EQ(l, nullptr);
    // The first call left the list null, so freeing it again does nothing.
    lines_free(&l);
}

} // namespace
