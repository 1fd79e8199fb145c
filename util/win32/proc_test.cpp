// Copyright Vimo. Processes, tokens and sessions, with real processes: the
// sleeper helper from build-dir/tests/helpers/ is started, found, inspected
// and terminated.
#include "util/win32/proc.h"

#include <windows.h>
#include <gtest/gtest.h>
#include <psapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tests/testdata.h"
#include "util/file.h"
#include "util/posix.h"
#include "util/str.h"
#include "util/win32/compat_sys.h"
#include "util/zerr.h"

namespace {

// What the shared capturing sink took.
std::vector<test_line> &logged = test_lines;

std::string lower(std::string s)
{
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

std::string sleeper_path(void)
{
    return test_exe_dir() + "/helpers/sleeper.exe";
}

// Starts `exe` with the arguments and, when given, the process's security
// descriptor in SDDL and creation flags; the caller owns the process handle.
HANDLE start(const std::string &exe, const char *args, uint32_t *pid,
    const wchar_t *sddl = nullptr, DWORD flags = 0)
{
    SECURITY_ATTRIBUTES sa = {};
    sa.nLength = sizeof(sa);
    if (sddl && !ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl,
        SDDL_REVISION_1, &sa.lpSecurityDescriptor, nullptr)) {
        return nullptr;
    }
    std::string cmd = "\"" + exe + "\" " + args;
    wchar_t *w = utf8_to_utf16(cmd.c_str());
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    BOOL ok = CreateProcessW(nullptr, w, sddl ? &sa : nullptr, nullptr, FALSE, flags,
        nullptr, nullptr, &si, &pi);
    DWORD err = GetLastError();
    free(w);
    LocalFree(sa.lpSecurityDescriptor);
    if (!ok) {
        SetLastError(err); // for the caller's message
        return nullptr;
    }
    CloseHandle(pi.hThread);
    *pid = pi.dwProcessId;
    return pi.hProcess;
}

DWORD exit_code(HANDLE h)
{
    DWORD code = 0;
    GetExitCodeProcess(h, &code);
    return code;
}

std::vector<uint32_t> pid_vector(const uint32_t *pids)
{
    std::vector<uint32_t> v;
    for (const uint32_t *p = pids; p && *p != PROC_PID_END; p++)
        v.push_back(*p);
    return v;
}

// Captures the log down to DEBUG for the length of a test.
class Proc : public testing::Test {
  protected:
    void SetUp() override
    {
        zerr_level_set("DEBUG");
        logged.clear();
        zerr_sink_add(10, L_DEBUG, test_capture, nullptr);
    }
    void TearDown() override
    {
        zerr_sink_del(test_capture, nullptr);
        for (HANDLE h : handles) {
            TerminateProcess(h, 1);
            CloseHandle(h);
        }
    }
    uint32_t sleeper(void)
    {
        uint32_t pid = 0;
        // Wine now and then fails to start one of many processes on a loaded
        // machine (seen twice in about twenty runs of 130 starts); what these
        // tests look at is the running process, so a failed start is tried
        // again, and the failures are shown.
        HANDLE h = nullptr;
        DWORD err = 0;
        for (int attempt = 0; attempt < 3 && !h; attempt++) {
            h = start(sleeper_path(), "sleep", &pid);
            if (!h) {
                err = GetLastError();
                printf("note: %s: error %lu with %zu started\n", sleeper_path().c_str(), err,
                    handles.size());
            }
        }
        EXPECT_NE(h, nullptr) << sleeper_path() << ": error " << err << " with "
                              << handles.size() << " started";
        if (!h)
            return pid;
        handles.push_back(h);
        // The executable's name can be read once the new process's loader
        // has set it up, a moment after CreateProcess returns.
        wchar_t w[MAX_PATH];
        for (int i = 0; i < 600 && !GetModuleFileNameExW(h, nullptr, w, MAX_PATH); i++)
            Sleep(10);
        return pid;
    }
    bool has_line(const std::string &msg, int module, int level)
    {
        for (auto &l : logged) {
            if (l.msg == msg && ZM_INDEX(l.flags) == ZM_INDEX(module) &&
                (l.flags & L_MASK) == level) {
                return true;
            }
        }
        return false;
    }
    std::string dump(void)
    {
        std::string s;
        for (auto &l : logged)
            s += l.msg + "\n";
        return s;
    }
    test_thresholds_saved thresholds;
    std::vector<HANDLE> handles;
};

TEST_F(Proc, OwnPathAndNames)
{
    char *path = nullptr, *name = nullptr;
    process_own_path(&path);
    std::string own = path;
    EXPECT_EQ(lower(own.substr(own.size() - 25)), "\\util_win32_proc_test.exe");
    EXPECT_STREQ(process_name(&name, GetCurrentProcessId(), 0), "util_win32_proc_test.exe");
    EXPECT_EQ(process_name(&name, GetCurrentProcessId(), 1), lower(own));
    // Our own name never finds ourselves.
    EXPECT_EQ(process_pid_by_name("UTIL_WIN32_PROC_TEST.EXE"), 0u);
    EXPECT_TRUE(logged.empty()) << dump();
    // A process that does not exist has no name; the reason is logged.
    EXPECT_STREQ(process_name(&name, 0x7ffffff0, 0), "");
    ASSERT_EQ(logged.size(), 1u) << dump();
    EXPECT_EQ(logged[0].msg.rfind("OpenProcess failed for get name from pid: ", 0), 0u);
    EXPECT_EQ(ZM_INDEX(logged[0].flags), ZM_INDEX(ZM_UTIL_WIN32_PROC));
    EXPECT_EQ(logged[0].flags & L_MASK, L_INFO);
    str_free(&path);
    str_free(&name);
    EXPECT_NE(pIsWow64Process, nullptr);
    int wow = 1;
    ASSERT_TRUE(pIsWow64Process(GetCurrentProcess(), &wow));
    EXPECT_EQ(wow, 0);
}

TEST_F(Proc, SleeperFoundInspectedAndKilled)
{
    time_t before = time(nullptr);
    uint32_t pid = sleeper();
    ASSERT_NE(pid, 0u);
    HANDLE h = handles.back();
    EXPECT_EQ(process_is_alive(pid), 1);
    EXPECT_EQ(process_pid_by_name("Sleeper.EXE"), pid);
    char *name = nullptr;
    EXPECT_STREQ(process_name(&name, pid, 0), "sleeper.exe");
    std::string path = sleeper_path();
    std::replace(path.begin(), path.end(), '/', '\\');
    EXPECT_STREQ(process_name(&name, pid, 1), lower(path).c_str());
    str_free(&name);
    // Seconds since 1970, taken when the process was made.
    int64_t started = process_start_time(pid);
    EXPECT_GE(started, (int64_t)before - 2);
    EXPECT_LE(started, (int64_t)time(nullptr) + 2);
    int session = process_session_id(pid);
    EXPECT_GE(session, 0);
    EXPECT_EQ(session, process_session_id(GetCurrentProcessId()));
    EXPECT_EQ(process_wait(pid, 0), 0);
    EXPECT_EQ(process_wait(pid, 30), 0);

    EXPECT_EQ(process_kill(pid, 0, -1), 0);
    EXPECT_EQ(process_is_alive(pid), 0);
    EXPECT_EQ(process_wait(pid, 0), 1);
    // No such process: nothing to wait for.
    EXPECT_EQ(process_wait(0x7ffffff0, 60000), 1);
    EXPECT_EQ(process_wait(0, 60000), 1);
    EXPECT_EQ(exit_code(h), (DWORD)-1);
    // Gone already, or no process at all: nothing to do, nothing logged.
    EXPECT_EQ(process_kill(pid, 0, 5), 0);
    EXPECT_EQ(process_kill(0, 1, -1), 0);
    EXPECT_EQ(process_pid_by_name("sleeper.exe"), 0u);
    // An exited process still has its times while a handle keeps it.
    EXPECT_GE(process_start_time(pid), (int64_t)before - 2);
    EXPECT_EQ(process_start_time(0x7ffffff0), 0);
    EXPECT_TRUE(logged.empty()) << dump();
}

TEST_F(Proc, KillByNameWithDebugFlag)
{
    uint32_t pid = sleeper();
    ASSERT_NE(pid, 0u);
    EXPECT_EQ(process_kill_by_name("SLEEPER.exe", 1, 10), 0);
    EXPECT_EQ(process_is_alive(pid), 0);
    EXPECT_EQ(process_kill_by_name("sleeper.exe", 1, 10), 0);
    EXPECT_EQ(process_kill_by_name("no-such-program.exe", 0, 0), 0);
    // Without a wait the call returns once the termination is asked for.
    pid = sleeper();
    EXPECT_EQ(process_kill(pid, 0, 0), 0);
    EXPECT_EQ(process_wait(pid, 60000), 1);
    EXPECT_EQ(WaitForSingleObject(handles.back(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(exit_code(handles.back()), (DWORD)-1);
    EXPECT_TRUE(logged.empty()) << dump();
}

bool privilege_on(const wchar_t *name)
{
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    PRIVILEGE_SET set = {};
    set.PrivilegeCount = 1;
    LookupPrivilegeValueW(nullptr, name, &set.Privilege[0].Luid);
    BOOL on = FALSE;
    PrivilegeCheck(token, &set, &on);
    CloseHandle(token);
    return on;
}

// A process whose security lets everyone query it but nobody terminate it:
// plain rights are refused; the debug privilege overrides that on Windows.
TEST_F(Proc, KillRefusedWithoutDebugPrivilege)
{
    uint32_t pid = 0;
    HANDLE h = start(sleeper_path(), "sleep", &pid, L"D:(A;;0x101400;;;WD)");
    ASSERT_NE(h, nullptr);
    handles.push_back(h);
    ASSERT_EQ(process_is_alive(pid), 1);
    EXPECT_EQ(process_kill(pid, 0, 10), -1);
    ASSERT_EQ(logged.size(), 1u) << dump();
    EXPECT_EQ(logged[0].msg, "failed OpenProcess: 5 Access denied.");
    EXPECT_EQ(logged[0].flags & L_MASK, L_ERR);
    logged.clear();
    bool was = privilege_on(L"SeDebugPrivilege");
    int r = process_kill(pid, 1, 10);
    EXPECT_EQ(privilege_on(L"SeDebugPrivilege"), was);
    printf("kill with the debug privilege: %d\n", r);
    if (r == 0) {
        EXPECT_TRUE(logged.empty()) << dump();
        EXPECT_EQ(process_is_alive(pid), 0);
    } else {
        // Wine checks the process's security without regard to the privilege.
        EXPECT_EQ(r, -1);
        ASSERT_EQ(logged.size(), 1u) << dump();
        EXPECT_EQ(logged[0].msg, "failed OpenProcess: 5 Access denied.");
        EXPECT_EQ(process_is_alive(pid), 1);
    }
}

// A process whose exit code is 259 looks alive for as long as anyone looks:
// the wait gives up after its limit and says so.
TEST_F(Proc, KillGivesUpAfterTheWait)
{
    uint32_t pid = 0;
    HANDLE h = start(sleeper_path(), "exit 259", &pid);
    ASSERT_NE(h, nullptr);
    handles.push_back(h);
    ASSERT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(process_is_alive(pid), 1);
    int r = process_kill(pid, 0, 2);
    if (r == -1) {
        // Windows refuses to terminate a process that has already ended.
        EXPECT_EQ(logged.size(), 1u) << dump();
        EXPECT_EQ(logged[0].msg.rfind("failed TerminateProcess: ", 0), 0u) << dump();
        return;
    }
    EXPECT_EQ(r, 1);
    EXPECT_TRUE(has_line("pid " + std::to_string(pid) + " still running after TerminateProcess",
        ZM_UTIL_WIN32_PROC, L_ERR)) << dump();
}

TEST_F(Proc, ManyProcessesListedByName)
{
    const int count = 130;
    std::set<uint32_t> started;
    for (int i = 0; i < count; i++) {
        uint32_t pid = sleeper();
        ASSERT_NE(pid, 0u);
        started.insert(pid);
    }
    uint32_t *pids = nullptr;
    int n = process_list(&pids);
    ASSERT_GT(n, count);
    std::vector<uint32_t> all = pid_vector(pids);
    EXPECT_EQ(all.size(), (size_t)n);
    EXPECT_EQ(pids[n], PROC_PID_END);
    EXPECT_NE(std::find(all.begin(), all.end(), GetCurrentProcessId()), all.end());
    for (uint32_t pid : started)
        EXPECT_NE(std::find(all.begin(), all.end(), pid), all.end()) << pid;

    ASSERT_EQ(process_pids_by_name("SLEEPER.EXE", &pids), 0);
    std::vector<uint32_t> found = pid_vector(pids);
    EXPECT_EQ(std::set<uint32_t>(found.begin(), found.end()), started);
    EXPECT_EQ(found.size(), started.size());

    for (uint32_t pid : started)
        EXPECT_EQ(process_kill(pid, 0, 0), 0);
    for (uint32_t pid : started)
        EXPECT_EQ(process_kill(pid, 0, -1), 0);
    ASSERT_EQ(process_pids_by_name("sleeper.exe", &pids), 0);
    EXPECT_EQ(pids[0], PROC_PID_END);
    free(pids);
}

TEST_F(Proc, StartingProcessFoundByName)
{
    // Created suspended, the process has not run its loader: its module list,
    // which process_name reads, is not there yet, as for any process in the
    // first moments after its creation.
    uint32_t pid = 0;
    HANDLE h = start(sleeper_path(), "sleep", &pid, nullptr, CREATE_SUSPENDED);
    ASSERT_NE(h, nullptr) << GetLastError();
    handles.push_back(h);
    char *name = nullptr;
    EXPECT_STREQ(process_name(&name, pid, 0), "");
    str_free(&name);
    uint32_t *pids = nullptr;
    ASSERT_EQ(process_pids_by_name("Sleeper.exe", &pids), 0);
    EXPECT_EQ(pid_vector(pids), std::vector<uint32_t>{pid});
    EXPECT_EQ(process_pid_by_name("sleeper.exe"), pid);
    EXPECT_EQ(process_kill(pid, 0, -1), 0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    ASSERT_EQ(process_pids_by_name("sleeper.exe", &pids), 0);
    EXPECT_EQ(pids[0], PROC_PID_END);
    free(pids);
}

TEST_F(Proc, NoHandlesLeak)
{
    uint32_t pid = sleeper();
    ASSERT_NE(pid, 0u);
    char *user = nullptr, *domain = nullptr, *text = nullptr, *err = nullptr;
    uint32_t *pids = nullptr;
    auto round = [&]() {
        EXPECT_GT(process_list(&pids), 0);
        EXPECT_EQ(process_pids_by_name("sleeper.exe", &pids), 0);
        EXPECT_EQ(process_pid_by_name("sleeper.exe"), pid);
        EXPECT_EQ(process_is_alive(pid), 1);
        process_name(&text, pid, 1);
        EXPECT_GT(process_start_time(pid), 0);
        EXPECT_GE(process_session_id(pid), 0);
        EXPECT_EQ(process_user(pid, &user, &domain), 0);
        HANDLE token = process_token_dup(pid);
        EXPECT_NE(token, nullptr);
        CloseHandle(token);
        privilege_save_t save;
        EXPECT_EQ(privilege_enable("SeDebugPrivilege", &save), 0);
        EXPECT_EQ(privilege_restore(&save), 0);
        EXPECT_EQ(is_admin(), 1);
        computer_name(&text);
        EXPECT_EQ(folder_path(&text, CSIDL_APPDATA, 1, &err), 0);
        EXPECT_EQ(folder_path(&text, 240, 0, &err), 0);
        EXPECT_EQ(process_kill(0x7ffffff0, 1, 1), 0);
    };
    round();
    DWORD before = test_handle_count();
    for (int i = 0; i < 50; i++)
        round();
    EXPECT_EQ(test_handle_count(), before);
    // The count does see one handle more.
    HANDLE extra = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    EXPECT_EQ(test_handle_count(), before + 1);
    CloseHandle(extra);
    free(pids);
    str_free(&user);
    str_free(&domain);
    str_free(&text);
    str_free(&err);
}

TEST_F(Proc, UsersAndSids)
{
    char *user = nullptr, *domain = nullptr, *user2 = nullptr, *domain2 = nullptr;
    ASSERT_EQ(process_user(GetCurrentProcessId(), &user, &domain), 0) << dump();
    wchar_t w[256];
    DWORD n = 256;
    ASSERT_TRUE(GetUserNameW(w, &n));
    char *expect = utf16_to_utf8(w);
    EXPECT_STREQ(user, expect);
    free(expect);
    EXPECT_STRNE(domain, "");
    // A child runs as the same account.
    uint32_t pid = sleeper();
    ASSERT_EQ(process_user(pid, &user2, &domain2), 0);
    EXPECT_STREQ(user2, user);
    EXPECT_STREQ(domain2, domain);

    // Well-known SIDs: string form and account, the second time from the cache.
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID,
        DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins));
    char *text = nullptr;
    EXPECT_STREQ(sid_to_string(&text, admins), "S-1-5-32-544");
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(sid_account(admins, &user, &domain), 0);
        EXPECT_STREQ(user, "Administrators");
        EXPECT_STREQ(domain, "BUILTIN");
    }
    FreeSid(admins);
    EXPECT_TRUE(logged.empty()) << dump();

    // A malformed SID: the string form stays as it was, the lookup fails.
    unsigned char bad[16] = {9, 1, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0};
    str_cpy(&text, "keep");
    EXPECT_STREQ(sid_to_string(&text, bad), "keep");
    EXPECT_EQ(sid_account(bad, &user, &domain), -1);
    ASSERT_EQ(logged.size(), 2u) << dump();
    EXPECT_EQ(logged[0].msg.rfind("failed getting string sid: ", 0), 0u);
    EXPECT_EQ(ZM_INDEX(logged[0].flags), ZM_INDEX(ZM_UTIL_WIN32_PROC));
    EXPECT_EQ(logged[1].msg.rfind("failed LookupAccountSid(): ", 0), 0u);
    EXPECT_EQ(ZM_INDEX(logged[1].flags), ZM_INDEX(ZM_UTIL_WIN32));
    EXPECT_EQ(logged[1].flags & L_MASK, L_ERR);
    logged.clear();

    // A process that does not exist.
    EXPECT_EQ(process_user(0x7ffffff0, &user, &domain), -1);
    EXPECT_FALSE(logged.empty());
    str_free(&text);
    str_free(&user);
    str_free(&domain);
    str_free(&user2);
    str_free(&domain2);
}

TEST_F(Proc, TokenInfoOfOwnToken)
{
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    void *buf = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(token_info(token, TokenUser, &buf, &len), 0);
    EXPECT_GE(len, sizeof(TOKEN_USER));
    EXPECT_TRUE(IsValidSid(((TOKEN_USER *)buf)->User.Sid));
    // The same buffer grows for a larger answer.
    ASSERT_EQ(token_info(token, TokenGroups, &buf, &len), 0);
    EXPECT_GT(((TOKEN_GROUPS *)buf)->GroupCount, 0u);
    free(buf);
    CloseHandle(token);
}

TEST_F(Proc, PrivilegesEnabledAndRestored)
{
    const wchar_t *names[] = {L"SeDebugPrivilege", L"SeBackupPrivilege"};
    for (const wchar_t *w : names) {
        char *name = utf16_to_utf8(w);
        bool was = privilege_on(w);
        privilege_save_t save;
        ASSERT_EQ(privilege_enable(name, &save), 0) << name;
        EXPECT_TRUE(privilege_on(w)) << name;
        ASSERT_EQ(privilege_restore(&save), 0);
        EXPECT_EQ(privilege_on(w), was) << name;
        free(name);
    }
    EXPECT_TRUE(logged.empty()) << dump();
    privilege_save_t save;
    EXPECT_EQ(privilege_enable("SeNoSuchPrivilege", &save), -1);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].msg.rfind("failed LookupPrivilegeValue() ", 0), 0u);
    EXPECT_EQ(ZM_INDEX(logged[0].flags), ZM_INDEX(ZM_UTIL_WIN32));
}

TEST_F(Proc, AdminAndComputerName)
{
    EXPECT_EQ(is_admin(), 1);
    char *name = nullptr;
    std::string dns = computer_name(&name);
    str_free(&name);
    EXPECT_FALSE(dns.empty());
    EXPECT_EQ(dns.find('.'), std::string::npos);
    // The NetBIOS name is the host name upper-cased and cut to 15 characters.
    wchar_t w[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(GetComputerNameW(w, &n));
    char *netbios = utf16_to_utf8(w);
    std::string up = dns.substr(0, 15);
    for (char &c : up)
        c = (char)toupper((unsigned char)c);
    EXPECT_EQ(up, netbios);
    free(netbios);
    EXPECT_TRUE(logged.empty()) << dump();
}

TEST_F(Proc, FolderPaths)
{
    struct { int code; const char *tail; } cases[] = {
        {CSIDL_APPDATA, "\\Application Data"},
        {CSIDL_LOCAL_APPDATA, "\\Local Settings\\Application Data"},
        {CSIDL_COMMON_APPDATA, "\\ProgramData"},
        {CSIDL_PROGRAM_FILES, "\\Program Files"},
        {CSIDL_WINDOWS, "\\windows"},
        {240, "\\Downloads"},
    };
    char *path = nullptr, *err = nullptr, *again = nullptr;
    for (auto &c : cases) {
        for (int active = 0; active < 2; active++) {
            str_cpy(&err, "");
            ASSERT_EQ(folder_path(&path, c.code, active, &err), 0) << c.code << dump();
            EXPECT_STREQ(err, "");
            std::string p = path;
            EXPECT_EQ(p.back() == '\\', false) << p;
            EXPECT_TRUE(file_exists(path)) << p;
            if (!active)
                str_cpy(&again, path);
            else
                EXPECT_STREQ(path, again) << c.code;
        }
    }
    // Without an error text to fill.
    EXPECT_EQ(folder_path(&path, CSIDL_APPDATA, 0, nullptr), 0);
    EXPECT_TRUE(logged.empty()) << dump();

    EXPECT_EQ(folder_path(&path, 0x7f, 0, &err), -1);
    EXPECT_STREQ(err, "failed get path for cid 127");
    EXPECT_STREQ(path, "");
    EXPECT_TRUE(has_line("failed get path for cid 127", ZM_UTIL_WIN32, L_ERR)) << dump();

    // Before Vista there are no known folders: Downloads is the temporary
    // folder.
    {
        test_defer restore{compat_sys_restore};
        compat_sys_replace(COMPAT_SHGetKnownFolderPath, nullptr);
        EXPECT_EQ(folder_path(&path, 240, 0, &err), 0);
        EXPECT_STREQ(path, tmpdir_get());
    }
    str_free(&path);
    str_free(&err);
    str_free(&again);
}

// The console user's token from a process in the interactive session starts
// a program with the user's own environment (not ours) and its desktop.
TEST_F(Proc, CreateAsUser)
{
    std::string dir = scratch_dir();
    std::string exe = dir + "/sleeper.exe";
    wchar_t *from = utf8_to_utf16(sleeper_path().c_str());
    wchar_t *to = utf8_to_utf16(exe.c_str());
    ASSERT_TRUE(CopyFileW(from, to, FALSE));
    free(from);
    free(to);
    uint32_t pid = sleeper();
    HANDLE token = process_token_dup(pid);
    ASSERT_NE(token, nullptr) << dump();
    EXPECT_EQ(process_token_dup(PROC_PID_END), nullptr);
    _putenv("VIMO_PROC_MARK=inherited");
    std::string out = dir + "/started.txt";
    std::string wexe = exe;
    std::replace(wexe.begin(), wexe.end(), '/', '\\');
    // the program is quoted on the command line
    struct { const char *args; std::string line; } cases[] = {
        {nullptr, "\"" + wexe + "\" "},
        {"a \"b c\"", "\"" + wexe + "\" a \"b c\""},
    };
    for (auto &c : cases) {
        z_unlink(out.c_str());
        ASSERT_EQ(process_create_as_user(token, wexe.c_str(), c.args), 0) << dump();
        EXPECT_EQ(test_read_when_renamed_here(out), c.line + "\n-\n");
    }
    _putenv("VIMO_PROC_MARK=");
    CloseHandle(token);
    EXPECT_TRUE(logged.empty()) << dump();
    // A program that does not exist.
    HANDLE own = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own));
    EXPECT_EQ(process_create_as_user(own, "C:\\no\\such.exe", nullptr), -1);
    EXPECT_FALSE(logged.empty());
    EXPECT_EQ(logged.back().msg.rfind("failed creating proc as user: ", 0), 0u) << dump();
    CloseHandle(own);
}

TEST_F(Proc, TokenDupFailures)
{
    EXPECT_EQ(process_token_dup(0x7ffffff0), nullptr);
    EXPECT_TRUE(has_line("failed opening pid " + std::to_string(0x7ffffff0),
        ZM_UTIL_WIN32_PROC, L_ERR)) << dump();
    logged.clear();
    EXPECT_EQ(process_session_id(0x7ffffff0), -1);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].msg.rfind("failed getting sessionid from pid 2147483632: ", 0), 0u);
    EXPECT_EQ(logged[0].flags & L_MASK, L_NOTICE);
}

// What the system says about the console session and its shell.
TEST_F(Proc, ConsoleSessionShell)
{
    DWORD console = WTSGetActiveConsoleSessionId();
    uint32_t *pids = nullptr;
    ASSERT_EQ(process_pids_by_name("explorer.exe", &pids), 0);
    std::vector<uint32_t> shells = pid_vector(pids);
    free(pids);
    printf("console session %lu, own session %d, explorer.exe %zu\n",
        (unsigned long)console, process_session_id(GetCurrentProcessId()), shells.size());
    for (uint32_t pid : shells) {
        if ((DWORD)process_session_id(pid) != console)
            continue;
        HANDLE token = process_token_dup(pid);
        EXPECT_NE(token, nullptr);
        CloseHandle(token);
        break;
    }
}

} // namespace
