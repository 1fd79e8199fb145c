// Copyright Vimo. An upgrade killed at a table of its steps (the process ends
// at once, as in a crash or a power cut, the moment its log shows the step's
// line): the record holds the step once it was recorded, a remote upgrade
// refuses the unfinished installation, and the next silent run finishes it
// and leaves what a clean installation leaves. Then the same for an
// uninstall killed at a table of its steps: the next uninstall finishes and
// leaves what a clean uninstall leaves.
#include <gtest/gtest.h>
#include <stdio.h>

#include "e2e.h"

namespace {

const std::string KEY = "HKLM\\SOFTWARE\\Vimo";
const std::string ARGS = "--silent --no-rmt-conf";
const std::string UNINSTALL =
    "\"C:\\Program Files\\Vimo\\app\\vimo_setup.exe\" --remove-vimo --activex-vlc --silent";

// An upgrade step the run is killed at (its log line after "install NOTICE:
// "), the record the kill leaves (e2e_kill_record_check's EXPECTED) and, when
// the step records nothing itself, the record a kill before its first record
// leaves (null: the step before's). REMOTE: a remote upgrade is tried before
// the finishing run, and refuses.
struct upgrade_case {
    const char *needle, *record, *before;
    bool remote;
};

// Before the product is stopped the record keeps "ok".
const upgrade_case UPGRADE_CASES[] = {
    {"UPGRADE->updater->stop", "ok", nullptr, false},
    {"UPGRADE->updater->delete", "ok", nullptr, false},
    {"UPGRADE->updater->start", "ok", nullptr, false},
    {"UPGRADE->svc->stop_ui", "ok", nullptr, false},
    {"UPGRADE->svc->stop_svc", "ok", nullptr, false},
    {"UPGRADE->svc->delete_old_files", "killed", "ok", false},
    {"UPGRADE->svc->extract_svc", "killed", nullptr, true},
    {"copy setup image start", "killed", nullptr, false},
    {"UPGRADE->svc->svc->upgrade->vimo_svc_install", "killed", nullptr, false},
    {"UPGRADE->svc->registry_run", "killed", nullptr, false},
    {"UPGRADE->bext_chrome_inline", "killed", nullptr, false},
};

// The record keeps "uninstall" throughout.
const char *const UNINSTALL_CASES[] = {
    "uninstall->uninstall->updater->stop",
    "uninstall->uninstall->updater->svc_delete",
    "uninstall->uninstall->svc->stop_ui",
    "uninstall->uninstall->svc->delete_old_files",
    "uninstall->uninstall->svc->registry_setup",
    "uninstall->uninstall->svc->svc->uninstall->service_delete",
    "uninstall->uninstall->svc->shortcuts",
};

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && !s.compare(s.size() - tail.size(), tail.size(), tail);
}

e2e_kill_t kill_at(const char *needle, const std::string &cmdline)
{
    e2e_kill_t k = e2e_kill_at(std::string("install NOTICE: ") + needle, cmdline);
    EXPECT_TRUE(k.killed);
    printf("killed at [%s] in [%s] (process %u)\n", needle, k.killed_in.c_str(), k.pid);
    return k;
}

// The updater asks for an upgrade of the installation left unfinished by K:
// refused, naming the failed step.
void check_remote_refused(const e2e_kill_t &k)
{
    size_t mark = e2e_log_mark();
    e2e_run_t r = e2e_setup("--remote-install --updater-running --no-rmt-conf");
    EXPECT_EQ(r.rc, -1) << r.err;
    const std::string refusal = " cannot update unfinished installation. failed step ";
    bool refused = false;
    std::vector<std::string> lines = e2e_lines(e2e_final_log());
    for (size_t i = mark; i < lines.size(); i++)
        for (const std::string &step : {k.killed_in, k.killed_after})
            refused = refused || ends_with(lines[i], refusal + step);
    EXPECT_TRUE(refused) << "no refusal of the unfinished installation";
}

void killed_upgrades(const std::string &clean)
{
    for (const upgrade_case &c : UPGRADE_CASES) {
        SCOPED_TRACE(std::string("upgrade killed at ") + c.needle);
        e2e_kill_t k = kill_at(c.needle, std::string(E2E_SETUP) + " " + ARGS);
        // On a busy machine the run may enter the next step of the table
        // before the kill takes: the record is then that step's. A step off
        // the table comes after one that has recorded itself, so the record
        // is that one or the step the kill landed in.
        const upgrade_case *landed = &c;
        for (const upgrade_case &d : UPGRADE_CASES)
            if (k.killed_in == d.needle)
                landed = &d;
        const char *before = k.killed_in == landed->needle ? landed->before : nullptr;
        EXPECT_EQ(e2e_kill_record_check(k, landed->record, before), "");
        if (c.remote)
            check_remote_refused(k);
        size_t mark = e2e_log_mark();
        e2e_run_t r = e2e_setup(ARGS);
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(e2e_reg_get(KEY, "install_step"), "ok");
        EXPECT_EQ(e2e_state_settled(clean), "")
            << "(< clean, > now)\n" << e2e_stop_lines_since(mark);
    }
}

void killed_uninstalls(const std::string &clean_uninstall)
{
    for (const char *needle : UNINSTALL_CASES) {
        SCOPED_TRACE(std::string("uninstall killed at ") + needle);
        size_t mark = e2e_log_mark();
        e2e_run_t r = e2e_setup(ARGS);
        EXPECT_EQ(r.rc, 0) << "install before the kill\n" << r.err << e2e_stop_lines_since(mark);
        e2e_kill_t k = kill_at(needle, UNINSTALL);
        EXPECT_EQ(e2e_kill_record_check(k, "uninstall"), "");
        mark = e2e_log_mark();
        r = e2e_run(UNINSTALL);
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(e2e_state_diff(clean_uninstall, e2e_product_state()), "")
            << "(< clean uninstall, > now)\n" << e2e_stop_lines_since(mark);
    }
}

void killed_upgrades_and_uninstalls(void)
{
    e2e_setup_copy();
    e2e_run_t r = e2e_setup(ARGS);
    ASSERT_EQ(r.rc, 0) << "clean install\n" << r.err;
    const std::string clean = e2e_product_state();
    ASSERT_FALSE(e2e_pids("vimo.exe").empty()) << "clean install: no user interface running";
    killed_upgrades(clean);

    r = e2e_run(UNINSTALL);
    ASSERT_EQ(r.rc, 0) << "clean uninstall\n" << r.err;
    killed_uninstalls(e2e_product_state());
}

TEST(KillUpgrade, EachKilledStepFinishesAsACleanRun)
{
    E2E_NEEDS_FRESH_MACHINE();
    e2e_product_guard_t put_back;
    killed_upgrades_and_uninstalls();
}

} // namespace
