// Copyright Vimo. Tests of attrib lists, the header-block parser and the URL
// parser.
#include "util/attrib.h"

#include <gtest/gtest.h>

#include "tests/testdata.h"

#include <string.h>

#include <string>
#include <vector>

#include "util/zerr.h"

namespace {

// The shared test sink, under this file's names.
using captured = test_line;
// Exercises attrib lists, the header-block parser and the URL parser through their public
// functions, and mostly compares whole lists in the text form of attrib_to_str, so one string
// covers names, values and order. The fixture hands each test two empty lists and collects log
// lines in a vector shared by the tests. The two big tables hold one input per row with the
// expected text, or null for an error, and their loops put a leftover entry in the list first to
// show that parsing empties it. Line number, stop offset and logged message are checked beside the
// result.
std::vector<test_line> &lines = test_lines;
const zerr_sink_fn capture = test_capture;

// Set by the recording handler and never reset. ParseTable, which installs that handler, reads it
// at its end to know that fatal errors really reached it.
bool fatal_ran;
void fatal_record(void) { fatal_ran = true; }

// Captures log lines for the length of a test; every list starts empty.
class AttribTest : public testing::Test {
  protected:
    void SetUp() override
    {
        // The vector outlives a single test, so lines left by the previous one have to go before
        // the sink starts adding new ones.
        lines.clear();
        zerr_sink_add(10, 7, capture, this);
    }
    void TearDown() override
    {
        // Takes the same function and pointer that SetUp registered. The fixture object goes away
        // after this, so its address must not stay with the logger.
        zerr_sink_del(capture, this);
        attrib_free(&a);
        attrib_free(&b);
    }
    // Copies the text at once: attrib_to_str returns a per-thread buffer that the next call on the
    // thread overwrites.
    std::string text() { return attrib_to_str(&a); }
    attrib_t *a = nullptr;
    attrib_t *b = nullptr;
};

TEST(AttribHash, WordsAndTailFoldCase)
{
    EXPECT_EQ(attrib_hash("", 0), 0u);
    // Shorter than a word, so both bytes go through the tail: 'a' is 97, 'B' folds to 'b', 98, and
    // the sum is 195.
    EXPECT_EQ(attrib_hash("aB", 2), (uint64_t)('a' + 'b'));
    // Loads the eight lower-case letters as one integer in the machine's byte order, which equals
    // the hash's little-endian word on a little-endian machine.
    uint64_t word;
    memcpy(&word, "abcdefgh", 8);
    // Nine bytes make one full word and a tail of one, so both paths add to the same sum.
    EXPECT_EQ(attrib_hash("ABCDEFGHi", 9), word + 'i');
    // The hyphen already has the 0x20 bit set (0x2D), so folding leaves it alone in both the word
    // and the tail.
    EXPECT_EQ(attrib_hash("Content-Length", 14),
        attrib_hash("content-length", 14));
    // Folding by ORing 0x20 lets "@" and "`" collide; the byte compare
    // still tells them apart.
    EXPECT_EQ(attrib_hash("@", 1), attrib_hash("`", 1));
}

TEST_F(AttribTest, LookupIgnoresCaseAndKeepsOrder)
{
    // Adding never looks for an existing name, so X-A and x-a become two entries, each keeping its
    // own spelling.
    attrib_add_fmt(&a, "Content-Length", "%d", 12);
    attrib_add_fmt(&a, "X-A", "first");
    attrib_add_fmt(&a, "x-a", "second");
    attrib_add_fmt(&a, "@", "at");
    EXPECT_STREQ(attrib_get(&a, "content-length"), "12");
    EXPECT_EQ(attrib_get_int(&a, "CONTENT-LENGTH"), 12);
    EXPECT_STREQ(attrib_get(&a, "X-a"), "first");
    // The list holds "@", whose hash equals that of the backquote. Null here shows that an equal
    // hash alone is no match; the next line checks that get turns the same miss into an empty
    // string.
    EXPECT_EQ(attrib_find(&a, "`"), nullptr);
    EXPECT_STREQ(attrib_get(&a, "`"), "");
    // One letter short of a stored name: a prefix must not match.
    EXPECT_STREQ(attrib_get(&a, "Content-Lengt"), "");
    EXPECT_EQ(attrib_get_int(&a, "missing"), 0);
    // The first x-a entry holds "first", which is no number, so the result is the same 0 as for a
    // missing name.
    EXPECT_EQ(attrib_get_int(&a, "x-a"), 0);
    EXPECT_EQ(attrib_count(&a), 4);
    EXPECT_EQ(text(), "Content-Length: 12\r\nX-A: first\r\nx-a: second\r\n@: at\r\n");
}

TEST_F(AttribTest, SetFormsAndDelete)
{
    // Three entries share the name A in two spellings, with others between them, so the sets below
    // must pick the first and deal with matches in the middle and at the end of the list.
    attrib_add_fmt(&a, "A", "1");
    attrib_add_fmt(&a, "B", "2");
    attrib_add_fmt(&a, "a", "3");
    attrib_add_fmt(&a, "C", "4");
    attrib_add_fmt(&a, "A", "5");

    // The formatted set touches only the first entry of the name.
    attrib_set_fmt(&a, "a", "%s-%d", "x", 9);
    // The value changes in place and the name keeps its stored spelling: setting "a" leaves the
    // first entry called "A".
    EXPECT_EQ(text(), "A: x-9\r\nB: 2\r\na: 3\r\nC: 4\r\nA: 5\r\n");
    // The plain set also drops the later ones.
    attrib_set(&a, "A", "y");
    EXPECT_EQ(text(), "A: y\r\nB: 2\r\nC: 4\r\n");
    // New names go to the end.
    attrib_set(&a, "D", "");
    attrib_set_fmt(&a, "E", "%d", 7);
    EXPECT_EQ(text(), "A: y\r\nB: 2\r\nC: 4\r\nD:\r\nE: 7\r\n");
    // Puts a second B at the end in another case, so that the null value on the next line has two
    // separate entries to delete.
    attrib_add_fmt(&a, "b", "again");
    attrib_set(&a, "B", NULL);
    EXPECT_EQ(text(), "A: y\r\nC: 4\r\nD:\r\nE: 7\r\n");
    attrib_del(&a, "e");
    // Deleting a name that is not there has to leave the list as it was.
    attrib_del(&a, "missing");
    EXPECT_EQ(text(), "A: y\r\nC: 4\r\nD:\r\n");
}

TEST_F(AttribTest, ValuesOutgrowAndReturnToInlineStorage)
{
    attrib_add_fmt(&a, "Name", "short");
    // Kept across all the sets below. Replacing a value changes the entry in place, so this
    // pointer stays good while e->value moves between inline and heap storage.
    attrib_t *e = a;
    char *inline_at = e->storage + e->value_offset;
    EXPECT_EQ(e->value, inline_at);
    // "Name" and its NUL take 5 bytes, and the value room starts at the next multiple of 8.
    EXPECT_EQ(e->value_offset, 8);
    EXPECT_EQ(e->name_length, 4);
    // "short" needs 6 bytes with its NUL, and the room is 8, which is why a 7-character value
    // still fits below.
    EXPECT_EQ(e->value_capacity, 8);
    EXPECT_STREQ(e->name, "Name");

    attrib_set(&a, "name", "1234567"); // exactly fills the inline room
    EXPECT_EQ(e->value, inline_at);
    std::string big(300, 'v');
    attrib_set(&a, "name", big.c_str());
    EXPECT_NE(e->value, inline_at);
    EXPECT_EQ(attrib_get(&a, "NAME"), big);
    // The value already sits in a heap block here, so this covers growing from one block to a
    // larger one.
    std::string bigger(600, 'w');
    attrib_set(&a, "name", bigger.c_str());
    EXPECT_EQ(attrib_get(&a, "NAME"), bigger);
    // Five bytes with the NUL fit the inline room again, so the value must return there and the
    // pointer equal its first position.
    attrib_set(&a, "name", "tiny");
    EXPECT_EQ(e->value, inline_at);
    EXPECT_STREQ(attrib_get(&a, "name"), "tiny");
    // A value set from its own text survives the move.
    attrib_set(&a, "name", big.c_str());
    // The source lies inside the value being replaced: 300 characters less 290 leaves ten. They
    // have to be copied before the old block is released or overwritten.
    attrib_set(&a, "name", attrib_get(&a, "name") + 290);
    EXPECT_STREQ(attrib_get(&a, "name"), "vvvvvvvvvv");
}

TEST_F(AttribTest, AppendMovesAndFreeKeepsHeadUsable)
{
    attrib_add_fmt(&a, "A", "1");
    attrib_add_fmt(&b, "B", "2");
    attrib_add_fmt(&b, "a", "3");
    // Entries are moved, not merged: "a" from the second list stays a separate entry after "A".
    attrib_append(&a, &b);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(attrib_count(&b), 0);
    EXPECT_EQ(text(), "A: 1\r\nB: 2\r\na: 3\r\n");
    // The second list is empty by now, and appending it must change nothing.
    attrib_append(&a, &b);
    EXPECT_EQ(attrib_count(&a), 3);
    // The other direction: the receiving list is empty, so its head has to take over the whole
    // chain.
    attrib_append(&b, &a);
    EXPECT_EQ(std::string(attrib_to_str(&b)), "A: 1\r\nB: 2\r\na: 3\r\n");

    attrib_free(&b);
    EXPECT_EQ(attrib_count(&b), 0);
    EXPECT_EQ(std::string(attrib_to_str(&b)), "");
    // A freed list can be filled again with no set-up in between.
    attrib_add_fmt(&b, "C", "4");
    EXPECT_STREQ(attrib_get(&b, "c"), "4");
}

TEST_F(AttribTest, TextFormIndentsContinuationLines)
{
    attrib_add_fmt(&a, "Multi", "one\ntwo\n");
    attrib_add_fmt(&a, "Empty", "");
    // The value's last line feed also gets its two blanks, which leaves a blank continuation line
    // before the line end.
    EXPECT_EQ(text(), "Multi: one\n  two\n  \r\nEmpty:\r\n");
    // The text form parses back into the same values.
    attrib_set(&a, "Multi", "one\ntwo");
    ASSERT_EQ(attrib_parse_text(&b, attrib_to_str(&a), -1, 0), 0);
    EXPECT_STREQ(attrib_get(&b, "multi"), "one\ntwo");
    EXPECT_STREQ(attrib_get(&b, "empty"), "");
}

// One row of the header-block table. ParseTable runs it twice, without and with the fatal-logging
// bit, and expects the same code, line and list from both runs.
struct parse_case {
    const char *in;
    int len; // -1: NUL-terminated
    // ATTRIB_ bits written as numbers: 0x19, for example, is the optional blank after the colon
    // (0x1), joining with a blank (0x8) and an empty line ending the block (0x10).
    int opts;
    const char *want; // the text form, or null for an error
    int line;
    const char *error; // the logged message with bit 2
};

const parse_case parse_cases[] = {
    {"A: 1\r\nB:  2  \r\n", -1, 0, "A: 1\r\nB: 2\r\n", 2, nullptr},
    {"A: 1\nB: 2", -1, 0, "A: 1\r\nB: 2\r\n", 2, nullptr},
    {"", -1, 0, "", 0, nullptr},
    // colon at the end: empty value, no blank needed
    {"X:", -1, 0, "X:\r\n", 1, nullptr},
    {"X:\t\r", -1, 0, "X:\r\n", 1, nullptr},
    {"A:1", -1, 0, nullptr, 1, "1: error: needs space after ':'"},
    {"A:1", -1, 0x1, "A: 1\r\n", 1, nullptr},
    {"A:\t1", -1, 0, "A: 1\r\n", 1, nullptr},
    // the name is the text before the first colon, kept as written
    {"Host: a:b\r\nSp ace : v", -1, 0, "Host: a:b\r\nSp ace : v\r\n", 2, nullptr},
    // duplicates stay separate entries
    {"A: 1\r\na: 2\r\nA: 3", -1, 0, "A: 1\r\na: 2\r\nA: 3\r\n", 3, nullptr},
    // continuation lines
    {"A: 1\r\n  two  \r\n\tthree\r\nB: 4", -1, 0,
        "A: 1\n  two\n  three\r\nB: 4\r\n", 4, nullptr},
    {"A: 1\r\n  two  \r\n\tthree\r\nB: 4", -1, 0x8, "A: 1 two three\r\nB: 4\r\n", 4,
        nullptr},
    {"A: 1\r\n   \r\nB: 2", -1, 0, "A: 1\r\nB: 2\r\n", 3, nullptr},
    {"A:\r\n more", -1, 0, "A: \n  more\r\n", 2, nullptr},
    {" lead\r\nA: 1", -1, 0, nullptr, 1, "1: error: Line is not an attrib or a multiline"},
    {" lead\r\nA: 1", -1, 0x100, "A: 1\r\n", 2, nullptr},
    // lines that are not attributes
    {"A: 1\r\nnothing", -1, 0, nullptr, 2, "2: error: no ':' after attrib field name"},
    {"A: 1\r\nnothing\r\nB: 2", -1, 0x100, "A: 1\r\nB: 2\r\n", 3, nullptr},
    {": v", -1, 0, nullptr, 1, "1: error: empty attrib field name"},
    {": v", -1, 0x80, ": v\r\n", 1, nullptr},
    {": v\r\nA: 1", -1, 0x100, "A: 1\r\n", 2, nullptr},
    {"A b: v", -1, 0x4, nullptr, 1, "1: error: invalid chars in attrib field name"},
    {"A b: v", -1, 0x104, nullptr, 1, "1: error: invalid chars in attrib field name"},
    {"Az-_.09: v", -1, 0x4, "Az-_.09: v\r\n", 1, nullptr},
    // empty lines and the end of the block
    {"A: 1\r\n\r\n", -1, 0, nullptr, 3, "3: error: Line after end of attrib"},
    {"A: 1\r\n\r\n", -1, 0x10, "A: 1\r\n", 2, nullptr},
    {"A: 1\r\n\r\nB: 2", -1, 0x10, nullptr, 3, "3: error: Line after end of attrib"},
    {"A: 1\r\n\r\n\r\n", -1, 0x10, nullptr, 3, "3: error: Line after end of attrib"},
    {"A: 1\r\n", -1, 0x10, "A: 1\r\n", 1, nullptr},
    {"A: 1\r\n\r\n", -1, 0x20, "A: 1\r\n", 2, nullptr},
    {"A: 1\r\n", -1, 0x20, nullptr, 2, "2: error: Missing attrib empty line terminator"},
    {"", -1, 0x20, nullptr, 1, "1: error: Missing attrib empty line terminator"},
    {"A: 1\r\n\r\nB: 2", -1, 0x20, nullptr, 3, "3: error: Line after end of attrib"},
    {"A: 1\r\n\r\nB: 2", -1, 0x40, "A: 1\r\n", 2, nullptr},
    {"A: 1\r\n\r\nB: 2", -1, 0x60, "A: 1\r\n", 2, nullptr},
    // the HTTP client's options
    {"Content-Length: 0\r\nX:1\r\nFolded: a\r\n b\r\n\r\n", -1, 0x19,
        "Content-Length: 0\r\nX: 1\r\nFolded: a b\r\n", 5, nullptr},
    // NUL bytes in a text of explicit length read as blanks
    {"A: x\0y\r\nB: 2\0", 13, 0, "A: x y\r\nB: 2\r\n", 2, nullptr},
    {"A: x\0y", 4, 0, "A: x\r\n", 1, nullptr},
};

TEST_F(AttribTest, ParseTable)
{
    // The replacement lets the parser return after a fatal error, so the loop can go on to check
    // the code and the list. The default handler is put back after the loop.
    zerr_fatal_handler_set(fatal_record);
    for (auto &c : parse_cases) {
        // Used for the trace message only; the explicit length keeps NUL bytes inside the text
        // from cutting it short.
        std::string in(c.in, c.len < 0 ? strlen(c.in) : (size_t)c.len);
        SCOPED_TRACE(testing::Message() << '"' << in << "\" opts " << c.opts);
        // Leftovers from an earlier parse never survive.
        attrib_free(&a);
        attrib_add_fmt(&a, "Old", "entry");
        // The fatal run of the row before may have logged a line, which would upset the check for
        // silence below.
        lines.clear();
        int rc = attrib_parse_text(&a, c.in, c.len, c.opts);
        EXPECT_EQ(rc, c.want ? 0 : -1);
        EXPECT_EQ(attrib_parse_err(), rc);
        EXPECT_EQ(attrib_parse_line(), c.line);
        EXPECT_EQ(text(), c.want ? c.want : "");
        // Without bit 2 a failure shows only in the return code and the per-thread results.
        EXPECT_TRUE(lines.empty());

        // Bit 2 logs the error as fatal; the recording handler returns.
        attrib_add_fmt(&a, "Old", "entry");
        // The list holds the first result plus the old entry again, so this run also shows that a
        // non-empty list is cleared on success and on failure.
        rc = attrib_parse_text(&a, c.in, c.len, c.opts | 0x2);
        EXPECT_EQ(rc, c.want ? 0 : -1);
        EXPECT_EQ(attrib_parse_line(), c.line);
        EXPECT_EQ(text(), c.want ? c.want : "");
        if (c.error) {
            // An assertion that ends the test, as the checks below read the first captured line.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].msg, c.error);
            // The flags carry several things at once: the severity under L_MASK, the fatal bit,
            // and the module the message belongs to.
            EXPECT_EQ(lines[0].flags & L_MASK, L_CRIT);
            EXPECT_TRUE(lines[0].flags & L_FATAL);
            EXPECT_EQ(ZM_INDEX(lines[0].flags), ZM_INDEX(ZM_UTIL_ATTRIB));
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
    zerr_fatal_handler_set(zerr_fatal_default);
    EXPECT_TRUE(fatal_ran);
}

TEST_F(AttribTest, LongFoldedHeaderJoinsEveryLine)
{
    // A header folded over many lines: each line is joined once.
    const int n = 50000;
    std::string in = "X-Long: v0\r\n", want_nl = "v0", want_blank = "v0";
    for (int i = 1; i < n; i++) {
        // The leading blank and the trailing blanks vary with i and must not reach the value. For
        // i = 15 the line is a tab, "v15" and two blanks, and both wanted texts gain just "v15"
        // after their separator.
        std::string part = "v" + std::to_string(i);
        in += (i % 3 ? " " : "\t") + part + (i % 5 ? "\r\n" : "  \r\n");
        want_nl += "\n" + part;
        want_blank += " " + part;
        if (i % 1000 == 0)
            in += "   \r\n"; // a blank continuation adds nothing
    }
    in += "Next: 1\r\n";
    // Passes the size explicitly, so the parser works from the length and not from a closing NUL.
    ASSERT_EQ(attrib_parse_text(&a, in.data(), (int)in.size(), 0), 0);
    EXPECT_EQ(attrib_get(&a, "X-Long"), want_nl);
    EXPECT_STREQ(attrib_get(&a, "Next"), "1");
    // Parses into the list still filled by the first run; the count of 2 below shows that nothing
    // was left from it.
    ASSERT_EQ(attrib_parse_text(&a, in.data(), (int)in.size(), ATTRIB_JOIN_BLANK), 0);
    EXPECT_EQ(attrib_get(&a, "X-Long"), want_blank);
    EXPECT_EQ(attrib_count(&a), 2);
}

TEST_F(AttribTest, ParseStopOffset)
{
    const char *in = "A: 1\r\n\r\nrest of it";
    ASSERT_EQ(attrib_parse_text(&a, in, -1, 0x40), 0);
    EXPECT_STREQ(in + attrib_parse_offset(), "rest of it");
    // The text now ends exactly where parsing stops, so offset and length agree.
    ASSERT_EQ(attrib_parse_text(&a, in, 8, 0x40), 0);
    EXPECT_EQ(attrib_parse_offset(), 8);
    ASSERT_EQ(attrib_parse_text(&a, "A: 1\r\nB: 2", -1, 0), 0);
    // With no stop option the offset is the full length: 6 bytes for the first line and 4 for the
    // second, which has no line end.
    EXPECT_EQ(attrib_parse_offset(), 10);
    ASSERT_EQ(attrib_parse_text(&a, "A: 1\r\nbad\r\nB: 2", -1, 0), -1);
    // The failing line counts as read, line end included: 6 bytes and then 5 for "bad" with its CR
    // and LF.
    EXPECT_EQ(attrib_parse_offset(), 11);
}

TEST_F(AttribTest, ParseLines)
{
    // Lines come already split. A CR left at the end of one is dropped, the line starting with a
    // tab continues X-Long, and the empty string ends the block as the fifth line.
    const char *http[] = {"Content-Type: text/plain\r", "X-Long: a", "\tb",
        "content-length: 3", "", nullptr};
    ASSERT_EQ(attrib_parse(&a, http, 0x19), 0);
    EXPECT_EQ(attrib_parse_line(), 5);
    EXPECT_EQ(text(), "Content-Type: text/plain\r\nX-Long: a b\r\ncontent-length: 3\r\n");
    EXPECT_EQ(attrib_get_int(&a, "Content-Length"), 3);

    // The empty line has ended the block, so the third line is an error, and the entry already
    // parsed is discarded with the earlier contents.
    const char *after[] = {"A: 1", "", "B: 2", nullptr};
    EXPECT_EQ(attrib_parse(&a, after, 0x19), -1);
    EXPECT_EQ(attrib_parse_line(), 3);
    EXPECT_EQ(attrib_count(&a), 0);

    const char *none[] = {nullptr};
    EXPECT_EQ(attrib_parse(&a, none, 0x19), 0);
    EXPECT_EQ(attrib_parse_line(), 0);
}

struct url_case {
    const char *url;
    const char *want; // the text form, or null when the parse fails
};

// Rows fix the order of the parts as well as their text. PORT is the number while HOST keeps the
// digits as written: ":080" gives 80 and "example.com:080". Host names are lower-cased, user and
// password are not. A URL without a path gets "/", also in front of a bare query, and an empty
// query still yields a QUERY entry. A scheme may have 15 letters but not 16. An IPv6 scope follows
// "%25", must be digits, and is taken out of both host entries.
const url_case url_cases[] = {
    {"http://Example.COM:080/a?b=1",
        "PROTOCOL: http\r\nPORT: 80\r\nHOSTNAME: example.com\r\n"
        "HOST: example.com:080\r\nURI: /a?b=1\r\nQUERY: b=1\r\nPATH: /a\r\n"},
    {"http://host?x=1",
        "PROTOCOL: http\r\nHOSTNAME: host\r\nHOST: host\r\nURI: /?x=1\r\n"
        "QUERY: x=1\r\nPATH: /\r\n"},
    {"http://host?x=1/y",
        "PROTOCOL: http\r\nHOSTNAME: host\r\nHOST: host\r\nURI: /?x=1/y\r\n"
        "QUERY: x=1/y\r\nPATH: /\r\n"},
    {"http://host",
        "PROTOCOL: http\r\nHOSTNAME: host\r\nHOST: host\r\nURI: /\r\nPATH: /\r\n"},
    {"http://h/a?b?c",
        "PROTOCOL: http\r\nHOSTNAME: h\r\nHOST: h\r\nURI: /a?b?c\r\n"
        "QUERY: b?c\r\nPATH: /a\r\n"},
    {"http://h/a?",
        "PROTOCOL: http\r\nHOSTNAME: h\r\nHOST: h\r\nURI: /a?\r\nQUERY:\r\n"
        "PATH: /a\r\n"},
    {"HTTP://Us:Pw@Host:81/x",
        "PROTOCOL: http\r\nPASSWORD: Pw\r\nUSERNAME: Us\r\nPORT: 81\r\n"
        "HOSTNAME: host\r\nHOST: Us:Pw@host:81\r\nURI: /x\r\nPATH: /x\r\n"},
    {"http://u@h/",
        "PROTOCOL: http\r\nUSERNAME: u\r\nHOSTNAME: h\r\nHOST: u@h\r\nURI: /\r\n"
        "PATH: /\r\n"},
    // the authority ends at the query: an "@" after a "?" is no user information
    {"http://u?x@h?q",
        "PROTOCOL: http\r\nHOSTNAME: u\r\nHOST: u\r\n"
        "URI: /?x@h?q\r\nQUERY: x@h?q\r\nPATH: /\r\n"},
    {"http://good.example?@evil.example/",
        "PROTOCOL: http\r\nHOSTNAME: good.example\r\nHOST: good.example\r\n"
        "URI: /?@evil.example/\r\nQUERY: @evil.example/\r\nPATH: /\r\n"},
    // ports are 1 to 65535, digits only
    {"http://h:/", nullptr},
    {"http://h:0/", nullptr},
    {"http://h:70000/", nullptr},
    {"http://h:-5/", nullptr},
    {"http://h:8x/", nullptr},
    {"http://h:65535/",
        "PROTOCOL: http\r\nPORT: 65535\r\nHOSTNAME: h\r\nHOST: h:65535\r\nURI: /\r\nPATH: /\r\n"},
    // no scheme: a colon not followed by "/" is the port's
    {"Host:8080/p",
        "PORT: 8080\r\nHOSTNAME: host\r\nHOST: host:8080\r\nURI: /p\r\nPATH: /p\r\n"},
    {"127.0.0.1:5000",
        "PORT: 5000\r\nHOSTNAME: 127.0.0.1\r\nHOST: 127.0.0.1:5000\r\nURI: /\r\n"
        "PATH: /\r\n"},
    {"/just/path", "HOSTNAME:\r\nHOST:\r\nURI: /just/path\r\nPATH: /just/path\r\n"},
    {"http:///p", "PROTOCOL: http\r\nHOSTNAME:\r\nHOST:\r\nURI: /p\r\nPATH: /p\r\n"},
    {"FILE:/c/x?y", "PROTOCOL: file\r\nURI: /c/x?y\r\nQUERY: y\r\nPATH: /c/x\r\n"},
    {"file:///c/x", "PROTOCOL: file\r\nHOSTNAME:\r\nHOST:\r\nURI: /c/x\r\nPATH: /c/x\r\n"},
    {"ftp:/x", nullptr},
    {"://x", nullptr},
    {"abcdefghijklmno://h", "PROTOCOL: abcdefghijklmno\r\nHOSTNAME: h\r\nHOST: h\r\n"
        "URI: /\r\nPATH: /\r\n"},
    {"abcdefghijklmnop://h", nullptr},
    // IPv6 literals and their scope
    {"http://[FE80::1%2511]:8080/p",
        "PROTOCOL: http\r\nPORT: 8080\r\nHOSTNAME: [fe80::1]\r\nHOST: [fe80::1]:8080\r\n"
        "URI: /p\r\nPATH: /p\r\nIPV6_SCOPE: 11\r\n"},
    {"http://[::1]/", "PROTOCOL: http\r\nHOSTNAME: [::1]\r\nHOST: [::1]\r\nURI: /\r\n"
        "PATH: /\r\n"},
    {"http://[::1]:81", "PROTOCOL: http\r\nPORT: 81\r\nHOSTNAME: [::1]\r\n"
        "HOST: [::1]:81\r\nURI: /\r\nPATH: /\r\n"},
    {"http://[fe80::1%25x]/", nullptr},
    {"http://[fe80::1%25]/", nullptr},
    {"http://[fe80::1%2511/", nullptr},
};

TEST_F(AttribTest, UrlParseTable)
{
    for (auto &c : url_cases) {
        SCOPED_TRACE(c.url);
        // The list still holds the previous row's parts. Together with this entry they must be
        // gone after the parse, whether it succeeds or fails.
        attrib_add_fmt(&a, "Old", "entry");
        EXPECT_EQ(attrib_url_parse(&a, c.url), c.want ? 0 : -1);
        EXPECT_EQ(text(), c.want ? c.want : "");
    }
    // No row may log anything, the rejected ones included.
    EXPECT_TRUE(lines.empty());
}

TEST_F(AttribTest, UrlCheck)
{
    // Each URL has one expected result per mode. Strict mode judges the port by its number, so
    // ":080" passes as 80, and a password without a user name is refused as well. "h/x" passes in
    // both modes because a missing protocol is allowed.
    struct {
        const char *url;
        int loose, strict; // results
    } cases[] = {
        {"http://h/", 0, 0},
        {"HTTP://h", 0, 0},
        {"h/x", 0, 0},
        {"127.0.0.1:8080/quit.json", 0, -1},
        {"http://127.0.0.1:5000/quit.json", 0, -1},
        {"http://h:080/", 0, 0},
        {"http://h:80/", 0, 0},
        {"http://u@h/", 0, -1},
        {"http://u:p@h/", 0, -1},
        {"http://:p@h/", 0, -1},
        {"https://h/", -1, -1},
        {"ftp://h/", -1, -1},
        {"http:///x", -1, -1},
        {"/x", -1, -1},
        {"file:/x", -1, -1},
        {"http://[::1%25x]/", -1, -1},
    };
    for (auto &c : cases) {
        for (int strict = 0; strict < 2; strict++) {
            SCOPED_TRACE(testing::Message() << c.url << " strict " << strict);
            int want = strict ? c.strict : c.loose;
            EXPECT_EQ(attrib_url_check(&a, c.url, strict), want);
            if (want)
                EXPECT_EQ(attrib_count(&a), 0);
            else
                EXPECT_NE(attrib_count(&a), 0);
        }
    }
    // Loose mode takes another port than 80, and the parts stay in the list for the caller to
    // read.
    ASSERT_EQ(attrib_url_check(&a, "http://127.0.0.1:18641/api?x=1", 0), 0);
    EXPECT_STREQ(attrib_get(&a, "HOSTNAME"), "127.0.0.1");
    EXPECT_EQ(attrib_get_int(&a, "PORT"), 18641);
    EXPECT_STREQ(attrib_get(&a, "URI"), "/api?x=1");
    EXPECT_TRUE(lines.empty());
}

} // namespace
