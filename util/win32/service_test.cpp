// Copyright Vimo. Tests of the service wrappers against the real service
// manager, with two service programs: the product's engine stand-in
// (build-dir/product/vimo_svc.exe, copied into a temporary directory) and this
// test program itself, which with "--test-service NAME MODE" runs as a small
// service whose start arguments and stop behaviour the tests control.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "tests/testdata.h"

#include <algorithm>
#include <string.h>
#include <string>
#include <vector>

#include "pkg/product/prod.h"
#include "util/str.h"
#include "util/win32/service.h"
#include "util/zerr.h"

namespace {

const wchar_t *const TEST_KEY = L"SOFTWARE\\VimoTest\\Service";

// The test program as a service. Modes: "plain" stops when asked; "slowstop"
// then stays stop-pending, its checkpoint growing all the time, until the
// test sets the event STOP_RELEASE (or a minute has passed).
const wchar_t *const STOP_RELEASE = L"Global\\vimo_test_stop_release";

namespace test_service {

wchar_t name[64];
wchar_t mode[16];
SERVICE_STATUS_HANDLE status_handle;
HANDLE stop_event;

void report(DWORD state, DWORD checkpoint)
{
    SERVICE_STATUS st = {};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = state;
    st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    st.dwCheckPoint = checkpoint;
    st.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 1000;
    SetServiceStatus(status_handle, &st);
}

DWORD WINAPI control(DWORD code, DWORD type, void *data, void *ctx)
{
    if (code == SERVICE_CONTROL_STOP)
        SetEvent(stop_event);
    return code == SERVICE_CONTROL_STOP || code == SERVICE_CONTROL_INTERROGATE ?
        NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

// Records the arguments it was started with ("|" between them, the service
// name first) for the test to read.
void WINAPI service_main(DWORD argc, wchar_t **argv)
{
    status_handle = RegisterServiceCtrlHandlerExW(name, control, NULL);
    if (!status_handle)
        return;
    std::wstring args;
    for (DWORD i = 0; i < argc; i++)
        args += (i ? L"|" : L"") + std::wstring(argv[i]);
    HKEY k;
    if (!RegCreateKeyExW(HKEY_LOCAL_MACHINE, TEST_KEY, 0, NULL, 0, KEY_SET_VALUE, NULL,
            &k, NULL)) {
        RegSetValueExW(k, name, 0, REG_SZ, (const BYTE *)args.c_str(),
            (DWORD)(args.size() + 1) * 2);
        RegCloseKey(k);
    }
    report(SERVICE_RUNNING, 0);
    WaitForSingleObject(stop_event, INFINITE);
    if (!wcscmp(mode, L"slowstop")) {
        HANDLE release = OpenEventW(SYNCHRONIZE, FALSE, STOP_RELEASE);
        for (DWORD i = 1; i <= 600; i++) {
            report(SERVICE_STOP_PENDING, i);
            if (!release || WaitForSingleObject(release, 100) == WAIT_OBJECT_0)
                break;
        }
        if (release)
            CloseHandle(release);
    }
    report(SERVICE_STOPPED, 0);
}

// Runs before the test main; does not return when started as a service.
struct run_as_service {
    run_as_service()
    {
        int argc;
        wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
        if (!argv || argc != 4 || wcscmp(argv[1], L"--test-service"))
            return;
        wcsncpy(name, argv[2], 63);
        wcsncpy(mode, argv[3], 15);
        stop_event = CreateEventW(NULL, TRUE, FALSE, NULL);
        SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {NULL, NULL}};
        ExitProcess(StartServiceCtrlDispatcherW(table) ? 0 : 1);
    }
} run_as_service_now;

} // namespace test_service

struct logged {
    std::string msg;
    int level;
};
std::vector<logged> lines;
// A service handle to close the moment a creation says that it will try
// again: it goes while the creation waits, whatever the machine's pace.
SC_HANDLE close_on_retry;

void capture(void *ctx, const char *msg, int flags)
{
    if (ZM_INDEX(flags) != ZM_INDEX(ZM_UTIL_WIN32_SERVICE))
        return;
    lines.push_back({msg, flags & L_MASK});
    if (close_on_retry && !strncmp(msg, "Trying again in ", 16)) {
        CloseServiceHandle(close_on_retry);
        close_on_retry = NULL;
    }
}

std::string narrow(const std::wstring &w)
{
    char *u = utf16_to_utf8(w.c_str());
    std::string r = u;
    free(u);
    return r;
}

std::wstring dir_of(const std::wstring &path)
{
    return path.substr(0, path.find_last_of(L'\\'));
}

std::wstring self_exe(void)
{
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(NULL, exe, MAX_PATH);
    return exe;
}

// Replaces this program's import of `func` from advapi32 with `hook`; the
// old target, or null when there is no such import.
void *import_replace(const char *func, void *hook)
{
    BYTE *base = (BYTE *)GetModuleHandleW(NULL);
    auto *nt = (IMAGE_NT_HEADERS *)(base + ((IMAGE_DOS_HEADER *)base)->e_lfanew);
    IMAGE_DATA_DIRECTORY dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto *d = (IMAGE_IMPORT_DESCRIPTOR *)(base + dir.VirtualAddress); d->Name; d++) {
        if (_stricmp((char *)(base + d->Name), "advapi32.dll"))
            continue;
        auto *names = (IMAGE_THUNK_DATA *)(base + d->OriginalFirstThunk);
        auto *slots = (IMAGE_THUNK_DATA *)(base + d->FirstThunk);
        for (; names->u1.AddressOfData; names++, slots++) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            auto *by_name = (IMAGE_IMPORT_BY_NAME *)(base + names->u1.AddressOfData);
            if (strcmp((char *)by_name->Name, func))
                continue;
            DWORD old;
            VirtualProtect(&slots->u1.Function, sizeof(void *), PAGE_READWRITE, &old);
            void *prev = (void *)slots->u1.Function;
            slots->u1.Function = (ULONG_PTR)hook;
            VirtualProtect(&slots->u1.Function, sizeof(void *), old, &old);
            return prev;
        }
    }
    return NULL;
}

// What the last ChangeServiceConfig2W with failure actions was handed, seen
// on the way to the system: Wine accepts failure actions but does not keep
// them, so reading them back shows nothing there.
struct failure_actions_seen {
    int calls;
    DWORD reset;
    bool reboot_msg, command;
    std::vector<SC_ACTION> actions;
} fa_seen;
typedef BOOL(WINAPI *change2_fn)(SC_HANDLE, DWORD, void *);
change2_fn change2_real;

BOOL WINAPI change2_hook(SC_HANDLE h, DWORD level, void *info)
{
    if (level == SERVICE_CONFIG_FAILURE_ACTIONS) {
        auto *f = (SERVICE_FAILURE_ACTIONSW *)info;
        fa_seen.calls++;
        fa_seen.reset = f->dwResetPeriod;
        fa_seen.reboot_msg = f->lpRebootMsg;
        fa_seen.command = f->lpCommand;
        fa_seen.actions.assign(f->lpsaActions, f->lpsaActions + f->cActions);
    }
    return change2_real(h, level, info);
}

// The service manager's status reads, seen on the way: a test that holds
// a service stop-pending lets it go right after the next read, so that the
// caller that read it is waiting for the stop under way.
typedef BOOL(WINAPI *query_fn)(SC_HANDLE, SC_STATUS_TYPE, BYTE *, DWORD, DWORD *);
query_fn query_real;
HANDLE release_on_query;

BOOL WINAPI query_hook(SC_HANDLE h, SC_STATUS_TYPE level, BYTE *buf, DWORD size, DWORD *need)
{
    BOOL ok = query_real(h, level, buf, size, need);
    if (HANDLE e = InterlockedExchangePointer(&release_on_query, NULL))
        SetEvent(e);
    return ok;
}

bool on_wine(void)
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version");
}

// Configuration as the service manager reports it.
struct svc_config {
    bool found = false;
    DWORD type = 0, start = 0, error_control = 0;
    std::string path, display, account, description;
    DWORD reset = 0;
    std::vector<SC_ACTION> actions;
};

svc_config config_of(const char *name)
{
    svc_config c;
    SC_HANDLE scm = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
    SC_HANDLE h = scm ? OpenServiceW(scm, test_wide(name).c_str(), SERVICE_QUERY_CONFIG) : NULL;
    if (h) {
        c.found = true;
        std::vector<BYTE> buf(8192);
        DWORD need;
        if (QueryServiceConfigW(h, (QUERY_SERVICE_CONFIGW *)buf.data(), (DWORD)buf.size(),
                &need)) {
            auto *q = (QUERY_SERVICE_CONFIGW *)buf.data();
            c.type = q->dwServiceType;
            c.start = q->dwStartType;
            c.error_control = q->dwErrorControl;
            c.path = narrow(q->lpBinaryPathName ? q->lpBinaryPathName : L"");
            c.display = narrow(q->lpDisplayName ? q->lpDisplayName : L"");
            c.account = narrow(q->lpServiceStartName ? q->lpServiceStartName : L"");
        }
        if (QueryServiceConfig2W(h, SERVICE_CONFIG_DESCRIPTION, buf.data(),
                (DWORD)buf.size(), &need)) {
            auto *d = (SERVICE_DESCRIPTIONW *)buf.data();
            c.description = narrow(d->lpDescription ? d->lpDescription : L"");
        }
        if (QueryServiceConfig2W(h, SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(),
                (DWORD)buf.size(), &need)) {
            auto *f = (SERVICE_FAILURE_ACTIONSW *)buf.data();
            c.reset = f->dwResetPeriod;
            c.actions.assign(f->lpsaActions, f->lpsaActions + f->cActions);
        }
        CloseServiceHandle(h);
    }
    if (scm)
        CloseServiceHandle(scm);
    return c;
}

SERVICE_STATUS_PROCESS status_of(const char *name)
{
    SERVICE_STATUS_PROCESS st = {};
    SC_HANDLE scm = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
    SC_HANDLE h = OpenServiceW(scm, test_wide(name).c_str(), SERVICE_QUERY_STATUS);
    DWORD size;
    if (h) {
        QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, (BYTE *)&st, sizeof(st), &size);
        CloseServiceHandle(h);
    }
    CloseServiceHandle(scm);
    return st;
}

// Stops (waiting a while) and deletes a service left by a test.
void remove_raw(const char *name)
{
    SC_HANDLE scm = OpenSCManagerW(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE h = OpenServiceW(scm, test_wide(name).c_str(), SERVICE_ALL_ACCESS);
    if (h) {
        SERVICE_STATUS ss;
        ControlService(h, SERVICE_CONTROL_STOP, &ss);
        for (int i = 0; i < 100 && status_of(name).dwCurrentState != SERVICE_STOPPED &&
            status_of(name).dwCurrentState != 0; i++) {
            Sleep(100);
        }
        DeleteService(h);
        CloseServiceHandle(h);
    }
    CloseServiceHandle(scm);
}

class ServiceTest : public testing::Test {
  protected:
    test_thresholds_saved thresholds;
    std::vector<std::string> made; // services to remove afterwards

    void SetUp() override
    {
        zerr_thresholds[ZM_INDEX(ZM_UTIL_WIN32_SERVICE)] = L_DEBUG;
        if (!change2_real) {
            change2_real = (change2_fn)import_replace("ChangeServiceConfig2W",
                (void *)change2_hook);
            ASSERT_TRUE(change2_real);
        }
        fa_seen = {};
        lines.clear();
        zerr_sink_add(10, 7, capture, NULL);
    }
    void TearDown() override
    {
        zerr_sink_del(capture, NULL);
        for (auto &n : made)
            remove_raw(n.c_str());
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, TEST_KEY);
    }
    const char *own(const char *name)
    {
        made.push_back(name);
        return name;
    }
    // Command line of this program as the test service `name`.
    std::string self_cmd(const char *name, const char *mode)
    {
        return "\"" + narrow(self_exe()) + "\" --test-service " + name + " " + mode;
    }
    // The engine stand-in copied into a temporary app directory, quoted,
    // with its service switch.
    std::string engine_cmd()
    {
        wchar_t tmp[MAX_PATH];
        GetTempPathW(MAX_PATH, tmp);
        std::wstring root = std::wstring(tmp) + L"vimo_service_test";
        std::wstring app = root + L"\\app";
        CreateDirectoryW(root.c_str(), NULL);
        CreateDirectoryW(app.c_str(), NULL);
        std::wstring src = dir_of(dir_of(self_exe())) + L"\\product\\vimo_svc.exe";
        std::wstring dst = app + L"\\vimo_svc.exe";
        EXPECT_TRUE(CopyFileW(src.c_str(), dst.c_str(), FALSE)) << GetLastError();
        return "\"" + narrow(dst) + "\" --service";
    }
    std::vector<std::string> messages(int level = -1)
    {
        std::vector<std::string> m;
        for (auto &l : lines) {
            if (level < 0 || l.level == level)
                m.push_back(l.msg);
        }
        return m;
    }
};

using strings = std::vector<std::string>;

// The failure actions handed to the system, and (where it keeps them, which
// Wine does not) as read back.
void expect_failure_actions(const char *name, bool restart)
{
    ASSERT_GT(fa_seen.calls, 0);
    EXPECT_FALSE(fa_seen.reboot_msg);
    EXPECT_FALSE(fa_seen.command);
    std::vector<svc_config> views(1);
    views[0].reset = fa_seen.reset;
    views[0].actions = fa_seen.actions;
    if (!on_wine())
        views.push_back(config_of(name));
    for (const svc_config &c : views) {
        if (restart) {
            EXPECT_EQ(c.reset, 172800u);
            ASSERT_EQ(c.actions.size(), 3u);
            EXPECT_EQ(c.actions[0].Type, SC_ACTION_RESTART);
            EXPECT_EQ(c.actions[0].Delay, 60000u);
            EXPECT_EQ(c.actions[1].Type, SC_ACTION_RESTART);
            EXPECT_EQ(c.actions[1].Delay, 120000u);
            EXPECT_EQ(c.actions[2].Type, SC_ACTION_NONE);
        } else {
            EXPECT_EQ(c.reset, INFINITE);
            ASSERT_EQ(c.actions.size(), 1u);
            EXPECT_EQ(c.actions[0].Type, SC_ACTION_NONE);
        }
    }
}

// Install creates the service, a second install changes it in place (a handle
// held across it sees the new settings), and both failure-action variants
// go to the system.
TEST_F(ServiceTest, InstallCreatesThenReconfiguresInPlace)
{
    const char *name = own("vimo_test_install");
    std::string cmd1 = self_cmd(name, "plain");
    ASSERT_EQ(0, service_install(name, "Vimo Test", "First description", cmd1.c_str(), 1, 1));
    svc_config c = config_of(name);
    ASSERT_TRUE(c.found);
    EXPECT_EQ(c.type, (DWORD)SERVICE_WIN32_OWN_PROCESS); // Wine reports Windows 7
    EXPECT_EQ(c.start, (DWORD)SERVICE_AUTO_START);
    EXPECT_EQ(c.error_control, (DWORD)SERVICE_ERROR_NORMAL);
    EXPECT_EQ(c.path, cmd1);
    EXPECT_EQ(c.display, "Vimo Test");
    EXPECT_EQ(c.account, "LocalSystem");
    EXPECT_EQ(c.description, "First description");
    expect_failure_actions(name, true);
    // The first install had nothing to reconfigure; that is not logged.
    EXPECT_EQ(messages(), strings());

    SC_HANDLE scm = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
    SC_HANDLE held = OpenServiceW(scm, test_wide(name).c_str(), SERVICE_QUERY_CONFIG);
    ASSERT_TRUE(held);
    std::string cmd2 = self_cmd(name, "slowstop");
    fa_seen = {};
    ASSERT_EQ(0, service_install(name, "Vimo T\xc3\xa9st 2", "Zweite \xc3\x9c", cmd2.c_str(),
        0, 0));
    c = config_of(name);
    EXPECT_EQ(c.start, (DWORD)SERVICE_DEMAND_START);
    EXPECT_EQ(c.path, cmd2);
    EXPECT_EQ(c.display, "Vimo T\xc3\xa9st 2");
    EXPECT_EQ(c.description, "Zweite \xc3\x9c");
    // Recovery off: the earlier restart actions are replaced.
    expect_failure_actions(name, false);
    std::vector<BYTE> buf(8192);
    DWORD need;
    ASSERT_TRUE(QueryServiceConfigW(held, (QUERY_SERVICE_CONFIGW *)buf.data(),
        (DWORD)buf.size(), &need));
    EXPECT_EQ(narrow(((QUERY_SERVICE_CONFIGW *)buf.data())->lpDisplayName),
        "Vimo T\xc3\xa9st 2");
    CloseServiceHandle(held);
    EXPECT_EQ(messages(), strings());

    // service_set_failure_actions on its own, on an open service.
    SC_HANDLE h = OpenServiceW(scm, test_wide(name).c_str(), SERVICE_ALL_ACCESS);
    ASSERT_TRUE(h);
    fa_seen = {};
    EXPECT_EQ(0, service_set_failure_actions(h, 1));
    CloseServiceHandle(h);
    expect_failure_actions(name, true);
    // Without change-config access the change is refused.
    h = OpenServiceW(scm, test_wide(name).c_str(), SERVICE_QUERY_CONFIG);
    ASSERT_TRUE(h);
    EXPECT_EQ(-1, service_set_failure_actions(h, 0));
    CloseServiceHandle(h);
    CloseServiceHandle(scm);
    strings m = messages(L_ERR);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0], "Failed changing service failure action: 5 Access denied.") << m[0];
}

TEST_F(ServiceTest, CreateExistingAndReplace)
{
    const char *name = own("vimo_test_create");
    std::string cmd = self_cmd(name, "plain");
    ASSERT_EQ(0, service_create(name, "Create", cmd.c_str(), 0, 0, 0));
    EXPECT_EQ(config_of(name).start, (DWORD)SERVICE_DEMAND_START);
    EXPECT_EQ(1, service_exists(name));
    EXPECT_EQ(-1, service_create(name, "Create", cmd.c_str(), 0, 0, 0));
    EXPECT_EQ(messages(L_ERR), strings{"Service vimo_test_create already existed"});
    lines.clear();
    ASSERT_EQ(0, service_create(name, "Replaced", cmd.c_str(), 1, 0, 1));
    svc_config c = config_of(name);
    EXPECT_EQ(c.display, "Replaced");
    EXPECT_EQ(c.start, (DWORD)SERVICE_AUTO_START);
    EXPECT_EQ(messages(), strings());

    // Reconfigure changes what it is given and nothing is logged.
    EXPECT_EQ(0, service_reconfigure(name, "Again", cmd.c_str(), 0));
    EXPECT_EQ(config_of(name).display, "Again");
    EXPECT_EQ(config_of(name).start, (DWORD)SERVICE_DEMAND_START);
    EXPECT_EQ(messages(), strings());
}

// While a handle keeps a deleted service around, its name cannot be taken
// again: without a retry delay the creation fails, with one it waits once
// and tries again.
TEST_F(ServiceTest, CreateWaitsOutPendingDeletion)
{
    const char *name = own("vimo_test_pending");
    std::string cmd = self_cmd(name, "plain");
    SC_HANDLE scm = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
    for (int retry_ms : {0, 3000}) {
        lines.clear();
        ASSERT_EQ(0, service_create(name, "Pending", cmd.c_str(), 1, 0, 0));
        SC_HANDLE held = OpenServiceW(scm, test_wide(name).c_str(), SERVICE_QUERY_STATUS);
        ASSERT_TRUE(held);
        // The handle goes away while the creation waits (without a retry
        // delay, after the creation).
        close_on_retry = held;
        int rv = service_create(name, "Pending 2", cmd.c_str(), 1, retry_ms, 0);
        if (close_on_retry)
            CloseServiceHandle(close_on_retry);
        close_on_retry = NULL;
        strings m = messages(L_ERR);
        ASSERT_EQ(m.size(), 2u) << retry_ms;
        EXPECT_EQ(m[0], "Failed creating service vimo_test_pending: 1072 Service marked for "
            "delete.") << m[0];
        if (!retry_ms) {
            EXPECT_EQ(rv, -1);
            EXPECT_EQ(m[1], "Service vimo_test_pending could not be recreated");
            EXPECT_EQ(0, service_exists(name));
        } else {
            EXPECT_EQ(rv, 0);
            EXPECT_EQ(m[1], "Trying again in 3000 ms");
            EXPECT_EQ(config_of(name).display, "Pending 2");
        }
    }
    CloseServiceHandle(scm);
}

// Install over a service that is still marked for deletion: changing it is
// refused, the creation waits once for the last handle to go and succeeds.
TEST_F(ServiceTest, InstallOverPendingDeletion)
{
    const char *name = own("vimo_test_reinstall");
    std::string cmd = self_cmd(name, "plain");
    ASSERT_EQ(0, service_create(name, "Old", cmd.c_str(), 0, 0, 0));
    SC_HANDLE scm = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
    SC_HANDLE held = OpenServiceW(scm, test_wide(name).c_str(), DELETE);
    ASSERT_TRUE(held);
    ASSERT_TRUE(DeleteService(held));
    close_on_retry = held;
    EXPECT_EQ(0, service_install(name, "New", "desc", cmd.c_str(), 1, 1));
    if (close_on_retry)
        CloseServiceHandle(close_on_retry);
    close_on_retry = NULL;
    CloseServiceHandle(scm);
    strings m = messages(L_ERR);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0], "Failed changing service config vimo_test_reinstall: 1072 Service marked "
        "for delete.");
    EXPECT_EQ(m[1], "Failed creating service vimo_test_reinstall: 1072 Service marked for "
        "delete.");
    EXPECT_EQ(m[2], "Trying again in 3000 ms");
    svc_config c = config_of(name);
    EXPECT_EQ(c.display, "New");
    EXPECT_EQ(c.description, "desc");
    EXPECT_EQ(c.start, (DWORD)SERVICE_AUTO_START);
}

// The engine stand-in through its whole life: install, start with an
// argument, running with a process of its own, start again, stop, change
// the start type, remove.
TEST_F(ServiceTest, EngineLifecycle)
{
    ASSERT_EQ(test_port_taken(PROD_SVC_QUIT_PORT), "");
    const char *name = own("vimo_svc");
    std::string cmd = engine_cmd();
    ASSERT_EQ(0, service_install(name, "Vimo Engine", "The engine", cmd.c_str(), 0, 1));
    EXPECT_EQ(service_query_state(name), (int)SERVICE_STOPPED);
    EXPECT_EQ(0, service_stop(name, 0));
    EXPECT_EQ(messages(L_NOTICE), strings{"service vimo_svc already stopped"});

    lines.clear();
    char *args[] = {(char *)"--install", nullptr};
    ASSERT_EQ(0, service_start(name, args));
    EXPECT_EQ(messages(), strings());
    EXPECT_EQ(service_query_state(name), (int)SERVICE_RUNNING);
    DWORD pid = status_of(name).dwProcessId;
    ASSERT_NE(pid, 0u);
    ASSERT_NE(pid, GetCurrentProcessId());
    HANDLE proc = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    ASSERT_TRUE(proc) << GetLastError();
    wchar_t image[MAX_PATH];
    DWORD len = MAX_PATH;
    ASSERT_TRUE(QueryFullProcessImageNameW(proc, 0, image, &len));
    std::string img = narrow(image);
    EXPECT_EQ(img.substr(img.size() - 12), "vimo_svc.exe") << img;

    EXPECT_EQ(0, service_start(name, nullptr));
    EXPECT_EQ(messages(L_INFO), strings{"service vimo_svc already running"});

    lines.clear();
    EXPECT_EQ(0, service_stop(name, 0));
    EXPECT_EQ(messages(L_NOTICE), strings{"service stopped successfully"});
    EXPECT_EQ(service_query_state(name), (int)SERVICE_STOPPED);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(proc, 30000));
    CloseHandle(proc);

    lines.clear();
    EXPECT_EQ(0, service_set_startup(name, SERVICE_AUTO_START));
    svc_config c = config_of(name);
    EXPECT_EQ(c.start, (DWORD)SERVICE_AUTO_START);
    EXPECT_EQ(c.path, cmd); // the rest unchanged
    EXPECT_EQ(c.display, "Vimo Engine");
    EXPECT_EQ(0, service_set_startup(name, SERVICE_DISABLED));
    EXPECT_EQ(config_of(name).start, (DWORD)SERVICE_DISABLED);
    // A disabled service does not start.
    EXPECT_EQ(-1, service_start(name, args));
    strings m = messages(L_ERR);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].rfind("failed start service vimo_svc --install: ", 0), 0u) << m[0];
    EXPECT_EQ(m[1], "error starting service vimo_svc");
    lines.clear();
    EXPECT_EQ(0, service_set_startup(name, SERVICE_DEMAND_START));

    EXPECT_EQ(0, service_remove(name));
    EXPECT_EQ(0, service_exists(name));
    EXPECT_FALSE(config_of(name).found);
    EXPECT_EQ(messages(), strings());
}

// Every call on a service that does not exist: the quiet ones, the ones
// with a notice, and remove/stop succeeding.
TEST_F(ServiceTest, MissingService)
{
    const char *name = "vimo_test_missing";
    struct {
        const char *call;
        int want;
        strings notices;
    } cases[] = {
        {"remove", 0, {}},
        {"stop", 0, {}},
        {"exists", 0, {}},
        {"reconfigure", -1, {}},
        {"describe", -1, {}},
        {"query", -1, {"service vimo_test_missing doesnt exist"}},
        {"start", -1, {"service vimo_test_missing doesnt exist"}},
        {"startup", -1, {"Service vimo_test_missing doesnt exist"}},
    };
    for (auto &c : cases) {
        lines.clear();
        std::string call = c.call;
        int rv = call == "remove" ? service_remove(name) :
            call == "stop" ? service_stop(name, 0) :
            call == "exists" ? service_exists(name) :
            call == "reconfigure" ? service_reconfigure(name, "x", "x.exe", 0) :
            call == "describe" ? service_describe(name, "x", 0) :
            call == "query" ? service_query_state(name) :
            call == "start" ? service_start(name, nullptr) :
            service_set_startup(name, SERVICE_AUTO_START);
        EXPECT_EQ(rv, c.want) << call;
        EXPECT_EQ(messages(L_NOTICE), c.notices) << call;
        EXPECT_EQ(lines.size(), c.notices.size()) << call;
    }
}

// Start arguments reach the service as given, after its name.
TEST_F(ServiceTest, StartPassesArguments)
{
    const char *name = own("vimo_test_args");
    std::string cmd = self_cmd(name, "plain");
    ASSERT_EQ(0, service_create(name, "Args", cmd.c_str(), 0, 0, 0));
    char *args[] = {(char *)"--install", (char *)"two words", (char *)"\xc3\xbc", nullptr};
    ASSERT_EQ(0, service_start(name, args));
    wchar_t got[256] = {};
    DWORD size = sizeof(got) - 2;
    ASSERT_EQ(ERROR_SUCCESS, RegGetValueW(HKEY_LOCAL_MACHINE, TEST_KEY, L"vimo_test_args",
        RRF_RT_REG_SZ, NULL, got, &size));
    EXPECT_EQ(narrow(got), "vimo_test_args|--install|two words|\xc3\xbc");
    EXPECT_EQ(0, service_stop(name, 0));
    EXPECT_EQ(messages(), strings{"service stopped successfully"});
}

// A service that takes its time to stop: a short limit gives up while it is
// still stop-pending; the next stop waits for the one under way (which
// ends while it waits).
TEST_F(ServiceTest, StopTimeLimit)
{
    const char *name = own("vimo_test_slow");
    std::string cmd = self_cmd(name, "slowstop");
    HANDLE release = CreateEventW(NULL, TRUE, FALSE, STOP_RELEASE);
    ASSERT_TRUE(release);
    test_defer released{[release] {
        SetEvent(release);
        CloseHandle(release);
    }};
    ASSERT_EQ(0, service_create(name, "Slow", cmd.c_str(), 0, 0, 0));
    ASSERT_EQ(0, service_start(name, nullptr));
    EXPECT_EQ(-1, service_stop(name, 500));
    EXPECT_EQ(messages(L_ERR), strings{"error stopping service vimo_test_slow"});
    EXPECT_EQ(service_query_state(name), (int)SERVICE_STOP_PENDING);
    lines.clear();
    if (!query_real)
        query_real = (query_fn)import_replace("QueryServiceStatusEx", (void *)query_hook);
    ASSERT_TRUE(query_real);
    release_on_query = release;
    EXPECT_EQ(0, service_stop(name, 20000));
    release_on_query = NULL;
    EXPECT_EQ(messages(), strings{"service vimo_test_slow, stopped successfully"});
    EXPECT_EQ(service_query_state(name), (int)SERVICE_STOPPED);
}

// Repeating the operations leaves no handle behind. Service handles are not
// kernel handles under Wine, so a leaked one shows as a deleted service that
// stays marked for deletion; the kernel handle count covers the rest (an
// event first shows that it moves).
TEST_F(ServiceTest, NoHandleGrowth)
{
    const char *name = own("vimo_test_handles");
    std::string cmd = self_cmd(name, "plain");
    ASSERT_EQ(0, service_install(name, "Handles", "d", cmd.c_str(), 0, 1));
    DWORD start = test_handle_count();
    HANDLE ev = CreateEventW(NULL, TRUE, FALSE, NULL);
    ASSERT_EQ(test_handle_count(), start + 1);
    CloseHandle(ev);
    ASSERT_EQ(test_handle_count(), start);

    // One cycle first, so that anything allocated once is already there.
    ASSERT_EQ(0, service_start(name, nullptr));
    ASSERT_EQ(0, service_stop(name, 0));
    DWORD before = test_handle_count();
    char *args[] = {(char *)"a", (char *)"b", nullptr};
    for (int i = 0; i < 40; i++) {
        service_install(name, "Handles", "d", cmd.c_str(), i & 1, i & 1);
        service_exists(name);
        service_query_state(name);
        service_set_startup(name, SERVICE_DEMAND_START);
        service_stop(name, 0);
        service_remove("vimo_test_none");
        service_start("vimo_test_none", nullptr);
        if (i % 10 == 0) {
            service_start(name, args);
            service_start(name, args);
            service_stop(name, 0);
        }
    }
    EXPECT_EQ(test_handle_count(), before);
    // A handle left open anywhere would keep the deleted service around.
    ASSERT_EQ(0, service_remove(name));
    EXPECT_EQ(0, service_exists(name));
    lines.clear();
    EXPECT_EQ(0, service_create(name, "Handles", cmd.c_str(), 0, 0, 0));
    EXPECT_EQ(messages(), strings());
}

} // namespace
