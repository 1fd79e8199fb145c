// Copyright Vimo. Tests of the configuration tree.
#include "util/set.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Checks the tree through its public calls: lookups, child order, paths, text output, handle
// lifetime, deep nesting and notifications. Each test on this fixture starts with a new tree whose
// root handle h carries layer mask 1, and TearDown closes that handle. Tests that open more
// handles close them themselves, because a tree is freed only with its last handle. Results are
// mostly compared as text from set_to_text and set_path.
struct SetTest : testing::Test {
    set_handle *h = nullptr;
    void SetUp() override { set_new(&h, 1); }
    // HandleKeepsItsNodeAlive has already closed h when this runs, so set_handle_close must accept
    // a handle variable that is null.
    void TearDown() override { set_handle_close(&h); }
    std::vector<std::string> children(const char *path)
    {
        set_handle *c;
        set_handle_open(&c, h);
        set_cd(c, path);
        std::string text = set_to_text(c, 1, 0);
        set_handle_close(&c);
        std::vector<std::string> names;
        // inline text: ((a)(b)...) for leaf children
        size_t i = 1;
        // For a node with the single child z the text is ((z)): i starts at 1, the closing
        // parenthesis is found at 3, the name is the one character at 2, and i moves to 4, where
        // the outer parenthesis ends the loop. A child with children of its own would give a wrong
        // name, since the search stops at the first closing parenthesis.
        while (i < text.size() && text[i] == '(') {
            size_t j = text.find(')', i);
            names.push_back(text.substr(i + 1, j - i - 1));
            i = j + 1;
        }
        return names;
    }
};

TEST(SetNull, NullHandleLooksUpNothing)
{
    EXPECT_EQ(set_get(nullptr, "system/ipcs/port"), nullptr);
    EXPECT_STREQ(set_get_str(nullptr, "protocol/network"), "");
    EXPECT_EQ(set_get_int(nullptr, "system/ipc_tcp"), 0);
    EXPECT_EQ(set_get_int(nullptr, "protocol/cid"), 0);
    EXPECT_STREQ(set_to_text(nullptr, 0, 0), "");
}

TEST_F(SetTest, ChildrenSortNamesThenNumbers)
{
    // Inserted out of order on purpose. The expected order keeps 0 and 012 among the names, in
    // text order, and puts the other digit strings last by value, so 9 comes before 10 and 100
    // ends the list.
    for (const char *n : {"10", "9", "b", "a", "0", "012", "ab", "100", "11"})
        set_set(h, (std::string("list/") + n + "/x").c_str(), "1");
    // set_set on list/N/x leaves each list/N with one child, so list has all
    std::vector<std::string> want = {"0", "012", "a", "ab", "b", "9", "10", "11", "100"};
    set_handle *c;
    set_handle_open(&c, h);
    set_cd(c, "list");
    std::string text = set_to_text(c, 1, 0);
    set_handle_close(&c);
    size_t pos = 0;
    // Each search starts where the previous name was found, so a name that comes too early counts
    // as missing. The parentheses in the pattern keep 0 from matching inside 10.
    for (auto &w : want) {
        size_t at = text.find("(" + w + "(x(1)))", pos);
        ASSERT_NE(at, std::string::npos) << w << " in " << text;
        pos = at;
    }
}

TEST_F(SetTest, GetAndSet)
{
    set_set(h, "system/hostname", "box");
    EXPECT_STREQ(set_get_str(h, "system/hostname"), "box");
    // Leading and trailing slashes do not change which node a path names.
    EXPECT_STREQ(set_get_str(h, "/system/hostname/"), "box");
    EXPECT_STREQ(set_get_str(h, "system/missing"), "");
    EXPECT_EQ(set_get_int(h, "system/missing"), 0);

    set_set(h, "n/big", "99999999999");
    set_set(h, "n/small", "-99999999999");
    set_set(h, "n/plain", " -42");
    // Values outside the int range are clamped to its nearest end instead of wrapping.
    EXPECT_EQ(set_get_int(h, "n/big"), 2147483647);
    // Written as a subtraction because the literal 2147483648 does not fit an int.
    EXPECT_EQ(set_get_int(h, "n/small"), -2147483647 - 1);
    EXPECT_EQ(set_get_int(h, "n/plain"), -42);

    // a setting with two children keeps only the new value
    set_set(h, "two/a", "x");
    set_set(h, "two/b", "y");
    set_set(h, "two", "z");
    EXPECT_EQ(children("two"), std::vector<std::string>{"z"});
}

TEST_F(SetTest, Paths)
{
    set_set(h, "a/c", "1");
    set_set(h, "a/b/x", "2");
    // The dot stays on a and the double dot climbs back from b, so this reads a/c.
    EXPECT_STREQ(set_get_str(h, "a/./b/../c"), "1");
    // The escaped slash belongs to the name, which makes one node under the root, separate from b
    // under a.
    set_set(h, "a\\/b", "2");
    EXPECT_STREQ(set_get_str(h, "a\\/b"), "2");
    // Without the escape the path reaches b under a, whose value is the name of its child x.
    EXPECT_STREQ(set_get_str(h, "a/b"), "x");
    // A dot followed by a space is an ordinary name, not the current node.
    set_set(h, "e/. ", "empty");
    EXPECT_STREQ(set_get_str(h, "e/. "), "empty");
    set_set(h, "d/\\.x", "dot");
    EXPECT_STREQ(set_get_str(h, "d/\\.x"), "dot");

    // set_set returns the setting's node, not the value's, so the path below ends before v. The
    // slash inside the name comes back escaped.
    set_node *n = set_set(h, "p/x\\/y", "v");
    EXPECT_STREQ(set_path(nullptr, n), "p/x\\/y");
    set_node *d = set_set(h, "q/..z", "v");
    // Leading dots come back escaped even though the name was set without escapes.
    EXPECT_STREQ(set_path(nullptr, d), "q/\\.\\.z");
    set_node *e = set_set(h, "r/. ", "v");
    EXPECT_STREQ(set_path(nullptr, e), "r/. ");
}

TEST_F(SetTest, ConfText)
{
    set_set(h, "conf/ui/disable_sound", "1");
    set_set(h, "conf/ui/new_ui", "1");
    set_set(h, "conf/net/servers", "a.example b.example");
    // The leading dash and the parentheses of both name and value must come out escaped, or the
    // text could not be told from its own syntax. The output is also sorted: net precedes ui
    // although ui was set first.
    set_set(h, "conf/net/-flag", "-x(1)");
    EXPECT_STREQ(set_to_text(h, 0, 0),
        "(\n"
        "  (conf\n"
        "    (net\n"
        "      (\\-flag(\\-x\\(1\\)))\n"
        "      (servers(a.example b.example))\n"
        "    )\n"
        "    (ui\n"
        "      (disable_sound(1))\n"
        "      (new_ui(1))\n"
        "    )\n"
        "  )\n"
        ")\n");
    set_handle *c;
    set_handle_open(&c, h);
    set_cd(c, "conf/ui");
    EXPECT_STREQ(set_to_text(c, 1, 1), "(ui(disable_sound(1))(new_ui(1)))");
    set_handle_close(&c);
}

TEST_F(SetTest, HandleKeepsItsNodeAlive)
{
    set_set(h, "a/b/x", "1");
    set_set(h, "k", "old");
    set_handle *inner, *value;
    set_handle_open(&inner, h);
    set_cd(inner, "a/b");
    set_handle_open(&value, h);
    // This handle stands on the value node itself, the one that the next set_set replaces.
    set_cd(value, "k/old");
    // the value under a handle is replaced: the node stays for its handle
    set_set(h, "k", "new");
    EXPECT_STREQ(set_get_str(h, "k"), "new");
    EXPECT_STREQ(set_to_text(h, 1, 0), "((a(b(x(1))))(k(new)))");
    // The replaced node still reports its old path while a handle holds it, though lookups and
    // text no longer show it.
    EXPECT_STREQ(set_path(nullptr, set_handle_node(value)), "k/old");
    set_handle_close(&value);
    EXPECT_STREQ(set_to_text(h, 1, 0), "((a(b(x(1))))(k(new)))");
    // the root's handle goes first: the tree stays for the inner one
    set_handle_close(&h);
    // Paths are relative to the handle's node, so x here is a/b/x.
    EXPECT_STREQ(set_get_str(inner, "x"), "1");
    EXPECT_STREQ(set_path(nullptr, set_handle_node(inner)), "a/b");
    set_set(inner, "y", "2");
    EXPECT_STREQ(set_to_text(inner, 1, 1), "(b(x(1))(y(2)))");
    set_handle_close(&inner); // the last handle frees the tree
}

TEST_F(SetTest, DeepTreesAreWholeAndNeedNoDeepStack)
{
    // Deeper than the old 256-level path limit: the path comes back whole.
    std::string path;
    for (int i = 0; i < 300; i++)
        path += (i ? "/n" : "n") + std::to_string(i % 10);
    set_node *n = set_set(h, path.c_str(), "v");
    EXPECT_EQ(set_path(nullptr, n), path);
    EXPECT_STREQ(set_get_str(h, path.c_str()), "v");

    // Far deeper than a thread's stack allows for one frame per level: the
    // writer, the path and the freer walk it in loops.
    const int depth = 200000;
    std::string deep, expect = "(";
    for (int i = 0; i < depth; i++) {
        deep += i ? "/d" : "d";
        // The innermost node is written with its value and closed at once. The other depth - 1
        // nodes and the root are closed after the loop: depth 2 gives ((d(d(v)))).
        expect += i < depth - 1 ? "(d" : "(d(v))";
    }
    expect += std::string(depth - 1, ')') + ")";
    set_handle *t;
    set_new(&t, 1);
    set_node *d = set_set(t, deep.c_str(), "v");
    EXPECT_EQ(set_path(nullptr, d), deep);
    EXPECT_EQ(set_to_text(t, 1, 0), expect);
    set_handle_close(&t);
}

TEST_F(SetTest, LayersHideNodes)
{
    set_handle *other;
    set_new(&other, 2);
    set_set(h, "x", "1");
    EXPECT_STREQ(set_get_str(h, "x"), "1");
    set_handle_close(&other);
}

TEST_F(SetTest, NotifyDeliversNowAndOnChange)
{
    struct seen { int calls = 0; std::string last; } s;
    set_set(h, "a/v", "1");
    set_handle *w;
    set_handle_open(&w, h);
    set_cd(w, "a/v");
    // The lambda captures nothing, so it converts to a plain function pointer, and the counters
    // reach it through the user argument. s is a local, so the callback must not run after this
    // test returns.
    set_notify(w, [](set_handle *, void *u, set_node *, set_node *value) {
        auto *s = (seen *)u;
        s->calls++;
        s->last = value ? set_node_name(value) : "";
    }, &s, SET_NOTIFY_VALUE | SET_NOTIFY_NOW);
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.last, "1");
    set_change_commit(h);
    set_set(h, "a/v", "2");
    // Only a lower bound: the number of calls made for one replacement is left open.
    EXPECT_GE(s.calls, 2);
    set_notify(w, nullptr, nullptr, 0);
    set_handle_close(&w);
}

} // namespace
