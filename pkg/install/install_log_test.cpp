// Copyright Vimo. Tests of the installer log: the temporary log, the move to
// the final log and the fatal handler chain.
#include "pkg/install/install_log.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/install/options.h"
#include "tests/testdata.h"
#include "util/file.h"
#include "util/posix.h"
#include "util/str.h"
#include "util/zerr.h"

namespace {

TEST(InstallLog, EarlyLinesMoveAheadOfLaterOnes)
{
    settings_reset(&settings);
    settings.silent = true;
    std::string tmp_log = std::string(tmpdir_get()) + "/install.log";
    std::string dir = std::string(tmpdir_get()) + "/install_log_test";
    std::string final_log = dir + "/install.log";
    rmdir_recursive(dir.c_str(), 0);
    ASSERT_EQ(mkdir_p(dir.c_str(), 0777), 0);

    install_log_open();
    install_log_open(); // a second call changes nothing
    zerr(ZM_INSTALL | L_NOTICE, "early %d", 1);
    zerr(ZM_UTIL_FILE | L_INFO, "below the threshold");
    zerr(ZM_INSTALL | L_NOTICE, "early %d", 2);
    std::string early = test_read_file(tmp_log);
    EXPECT_EQ(early.rfind("Vimo Installer logger\n", 0), 0u) << early;
    EXPECT_NE(early.find("Hostname: "), std::string::npos);
    EXPECT_NE(early.find("\nupx: yes\n"), std::string::npos);
    EXPECT_NE(early.find(" install NOTICE: early 2\n"), std::string::npos);
    EXPECT_EQ(early.find("below the threshold"), std::string::npos);

    install_log_move(final_log.c_str());
    EXPECT_STREQ(install_log_path(), final_log.c_str());
    EXPECT_FALSE(file_exists(tmp_log.c_str()));
    zerr(ZM_INSTALL | L_NOTICE, "late");
    install_log_close();

    std::string all = test_read_file(final_log);
    // the early lines come over whole, timestamps included, ahead of "late"
    EXPECT_EQ(all.rfind(early, 0), 0u) << all;
    EXPECT_EQ(all.substr(early.size()).find(" install NOTICE: late\n"), 23u) << all;
    rmdir_recursive(dir.c_str(), 0);
}

TEST(InstallLog, FinalLogThatCannotOpenKeepsTheTemporaryLog)
{
    std::string tmp_log = std::string(tmpdir_get()) + "/install.log";
    std::string file = std::string(tmpdir_get()) + "/install_log_test_file";
    ASSERT_EQ(file_write_all(file.c_str(), "x", 1, nullptr), 0);
    struct { const char *what; std::string path; } cases[] = {
        {"missing directory", std::string(tmpdir_get()) + "/no/such/dir/install.log"},
        {"directory that is a file", file + "/install.log"},
    };
    for (auto &c : cases) {
        settings_reset(&settings);
        settings.silent = true;
        install_log_open();
        zerr(ZM_INSTALL | L_NOTICE, "before");
        test_lines.clear();
        zerr_sink_add(50, L_DEBUG, test_capture, nullptr);
        install_log_move(c.path.c_str());
        EXPECT_STREQ(install_log_path(), tmp_log.c_str()) << c.what;
        zerr(ZM_INSTALL | L_NOTICE, "after");
        zerr_sink_del(test_capture, nullptr);
        install_log_close();
        int said = 0;
        for (auto &l : test_lines) {
            if (l.msg.find("cannot open the log") != std::string::npos) {
                said++;
                EXPECT_EQ(l.flags & L_MASK, L_ERR) << c.what;
                EXPECT_NE(l.msg.find(tmp_log), std::string::npos) << l.msg;
            }
        }
        EXPECT_EQ(said, 1) << c.what;
        EXPECT_FALSE(file_exists(c.path.c_str())) << c.what;
        std::string all = test_read_file(tmp_log);
        EXPECT_EQ(all.rfind("Vimo Installer logger\n", 0), 0u) << c.what;
        size_t before = all.find(" install NOTICE: before\n");
        size_t after = all.find(" install NOTICE: after\n");
        EXPECT_NE(before, std::string::npos) << c.what;
        EXPECT_NE(after, std::string::npos) << c.what;
        EXPECT_LT(before, after) << c.what;
        EXPECT_NE(all.find("cannot open the log"), std::string::npos) << c.what;
    }
    z_unlink(file.c_str());
}

int chained_calls;

TEST(InstallLog, FatalHandlerChainsToTheSavedOne)
{
    settings_reset(&settings);
    settings.silent = true;
    zerr_fatal_fn old = zerr_fatal_handler_get();
    zerr_fatal_handler_set([] { chained_calls++; });
    install_log_open();
    zerr_fatal_handler_get()();
    EXPECT_EQ(chained_calls, 1);
    install_log_close();
    zerr_fatal_handler_get()();
    EXPECT_EQ(chained_calls, 2);
    zerr_fatal_handler_set(old);
}

} // namespace
