// Copyright Vimo. Tests of process spawning, quoting, word splitting and HTTP
// dates. The children are tests/helpers_sys/sys_child.exe; files live in a
// fresh scratch directory per test.
#include "util/sys.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/testdata.h"
#include "util/file.h"
#include "util/posix.h"
#include "util/str.h"
#include "util/zerr.h"

namespace {

// A vector is compared by value, and a failed expectation prints both lists in full.
typedef std::vector<std::string> words_t;

// The lines of the spawning modules logged while a test runs.
std::vector<test_line> &lines = test_lines;
// The fixture hands its address to the log sink, so it has to outlive the tests. ZM_UTIL is in the
// list because date_parse logs under it.
const test_modules sys_modules = {ZM_UTIL_SYS, ZM_UTIL_WIN32, ZM_UTIL};

// Looks for the whole message. The module and the level are packed into one flags value, so each
// is taken out before it is compared.
bool logged_line(int module, int level, const std::string &msg)
{
    for (const test_line &l : lines) {
        if (ZM_INDEX(l.flags) == ZM_INDEX(module) && (l.flags & L_MASK) == level &&
            l.msg == msg)
            return true;
    }
    return false;
}

// For messages that end in the system's error text, which the tests cannot know word for word.
bool logged_prefix(int module, int level, const std::string &prefix)
{
    for (const test_line &l : lines) {
        if (ZM_INDEX(l.flags) == ZM_INDEX(module) && (l.flags & L_MASK) == level &&
            l.msg.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

// Streamed into failed expectations, since the log usually holds the reason why a child did not
// start.
std::string dump_log(void)
{
    std::string s;
    for (const test_line &l : lines)
        s += l.msg + "\n";
    return s;
}

// A null list and an empty one both give an empty vector, so expectations need not tell them
// apart.
words_t to_words(char **l)
{
    words_t w;
    for (int i = 0; l && l[i]; i++)
        w.push_back(l[i]);
    return w;
}

// A string list owned by the test.
struct list_t {
    // Stays null when there are no words, so list_t({}) also shows how the code under test takes a
    // null list.
    char **l = nullptr;
    explicit list_t(const words_t &w)
    {
        for (const std::string &s : w)
            lines_add(&l, s.c_str());
    }
    // The struct owns the list. A copy would free the same list again, so it is passed on through
    // its pointer l.
    ~list_t() { lines_free(&l); }
};

// The bare path, for CopyFileA and ShellExecute; command lines need it wrapped in q().
std::string child(void)
{
    return test_exe_dir() + "/helpers_sys/sys_child.exe";
}

// A file that cannot be read gives a marker instead of an empty string, so tests can tell "no
// file" from "nothing written".
std::string slurp(const std::string &path)
{
    char *buf = nullptr;
    int64_t len = 0;
    file_read_all(&buf, path.c_str(), "rbN", &len);
    if (!buf)
        return "<missing>";
    std::string s(buf, (size_t)len);
    str_free(&buf);
    return s;
}

// ASSERT_EQ returns from this helper only. The calling test goes on after a failure, though it is
// marked as failed.
void make_file(const std::string &path, const std::string &data)
{
    ASSERT_EQ(file_write_all(path.c_str(), data.data(), (int64_t)data.size(), "wb"), 0) << path;
}

// Adds the quotes and escapes nothing, which is enough for the slash-only paths used here.
std::string q(const std::string &s)
{
    return "\"" + s + "\"";
}

// The function's result points into `out`, so it is copied into r before the buffer is freed.
std::string quoted(char *(*fn)(char **, const char *), const char *s)
{
    char *out = nullptr;
    std::string r = fn(&out, s);
    str_free(&out);
    return r;
}

// Asks the system's own parser, which makes it a check that does not depend on this module's
// splitter.
words_t windows_argv(const std::string &line)
{
    char **l = nullptr;
    cmdline_to_argv(&l, line.c_str());
    words_t w = to_words(l);
    lines_free(&l);
    return w;
}

// Fixture for the tests that start children or look at the log. Each test begins with an empty
// captured log and a scratch directory, and the sink is removed at its end so that nothing is
// recorded between tests.
class SysTest : public testing::Test {
  protected:
    void SetUp() override
    {
        // Several tests look for info lines such as "sys_exec(...)", so the threshold has to let
        // them through.
        zerr_thresholds[ZM_INDEX(ZM_UTIL_SYS)] = L_INFO;
        // The captured lines are shared by the whole program; without this a test could find a
        // message left by an earlier one.
        lines.clear();
        zerr_sink_add(10, 7, test_capture_modules, (void *)&sys_modules);
        // Slashes only: the command texts below drop backslashes.
        dir = scratch_dir();
        for (char &c : dir) {
            if (c == '\\')
                c = '/';
        }
    }
    void TearDown() override
    {
        zerr_sink_del(test_capture_modules, (void *)&sys_modules);
    }
    std::string path(const char *name) { return dir + "/" + name; }
    test_thresholds_saved thresholds;
    std::string dir;
};

// Four characters get a backslash inside the quotes: the dollar sign, the backquote, the double
// quote and the backslash. Others, such as a blank, a semicolon or an apostrophe, only cause the
// quoting. An empty word must become a pair of quotes, or it would vanish from the line.
TEST(SysQuote, ShellWords)
{
    static const struct {
        const char *in, *out;
    } cases[] = {
        {"file.txt", "file.txt"},
        {"c:/x_y-z.1", "c:/x_y-z.1"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"a$b", "\"a\\$b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\b", "\"a\\\\b\""},
        {"a`b`", "\"a\\`b\\`\""},
        {"it's", "\"it's\""},
        {"a;b|c&d", "\"a;b|c&d\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(quoted(quote_sh, c.in), c.out) << c.in;
    EXPECT_EQ(quoted(quote_sh, nullptr), "\"\"");
}

// exec_parsed quotes the entries of its argument list in place, so the source may be the very
// string that the result replaces.
TEST(SysQuote, ShellWordInPlace)
{
    char *s = nullptr;
    str_cpy(&s, "a b");
    EXPECT_STREQ(quote_sh(&s, s), "\"a b\"");
    str_cpy(&s, "plain");
    EXPECT_STREQ(quote_sh(&s, s), "plain");
    str_free(&s);
}

// Here an inner quote is doubled rather than escaped, and backslashes stay single unless a quote
// follows them. In a\"b the backslash becomes two and the quote becomes two, giving "a\\""b".
TEST(SysQuote, CommandLineWords)
{
    static const struct {
        const char *in, *out;
    } cases[] = {
        {"file.txt", "file.txt"},
        {"it's", "it's"},
        {"/c", "/c"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"a\\b", "\"a\\b\""},
        {"a&b", "\"a&b\""},
        // Backslashes in front of a quote are doubled so that they stay
        // backslashes, the closing quote included.
        {"C:\\dir with blank\\", "\"C:\\dir with blank\\\\\""},
        {"a\\\"b", "\"a\\\\\"\"b\""},
        {"x\\\\ y", "\"x\\\\ y\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(quoted(quote_cmd, c.in), c.out) << c.in;
}

// Each quoted word reads back as itself through the system's parser, and
// does not swallow the word after it. (Doubled quotes are the interpreter's
// form: the system's parser leaves quoted mode after a doubled quote, so a
// word that ends in a quote, such as "\"", does not read back there.)
TEST(SysQuote, CommandLineWordsRoundTrip)
{
    static const char *const cases[] = {
        "plain", "", "a b", "say \"hi\"", "C:\\dir with blank\\", "\\\\server\\share",
        "ends with two\\\\", " lead", "tab\there", "caf\xc3\xa9 x", "x\\\\ y",
    };
    for (const char *c : cases) {
        std::string line = "prog " + quoted(quote_cmd, c) + " next";
        words_t want = {"prog", c, "next"};
        EXPECT_EQ(windows_argv(line), want) << line;
    }
}

// A word made only of token characters stays bare; a separator, a control character or a byte
// above 127 causes quoting, with backslashes only before quotes and backslashes. Unlike the shell
// form, an empty text stays empty.
TEST(SysQuote, HttpTokens)
{
    static const struct {
        const char *in, *out;
    } cases[] = {
        {"gzip", "gzip"},
        {"a-b_c.d!#$%&'*+^`|~", "a-b_c.d!#$%&'*+^`|~"},
        {"", ""},
        {"a b", "\"a b\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"a/b", "\"a/b\""},
        {"k=v", "\"k=v\""},
        {"a;b", "\"a;b\""},
        {"<x>", "\"<x>\""},
        {"{x}", "\"{x}\""},
        {"[x]", "\"[x]\""},
        {"a?b", "\"a?b\""},
        {"a@b,c:d", "\"a@b,c:d\""},
        {"tab\t", "\"tab\t\""},
        {"del\x7f", "\"del\x7f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(quoted(quote_http_token, c.in), c.out) << c.in;
}

TEST(SysQuote, ShellList)
{
    char *out = nullptr;
    list_t l({"echo", "a b", "", "$HOME"});
    EXPECT_STREQ(quote_sh_list(&out, l.l), "echo \"a b\" \"\" \"\\$HOME\"");
    // `out` still holds the list from above, so an empty result also shows that the old text is
    // replaced.
    list_t none({});
    EXPECT_STREQ(quote_sh_list(&out, none.l), "");
    str_free(&out);
}

// The program word gets backslashes, and quotes where it needs them, in all three kinds; the kinds
// differ in the arguments. CMDLINE_QUOTE_CMD quotes them only when the program is cmd, in any
// letter case and with or without a path or .exe, so cmdx.exe does not count. With
// CMDLINE_QUOTE_NONE an empty argument leaves just two blanks in a row.
TEST(SysCmdline, Build)
{
    static const struct {
        words_t args;
        int kind;
        const char *out;
    } cases[] = {
        {{"C:/Program Files/x/a.exe", "-x", "a b"}, CMDLINE_QUOTE_NONE,
            "\"C:\\Program Files\\x\\a.exe\" -x a b"},
        {{"C:/Program Files/x/a.exe", "-x", "a b", ""}, CMDLINE_QUOTE_ALL,
            "\"C:\\Program Files\\x\\a.exe\" -x \"a b\" \"\""},
        {{"C:/Program Files/x/a.exe", "a b"}, CMDLINE_QUOTE_CMD,
            "\"C:\\Program Files\\x\\a.exe\" a b"},
        {{"C:/Windows/System32/CMD.EXE", "/c", "echo a&b", ""}, CMDLINE_QUOTE_CMD,
            "\"C:\\Windows\\System32\\CMD.EXE\" /c \"echo a&b\" \"\""},
        {{"cmd", "/c", "x y"}, CMDLINE_QUOTE_CMD, "cmd /c \"x y\""},
        {{"c:/bin/cmdx.exe", "x y"}, CMDLINE_QUOTE_CMD, "\"c:\\bin\\cmdx.exe\" x y"},
        {{"prog"}, CMDLINE_QUOTE_ALL, "prog"},
        {{"prog", "a", "", "b"}, CMDLINE_QUOTE_NONE, "prog a  b"},
    };
    char *out = nullptr;
    for (const auto &c : cases) {
        list_t l(c.args);
        EXPECT_STREQ(cmdline_build(&out, l.l, c.kind), c.out) << c.args[0];
    }
    str_free(&out);
}

// What the built line means to the system's own parser.
TEST(SysCmdline, BuildReadsBack)
{
    words_t args = {"C:/Program Files/x/a.exe", "-x", "a b", "", "say \"hi\"",
        "C:\\dir with blank\\", "last"};
    list_t l(args);
    char *out = nullptr;
    cmdline_build(&out, l.l, CMDLINE_QUOTE_ALL);
    words_t got = windows_argv(out);
    // The program word is the only one that comes back changed, with its slashes turned round.
    args[0] = "C:\\Program Files\\x\\a.exe";
    EXPECT_EQ(got, args) << out;
    str_free(&out);
}

// Shows why a program path with blanks has to be quoted. For an unquoted line Windows tries the
// text up to each blank as a program, so a file called dir.exe is found before "dir with
// blank\a.exe".
TEST_F(SysTest, ProgramUnderPathWithBlanks)
{
    std::string blank = path("dir with blank");
    ASSERT_EQ(mkdir_p(blank.c_str(), 0777), 0);
    ASSERT_TRUE(CopyFileA(child().c_str(), (blank + "/a.exe").c_str(), FALSE));
    // The program Windows would run for the unquoted line: it takes "with"
    // as its mode and exits with 99.
    ASSERT_TRUE(CopyFileA(child().c_str(), path("dir.exe").c_str(), FALSE));
    list_t l({blank + "/a.exe", "exit", "7"});
    char *cmd = nullptr;
    cmdline_build(&cmd, l.l, CMDLINE_QUOTE_ALL);
    // Passed through "%s" so that a percent sign in the scratch path is not read as a format.
    EXPECT_EQ(sys_exec("%s", cmd), 7) << cmd;
    std::string unquoted = blank + "/a.exe exit 7";
    for (char &c : unquoted) {
        if (c == '/')
            c = '\\';
    }
    // 99 can only come from dir.exe, because a.exe would have returned the 7 it was asked for.
    EXPECT_EQ(sys_exec("%s", unquoted.c_str()), 99) << "the unquoted line ran a.exe";
    str_free(&cmd);
}

// With `keep` set, the backslashes stay in the words: C:\x is read as C:x without it and as C:\x
// with it. A backslash also escapes inside single quotes, one at the very end of the text stays,
// and quoted parts that touch join, so a"b c"d is the single word ab cd.
TEST(SysCmdline, Split)
{
    static const struct {
        const char *in;
        int keep;
        words_t out;
    } cases[] = {
        {"a 'b c' d\\ e", 0, {"a", "b c", "d e"}},
        {"\"\"", 0, {""}},
        {"a \"\" ''", 0, {"a", "", ""}},
        {"a\\\"b", 0, {"a\"b"}},
        {"a\\\"b", 1, {"a\\\"b"}},
        {"x\\", 0, {"x\\"}},
        {"\"a'b\" 'a\"b'", 0, {"a'b", "a\"b"}},
        {"a\"b c\"d", 0, {"ab cd"}},
        {"  \t\r\n a  \n b ", 0, {"a", "b"}},
        {"'a\\'b'", 0, {"a'b"}},
        {"\"a\\\"b\"", 1, {"a\\\"b"}},
        {"C:\\\\dir C:\\x", 0, {"C:\\dir", "C:x"}},
        {"C:\\\\dir C:\\x", 1, {"C:\\\\dir", "C:\\x"}},
        {"\\ a", 0, {" a"}},
        {"", 0, {}},
        {"   ", 0, {}},
    };
    char **out = nullptr;
    for (const auto &c : cases) {
        EXPECT_EQ(cmdline_split(&out, c.in, c.keep), 0) << c.in;
        EXPECT_EQ(to_words(out), c.out) << c.in << " keep " << c.keep;
    }
    for (const char *bad : {"\"abc", "'a", "a \"b\" 'c", "\"x\\\""}) {
        // Puts an old entry into the list, so the null expected below proves that a failed split
        // also drops what was there before. In the last text the final quote is escaped and
        // therefore closes nothing.
        lines_add(&out, "stale");
        EXPECT_EQ(cmdline_split(&out, bad, 0), -1) << bad;
        EXPECT_EQ(out, nullptr) << bad;
    }
    lines_free(&out);
}

// Where both syntaxes mean the same (blanks, double quotes, an escaped
// quote) the splitter agrees with the system's parser.
TEST(SysCmdline, SplitAgreesWithSystemParser)
{
    static const char *const cases[] = {
        "a b  c", "\"a b\" c", "a\\\"b", "\"x y\"z", "\"\" x", "p\"q r\"s",
    };
    char **out = nullptr;
    for (const char *c : cases) {
        ASSERT_EQ(cmdline_split(&out, c, 0), 0) << c;
        words_t sys = windows_argv(std::string("prog ") + c);
        // The system's parser reads the first word of a line by rules of its own. A dummy program
        // goes in front so that the words under test are ordinary arguments, and it is taken off
        // again here.
        sys.erase(sys.begin());
        EXPECT_EQ(to_words(out), sys) << c;
    }
    lines_free(&out);
}

// NAME=value counts as an assignment only in front of the program, and the name may not start with
// a digit, so 1A=x is the program itself. From the first redirection on, all words go to the
// redirection list, even the plain x, which redir_run would then refuse.
TEST(SysCmdline, Parse)
{
    static const struct {
        const char *in;
        words_t env, argv, redir;
    } cases[] = {
        {"A=1 _B2='x y' prog arg 2>err.txt", {"A=1", "_B2=x y"}, {"prog", "arg"}, {"2>err.txt"}},
        {"prog a=b", {}, {"prog", "a=b"}, {}},
        {"1A=x prog", {}, {"1A=x", "prog"}, {}},
        {"prog > 'out file' 2>&1 x", {}, {"prog"}, {">", "out file", "2>&1", "x"}},
        {"prog <in >>log", {}, {"prog"}, {"<in", ">>log"}},
        {"X=1", {"X=1"}, {}, {}},
        {"X= prog", {"X="}, {"prog"}, {}},
        {"C:\\\\dir\\\\p.exe", {}, {"C:\\dir\\p.exe"}, {}},
        {"", {}, {}, {}},
    };
    char **env = nullptr, **argv = nullptr, **redir = nullptr;
    for (const auto &c : cases) {
        ASSERT_EQ(cmdline_parse(c.in, &env, &argv, &redir), 0) << c.in;
        EXPECT_EQ(to_words(env), c.env) << c.in;
        EXPECT_EQ(to_words(argv), c.argv) << c.in;
        EXPECT_EQ(to_words(redir), c.redir) << c.in;
    }
    // The open quote comes after a valid assignment and a program, yet neither is handed back: a
    // failed parse gives no partial result.
    EXPECT_EQ(cmdline_parse("A=1 prog \"open", &env, &argv, &redir), -1);
    EXPECT_EQ(env, nullptr);
    EXPECT_EQ(argv, nullptr);
    EXPECT_EQ(redir, nullptr);
}

TEST(SysCmdline, ToArgv)
{
    words_t want = {"p", "a b", "c\"d", "e\\f"};
    EXPECT_EQ(windows_argv("p \"a b\" c\\\"d e\\f"), want);
    char **l = nullptr;
    // A null line means the command line of the running test, so its first word has to contain the
    // name of the test program.
    cmdline_to_argv(&l, nullptr);
    ASSERT_GE(lines_count(l), 1);
    std::string self = l[0];
    EXPECT_NE(self.find("util_sys_test"), std::string::npos) << self;
    lines_free(&l);
}

// The dates sit at edges of the calendar arithmetic: day 0, the leap day of a century year that
// has one, the first second that does not fit a signed 32-bit count, and the last second before
// 2100.
TEST(SysDate, FormatHttp)
{
    static const struct {
        int64_t t;
        const char *out;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {2147483648LL, "Tue, 19 Jan 2038 03:14:08 GMT"},
        {4102444799LL, "Thu, 31 Dec 2099 23:59:59 GMT"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(date_format_http(c.t), c.out) << c.t;
    // Eight results stay valid together.
    const char *r[8];
    // The first result is read after seven more calls. A ninth call on this thread would reuse its
    // buffer.
    for (int i = 0; i < 8; i++)
        r[i] = date_format_http(i * 86400);
    EXPECT_STREQ(r[0], "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_STREQ(r[7], "Thu, 08 Jan 1970 00:00:00 GMT");
}

// The two forms with their optional parts. The years 68 and 69 stand on either side of the century
// rule: the first becomes 2068, the second 1969 and so -1.
TEST_F(SysTest, DateParse)
{
    static const struct {
        const char *in;
        int64_t t;
    } cases[] = {
        {"6-Nov-94 08:49:37", 784111777},
        {"06-Nov-1994 08:49:37", 784111777},
        {"1994-11-06 08:49:37.000", 784111777},
        {"1994-11-06 08:49:37 .000", 784111777},
        {"1994-11-06 08:49:37", 784111777},
        {"1994-11-06 08:49", 784111740},
        {"1994-11-06", 784080000},
        {"  06-nov-1994", 784080000},
        {"06-November-1994", 784080000},
        {"6-Nov-94 08:49:37  ", 784111777},
        {"01-Jan-68", 3092601600LL},
        {"1970-01-01 00:00:01", 1},
        {"2038-01-19 03:14:08", 2147483648LL},
        {"", 0},
        {"   ", 0},
        {"0000-00-00", 0},
        {"0000-00-00 00:00:00", 0},
        {"01-Jan-69", -1},
        {"1969-12-31 23:59:59", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(date_parse(c.in), c.t) << c.in;
    // Neither an empty text, the zero date nor a date before 1970 counts as malformed, so none of
    // them may be logged.
    EXPECT_TRUE(lines.empty()) << dump_log();
    // Each entry breaks one rule. "06-Nov-19940" leaves a digit after the four of the year, ".000"
    // is refused after the day-first form, and "08:" is no complete time. The first entry shows
    // that the output of date_format_http is not accepted as input.
    static const char *const bad[] = {
        "Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06x", "06-Nov-19940",
        "1994-13-01", "1994-11-32", "06-Nov-94 08:49:37.000", "1994-11-06 25:00", "06-Xyz-94",
        "1994-11-06 08:", "1994/11/06",
    };
    for (const char *b : bad) {
        // Cleared for each text, so that a message from the one before cannot satisfy the check.
        lines.clear();
        EXPECT_EQ(date_parse(b), 0) << b;
        EXPECT_TRUE(logged_line(ZM_UTIL, L_ERR, std::string("invalid date format: ") + b)) << b;
    }
}

// Only code 3 is changed on its way back. A child that really exits with 22 gives 22, so it stays
// distinct from the -22 that stands for 3.
TEST_F(SysTest, ExitCodes)
{
    static const struct {
        const char *code;
        int rc;
    } cases[] = {
        {"0", 0}, {"1", 1}, {"2", 2}, {"3", -22}, {"22", 22}, {"255", 255},
    };
    for (const auto &c : cases) {
        lines.clear();
        std::string cmd = q(child()) + " exit " + c.code;
        EXPECT_EQ(sys_exec("%s exit %s", q(child()).c_str(), c.code), c.rc) << c.code;
        EXPECT_EQ(sys_exec_last_code(), c.rc);
        EXPECT_TRUE(logged_line(ZM_UTIL_SYS, L_INFO, "sys_exec(" + cmd + ")")) << dump_log();
    }
    lines.clear();
    // A program that does not exist is reported at three levels, first by spawn_process, then by
    // sys_exec_bg and last by sys_exec. The first two messages end in system text, hence the
    // prefix checks.
    std::string missing = q(path("missing.exe"));
    EXPECT_EQ(sys_exec("%s x", missing.c_str()), -1);
    EXPECT_EQ(sys_exec_last_code(), -1);
    EXPECT_TRUE(logged_prefix(ZM_UTIL_SYS, L_ERR, "CreateProcess failed: ")) << dump_log();
    EXPECT_TRUE(logged_prefix(ZM_UTIL_SYS, L_ERR, "failed CreateProcess(" + missing + " x): "))
        << dump_log();
    EXPECT_TRUE(logged_line(ZM_UTIL_SYS, L_INFO, "failed sys_exec_bg(" + missing + " x)"))
        << dump_log();
}

// The child is asked to sleep for two minutes under a limit of two seconds. Its pid file lets the
// test find the process afterwards, since sys_exec has closed its own handle by then.
TEST_F(SysTest, TimeLimitTerminatesChild)
{
    // Expects the start value, so a test that changes the limit has to put it back.
    EXPECT_EQ(sys_exec_set_timeout(2), 0);
    std::string pidfile = path("pid");
    int rc = sys_exec("%s sleep 120000 %s", q(child()).c_str(), q(pidfile).c_str());
    // Reset before the results are checked, because the limit holds for the whole process and
    // would reach the later tests.
    EXPECT_EQ(sys_exec_set_timeout(0), 2);
    EXPECT_EQ(rc, -9);
    EXPECT_EQ(sys_exec_last_code(), -9);
    // The child writes its pid first thing; when it was ended before that, it
    // is gone all the same.
    std::string pid = slurp(pidfile);
    if (pid == "<missing>" || pid.empty())
        return;
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
        (DWORD)atoi(pid.c_str()));
    if (!h)
        return; // no such process any more
    // TerminateProcess only starts the ending and sys_exec does not wait for it to finish, so the
    // process may still be there for a moment.
    EXPECT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(h, &code));
    // The code sys_exec passes to TerminateProcess. It shows that the child was ended and did not
    // run out by itself.
    EXPECT_EQ(code, 22u);
    CloseHandle(h);
}

TEST_F(SysTest, TimeLimitNotReached)
{
    sys_exec_set_timeout(60);
    EXPECT_EQ(sys_exec("%s exit 5", q(child()).c_str()), 5);
    sys_exec_set_timeout(0);
}

TEST_F(SysTest, BackgroundPlain)
{
    HANDLE h = sys_exec_bg((q(child()) + " exit 4").c_str());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A failed start gives INVALID_HANDLE_VALUE and never null; both are ruled out before the
    // handle is waited on.
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(h, &code);
    EXPECT_EQ(code, 4u);
    CloseHandle(h);
    // "|" followed by anything but a mode is a plain command line.
    lines.clear();
    EXPECT_EQ(sys_exec_bg("|x foo"), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(logged_prefix(ZM_UTIL_SYS, L_ERR, "failed CreateProcess(|x foo): ")) << dump_log();
    // Without a blank after it, even a real mode name is taken as the name of a program.
    EXPECT_EQ(sys_exec_bg("|d"), INVALID_HANDLE_VALUE);
}

// The direct mode: parsed words, the arguments quoted as shell words.
TEST_F(SysTest, DirectModeArguments)
{
    std::string out = path("out");
    // The child prints one argument per line, so the empty word must show up as an empty line. The
    // output path is quoted for the splitter, which takes the quotes off again.
    EXPECT_EQ(sys_exec("|d %s args a 'b c' '' >%s", q(child()).c_str(), q(out).c_str()), 0);
    EXPECT_EQ(slurp(out), "a\nb c\n\n");
}

// Runs a child through each form of redirection and reads the files it leaves. The target is
// written in the same word or after a blank, and the descriptor is given or left to its default.
TEST_F(SysTest, Redirections)
{
    std::string c = q(child()), out = q(path("out")), err = q(path("err")), in = path("in");
    EXPECT_EQ(sys_exec("|d %s out one >%s", c.c_str(), out.c_str()), 0) << dump_log();
    EXPECT_EQ(slurp(path("out")), "one\n");
    EXPECT_EQ(sys_exec("|d %s out two >> %s", c.c_str(), out.c_str()), 0) << dump_log();
    EXPECT_EQ(sys_exec("|d %s out three 1>>%s", c.c_str(), out.c_str()), 0) << dump_log();
    // The child knows nothing of append mode, so the three lines survive only because redir_run
    // moves to the end of the file before each start.
    EXPECT_EQ(slurp(path("out")), "one\ntwo\nthree\n");
    EXPECT_EQ(sys_exec("|d %s out four > %s", c.c_str(), out.c_str()), 0) << dump_log();
    EXPECT_EQ(slurp(path("out")), "four\n");

    make_file(in, "from a file\nsecond line\n");
    EXPECT_EQ(sys_exec("|d %s cat <%s >%s", c.c_str(), q(in).c_str(), out.c_str()), 0)
        << dump_log();
    EXPECT_EQ(slurp(path("out")), "from a file\nsecond line\n");
    // The second input redirection is the ignored "!setsid" word, so the child must still read the
    // file named by the first.
    EXPECT_EQ(sys_exec("|d %s cat 0<%s <!setsid >%s", c.c_str(), q(in).c_str(),
        out.c_str()), 0) << dump_log();
    EXPECT_EQ(slurp(path("out")), "from a file\nsecond line\n");

    // The order matters, since 2>&1 copies what stdout is at that point. Both handles share one
    // file position, so the second line follows the first and does not overwrite it.
    EXPECT_EQ(sys_exec("|d %s both >%s 2>&1", c.c_str(), out.c_str()), 0) << dump_log();
    EXPECT_EQ(slurp(path("out")), "out\nerr\n");
    EXPECT_EQ(sys_exec("|d %s both >%s 2>%s", c.c_str(), out.c_str(), err.c_str()), 0)
        << dump_log();
    EXPECT_EQ(slurp(path("out")), "out\n");
    EXPECT_EQ(slurp(path("err")), "err\n");
    EXPECT_EQ(sys_exec("|d %s both 2>/dev/null >%s", c.c_str(), out.c_str()), 0) << dump_log();
    EXPECT_EQ(slurp(path("out")), "out\n");
    // stderr to a descriptor above 2 of this process.
    int fd = z_open(path("fd").c_str(), Z_O_WRONLY | Z_O_CREAT | Z_O_TRUNC | Z_O_BINARY, 0664);
    // Descriptors up to 2 would be looked up among the child's slots, so the test needs a higher
    // one to reach the other branch.
    ASSERT_GT(fd, 2);
    EXPECT_EQ(sys_exec("|d %s err viafd 2>&%d", c.c_str(), fd), 0) << dump_log();
    // Closing it here takes nothing from the child, which wrote through its own copy and has
    // already ended.
    z_close(fd);
    EXPECT_EQ(slurp(path("fd")), "viafd\n");
}

TEST_F(SysTest, RedirectionToRawHandle)
{
    // FALSE makes the handle not inheritable. The child can use it only because redir_run hands on
    // an inheritable copy.
    SECURITY_ATTRIBUTES sa = {sizeof(sa), NULL, FALSE};
    HANDLE f = CreateFileA(path("raw").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
        CREATE_ALWAYS, 0, NULL);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    // The word holds just the number of the handle, in decimal as redir_run reads it, so f has to
    // stay open until the process has been started.
    std::string word = ">&h" + std::to_string((uintptr_t)f);
    list_t redir({word});
    std::string cmd = q(child()) + " out raw";
    HANDLE h = spawn_process(cmd.c_str(), nullptr, nullptr, redir.l, 1, 0, nullptr);
    ASSERT_NE(h, nullptr) << dump_log();
    EXPECT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
    CloseHandle(h);
    CloseHandle(f);
    EXPECT_EQ(slurp(path("raw")), "raw\n");
}

TEST_F(SysTest, RedirectionErrors)
{
    std::string c = q(child());
    // These mistakes are found by the syntax pass in exec_words, so the message begins with
    // "invalid redir" and no child is started.
    static const struct {
        const char *words, *msg;
    } cases[] = {
        {"3>x", "invalid redir: invalid fd 3 > 3(stderr)"},
        {"2>&x", "invalid redir: invalid fd: &x"},
        {"2>&", "invalid redir: invalid fd: &"},
        {">&h12z", "invalid redir: invalid fd: &h12z"},
        {"2>", "invalid redir: missing file/fd"},
    };
    for (const auto &k : cases) {
        lines.clear();
        EXPECT_EQ(sys_exec("|d %s exit 0 %s", c.c_str(), k.words), -1) << k.words;
        EXPECT_TRUE(logged_line(ZM_UTIL_SYS, L_ERR, k.msg)) << k.words << "\n" << dump_log();
    }
    lines.clear();
    // The syntax is right here and only opening the file fails. That happens in spawn_process, so
    // the prefix is "redir failed", and exec_words then adds its own line with the whole command.
    std::string bad = path("no/such/dir/x");
    EXPECT_EQ(sys_exec("|d %s exit 0 >%s", c.c_str(), q(bad).c_str()), -1);
    EXPECT_TRUE(logged_prefix(ZM_UTIL_SYS, L_ERR, "redir failed: failed open(" + bad + "): "))
        << dump_log();
    EXPECT_TRUE(logged_prefix(ZM_UTIL_SYS, L_ERR, "failed CreateProcess(")) << dump_log();

    lines.clear();
    list_t words({"x"});
    std::string cmd = c + " exit 0";
    // A direct call has no separate syntax pass, so the bad word is met while the redirections are
    // applied.
    EXPECT_EQ(spawn_process(cmd.c_str(), nullptr, nullptr, words.l, 1, 0, nullptr), nullptr);
    EXPECT_TRUE(logged_line(ZM_UTIL_SYS, L_ERR, "redir failed: invalid redir direction x"))
        << dump_log();
}

// Covers the ways an assignment can meet the environment: A_1 is new, SYS_TEST_KEEP replaces a
// value, E is set to nothing, and SYS_TEST_OTHER passes through untouched. The child marks an
// unset name with "!", so the empty E and the unset SYS_TEST_NONE look different.
TEST_F(SysTest, EnvironmentAssignments)
{
    SetEnvironmentVariableA("SYS_TEST_KEEP", "old");
    SetEnvironmentVariableA("SYS_TEST_OTHER", "o");
    std::string out = path("out");
    EXPECT_EQ(sys_exec("|d A_1=x SYS_TEST_KEEP=new E= %s env A_1 SYS_TEST_KEEP E "
        "SYS_TEST_OTHER SYS_TEST_NONE >%s", q(child()).c_str(), q(out).c_str()), 0);
    EXPECT_EQ(slurp(out), "A_1=x\nSYS_TEST_KEEP=new\nE=\nSYS_TEST_OTHER=o\nSYS_TEST_NONE!\n");
    // This process keeps its own.
    char v[64];
    // The length comes without the terminator, so 3 is "old". The assignments were made in a
    // copied list and must not show up in this process.
    EXPECT_EQ(GetEnvironmentVariableA("SYS_TEST_KEEP", v, sizeof(v)), 3u);
    EXPECT_STREQ(v, "old");
    EXPECT_EQ(GetEnvironmentVariableA("A_1", v, sizeof(v)), 0u);
    // Removed again, because children of later tests would inherit them.
    SetEnvironmentVariableA("SYS_TEST_KEEP", NULL);
    SetEnvironmentVariableA("SYS_TEST_OTHER", NULL);
}

TEST_F(SysTest, EnvironmentList)
{
    // A list passed to spawn_process is the child's whole environment. PATH is not in it, so the
    // child must report it as unset.
    list_t env({"ONLY=1", "SYSTEMROOT=C:\\windows"});
    std::string out = path("out");
    // The word goes straight to redir_run without being split, so the path needs no quotes even if
    // it has blanks.
    list_t redir({">" + out});
    std::string cmd = q(child()) + " env ONLY PATH";
    HANDLE h = spawn_process(cmd.c_str(), dir.c_str(), env.l, redir.l, 1, 0, nullptr);
    ASSERT_NE(h, nullptr) << dump_log();
    EXPECT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
    CloseHandle(h);
    EXPECT_EQ(slurp(out), "ONLY=1\nPATH!\n");
}

// Without a POSIX shell at c:/cygwin the shell modes fail; the message
// shows the command line they built.
TEST_F(SysTest, ShellModes)
{
    // The expected lines show the quoting: the dollar sign is escaped for -c, a single plain word
    // stays bare, and in "u" mode the words are quoted first one by one and then as a whole. The
    // assignment and the redirection are not part of the line.
    static const struct {
        const char *cmd, *line;
    } cases[] = {
        {"|sh echo hi", "\"c:\\cygwin\\bin\\bash\" -c \"echo hi\""},
        {"|bash echo $HOME", "\"c:\\cygwin\\bin\\bash\" -c \"echo \\$HOME\""},
        {"|s ls", "\"c:\\cygwin\\bin\\bash\" -c ls"},
        {"|u A=1 prog 'a b' >/dev/null", "\"c:\\cygwin\\bin\\bash\" -c \"prog \\\"a b\\\"\""},
        {"|u prog", "\"c:\\cygwin\\bin\\bash\" -c prog"},
    };
    // With a real shell these commands would start and the expected failures would not happen.
    if (GetFileAttributesA("c:\\cygwin\\bin\\bash.exe") != INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "a POSIX shell is installed";
    char before[32768], after[32768];
    GetEnvironmentVariableA("PATH", before, sizeof(before));
    for (const auto &c : cases) {
        lines.clear();
        EXPECT_EQ(sys_exec_bg(c.cmd), INVALID_HANDLE_VALUE) << c.cmd;
        EXPECT_TRUE(logged_prefix(ZM_UTIL_SYS, L_ERR,
            std::string("failed CreateProcess(") + c.line + "): ")) << c.cmd << "\n" << dump_log();
        GetEnvironmentVariableA("PATH", after, sizeof(after));
        // The "u" mode puts the cygwin directories into this process's PATH for the start. The
        // start fails here, and PATH must be back all the same.
        EXPECT_STREQ(after, before) << c.cmd;
    }
    lines.clear();
    EXPECT_EQ(sys_exec_bg("|u prog \"open"), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(logged_line(ZM_UTIL_SYS, L_ERR, "failed env/argv/redir parsing: prog \"open"))
        << dump_log();
}

// The console user's session. Wine hands out the desktop user's token (on
// Windows only a service may ask for it).
TEST_F(SysTest, ConsoleUserModes)
{
    static const struct {
        const char *mode, *shown;
    } cases[] = {{"au", "1 0"}, {"aus", "1 5"}};
    for (const auto &c : cases) {
        std::string file = path(c.mode);
        std::string cmd = std::string("|") + c.mode + " " + q(child()) + " show " + q(file);
        lines.clear();
        HANDLE h = sys_exec_bg(cmd.c_str());
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << dump_log();
        EXPECT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
        CloseHandle(h);
        EXPECT_EQ(slurp(file), c.shown) << c.mode;
    }
}

TEST_F(SysTest, ShowFlag)
{
    for (int show : {0, 1}) {
        std::string file = path("show");
        std::string cmd = q(child()) + " show " + q(file);
        // Handle inheritance is off here, which works because the child opens the file by name and
        // needs no handle from this process.
        HANDLE h = spawn_process(cmd.c_str(), nullptr, nullptr, nullptr, 0, show, nullptr);
        ASSERT_NE(h, nullptr) << dump_log();
        EXPECT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
        CloseHandle(h);
        EXPECT_EQ(slurp(file), show ? "1 5" : "1 0");
    }
}

TEST_F(SysTest, NoHandleGrowth)
{
    std::string c = q(child()), out = q(path("out"));
    // One round goes through the different ways a call can end: success, the translated code 3,
    // working redirections, a target that cannot be opened, a syntax error and a program that is
    // not there. Each has its own cleanup path.
    auto round = [&]() {
        sys_exec("%s exit 0", c.c_str());
        sys_exec("%s exit 3", c.c_str());
        sys_exec("|d %s both >%s 2>&1", c.c_str(), out.c_str());
        sys_exec("|d %s exit 0 >%s", c.c_str(), q(path("no/dir/x")).c_str());
        sys_exec("|d %s exit 0 3>x", c.c_str());
        sys_exec("%s x", q(path("missing.exe")).c_str());
    };
    // A first round outside the count, so that handles opened once and then kept are not taken for
    // growth.
    round();
    uint32_t before = test_handle_count();
    for (int i = 0; i < 10; i++)
        round();
    uint32_t after = test_handle_count();
    // A count of zero would mean that counting did not work, and the comparison below would prove
    // nothing.
    ASSERT_GT(before, 0u);
    // One handle lost per round would add ten, so an allowance of five still catches it while
    // leaving room for unrelated changes.
    EXPECT_LE(after, before + 5) << "before " << before;
}

TEST_F(SysTest, TimeLimitRestoresAndHandleClosed)
{
    std::string c = q(child());
    int prev = sys_exec_set_timeout(1);
    // Runs once before the count, for what a first start sets up. Its result is not checked, since
    // a slow start may reach the one-second limit.
    sys_exec("%s exit 0", c.c_str());
    uint32_t before = test_handle_count();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(sys_exec("%s sleep 120000 %s", c.c_str(), q(path("pid")).c_str()), -9);
    uint32_t after = test_handle_count();
    ASSERT_GT(before, 0u);
    EXPECT_EQ(sys_exec_set_timeout(prev), 1);
    // Three children were ended by the limit. Losing the process handle each time would add three,
    // more than the one allowed.
    EXPECT_LE(after, before + 1);
}

TEST_F(SysTest, ShellExecuteHarmlessTarget)
{
    std::string file = path("shell");
    std::string params = "write " + q(file) + " ran";
    void *r = shell_execute(nullptr, "open", child().c_str(), params.c_str(), dir.c_str(),
        SW_HIDE);
    EXPECT_GT((intptr_t)r, 32) << dump_log();
    // ShellExecute gives no process handle to wait on, so the file is polled, up to 600 times 100
    // ms or about a minute. Comparing the whole text also waits out a file that exists but is not
    // yet filled.
    for (int i = 0; i < 600 && slurp(file) != "ran"; i++)
        sleep_ms(100);
    EXPECT_EQ(slurp(file), "ran");

    lines.clear();
    std::string missing = path("missing.exe");
    EXPECT_EQ(shell_execute(nullptr, nullptr, missing.c_str(), nullptr, nullptr, SW_HIDE),
        nullptr);
    // Code 2 means the same to ShellExecute and to Windows, so shell_error passes it on unchanged.
    EXPECT_EQ(zerrno_get(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(logged_prefix(ZM_UTIL_WIN32, L_ERR, "failed ShellExecute: ")) << dump_log();
    ASSERT_FALSE(lines.empty());
    // Null texts are logged as "(NULL)", and the closing 0 is SW_HIDE.
    std::string tail = " lpFile " + missing + " lpParameters (NULL) lpDirectory (NULL) nShowCmd 0";
    EXPECT_NE(lines.back().msg.find(tail), std::string::npos) << lines.back().msg;
}

} // namespace
