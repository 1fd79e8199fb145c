// Copyright Vimo. setup.exe's command line, exit codes, $ZERR and the
// installer log in the temporary folder: its banner, UTC stamps, the start
// and end events' requests, its levels, and a read-only log left behind.
#include <gtest/gtest.h>
#include <windows.h>

#include "build_config.h"
#include "e2e.h"
#include "tests/testdata.h"

namespace {

const char *const USAGE = "usage: setup.exe [OPTIONS]";
// --extract keeps the log in the temporary folder: no final log folder.
const std::string EXTRACT = "--extract --silent --no-rmt-conf";

// Runs C:\setup.exe ARGS with ENV added; the caller's log levels stay out.
e2e_run_t setup(const std::string &args, std::vector<std::string> env = {})
{
    env.insert(env.begin(), "ZERR=");
    return e2e_run(std::string(E2E_SETUP) + " " + args, 300, env);
}

std::string chomp(std::string s)
{
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// "YYYY.MM.DD HH" of the time now in UTC: how a log line's stamp starts.
std::string utc_hour(void)
{
    SYSTEMTIME t;
    GetSystemTime(&t);
    char buf[32];
    snprintf(buf, sizeof buf, "%04u.%02u.%02u %02u", t.wYear, t.wMonth, t.wDay, t.wHour);
    return buf;
}

bool contains(const std::string &s, const std::string &part)
{
    return s.find(part) != std::string::npos;
}

class Entry : public testing::Test {
protected:
    void SetUp() override
    {
        e2e_setup_copy();
        e2e_remove(e2e_temp_log());
    }
    void TearDown() override
    {
        e2e_remove(e2e_temp_log());
        e2e_remove(std::string(E2E_SETUP) + "_extracted");
    }
};

TEST_F(Entry, BadCommandLinesPrintTheUsage)
{
    for (const char *args : {"--bogus", "-- --silent", "--log", "stray", "--silent -- x"}) {
        SCOPED_TRACE(args);
        e2e_run_t r = setup(args);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(chomp(r.err), USAGE);
    }
}

TEST_F(Entry, BadZerrIsRefused)
{
    e2e_run_t r = setup("--silent", {"ZERR=DEBUG.install"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(chomp(r.err), "invalid $ZERR=DEBUG.install");
}

// The banner first, then the channel's lines with UTC stamps. The run gets a
// zone of the C runtime that is not UTC (TZ); under Wine the system's zone
// is the one the Linux side set (entry_test.sh sets one that is not UTC).
TEST_F(Entry, LogHasBannerUtcStampsAndEvents)
{
    std::string before = utc_hour();
    e2e_run_t r = setup(EXTRACT, {"TZ=EST5EDT"});
    std::string after = utc_hour();
    ASSERT_EQ(r.rc, 0) << r.err;
    std::vector<std::string> lines = e2e_lines(e2e_temp_log());
    ASSERT_GE(lines.size(), 9u) << "no install.log in the temporary folder";
    EXPECT_EQ(lines[0], "Vimo Installer logger");
    EXPECT_EQ(lines[1], "Version: " VIMO_VERSION " win x64");
    EXPECT_EQ(lines[2], "Tag: " VIMO_BUILD_TAG);
    EXPECT_PRED2(contains, lines[3], "Build date: ");
    EXPECT_PRED2(contains, lines[4], "Makeflags: ");
    EXPECT_PRED2(contains, lines[5], "Os version: Win64 ");
    EXPECT_PRED2(contains, lines[6], "Hostname: ");
    EXPECT_EQ(lines[7], "upx: yes");
    // after the banner: the start event's request, then the start line
    EXPECT_PRED2(contains, lines[8], " install NOTICE: perr http://" VIMO_REPORT_HOST
        "/client_cgi/perr?id=www_dl_win_install_start&info=");
    std::string started, mode, end_request;
    for (size_t i = 8; i < lines.size(); i++) {
        if (started.empty() && contains(lines[i], " install NOTICE: setup started "))
            started = lines[i];
        size_t to = lines[i].find(" install NOTICE: extract to ");
        if (to != std::string::npos && lines[i].find("setup.exe_extracted done", to) != std::string::npos)
            mode = lines[i];
        // the end event's request next after "setup exited" of the lines
        // not the HTTP client's: its threads log when they will (an earlier
        // request that failed, the drain)
        if (contains(lines[i], " install NOTICE: setup exited")) {
            size_t next = i + 1;
            while (next < lines.size() && contains(lines[next], " httpd "))
                next++;
            end_request = next < lines.size() ? lines[next] : "(none)";
        }
    }
    EXPECT_PRED2(contains, started, " install NOTICE: setup started locally: ");
    EXPECT_PRED2(contains, started, EXTRACT);
    std::string stamp = started.substr(0, 13);
    EXPECT_TRUE(stamp == before || stamp == after) << "stamp not UTC: " << started
        << " (UTC " << before << ")";
    EXPECT_FALSE(mode.empty()) << "no line of the extraction";
    ASSERT_FALSE(end_request.empty()) << "no 'setup exited'";
    EXPECT_PRED2(contains, end_request, "perr?id=www_dl_win_install_end&");
}

// Lines below the threshold stay out; -v lets them in; $ZERR wins over -v.
TEST_F(Entry, LogLevels)
{
    static const struct {
        const char *args, *zerr, *text;
        bool logged;
    } cases[] = {
        {"", "ZERR=", "DEBUG", false},
        {"-v ", "ZERR=", " install DEBUG: ", true},
        {"-v ", "ZERR=ERR", "NOTICE", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.args) + c.zerr);
        e2e_run_t r = setup(c.args + EXTRACT, {c.zerr});
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(e2e_has(e2e_temp_log(), c.text), c.logged) << c.text;
    }
}

TEST_F(Entry, ReadOnlyLogIsAppendedTo)
{
    ASSERT_EQ(setup(EXTRACT).rc, 0);
    ASSERT_TRUE(SetFileAttributesW(test_wide(e2e_temp_log()).c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(setup(EXTRACT).rc, 0);
    int banners = 0;
    for (const std::string &l : e2e_lines(e2e_temp_log()))
        banners += l.rfind("Vimo Installer logger", 0) == 0;
    EXPECT_EQ(banners, 2) << "read-only log not appended to";
}

} // namespace
