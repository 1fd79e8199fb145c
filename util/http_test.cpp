// Copyright Vimo. Tests of the HTTP status-line parser.
#include "util/http.h"

#include <gtest/gtest.h>

#include "tests/testdata.h"

#include <string>
#include <vector>

#include "util/zerr.h"

namespace {

// The shared test sink, under this file's names.
using captured = test_line;
std::vector<test_line> &lines = test_lines;
const zerr_sink_fn capture = test_capture;

// Runs the parser over a table of accepted and refused lines, checking the return value, the
// list's text and what was logged, then reads one parsed entry back through the attribute lookup.
TEST(HttpStatusLine, Table)
{
    // Accepted rows leave out the error, which is then null; refused rows have a null text
    // instead, and that selects the expected result. 4294967496 is 2^32 + 200, so a parser that
    // cut the number to 32 bits would take it for 200.
    struct {
        const char *line;
        const char *want;  // the list's text form on success
        const char *error; // the logged message on failure
    } cases[] = {
        {"HTTP/1.1 200 OK", "HTTP_VERSION: HTTP/1.1\r\nSTATUS: 200\r\nSTATUS_PHRASE: OK\r\n"},
        {"http/1.0  404 \t Not   Found \r",
            "HTTP_VERSION: HTTP/1.0\r\nSTATUS: 404\r\nSTATUS_PHRASE: Not   Found\r\n"},
        {"  HTTP/1.1 100 Continue", "HTTP_VERSION: HTTP/1.1\r\nSTATUS: 100\r\n"
            "STATUS_PHRASE: Continue\r\n"},
        {"HTTP/1.1 200", "HTTP_VERSION: HTTP/1.1\r\nSTATUS: 200\r\n"},
        {"HTTP/1.1 999 \r\n", "HTTP_VERSION: HTTP/1.1\r\nSTATUS: 999\r\n"},
        {"HTTP/1.1 0200 OK", nullptr, "invalid http response status code"},
        {"HTTP/1.1 +200 OK", nullptr, "invalid http response status code"},
        {"HTTP/1.1 200x OK", nullptr, "invalid http response status code"},
        {"HTTP/1.1 99 Low", nullptr, "invalid http response status code"},
        {"HTTP/1.1 1000", nullptr, "invalid http response status code"},
        {"HTTP/1.1 -200", nullptr, "invalid http response status code"},
        {"HTTP/1.1 4294967496", nullptr, "invalid http response status code"},
        {"HTTP/1.1 OK 200", nullptr, "invalid http response status code"},
        {"HTTP/1.1", nullptr, "invalid http response: not enough args"},
        {"HTTP/1.1   \r", nullptr, "invalid http response: not enough args"},
        {"", nullptr, "invalid http response: not enough args"},
    };
    zerr_sink_add(10, 7, capture, nullptr);
    attrib_t *list = nullptr;
    for (auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Emptied for each row, so the count below covers that row's messages alone.
        lines.clear();
        // A leftover entry shows that the parser empties the list on refused lines too, where the
        // expected text is "".
        attrib_add_fmt(&list, "Old", "entry");
        EXPECT_EQ(http_status_line_parse(c.line, &list), c.want ? 0 : -1);
        EXPECT_EQ(std::string(attrib_to_str(&list)), c.want ? c.want : "");
        if (c.want) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        // ASSERT leaves the test here when nothing was logged; the lines below index the first
        // message.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].msg, c.error);
        EXPECT_EQ(lines[0].flags & L_MASK, L_ERR);
        EXPECT_EQ(lines[0].flags & ~L_MASK, ZM_UTIL_HTTP);
    }
    zerr_sink_del(capture, nullptr);
    ASSERT_EQ(http_status_line_parse("HTTP/1.1 204 No Content", &list), 0);
    // Asks in lower case for the entry stored as "STATUS", so the lookup has to ignore case.
    EXPECT_EQ(attrib_get_int(&list, "status"), 204);
    attrib_free(&list);
}

} // namespace
