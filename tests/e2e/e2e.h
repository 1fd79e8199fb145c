// Copyright Vimo. What the end-to-end suites share: they start the real
// setup.exe with CreateProcess and look at what it left through the system's
// own interfaces (files, registry, services, processes, shortcuts, the
// certificate store, log lines, the requests the stand-in servers received),
// so that the same programs run under Wine and on a Windows machine.
#pragma once
#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

// --- where things are ------------------------------------------------------

// The folder that holds setup.exe of the test build: the program's own
// folder or the nearest parent that has it (the build tree and the test
// bundle keep the same layout).
std::string e2e_build_dir(void);
// build-dir\tests\helpers\NAME.
std::string e2e_helper(const char *name);
// Where the suites run the installer from: C:\setup.exe, a copy of the test
// build's (e2e_setup_copy makes it).
extern const char *const E2E_SETUP;
void e2e_setup_copy(void);
// Folders as the system names them, without a trailing backslash.
std::string e2e_program_files(void); // C:\Program Files
std::string e2e_temp(void);          // the user's temporary folder
std::string e2e_common_programs(void);
std::string e2e_local_appdata(void);
// Program Files\Vimo and the installer's two logs.
std::string e2e_product_dir(void);
std::string e2e_final_log(void); // Program Files\Vimo\log\install.log
std::string e2e_temp_log(void);  // %TEMP%\install.log

// --- running programs ------------------------------------------------------

struct e2e_run_t {
    int rc = -1; // the exit code; -1 when it could not start or was killed
    std::string out, err; // standard output and error, without CRs
    bool killed = false; // still running at the limit
    unsigned long start_error = 0; // CreateProcess's error when it could not start; else 0
};
// Runs CMDLINE (quoted as Windows expects) and waits at most LIMIT_S seconds
// (then it is killed and rc is -1). ENV: extra "NAME=value" entries for the
// child's environment.
e2e_run_t e2e_run(const std::string &cmdline, int limit_s = 300,
    const std::vector<std::string> &env = {});
// Runs "C:\setup.exe ARGS".
e2e_run_t e2e_setup(const std::string &args);
// A program started in the background; killed (with what it started under
// the same job) when the value goes, so no assertion leaves it running.
struct e2e_proc_t {
    void *process = nullptr, *job = nullptr, *out = nullptr;
    std::string out_path;
    e2e_proc_t() = default;
    e2e_proc_t(const e2e_proc_t &) = delete;
    e2e_proc_t &operator=(const e2e_proc_t &) = delete;
    ~e2e_proc_t();
    // Starts CMDLINE with its standard output to a file; false on failure.
    bool start(const std::string &cmdline);
    // Waits until its standard output shows TEXT (at most LIMIT_S seconds,
    // and no longer than the program runs).
    bool wait_output(const char *text, int limit_s = 60);
    void kill(void);
};
// Process ids of the running programs named NAME (case-insensitive).
std::vector<uint32_t> e2e_pids(const char *name);
// One line per running program named NAME: its id, the id of the process
// that started it and when it started (for a failure's message).
std::string e2e_processes(const char *name);
// Ends every program named NAME and waits until they are gone.
void e2e_kill_all(const char *name);

// --- waiting ---------------------------------------------------------------

// Asks COND every 20 ms until it holds (true) or LIMIT_S seconds passed
// (false): for states the system gives no signal of (a log line, a service
// state). The limit is a generous ceiling, never the thing under test.
bool e2e_wait(const std::function<bool()> &cond, int limit_s = 60);

// --- files and logs --------------------------------------------------------

bool e2e_exists(const std::string &path);
bool e2e_is_dir(const std::string &path);
std::string e2e_read(const std::string &path); // "" when it cannot be read
bool e2e_write(const std::string &path, const std::string &data);
bool e2e_copy(const std::string &from, const std::string &to);
// Removes a file or a whole folder; true when nothing is left.
bool e2e_remove(const std::string &path);
// Whether the file holds TEXT; its lines as a list (CRs removed).
bool e2e_has(const std::string &path, const std::string &text);
std::vector<std::string> e2e_lines(const std::string &path);
// The installer log's (e2e_final_log) line count, a mark for what a run adds;
// the lines it gained since a mark, as a list or as one text ("line\n" each).
size_t e2e_log_mark(void);
std::vector<std::string> e2e_log_since(size_t mark);
std::string e2e_log_text_since(size_t mark);
// The installer log's errors, its updater and engine stop lines and what it
// did to the user interface, from line MARK on (what a failed finishing run
// shows of itself), the services' states with their exit codes, and the
// user interfaces and engines running now.
std::string e2e_stop_lines_since(size_t mark);

// --- registry --------------------------------------------------------------
// Keys are written as `reg` takes them: "HKLM\SOFTWARE\Vimo" (HKLM, HKCU).

// A value's data as text: REG_SZ as it is, REG_DWORD as "0x2"; "" when
// the value or the key is missing.
std::string e2e_reg_get(const std::string &key, const std::string &name);
bool e2e_reg_has(const std::string &key);
bool e2e_reg_set(const std::string &key, const std::string &name, const std::string &data);
bool e2e_reg_delete(const std::string &key, const std::string &name);
// Every value under KEY and its subkeys as sorted text lines
// ("[sub\key]", "name=type:data"), less the values named in SKIP.
std::string e2e_reg_dump(const std::string &key, const std::vector<std::string> &skip = {});

// --- services --------------------------------------------------------------

// "RUNNING", "STOPPED", "START_PENDING"...; "" when there is no such service.
std::string e2e_svc_state(const char *name);
// Waits until neither service state is pending.
void e2e_svc_settle(void);
// Stops a service and waits until it is stopped and its program has ended.
bool e2e_svc_stop(const char *name);
// Starts a service with start arguments and waits until it runs.
bool e2e_svc_start(const char *name, const std::vector<std::string> &args = {});

// --- shortcuts -------------------------------------------------------------

// "target args" of a .lnk file as the shell reads it ("" when it is none).
std::string e2e_link_target(const std::string &lnk);

// --- the product's state ---------------------------------------------------

// What an installation or an uninstallation leaves on the system, as text
// two runs can compare: the files under Program Files\Vimo (the log folder
// aside) with checksums (client-identifier files by name only), the values
// under SOFTWARE\Vimo (less the programs' own progress values), the
// uninstall entry, the Run value, the browser-program feature values, both
// services' configuration and presence, the publisher certificates, the
// shortcuts and what they point to, the product's running programs (the
// services' own aside). Read once each running user interface has come up
// (as it starts it starts the engine) and no service state is pending, so
// that nothing the last run started is still starting under the caller.
std::string e2e_product_state(void);
// EXPECTED and ACTUAL differ: the lines only one has, marked "<" and ">".
std::string e2e_state_diff(const std::string &expected, const std::string &actual);
// e2e_state_diff(EXPECTED, the product's state) once the state has settled:
// a program the last run started may still be ending by itself (a second
// user interface that finds the first one running, an engine writing its
// client identifier as it starts). "" as soon as the two are equal; the last
// difference when they still differ after LIMIT_S s (a generous ceiling: on a
// busy machine a second user interface has taken more than 30 s to end).
std::string e2e_state_settled(const std::string &expected, int limit_s = 120);

// --- killing at a step -----------------------------------------------------

struct e2e_kill_t {
    bool killed = false;    // it was killed at the line (not ended, not timed out)
    std::string killed_in;  // the last step path the run announced
    std::string killed_after; // the one before it
    std::vector<std::string> transcript; // the log lines the run wrote
    uint32_t pid = 0;       // the killed process's id
};
// Runs CMDLINE and ends it at once (TerminateProcess: no chance to clean up)
// the moment one of the installer's logs shows a line ending in " NEEDLE".
e2e_kill_t e2e_kill_at(const std::string &needle, const std::string &cmdline, int limit_s = 120);

// --- the maker's servers, stood in for on loopback ---------------------------

// One request the report server received.
struct e2e_event_t {
    std::string id, info, dl, cid, ver, build, path;
    bool has_info = false;
    uint64_t ms = 0; // when it arrived (GetTickCount64)
};
// How the configuration server answers.
enum e2e_conf_mode {
    CONF_OK, CONF_404, CONF_SLOW, CONF_CLOSE, CONF_GARBAGE, CONF_STATUS_ONLY, CONF_HANG,
    CONF_TRICKLE
};
struct e2e_server_impl;
// The configuration and report servers at the ports the test build talks to,
// for as long as the value lives.
struct e2e_server_t {
    e2e_server_t(e2e_conf_mode mode = CONF_OK, const std::string &conf = "{}");
    ~e2e_server_t();
    e2e_server_t(const e2e_server_t &) = delete;
    e2e_server_t &operator=(const e2e_server_t &) = delete;
    bool ok(void) const; // both ports listen
    // The report requests so far that carried the download identifier DL
    // (any when empty), in arrival order; the configuration paths asked.
    std::vector<e2e_event_t> events(const std::string &dl = "") const;
    std::vector<std::string> conf_requests(void) const;
    // When each configuration request arrived (GetTickCount64), in that order.
    std::vector<uint64_t> conf_times(void) const;
    // Waits until COUNT report requests (with DL) arrived.
    bool wait_events(size_t count, const std::string &dl = "", int limit_s = 60) const;
    e2e_server_impl *impl;
};

// --- a clean machine ---------------------------------------------------------

// Whether nothing of the product is on this machine (no SOFTWARE\Vimo, no
// services, no Program Files\Vimo): suites that install skip otherwise.
bool e2e_machine_fresh(void);
// Takes everything of the product off the machine (its programs, services,
// files, registry values, certificate, shortcuts, plug-in folder), for
// suites that need a fresh machine for each case; what is left of it ("" when
// the machine is fresh again).
std::string e2e_product_remove(void);
// What of the product is on this machine: its key, services, folder and
// running programs, each followed by "; " ("" when none).
std::string e2e_product_left(void);
#define E2E_NEEDS_FRESH_MACHINE()                                                           \
    do {                                                                                     \
        if (!e2e_machine_fresh())                                                            \
            GTEST_SKIP() << "the product is on this machine: needs a fresh one (a snapshot)"; \
    } while (0)

// --- a background program's end, a fault from outside, archives ---------------

// Waits at most LIMIT_S seconds for P to end and puts its exit code in CODE;
// false when it still runs (the value's end kills it).
bool e2e_proc_exit(e2e_proc_t &p, uint32_t *code, int limit_s = 300);

struct e2e_fault_t {
    bool faulted = false; // the faulting thread was started
    uint32_t rc = 0;      // the program's exit code (when it ended)
    bool ended = false;   // it ended within the limit (it is killed otherwise)
    std::string why;      // why no thread was started
};
// Runs CMDLINE and, the moment the log file LOG shows a line holding NEEDLE
// written after the start, starts a thread in it at an unmapped address,
// which faults at once, the way a thread someone else started in the
// process could crash. Then waits for the program's end (at most LIMIT_S
// seconds in all).
e2e_fault_t e2e_fault_at(const std::string &log, const std::string &needle,
    const std::string &cmdline, int limit_s = 300);

// Puts the machine back when it goes, however the test ends: a suite that
// installs makes one once E2E_NEEDS_FRESH_MACHINE() passed.
struct e2e_product_guard_t {
    e2e_product_guard_t() = default;
    e2e_product_guard_t(const e2e_product_guard_t &) = delete;
    e2e_product_guard_t &operator=(const e2e_product_guard_t &) = delete;
    ~e2e_product_guard_t(); // EXPECT_EQ(e2e_product_remove(), "")
};

// The start of a test that needs the product installed on a fresh machine:
// skips without one, makes the guard GUARD that puts the machine back, copies
// setup.exe to C:\ and installs silently (a failed install ends the test).
void e2e_install_silently(void); // ASSERT_EQ(rc, 0)
#define E2E_FRESH_INSTALL(guard)                    \
    E2E_NEEDS_FRESH_MACHINE();                      \
    e2e_product_guard_t guard;                      \
    e2e_setup_copy();                               \
    ASSERT_NO_FATAL_FAILURE(e2e_install_silently())

// Whether the suite runs under Wine (ntdll has wine_get_version): for the
// few steps that tell Wine what Windows does by itself.
bool e2e_wine(void);

// A member of a tar archive: its type ('5' a folder, '0' a plain file, any
// other as the header has it), bytes and time (seconds since 1970).
struct e2e_tar_member_t {
    char type = '0';
    std::string data;
    int64_t mtime = 0;
};
// The members of ARCHIVE by their paths with '/' (ustar names, GNU long
// names, pax paths), with the folders that extracting them makes.
std::map<std::string, e2e_tar_member_t> e2e_tar_members(const std::string &archive);
// How the tree under DIR differs from what GNU tar extracts from the archive
// TAR (folders and plain files, by name and bytes), one line per name;
// "" when they are the same.
std::string e2e_tar_diff(const std::string &tar, const std::string &dir);

// --- installers with other payloads --------------------------------------------

// Writes to TO a copy of the installer FROM whose payload is the archive
// PAYLOAD (tests\helpers\payload_swap); false when that failed.
bool e2e_payload_swap(const std::string &from, const std::string &to, const std::string &payload);

// --- kill tables: the step record; DWORD values ------------------------------

// "" when the step record (SOFTWARE\Vimo "install_step") is what a run killed
// as K leaves, else what it holds and where the run was killed. EXPECTED
// "killed" stands for the step it was killed in, or, when the kill came
// between that step's log line and its record, the record of the step before:
// K.killed_after, or BEFORE when given (that step records nothing; "" for no
// record at all). Any other EXPECTED is the record itself ("" for none).
std::string e2e_kill_record_check(const e2e_kill_t &k, const std::string &expected,
    const char *before = nullptr);
// Sets a REG_DWORD value (the key is made when missing).
bool e2e_reg_set_dword(const std::string &key, const std::string &name, uint32_t data);
