// Copyright Vimo. Tests of the sequences' top-level tables: the order of the
// steps before the main body and which of them end the run when they fail.
#include "pkg/install/install.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/install/step.h"

namespace {

struct top_step {
    std::string name; // "" for a call between the steps
    int weight;
    bool retry, must;

    bool operator==(const top_step &o) const
    {
        return name == o.name && weight == o.weight && retry == o.retry && must == o.must;
    }
};

std::vector<top_step> top_level(bool uninstall)
{
    size_t n;
    const step_def *d = install_top_level(uninstall, &n);
    std::vector<top_step> v;
    for (size_t i = 0; i < n; i++) {
        bool call = d[i].policy & STEP_CALL;
        v.push_back({call ? "" : d[i].name ? d[i].name : "(frame)", d[i].weight,
            (d[i].policy & STEP_RETRY) != 0,
            // outside the uninstall every failed step ends the level
            !call && !(d[i].policy & STEP_BEST_EFFORT) &&
                (!uninstall || (d[i].policy & STEP_MUST))});
    }
    return v;
}

TEST(InstallTables, TheInstallChecksThenPreparesBeforeTheMainBody)
{
    std::vector<top_step> want = {
        {"init", 0, true, true},
        {"prerequisites", 0, false, true},
        {"archive_init", 0, true, true},
        {"welcome", 1, false, true},
        {"free_space", 1, false, true},
        {"", 0, false, false}, // the progress window opens
        {"create_dirs", 1, true, true},
        {"", 0, false, false}, // the log moves to the log dir
        {"prerequisites_after_welcome", 1, false, true},
    };
    EXPECT_EQ(top_level(false), want);
    // with the main body's 96 the bar ends full
    int sum = 0;
    for (const top_step &s : want)
        sum += s.weight;
    EXPECT_EQ(sum + 96, 100);
}

TEST(InstallTables, TheUninstallStopsOnlyBeforeItsConfirmation)
{
    std::vector<top_step> want = {
        {"init", 1, false, true},
        {"", 0, false, false}, // the client-identifier event
        {"prerequisites", 1, false, true},
        {"prerequisites_after_welcome", 1, false, false},
        {"", 0, false, false}, // the log moves to the log dir
        {"confirm", 1, false, true},
    };
    EXPECT_EQ(top_level(true), want);
}

} // namespace
