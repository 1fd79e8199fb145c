// Copyright Vimo. An installation on a machine whose loopback connections
// fail, as where a security suite blocks or hooks them: the configuration
// fetch, the events and every local request fail. The installation still
// succeeds, and its log names the requests that failed. Under Wine the
// program runs in a network namespace whose loopback is down
// (no_loopback_test.sh); where loopback connections work it is skipped.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <gtest/gtest.h>

#include "build_config.h"
#include "e2e.h"

namespace {

// Whether a connection to a listener on 127.0.0.1 fails; fails the test
// when there can be no such listener.
bool loopback_fails(void)
{
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa)) {
        ADD_FAILURE() << "WSAStartup failed";
        return false;
    }
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP), c = INVALID_SOCKET;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    bool fails = false;
    if (bind(l, (sockaddr *)&a, sizeof a) || listen(l, 1) || getsockname(l, (sockaddr *)&a, &len))
        ADD_FAILURE() << "no listener on 127.0.0.1: " << WSAGetLastError();
    else if ((c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) != INVALID_SOCKET)
        fails = connect(c, (sockaddr *)&a, sizeof a) != 0;
    if (c != INVALID_SOCKET)
        closesocket(c);
    closesocket(l);
    WSACleanup();
    return fails;
}

bool contains(const std::string &s, const std::string &part)
{
    return s.find(part) != std::string::npos;
}

TEST(NoLoopback, InstallSucceedsAndLogsTheFailedRequests)
{
    if (!loopback_fails())
        GTEST_SKIP() << "loopback connections work here: needs a machine where they fail";
    E2E_NEEDS_FRESH_MACHINE();
    e2e_product_guard_t restore;
    e2e_setup_copy();
    e2e_run_t r = e2e_setup("--silent");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(e2e_reg_get("HKLM\\SOFTWARE\\Vimo", "install_step"), "ok");
    EXPECT_EQ(e2e_svc_state("vimo_svc"), "RUNNING");
    // the configuration fetch, the start event and the events after it: each
    // request failed, was logged, and the run went on
    std::string log = e2e_read(e2e_final_log());
    size_t failed = 0;
    for (const std::string &line : e2e_lines(e2e_final_log()))
        failed += contains(line, "httpd ERROR: status request error ");
    EXPECT_GE(failed, 3u) << "the failed requests are not in the log";
    EXPECT_PRED2(contains, log, "install NOTICE: perr http://" VIMO_REPORT_HOST "/client_cgi/perr"
        "?id=install_conf_fail&info=%7b%22err%22%3a+%22download+failed%22%7d")
        << "the configuration fetch did not count as a failed download";
    EXPECT_FALSE(contains(log, "CRITICAL")) << "a fatal line in the log";
}

} // namespace
