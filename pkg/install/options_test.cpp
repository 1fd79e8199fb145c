// Copyright Vimo. Tests of option parsing and version comparison.
#include "pkg/install/options.h"

#include <gtest/gtest.h>

#include <string.h>
#include <vector>

#include "pkg/install/version.h"

namespace {

struct parsed {
    run_settings s;
    int rv;
};

parsed parse(const std::vector<const char *> &args)
{
    std::vector<char *> v;
    for (const char *a : args)
        v.push_back(const_cast<char *>(a));
    v.push_back(nullptr);
    parsed p = {};
    settings_reset(&p.s);
    p.rv = options_parse(&p.s, v.data());
    return p;
}

TEST(Options, Defaults)
{
    parsed p = parse({});
    EXPECT_EQ(p.rv, 0);
    EXPECT_TRUE(p.s.chrome_inline);
    EXPECT_TRUE(p.s.firefox_inline);
    EXPECT_TRUE(p.s.media_plugin);
    EXPECT_STREQ(p.s.brand_name, "Vimo\xe2\x84\xa2 1.7.697 - Clear Web");
    EXPECT_FALSE(p.s.silent);
    EXPECT_FALSE(p.s.no_analytics);
    EXPECT_EQ(p.s.log_path, nullptr);
    EXPECT_EQ(p.s.plugin_name, nullptr);
}

TEST(Options, UsageErrors)
{
    std::vector<std::vector<const char *>> bad = {
        {"--bogus"}, {"silent"}, {"--log"}, {"--", "--silent"}, {"--silent", "--", "x"},
        {"--SILENT"}, {"-", "--silent"}, {"--plugin"}, {"--silent", "stray"},
    };
    for (auto &args : bad)
        EXPECT_EQ(parse(args).rv, -1) << args[0];
}

TEST(Options, ValuesAreTakenWhateverTheyBeginWith)
{
    parsed p = parse({"--log", "--silent"});
    EXPECT_EQ(p.rv, 0);
    EXPECT_STREQ(p.s.log_path, "--silent");
    EXPECT_FALSE(p.s.silent);

    p = parse({"--silent", "--"});
    EXPECT_EQ(p.rv, 0);
    EXPECT_TRUE(p.s.silent);

    p = parse({"--brand-name", "B", "--brand-url", "u", "--brand-publisher", "P",
        "--remove-unlinked", "-x", "--bext-install-arg", "a=b"});
    EXPECT_EQ(p.rv, 0);
    EXPECT_STREQ(p.s.brand_name, "B");
    EXPECT_STREQ(p.s.brand_url, "u");
    EXPECT_STREQ(p.s.brand_publisher, "P");
    EXPECT_STREQ(p.s.bext_install_arg, "a=b");
}

TEST(Options, ForceAnalyticsWinsInEitherOrder)
{
    std::vector<std::vector<const char *>> cases = {
        {"--no-analytics", "--force-analytics"}, {"--force-analytics", "--no-analytics"},
        {"--remote-install", "--force-analytics"}, {"--plugin", "p", "--force-analytics"},
    };
    for (auto &args : cases) {
        parsed p = parse(args);
        EXPECT_EQ(p.rv, 0);
        EXPECT_FALSE(p.s.no_analytics) << args[0];
    }
    EXPECT_TRUE(parse({"--remote-install"}).s.no_analytics);
}

TEST(Options, LaterOptionsChangeEarlierOnes)
{
    parsed p = parse({"--silent", "--bext-chrome-inline"});
    EXPECT_TRUE(p.s.chrome_inline);
    EXPECT_FALSE(p.s.firefox_inline);
    EXPECT_TRUE(p.s.agree);

    p = parse({"--bext-chrome-inline", "--silent"});
    EXPECT_FALSE(p.s.chrome_inline);
}

TEST(Options, CompoundOptions)
{
    parsed p = parse({"--updater"});
    EXPECT_TRUE(p.s.remote && p.s.silent && p.s.no_updater);
    EXPECT_FALSE(p.s.chrome_inline || p.s.firefox_inline);
    EXPECT_FALSE(p.s.agree);

    p = parse({"--remote-remove"});
    EXPECT_TRUE(p.s.remote && p.s.silent && p.s.uninstall && p.s.no_analytics);

    p = parse({"--imesh"});
    EXPECT_TRUE(p.s.chrome_reg && p.s.firefox_reg && p.s.silent);
    EXPECT_FALSE(p.s.chrome_inline || p.s.firefox_inline);

    p = parse({"--bext-chrome-reg", "--bext-ff-reg", "--plugin", "Web"});
    EXPECT_STREQ(p.s.plugin_name, "Web");
    EXPECT_TRUE(p.s.no_updater && p.s.no_svc && p.s.no_analytics);
    EXPECT_FALSE(p.s.chrome_reg || p.s.firefox_reg || p.s.chrome_inline);

    p = parse({"--no-ext-install", "--ui-running", "--svc-running", "--updater-running",
        "--updater-no-restart", "--updater-only-restart", "--force-kill", "--old-ver",
        "--no-sign", "--agree", "--activex-vlc", "--no-rmt-conf", "--post-non-silent",
        "--no-svc", "--force-svc-reinstall", "--force-install-unfinished", "--extract",
        "--remove-vimo", "--bext-ff-inline"});
    EXPECT_EQ(p.rv, 0);
    EXPECT_TRUE(p.s.ui_running && p.s.svc_running && p.s.updater_running &&
        p.s.updater_no_restart && p.s.updater_only_restart && p.s.force_kill &&
        p.s.old_ver && p.s.agree && p.s.media_plugin && p.s.no_rmt_conf &&
        p.s.post_non_silent && p.s.no_svc && p.s.force_svc_reinstall &&
        p.s.force_install_unfinished && p.s.extract && p.s.uninstall && p.s.firefox_inline);
    EXPECT_FALSE(p.s.chrome_inline);
}

TEST(Options, UninstallCommandOfAnImeshInstallParses)
{
    parsed p = parse({"--remove-vimo", "--bext-chrome-reg", "--bext-ff-reg"});
    EXPECT_EQ(p.rv, 0);
    EXPECT_TRUE(p.s.uninstall && p.s.chrome_reg && p.s.firefox_reg);
}

TEST(Version, Compare)
{
    struct { const char *a, *b; int sign; } cases[] = {
        {"1.7.697", "1.7.698", -1}, {"1.7.698", "1.7.697", 1}, {"1.7", "1.7.0", 0},
        {"1.7.697", "1.7.697", 0}, {"2", "1.9.9", 1}, {"1.10.0", "1.9.0", 1},
        {"", "0.0.0", 0}, {"1.0.23", "1.0.22", 1},
    };
    for (auto &c : cases) {
        int r = version_cmp(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
    EXPECT_EQ(version_cmp("1.7.697", "1.7.690"), 7);
}

TEST(Version, OsClassAndString)
{
    // Wine reports Windows 7 (6.1.7601 sp1) unless the prefix says otherwise.
    int c = os_class();
    EXPECT_GE(c, 3);
    EXPECT_LE(c, 5);
    EXPECT_EQ(strncmp(os_string(), "win64 ", 6), 0) << os_string();
}

// The install configuration's options: what it may not set is refused from
// it and still taken from the command line.
TEST(Options, TheConfigurationCannotSetPathsModesOrForeignCommandLines)
{
    struct {
        std::vector<const char *> conf;
        bool refused;
        bool (*took)(const run_settings &);
    } cases[] = {
        {{"--log", "C:\\x.log"}, true, [](const run_settings &s) { return s.log_path != nullptr; }},
        {{"--plugin", "../.."}, true, [](const run_settings &s) { return s.plugin_name != nullptr; }},
        {{"--remove-vimo"}, true, [](const run_settings &s) { return s.uninstall; }},
        {{"--remote-remove"}, true, [](const run_settings &s) { return s.uninstall; }},
        {{"--extract"}, true, [](const run_settings &s) { return s.extract; }},
        {{"--remote-install"}, true, [](const run_settings &s) { return s.remote; }},
        {{"--updater"}, true, [](const run_settings &s) { return s.remote; }},
        {{"--bext-install-arg", "x --load-extension=y"}, true,
            [](const run_settings &s) { return s.bext_install_arg != nullptr; }},
        {{"--no-ext-install"}, false, [](const run_settings &s) { return !s.chrome_inline; }},
        {{"--brand-name", "B"}, false, [](const run_settings &s) { return !strcmp(s.brand_name, "B"); }},
        {{"--force-analytics"}, false, [](const run_settings &s) { return s.force_analytics; }},
        {{"--no-svc"}, false, [](const run_settings &s) { return s.no_svc; }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.conf[0]);
        // from the server, after this run's own "--silent"
        std::vector<char *> v = {const_cast<char *>("--silent")};
        for (const char *a : c.conf)
            v.push_back(const_cast<char *>(a));
        v.push_back(const_cast<char *>("--no-updater"));
        v.push_back(nullptr);
        run_settings s = {};
        settings_reset(&s);
        ASSERT_EQ(options_parse_conf(&s, v.data(), 1), 0);
        EXPECT_EQ(c.took(s), !c.refused);
        EXPECT_TRUE(s.silent);
        EXPECT_TRUE(s.no_updater); // the options after a refused one still apply
        // the same options on the command line are taken
        settings_reset(&s);
        ASSERT_EQ(options_parse_conf(&s, v.data(), (int)v.size() - 1), 0);
        EXPECT_TRUE(c.took(s));
        settings_reset(&s);
    }
}

} // namespace
