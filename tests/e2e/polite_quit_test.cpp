// Copyright Vimo. Before an upgrade and an uninstall the installer asks the
// running product to quit over its IPC channel: the user interface and the
// engine reply and end by themselves, and nothing is terminated. Programs
// that refuse, close the channel, trickle or answer with a malformed reply
// (the product's stand-ins, told to misbehave) give the request a result
// code, and the stop goes on to its next means: termination of the user
// interface, the local quit request or the service manager for the engine,
// and termination. The upgrade still ends with the product stopped and
// replaced.
#include <gtest/gtest.h>

#include <stdio.h>

#include "e2e.h"

namespace {

const std::string WAPP = "C:\\Program Files\\Vimo\\app";

// The lines a run added to the installer log (less the report requests).
typedef std::vector<std::string> run_log_t;

run_log_t log_since(size_t mark)
{
    run_log_t r;
    for (const std::string &l : e2e_log_since(mark))
        if (l.find("perr http") == std::string::npos)
            r.push_back(l);
    return r;
}

size_t count(const run_log_t &log, const std::string &text)
{
    size_t n = 0;
    for (const std::string &l : log)
        n += l.find(text) != std::string::npos;
    return n;
}

std::string text(const run_log_t &log)
{
    std::string r;
    for (const std::string &l : log)
        r += "    " + l + "\n";
    return r;
}

#define EXPECT_HAS(log, needle) \
    EXPECT_GT(count(log, needle), 0u) << "no [" << (needle) << "] in:\n" << text(log)
#define EXPECT_HAS_NOT(log, needle) \
    EXPECT_EQ(count(log, needle), 0u) << "[" << (needle) << "] in:\n" << text(log)

// The lines of LOG from the stop step STEP ("stop_ui", "stop_svc") to its end.
run_log_t step_log(const run_log_t &log, const std::string &step)
{
    const std::string head = "->svc->" + step;
    run_log_t r;
    bool in = false;
    for (const std::string &l : log) {
        size_t at = l.find(head);
        bool mark = at != std::string::npos && l.find("NOTICE: ") != std::string::npos;
        if (mark && at + head.size() == l.size())
            in = true; // the step's start: "...->svc->STEP"
        if (in)
            r.push_back(l);
        if (in && mark && l.size() > at + head.size() && l[at + head.size()] == ' ')
            break; // its end: "...->svc->STEP ok." and the like
    }
    return r;
}

// The result code of the first failed IPC quit in LOG ("" when none).
std::string ipc_code(const run_log_t &log)
{
    static const std::string tag = "failed ipc quit: ";
    for (const std::string &l : log) {
        size_t at = l.find(tag);
        if (at == std::string::npos || l.size() <= at + tag.size() + 1 ||
            l[at + tag.size()] != '-' || !isdigit((unsigned char)l[at + tag.size() + 1]))
            continue;
        size_t end = at + tag.size() + 1;
        while (end < l.size() && isdigit((unsigned char)l[end]))
            end++;
        return l.substr(at + tag.size(), end - at - tag.size());
    }
    return "";
}

uint32_t ui_pid(void)
{
    std::vector<uint32_t> p = e2e_pids("vimo.exe");
    return p.empty() ? 0 : p[0];
}

// Whether the user interface runs and has brought the engine up, which it
// does as it starts, after the installer ended.
bool product_up(void)
{
    return e2e_wait([] {
        return !e2e_pids("vimo.exe").empty() && e2e_svc_state("vimo_svc") == "RUNNING";
    });
}

// A silent upgrade that succeeds and leaves the product as a clean
// installation leaves it; its part of the installer log.
run_log_t upgrade(const std::string &clean)
{
    size_t mark = e2e_log_mark();
    e2e_run_t r = e2e_setup("--silent --no-rmt-conf");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(product_up()) << "the product does not run after the upgrade";
    std::string diff = e2e_state_settled(clean);
    EXPECT_EQ(diff, "") << "the product differs from a clean one (< clean, > now)";
    return log_since(mark);
}

// The user interface started with ARGS in place of the running one, once it
// serves its pipe.
void ui_restart(e2e_proc_t *ui, const std::string &args)
{
    e2e_kill_all("vimo.exe");
    ASSERT_TRUE(ui->start("\"" + WAPP + "\\vimo.exe\" --silent " + args));
    ASSERT_TRUE(ui->wait_output("ipc: serving")) << "the user interface started with ["
                                                  << args << "] serves no pipe";
}

// The engine service restarted with the start arguments ARGS (the engine
// stand-in's misbehaviours).
void engine_restart(const std::vector<std::string> &args)
{
    ASSERT_TRUE(e2e_svc_stop("vimo_svc"));
    ASSERT_TRUE(e2e_svc_start("vimo_svc", args)) << "the engine did not start with the arguments";
}

// Both programs asked over their pipes and waited for, nothing else needed.
void expect_polite(const run_log_t &log, uint32_t ui)
{
    EXPECT_HAS(log, "asking vimo.exe to quit: ipc UI_IPC_" + std::to_string(ui) +
        " \"quit --silent --only-ui\"");
    EXPECT_HAS(log, "waiting for vimo.exe to die");
    EXPECT_HAS(log, "asking vimo_svc.exe to quit: ipc vimo_svc \"quit --install\"");
    EXPECT_HAS(log, "waiting for vimo_svc.exe to die");
    for (const char *needle : {"failed ipc", "refused to quit", "vimo.exe is still alive",
             "vimo_svc.exe is still alive", "terminating process", "service_stop failed",
             "killing svc"})
        EXPECT_HAS_NOT(log, needle);
}

// What the installer makes of a program's answer to its quit request.
enum how_t {
    CODE,     // a failed request with its result code
    REFUSED,  // a refusal
    REJECTED, // either of the two: bytes enciphered with another key decode
              // to noise, read as a frame like any other (with the test
              // build's key its flags announce a status, not 0)
    ALIVE,    // an accepted request after which the program does not end
    ACCEPTED, // an accepted request: a trickle within each wait's limit is a
              // valid reply, and so is one whose flags carry a bit the
              // installer does not know
};

// Checks STEP (the program's stop step) for HOW; the result code or the
// outcome's name.
std::string expect_outcome(const run_log_t &step, const char *program, how_t how)
{
    std::string code = ipc_code(step), prog = program;
    switch (how) {
    case CODE:
        EXPECT_NE(code, "") << "no failed IPC quit of " << program << " in:\n" << text(step);
        return code;
    case REFUSED:
        EXPECT_HAS(step, prog + " refused to quit: status 1");
        return "refused";
    case REJECTED:
        if (!code.empty())
            return code;
        EXPECT_HAS(step, prog + " refused to quit: status ");
        return "refused";
    case ALIVE:
        EXPECT_HAS(step, prog + " is still alive");
        return "alive";
    case ACCEPTED:
        EXPECT_HAS_NOT(step, "failed ipc");
        EXPECT_HAS_NOT(step, "is still alive");
        return "accepted";
    }
    return "";
}

struct peers_case_t {
    const char *ui_fault;
    how_t ui_how;
    const char *svc_fault;
    how_t svc_how;
};

// A user interface and an engine that misbehave. Unless accepted, the user
// interface is then terminated and the engine ends on the local quit
// request.
const peers_case_t PEERS[] = {
    {"garbage", REJECTED, "truncated", CODE},
    {"flags", ACCEPTED, "huge", CODE},
    {"truncated", CODE, "flags", ACCEPTED},
    {"huge", CODE, "garbage", REJECTED},
    {"slow:11000", CODE, "slow:1000", ACCEPTED},
    {"stay", ALIVE, "refuse", REFUSED},
};

void check_peers(const peers_case_t &c, e2e_proc_t *ui_proc, const std::string &clean)
{
    // The running user interface goes first: it starts the engine service as it comes up.
    e2e_kill_all("vimo.exe");
    ASSERT_NO_FATAL_FAILURE(engine_restart({"--ipc-fault", c.svc_fault}));
    ASSERT_NO_FATAL_FAILURE(ui_restart(ui_proc, std::string("--ipc-fault ") + c.ui_fault));
    uint32_t ui = ui_pid();
    run_log_t log = upgrade(clean);
    run_log_t ui_log = step_log(log, "stop_ui"), svc_log = step_log(log, "stop_svc");
    ASSERT_FALSE(ui_log.empty() || svc_log.empty()) << "no stop steps in:\n" << text(log);
    EXPECT_HAS(ui_log, "asking vimo.exe to quit: ipc UI_IPC_" + std::to_string(ui));
    EXPECT_HAS(svc_log, "asking vimo_svc.exe to quit: ipc vimo_svc");
    std::string ui_code = expect_outcome(ui_log, "vimo.exe", c.ui_how);
    std::string svc_code = expect_outcome(svc_log, "vimo_svc.exe", c.svc_how);
    if (c.ui_how == ACCEPTED) {
        EXPECT_HAS(ui_log, "waiting for vimo.exe to die");
        EXPECT_HAS_NOT(ui_log, "terminating process");
    } else {
        EXPECT_HAS(ui_log, "terminating process: vimo.exe:" + std::to_string(ui));
    }
    EXPECT_HAS(svc_log, "waiting for vimo_svc.exe to die");
    EXPECT_HAS_NOT(svc_log, "service_stop failed");
    EXPECT_HAS_NOT(svc_log, "killing svc");
    printf("ui %s, engine %s: user interface %s; engine %s\n", c.ui_fault, c.svc_fault,
        ui_code.c_str(), svc_code.c_str());
}

TEST(PoliteQuit, UpgradesAndUninstallStopTheProduct)
{
    E2E_FRESH_INSTALL(guard);
    e2e_proc_t ui_proc; // a user interface the suite started
    ASSERT_TRUE(product_up()) << "no user interface running, or no engine";
    std::string clean = e2e_product_state();
    {
        SCOPED_TRACE("the product quits when asked");
        uint32_t ui = ui_pid();
        expect_polite(upgrade(clean), ui);
        EXPECT_NE(ui_pid(), ui) << "the old user interface runs on";
    }
    {
        SCOPED_TRACE("a user interface that hangs up, an engine that refuses");
        e2e_kill_all("vimo.exe");
        ASSERT_NO_FATAL_FAILURE(engine_restart({"--ipc-fault", "refuse", "--http-quit-ignore"}));
        ASSERT_NO_FATAL_FAILURE(ui_restart(&ui_proc, "--ipc-fault close"));
        uint32_t ui = ui_pid();
        run_log_t log = upgrade(clean);
        EXPECT_HAS(log, "failed ipc quit: -3");
        EXPECT_HAS(log, "vimo_svc.exe refused to quit: status 1");
        EXPECT_HAS(log, "terminating process: vimo.exe:" + std::to_string(ui));
        // the refusal and a deaf ear to the local quit request leave the
        // service manager to stop it
        EXPECT_HAS(log, "vimo_svc.exe is still alive");
        EXPECT_HAS_NOT(log, "killing svc");
    }
    {
        SCOPED_TRACE("an engine that the service manager's stop leaves running");
        // It reports the stop but stays, early in its shutdown: after the
        // wait it is terminated. The user interface behaves.
        e2e_kill_all("vimo.exe");
        ASSERT_NO_FATAL_FAILURE(engine_restart({"--ipc-fault", "refuse", "--http-quit-ignore",
            "--stop-linger"}));
        ASSERT_NO_FATAL_FAILURE(ui_restart(&ui_proc, ""));
        run_log_t svc_log = step_log(upgrade(clean), "stop_svc");
        EXPECT_EQ(count(svc_log, "vimo_svc.exe is still alive"), 2u)
            << "waits that ended with the engine alive, in:\n" << text(svc_log);
        EXPECT_HAS_NOT(svc_log, "killing svc");
    }
    for (const peers_case_t &c : PEERS) {
        SCOPED_TRACE(std::string("ui ") + c.ui_fault + ", engine " + c.svc_fault);
        check_peers(c, &ui_proc, clean);
    }
    {
        SCOPED_TRACE("the uninstall asks the same way");
        uint32_t ui = ui_pid();
        size_t mark = e2e_log_mark();
        e2e_run_t r = e2e_run("\"" + WAPP + "\\vimo_setup.exe\" --remove-vimo --silent");
        EXPECT_EQ(r.rc, 0) << r.err;
        expect_polite(log_since(mark), ui);
        EXPECT_TRUE(e2e_pids("vimo.exe").empty() && e2e_pids("vimo_svc.exe").empty())
            << "the product runs on";
    }
}

} // namespace
