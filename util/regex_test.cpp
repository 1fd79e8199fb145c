// Copyright Vimo. Tests of regular expressions and globs.
#include "util/regex.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/testdata.h"
#include "util/zerr.h"

namespace {

// Checks pattern translation, error reporting, capture groups and globs through the public
// functions, against the real library. Most cases sit in tables of pattern, text and expected
// result, run through z_regex_test, which compiles afresh for each row. Refused patterns are
// observed through a log sink that collects into test_lines, and the group and glob tests free the
// returned memory themselves.
TEST(Regex, Translation)
{
    struct { const char *pattern, *text; int match; } cases[] = {
        {"abc", "xabcx", 1},
        {"abc", "xABCx", 0},
        {"\\iabc", "xABCx", 1},
        {"\\i^a[b-c]+$", "ABbC", 1},
        // "\i" only counts at the start.
        {"x\\iabc", "XIABC", 0},
        {"a\\tb", "a\tb", 1},
        {"a\\tb", "atb", 0},
        {"^a\\r\\nb$", "a\r\nb", 1},
        {"[\\t]", "\t", 1},
        // Other pairs pass through: an escaped dot, an escaped backslash.
        {"a\\.b", "a.b", 1},
        {"a\\.b", "axb", 0},
        {"a\\\\n", "a\\n", 1},
        {"a\\\\n", "a\n", 0},
        {"\\<foo\\>", "a foo b", 1},
        {"\\<foo\\>", "foo", 1},
        {"\\<foo\\>", "afoo", 0},
        {"\\<foo\\>", "foo_", 0},
        {"\\<foo\\>", "foo-bar", 1},
        {"[[:<:]]foo[[:>:]]", "a foo b", 1},
        {"[[:<:]]foo[[:>:]]", "xfoo", 0},
        {"[[:<:]]foo[[:>:]]", "foox", 0},
        {"\\i[[:<:]]FOO", "x.foo", 1},
        {"(ab|cd){2}", "xcdab", 1},
    };
    for (auto &c : cases)
        EXPECT_EQ(z_regex_test(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(Regex, RefusedPattern)
{
    // The captured lines are shared state, so leftovers from another test would upset the counts
    // below.
    test_lines.clear();
    zerr_sink_add(10, 7, test_capture, NULL);
    EXPECT_EQ(z_regex_compile("a(b", Z_RE_QUIET), nullptr);
    EXPECT_TRUE(test_lines.empty());
    EXPECT_EQ(z_regex_compile("a(b", 0), nullptr);
    // The sink comes off before the assertions, because a failing ASSERT leaves the function at
    // once and would keep the sink installed.
    zerr_sink_del(test_capture, NULL);
    ASSERT_EQ(test_lines.size(), 1u);
    EXPECT_EQ(test_lines[0].module(), ZM_INDEX(ZM_UTIL_STR));
    EXPECT_TRUE(test_lines[0].perr());
    // The same event raised directly gives the same line.
    zerr_sink_add(10, 7, test_capture, NULL);
    zerr_perr(ZM_UTIL_STR, "regex_compiling", 1, L_ERR,
        "error compiling %s regex", "a(b");
    zerr_sink_del(test_capture, NULL);
    ASSERT_EQ(test_lines.size(), 2u);
    EXPECT_EQ(test_lines[0].msg, test_lines[1].msg);
    EXPECT_EQ(test_lines[0].msg.rfind("perr regex_compiling ", 0), 0u);
    // An unclosed bracket does not compile, and z_regex_test reports that as 0, the same as no
    // match.
    EXPECT_EQ(z_regex_test("[", "["), 0);
}

// Runs one compiled expression against several texts with the same list variable, the way a caller
// would reuse both.
TEST(Regex, CaptureGroups)
{
    z_regex *re = z_regex_compile("^([a-z]+)-([0-9]+)?(x)?(y*)$", 0);
    ASSERT_TRUE(re);
    char **g = NULL;
    // Groups 2 and 3 take no part here, while group 4 matches an empty run. All three come back as
    // "", so a caller cannot tell the two situations apart.
    ASSERT_EQ(z_regex_match(re, "abc-", &g), 1);
    ASSERT_TRUE(g);
    std::vector<std::string> got;
    for (char **p = g; *p; p++)
        got.push_back(*p);
    std::vector<std::string> want = {"abc-", "abc", "", "", ""};
    EXPECT_EQ(got, want);

    // g still holds the five strings of the first match; passing it again hands them back to be
    // freed.
    ASSERT_EQ(z_regex_match(re, "q-42xyy", &g), 1);
    got.clear();
    for (char **p = g; *p; p++)
        got.push_back(*p);
    want = {"q-42xyy", "q", "42", "x", "yy"};
    EXPECT_EQ(got, want);

    // The old list is freed first; no match leaves none.
    EXPECT_EQ(z_regex_match(re, "-", &g), 0);
    EXPECT_EQ(g, nullptr);
    EXPECT_EQ(z_regex_match(re, "a-1", NULL), 1);
    z_regex_free(re);
    z_regex_free(NULL);

    // Without parentheses the list holds the whole match and then the null end.
    re = z_regex_compile("b+", 0);
    ASSERT_EQ(z_regex_match(re, "abbbc", &g), 1);
    ASSERT_TRUE(g && g[0] && !g[1]);
    EXPECT_STREQ(g[0], "bbb");
    // No further match will release this list, so the strings go first and then the array that
    // points to them.
    for (char **p = g; *p; p++)
        free(*p);
    free(g);
    z_regex_free(re);
}

TEST(Glob, ToRegex)
{
    char *re = z_glob_to_regex("*.txt");
    EXPECT_STREQ(re, "^(\\./)?[^/]*\\.txt$");
    free(re);
    // "**" between slashes keeps both slashes, so this expression needs at least "a/" and "/b"
    // with a separate slash each.
    re = z_glob_to_regex("a/**/b?");
    EXPECT_STREQ(re, "^(\\./)?a/.*/b[^/]$");
    free(re);
}

// Feeds the generated expression back into the matcher, so that anchoring, slash handling and the
// optional "./" are checked by effect and not by spelling.
TEST(Glob, Matching)
{
    struct { const char *glob, *text; int match; } cases[] = {
        {"*.txt", "a.txt", 1},
        {"*.txt", ".txt", 1},
        {"*.txt", "./a.txt", 1},
        {"*.txt", "a/b.txt", 0},
        {"*.txt", "a.txt.bak", 0},
        {"*.txt", "xa.txt", 1},
        {"*.txt", "axtxt", 0},
        {"**.txt", "a/b.txt", 1},
        {"**/b.txt", "a/c/b.txt", 1},
        {"**", "", 1},
        {"a?c", "abc", 1},
        {"a?c", "a/c", 0},
        {"a?c", "ac", 0},
        {"x.y", "xzy", 0},
        // Anything else is expression syntax.
        {"[ab]*", "b1", 1},
        {"[ab]*", "c1", 0},
        {"(foo|bar).exe", "bar.exe", 1},
        {"setup", "old_setup", 0},
        {"setup", "setup", 1},
    };
    for (auto &c : cases) {
        char *re = z_glob_to_regex(c.glob);
        EXPECT_EQ(z_regex_test(re, c.text), c.match) << c.glob << " ~ " << c.text;
        free(re);
    }
}

} // namespace
