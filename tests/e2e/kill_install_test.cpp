// Copyright Vimo. A first installation killed at a table of its steps (the
// process ends at once, as in a crash or a power cut, the moment its log
// shows the step's line), each on a fresh machine: the record holds the step
// once the product sub-sequence has begun, and the next silent run finishes
// the installation and leaves what a clean installation leaves.
#include <gtest/gtest.h>
#include <stdio.h>

#include <sstream>

#include "e2e.h"

namespace {

const std::string KEY = "HKLM\\SOFTWARE\\Vimo";
const std::string ARGS = "--silent --no-rmt-conf";

// A step the installation is killed at (its log line after "install NOTICE:
// "), the record the kill leaves (e2e_kill_record_check's EXPECTED: "" for
// none) and, when the step records nothing itself, the record a kill before
// its first record leaves (null: the step before's).
struct kill_case {
    const char *needle, *record, *before;
};

const kill_case CASES[] = {
    {"INSTALL->create_dirs", "", nullptr},
    {"INSTALL->registry_init", "", nullptr},
    {"INSTALL->updater->extract", "", nullptr},
    {"INSTALL->updater->test_running", "", nullptr},
    {"INSTALL->svc->stop_svc", "", nullptr},
    {"INSTALL->svc->delete_old_files", "killed", ""},
    {"copy setup image start", "killed", nullptr},
    {"INSTALL->svc->registry_setup", "killed", nullptr},
    {"INSTALL->svc->svc->install->vimo_svc_install", "killed", nullptr},
    {"INSTALL->svc->shortcuts", "killed", nullptr},
    {"INSTALL->bext_ff_inline", "killed", nullptr},
};

// A product state without the registry keys' names: a key the installer
// made and left empty does not count.
std::string without_keys(const std::string &state)
{
    std::istringstream in(state);
    std::string r;
    for (std::string l; std::getline(in, l);)
        if (l.empty() || l[0] != '[')
            r += l + "\n";
    return r;
}

// Takes the product off and checks the machine is as fresh as before the
// first installation: the same product state (FRESH), and none of the
// per-user plug-in entry, the temporary log or the per-user data.
void fresh_machine(const std::string &fresh)
{
    EXPECT_EQ(e2e_product_remove(), "") << "the product is still on the machine";
    EXPECT_EQ(e2e_state_diff(without_keys(fresh), without_keys(e2e_product_state())), "")
        << "(< fresh, > now)";
    EXPECT_FALSE(e2e_reg_has("HKCU\\Software\\MozillaPlugins"));
    EXPECT_FALSE(e2e_exists(e2e_temp_log()));
    EXPECT_FALSE(e2e_exists(e2e_local_appdata() + "\\Vimo"));
}

void killed_installs(void)
{
    const std::string fresh = e2e_product_state();
    e2e_setup_copy();
    e2e_run_t r = e2e_setup(ARGS);
    ASSERT_EQ(r.rc, 0) << "clean install\n" << r.err;
    const std::string clean = e2e_product_state();
    ASSERT_FALSE(e2e_pids("vimo.exe").empty()) << "clean install: no user interface running";

    for (const kill_case &c : CASES) {
        SCOPED_TRACE(std::string("install killed at ") + c.needle);
        fresh_machine(fresh);
        e2e_kill_t k = e2e_kill_at(std::string("install NOTICE: ") + c.needle,
            std::string(E2E_SETUP) + " " + ARGS);
        EXPECT_TRUE(k.killed);
        printf("killed at [%s] in [%s] (process %u)\n", c.needle, k.killed_in.c_str(), k.pid);
        // On a busy machine the run may enter the next step of the table
        // before the kill takes: the record is then that step's. A step off
        // the table comes after one that has recorded itself, so the record
        // is that one or the step the kill landed in.
        const kill_case *landed = &c;
        for (const kill_case &d : CASES)
            if (k.killed_in == d.needle)
                landed = &d;
        const char *before = k.killed_in == landed->needle ? landed->before : nullptr;
        EXPECT_EQ(e2e_kill_record_check(k, landed->record, before), "");
        size_t mark = e2e_log_mark();
        r = e2e_setup(ARGS);
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(e2e_reg_get(KEY, "install_step"), "ok");
        EXPECT_EQ(e2e_state_settled(clean), "") << "(< clean, > now)\n"
                                                << e2e_stop_lines_since(mark);
    }
}

TEST(KillInstall, EachKilledStepFinishesAsACleanInstall)
{
    E2E_NEEDS_FRESH_MACHINE();
    e2e_product_guard_t put_back;
    killed_installs();
}

} // namespace
