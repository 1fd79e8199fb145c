// Copyright Vimo. Tests of the UTF-8/UTF-16 conversions, which file paths
// and every other text share.
#include "util/utf8.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {

TEST(Utf8, Utf8ToUtf16)
{
    struct {
        const char *in;
        std::vector<unsigned> want;
    } cases[] = {
        {"", {}},
        {"Az", {0x41, 0x7a}},
        {"\xc3\xa9", {0xe9}},
        {"\xdf\xbf", {0x7ff}},
        {"\xe2\x82\xac", {0x20ac}},
        {"\xef\xbf\xbf", {0xffff}},
        // Beyond the BMP: the lead byte goes, the rest are stray bytes.
        {"a\xf0\x9f\x98\x80z", {0x61, 0x9f, 0x98, 0x80, 0x7a}},
        {"\xff", {}},
        {"\x80\xbf", {0x80, 0xbf}},
        {"\xc3" "A", {0xc3, 0x41}},
        {"\xe2\x82" "A", {0xe2, 0x82, 0x41}},
        {"\xe2\x82", {0xe2, 0x82}},
        {"\xc3", {0xc3}},
        // An overlong NUL would cut the text short: its bytes stay strays.
        {"a\xc0\x80" "b", {0x61, 0xc0, 0x80, 0x62}},
        {"a\xe0\x80\x80", {0x61, 0xe0, 0x80, 0x80}},
        {"\xc1\x81", {0x41}},
    };
    for (auto &c : cases) {
        wchar_t *w = utf8_to_utf16(c.in);
        ASSERT_NE(w, nullptr);
        std::vector<unsigned> got;
        for (wchar_t *p = w; *p; p++)
            got.push_back((uint16_t)*p);
        EXPECT_EQ(got, c.want) << c.in;
        free(w);
        wchar_t buf[16];
        EXPECT_EQ(utf8_to_utf16_buf(buf, c.in), c.want.size());
        EXPECT_EQ(utf8_to_utf16_buf(NULL, c.in), c.want.size());
    }
    EXPECT_EQ(utf8_to_utf16(NULL), nullptr);
}

TEST(Utf8, Utf16ToUtf8)
{
    struct {
        std::vector<wchar_t> in;
        const char *want;
    } cases[] = {
        {{}, ""},
        {{0x41, 0x7f}, "A\x7f"},
        {{0x80}, "\xc2\x80"},
        {{0xe9}, "\xc3\xa9"},
        {{0x7ff}, "\xdf\xbf"},
        {{0x800}, "\xe0\xa0\x80"},
        {{0x20ac}, "\xe2\x82\xac"},
        {{0xffff}, "\xef\xbf\xbf"},
        // A surrogate pair stays two separate three-byte sequences.
        {{0xd83d, 0xde00}, "\xed\xa0\xbd\xed\xb8\x80"},
    };
    for (auto &c : cases) {
        std::vector<wchar_t> in = c.in;
        in.push_back(0);
        char *s = utf16_to_utf8(in.data());
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, c.want);
        free(s);
        char buf[16];
        EXPECT_EQ(utf16_to_utf8_buf(buf, in.data()), strlen(c.want));
        EXPECT_STREQ(buf, c.want);
    }
    EXPECT_EQ(utf16_to_utf8(NULL), nullptr);
    // BMP text survives the round trip.
    const char *text = "caf\xc3\xa9 \xe2\x82\xac 100 \xe4\xb8\xad";
    wchar_t *w = utf8_to_utf16(text);
    char *back = utf16_to_utf8(w);
    EXPECT_STREQ(back, text);
    free(w);
    free(back);
}

} // namespace
