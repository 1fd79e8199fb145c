// Copyright Vimo. Test helpers: fixture files made at build time and fresh
// scratch directories.
#pragma once
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "util/zerr.h"

// The folder of the running test program, with '/' between names (the
// unit suites are in build-dir/tests, their helpers in its helpers/).
std::string test_exe_dir(void);
// Contents of build-dir/testdata/NAME ("" when missing).
std::string testdata_read(const char *name);
// One tar member as GNU tar writes it (header with its checksum, data padded
// to 512 bytes), with any name, type flag and link name.
std::string test_tar_member(const std::string &name, const std::string &data = "x",
    char type = '0', const char *link = "");
// A fresh, empty directory under the temporary directory, named after the
// running test.
std::string scratch_dir(void);
// Handles open in this process. Wine's GetProcessHandleCount answers 0, so
// the system-wide handle table is counted there.
uint32_t test_handle_count(void);
// An event's report request as the log shows it ("perr http://...?id=NAME
// ...&info=...") turned into "event NAME INFO" with the information decoded;
// any other line is returned unchanged.
std::string test_event_line(const std::string &msg);
// The whole file ("" when it cannot be read).
std::string test_read_file(const std::string &path);
// A change notification (names, sizes, writes) on the folder of `path`, or
// on its nearest folder that exists, with everything under it; null when
// none can be had. The caller closes it (FindCloseChangeNotification).
void *test_folder_watch(const std::string &path);
// The whole file at `path` once another process has renamed it there,
// waited for (on the folder's change notifications) up to 30 s ("" when it
// never could be read). It is opened sharing deletion too: right after the
// rename the renaming process may still hold the file open for deletion,
// and an open that does not share deletion then fails with a sharing
// violation.
std::string test_read_when_renamed_here(const std::string &path);
// The sorted names of the files in `dir` that match the glob `pattern`.
std::vector<std::string> test_list(const std::string &dir, const char *pattern);
// A log sink for tests: test_capture appends every message it is given,
// with its flags, to test_lines (its context is not looked at);
// test_capture_modules only those of the modules in the test_modules given
// as its context (to zerr_sink_add).
struct test_line {
    std::string msg;
    int flags;
    int module() const { return ZM_INDEX(flags); }
    int level() const { return flags & L_MASK; }
    bool perr() const { return flags & L_PERR; }
};
extern std::vector<test_line> test_lines;
using test_modules = std::vector<int>; // ZM_ values
void test_capture(void *ctx, const char *msg, int flags);
void test_capture_modules(void *ctx, const char *msg, int flags);
// UTF-8 to UTF-16 for calling the system directly.
std::wstring test_wide(const std::string &s);
// Keeps the log thresholds as they were when it was made and puts them back
// when it goes: a fixture member for suites that change them.
struct test_thresholds_saved {
    int32_t saved[256];
    test_thresholds_saved();
    ~test_thresholds_saved();
};
// A window's text as UTF-8 (at most 255 UTF-16 units).
std::string test_window_text(struct HWND__ *w);
// A control's rectangle in its parent's client coordinates.
struct tagRECT test_rect_in_parent(struct HWND__ *c);
// Whether top-level windows can be made here (Wine needs a display).
bool test_desktop(void);
// Pumps this thread's messages until `want` is the foreground window (the
// display's focus events arrive as messages); false if it is not so within 10 s.
bool test_foreground_wait(struct HWND__ *want);
// "" when nothing listens on loopback TCP `port`, else a message naming
// the port as taken. Suites whose programs use the product's fixed ports
// check them first: a port held by another program then fails the test by
// name instead of taking its requests (each suite has a loopback of its
// own: tools/wine-run.sh runs it in a network namespace).
std::string test_port_taken(int port);
// Makes the system's version read as major.minor: a stand-in for GetVersionExW
// in the system functions' table, until compat_sys_restore().
void test_windows_version(unsigned major, unsigned minor);

// Runs `f` when it goes out of scope: clean-up that must happen before an
// assertion leaves the test (a blocked thread to release, a process to end).
struct test_defer {
    std::function<void()> f;
    ~test_defer()
    {
        if (f)
            f();
    }
};
