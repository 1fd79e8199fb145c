// Copyright Vimo. Tests of the install configuration: bodies good and bad,
// the lists it yields and what it keeps for the run.
#include "pkg/install/conf.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/install/options.h"
#include "pkg/install/product.h"
#include "tests/testdata.h"
#include "util/str.h"
#include "util/win32/reg.h"
#include "util/zerr.h"

namespace {

// Feeds JSON bodies straight to conf_apply, with no network, and checks the lists, browser,
// download identifier and events that come out. conf_apply keeps the browser and identifier in
// variables that outlive a call and may write the identifier to the registry, so SetUp clears both
// places before each test. Log lines are captured in test_lines, where events() finds the events
// among them. The lists stay in the fixture until the next apply() or TearDown frees them.
struct Conf : testing::Test {
    conf_lists lists = {};
    void SetUp() override
    {
        settings_reset(&settings);
        conf_reset();
        // Without this, an identifier stored by an earlier test would come back from the registry
        // when a body names none.
        reg_delete_key(HKEY_LOCAL_MACHINE, PRODUCT_REG_KEY, 1);
        test_lines.clear();
        // Added after the resets, so that what they log is not captured.
        zerr_sink_add(10, L_DEBUG, test_capture, nullptr);
    }
    void TearDown() override
    {
        zerr_sink_del(test_capture, nullptr);
        conf_lists_free(&lists);
        conf_reset();
        settings_reset(&settings);
    }
    int apply(const std::string &body, std::vector<const char *> args = {})
    {
        std::vector<char *> v;
        for (const char *a : args)
            v.push_back(const_cast<char *>(a));
        // conf_apply walks the arguments up to a null pointer; with no arguments this is the only
        // element.
        v.push_back(nullptr);
        // conf_apply leaves a list alone when its key is missing, so one from an earlier call
        // would pass for this call's result.
        conf_lists_free(&lists);
        return conf_apply(body.c_str(), (int)body.size(), v.data(), &lists);
    }
    // The events sent, as "event NAME INFO".
    std::vector<std::string> events()
    {
        std::vector<std::string> v;
        for (auto &l : test_lines) {
            std::string e = test_event_line(l.msg);
            // rfind from position 0 is a prefix test; other log lines, such as the received
            // configuration, are dropped.
            if (e.rfind("event ", 0) == 0)
                v.push_back(e);
        }
        return v;
    }
};

// A null list gives an empty vector, so tests for a list that was left out compare the pointer
// instead.
std::vector<std::string> words(char **l)
{
    std::vector<std::string> v;
    for (; l && *l; l++)
        v.push_back(*l);
    return v;
}

TEST_F(Conf, BadBodiesFailWithTheirEvent)
{
    struct {
        std::string body;
        const char *err;
    } cases[] = {
        {"", "download failed"},
        {"<html>not json</html>", "yajl parsing failed"},
        {"{\"params\": {\"installer\": \"--silent\"", "yajl parsing failed"}, // cut off
        {std::string(3 << 20, '['), "yajl parsing failed"},                   // huge and deep
    };
    for (auto &c : cases) {
        test_lines.clear();
        EXPECT_EQ(apply(c.body), -1);
        // Comparing the whole vector also proves that no success event went out before the
        // failure.
        EXPECT_EQ(events(), std::vector<std::string>{std::string("event install_conf_fail {\"err\": \"") +
            c.err + "\"}"});
        EXPECT_EQ(lists.installer, nullptr);
    }
}

TEST_F(Conf, WrongTypesAreIgnored)
{
    // Parsing alone decides the result: a string where an object is expected is skipped and the
    // call still returns 0.
    EXPECT_EQ(apply("{\"params\": \"--silent\", \"browser\": \"chrome\"}"), 0);
    EXPECT_EQ(lists.installer, nullptr);
    EXPECT_EQ(conf_browser(), nullptr); // only "browser"/"browser" counts
    EXPECT_EQ(apply("{\"params\": {\"installer\": 5, \"svc\": [\"a\"]}, "
        "\"browser\": {\"browser\": 7}, \"track_download_id\": 9}"), 0);
    EXPECT_EQ(lists.installer, nullptr);
    EXPECT_EQ(lists.svc, nullptr);
    EXPECT_EQ(conf_browser(), nullptr);
    // The number 9 is not taken as a string, so the registry is asked, and its key was deleted in
    // SetUp.
    EXPECT_EQ(conf_download_id(), nullptr);
    bool said = false;
    for (auto &l : test_lines)
        said |= l.msg == "No browser info found";
    EXPECT_TRUE(said);
}

TEST_F(Conf, ListsBrowserAndDownloadIdentifier)
{
    // Two layers of quoting: JSON turns the svc value into --port 7 "x y", and splitting that
    // gives the three words --port, 7 and x y.
    std::string body = "{\"params\": {\"installer\": \"--no-ext-install --brand-name 'A B'\", "
        "\"svc\": \"--port 7 \\\"x y\\\"\", \"ui\": \"--tray\"}, "
        "\"browser\": {\"browser\": \"firefox\"}, \"track_download_id\": \"dl-42\"}";
    ASSERT_EQ(apply(body, {"--silent", "-v"}), 0);
    EXPECT_EQ(words(lists.installer), (std::vector<std::string>{"--silent", "-v",
        "--no-ext-install", "--brand-name", "A B"}));
    EXPECT_EQ(words(lists.svc), (std::vector<std::string>{"--port", "7", "x y"}));
    EXPECT_EQ(words(lists.ui), (std::vector<std::string>{"--tray"}));
    EXPECT_STREQ(conf_browser(), "firefox");
    EXPECT_TRUE(conf_browser_is("firefox"));
    EXPECT_FALSE(conf_browser_is("chrome"));
    EXPECT_STREQ(conf_download_id(), "dl-42");
    // the body goes out as it came, quotes and all
    ASSERT_FALSE(events().empty());
    // The success event is sent right after parsing, before any list is split, so it comes first.
    EXPECT_EQ(events()[0], "event install_conf_success {\"conf\": \"" + body + "\"}");

    // kept for later runs, which read it back without a configuration
    char *v = nullptr;
    EXPECT_STREQ(reg_query_str(&v, HKEY_LOCAL_MACHINE, PRODUCT_REG_KEY, "download_id"), "dl-42");
    str_free(&v);
    // Empties the variables but not the registry, so the identifier found below can only be the
    // stored one.
    conf_reset();
    EXPECT_EQ(apply("{}"), 0);
    EXPECT_STREQ(conf_download_id(), "dl-42");
}

TEST_F(Conf, AnUnsplittableStringLeavesItsListOut)
{
    // After JSON decoding the svc text is --a "open, whose quote never closes. That costs only the
    // svc list: ui is still split and the result stays 0.
    EXPECT_EQ(apply("{\"params\": {\"svc\": \"--a \\\"open\", \"ui\": \"--b\"}}"), 0);
    EXPECT_EQ(lists.svc, nullptr);
    EXPECT_EQ(words(lists.ui), std::vector<std::string>{"--b"});
    std::vector<std::string> e = events();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1], "event install_conf_fail {\"err\": \"svc shell_to_argv failed\"}");
}

// This run's own arguments are quoted, joined with the server's text and split
// again: each must come back as it was.
TEST_F(Conf, OwnArgumentsSurviveTheRoundTrip)
{
    // Covers what quoting can get wrong: backslashes at the end or before a quote, both kinds of
    // quote, an empty argument that must remain a word, characters a shell would expand, and bytes
    // outside ASCII.
    std::vector<const char *> args = {"C:\\dir\\", "\\\\server\\share", "a\"b", "it's",
        "two words", "", "$HOME", "back`tick", "tab\there", "--log", "C:\\Program Files\\x.log",
        "caf\xc3\xa9", "a\\\"b\\"};
    ASSERT_EQ(apply("{\"params\": {\"installer\": \"--no-svc\"}}", args), 0);
    std::vector<std::string> want(args.begin(), args.end());
    want.push_back("--no-svc");
    EXPECT_EQ(words(lists.installer), want);
}

} // namespace
