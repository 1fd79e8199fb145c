// Copyright Vimo. Drives the built stand-in programs the way the installer
// does: services through the service manager, the IPC endpoints, the local
// HTTP quit requests, the do-not-run mutexes, "--single --close" and
// regsvr32. The programs are copied into a fresh directory laid out like an
// install dir (programs in "app" below it).
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "build_config.h"
#include "svc/ipc/ipc.h"
#include "tests/testdata.h"

#include <stdint.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace {

const wchar_t *const REG_KEY = L"SOFTWARE\\Vimo";
const wchar_t *const AXVLC_KEY = L"CLSID\\{6E0B6A5C-3D1F-4B8E-9A27-5C41D0F3B9E2}";
// Only bounds waits so that a broken program fails the test instead of
// hanging it.
const DWORD WAIT_LIMIT_MS = 30000;

std::wstring dir_of(const std::wstring &path)
{
    size_t slash = path.find_last_of(L'\\');
    return slash == std::wstring::npos ? path : path.substr(0, slash);
}

// The test program sits in <build>\tests, the programs in <build>\product.
std::wstring product_dir()
{
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(NULL, exe, MAX_PATH);
    return dir_of(dir_of(exe)) + L"\\product";
}

void remove_tree(const std::wstring &dir)
{
    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileW((dir + L"\\*").c_str(), &fd);
    if (f != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = fd.cFileName;
            if (name == L"." || name == L"..")
                continue;
            std::wstring path = dir + L"\\" + name;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                remove_tree(path);
            else
                DeleteFileW(path.c_str());
        } while (FindNextFileW(f, &fd));
        FindClose(f);
    }
    RemoveDirectoryW(dir.c_str());
}

bool file_exists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string file_read(const std::wstring &path)
{
    std::string data;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL,
        OPEN_EXISTING, 0, NULL);
    if (f == INVALID_HANDLE_VALUE)
        return data;
    char buf[256];
    DWORD n;
    while (ReadFile(f, buf, sizeof(buf), &n, NULL) && n)
        data.append(buf, n);
    CloseHandle(f);
    return data;
}

// -1 when the value is missing.
long long reg_dword(const wchar_t *name)
{
    DWORD v, size = sizeof(v);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, REG_KEY, name, RRF_RT_REG_DWORD, NULL, &v,
            &size) != ERROR_SUCCESS)
        return -1;
    return v;
}

// Whether the value NAME becomes non-zero, waiting (30 s at most) for the
// key's change notifications rather than polling.
bool reg_dword_set_wait(const wchar_t *name)
{
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, REG_KEY, 0, KEY_NOTIFY, &key) != ERROR_SUCCESS)
        return false;
    HANDLE changed = CreateEventW(NULL, FALSE, FALSE, NULL);
    ULONGLONG end = GetTickCount64() + 30000;
    bool set = false;
    while (!set && changed) {
        // Armed before the read, so that a write after the read still signals.
        RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE);
        set = reg_dword(name) > 0;
        ULONGLONG now = GetTickCount64();
        if (set || now >= end || WaitForSingleObject(changed, (DWORD)(end - now)) != WAIT_OBJECT_0)
            break;
    }
    set = set || reg_dword(name) > 0;
    if (changed)
        CloseHandle(changed);
    RegCloseKey(key);
    return set;
}

void reg_set_dword(const wchar_t *name, DWORD v)
{
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, REG_KEY, 0, NULL, 0,
        KEY_SET_VALUE, NULL, &key, NULL));
    RegSetValueExW(key, name, 0, REG_DWORD, (const BYTE *)&v, sizeof(v));
    RegCloseKey(key);
}

// Every process a test started (a handle of its own), for the fixture to
// end those that an assertion left running.
std::vector<HANDLE> spawned;

HANDLE spawn(const std::wstring &cmd)
{
    std::wstring line = cmd;
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi;
    if (!CreateProcessW(NULL, &line[0], NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi))
        return NULL;
    CloseHandle(pi.hThread);
    HANDLE own;
    if (DuplicateHandle(GetCurrentProcess(), pi.hProcess, GetCurrentProcess(), &own, 0, FALSE,
            DUPLICATE_SAME_ACCESS))
        spawned.push_back(own);
    return pi.hProcess;
}

// The exit code, or STILL_ACTIVE when the process did not end in time.
DWORD wait_exit(HANDLE p, DWORD ms = WAIT_LIMIT_MS)
{
    DWORD code = STILL_ACTIVE;
    if (WaitForSingleObject(p, ms) == WAIT_OBJECT_0)
        GetExitCodeProcess(p, &code);
    return code;
}

DWORD run(const std::wstring &cmd)
{
    HANDLE p = spawn(cmd);
    if (!p)
        return (DWORD)-1;
    DWORD code = wait_exit(p);
    if (code == STILL_ACTIVE)
        TerminateProcess(p, 1); // do not leave a stuck program behind
    CloseHandle(p);
    return code;
}

// The whole answer to a GET of path at 127.0.0.1:port; empty when nothing
// listens.
std::string http_get(int port, const char *path)
{
    std::string resp;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return resp;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((u_short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!connect(s, (sockaddr *)&a, sizeof(a))) {
        std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
            std::to_string(port) + "\r\nConnection: close\r\n\r\n";
        send(s, req.data(), (int)req.size(), 0);
        char buf[512];
        int n;
        while ((n = recv(s, buf, sizeof(buf), 0)) > 0)
            resp.append(buf, n);
    }
    closesocket(s);
    return resp;
}

// The IPC frames: big-endian words, strings as length and bytes.
std::string u32(uint32_t v)
{
    const char b[4] = {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
    return std::string(b, 4);
}

// A command request with its argument vector.
std::string ipc_request(std::initializer_list<std::string> words)
{
    std::string r = u32(1 | 4) + u32((uint32_t)words.size());
    for (const std::string &w : words)
        r += u32((uint32_t)w.size()) + w;
    return r;
}

std::string ipc_reply(uint32_t flags, uint32_t status)
{
    return u32(flags) + u32(status);
}

// A raw IPC client for what the installer's client never sends or takes
// apart (malformed requests, the exact bytes of a reply): frames and RC4
// keystreams made here with libcrypto.
class raw_ipc {
public:
    bool eof = false; // the program closed its end
    int arrivals = 0; // separate reads that brought bytes

    raw_ipc()
    {
        static const EVP_CIPHER *rc4 = [] {
            OSSL_PROVIDER_load(nullptr, "legacy");
            OSSL_PROVIDER_load(nullptr, "default");
            return EVP_get_cipherbyname("rc4");
        }();
        for (EVP_CIPHER_CTX **c : {&enc, &dec}) {
            *c = EVP_CIPHER_CTX_new();
            EVP_CipherInit_ex(*c, rc4, nullptr, (const unsigned char *)VIMO_IPC_KEY,
                nullptr, 1);
        }
    }
    ~raw_ipc()
    {
        close();
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
    }

    // Connects to "\\.\pipe\wyn_" + name, waiting for the program to open it.
    bool open_pipe(const std::wstring &name, DWORD limit_ms = WAIT_LIMIT_MS)
    {
        std::wstring path = L"\\\\.\\pipe\\wyn_" + name;
        for (DWORD t = 0;; t += 50) {
            pipe = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL,
                OPEN_EXISTING, 0, NULL);
            if (pipe != INVALID_HANDLE_VALUE || t >= limit_ms)
                return pipe != INVALID_HANDLE_VALUE;
            Sleep(50);
        }
    }

    bool open_tcp(int port)
    {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons((u_short)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (DWORD t = 0; t < WAIT_LIMIT_MS; t += 50) {
            sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            if (!connect(sock, (sockaddr *)&a, sizeof(a)))
                return true;
            closesocket(sock);
            sock = INVALID_SOCKET;
            Sleep(50);
        }
        return false;
    }

    bool send_raw(const std::string &bytes)
    {
        if (pipe != INVALID_HANDLE_VALUE) {
            DWORD done;
            return WriteFile(pipe, bytes.data(), (DWORD)bytes.size(), &done, NULL) &&
                done == bytes.size();
        }
        return ::send(sock, bytes.data(), (int)bytes.size(), 0) == (int)bytes.size();
    }
    bool send(const std::string &plain)
    {
        return send_raw(crypt(enc, plain));
    }

    // Up to n bytes as they arrive within ms; fewer when the program closes
    // its end (eof) or the time runs out.
    std::string recv_raw(size_t n, DWORD ms)
    {
        std::string got;
        DWORD start = GetTickCount();
        while (got.size() < n && !eof && GetTickCount() - start < ms) {
            char buf[256];
            size_t want = n - got.size() < sizeof(buf) ? n - got.size() : sizeof(buf);
            int r = 0;
            if (pipe != INVALID_HANDLE_VALUE) {
                DWORD avail = 0, done = 0;
                if (!PeekNamedPipe(pipe, NULL, 0, NULL, &avail, NULL))
                    eof = true;
                else if (avail && ReadFile(pipe, buf, avail < want ? avail : (DWORD)want,
                    &done, NULL))
                    r = (int)done;
            } else {
                fd_set rd;
                FD_ZERO(&rd);
                FD_SET(sock, &rd);
                timeval tv = {0, 10000};
                if (select(0, &rd, NULL, NULL, &tv) == 1) {
                    r = ::recv(sock, buf, (int)want, 0);
                    if (r <= 0)
                        eof = true;
                }
            }
            if (r > 0) {
                got.append(buf, r);
                arrivals++;
            } else if (!eof) {
                Sleep(10);
            }
        }
        return got;
    }
    std::string recv(size_t n, DWORD ms)
    {
        return crypt(dec, recv_raw(n, ms));
    }

    void close()
    {
        if (pipe != INVALID_HANDLE_VALUE)
            CloseHandle(pipe);
        if (sock != INVALID_SOCKET)
            closesocket(sock);
        pipe = INVALID_HANDLE_VALUE;
        sock = INVALID_SOCKET;
    }

private:
    HANDLE pipe = INVALID_HANDLE_VALUE;
    SOCKET sock = INVALID_SOCKET;
    EVP_CIPHER_CTX *enc = nullptr, *dec = nullptr;

    static std::string crypt(EVP_CIPHER_CTX *c, const std::string &in)
    {
        std::string out(in.size(), 0);
        int n = 0;
        if (!in.empty())
            EVP_CipherUpdate(c, (unsigned char *)&out[0], &n,
                (const unsigned char *)in.data(), (int)in.size());
        return out;
    }
};

// One command through the installer's IPC client to the pipe of name (or,
// with a port, to that loopback TCP port), once the program has opened the
// pipe: ipc_cmd's result; the reply's status in *status (-99 when it had
// none).
int ipc_ask(const std::wstring &name, std::initializer_list<const char *> words, int *status,
    int port = 0)
{
    std::wstring path = L"\\\\.\\pipe\\wyn_" + name;
    for (DWORD t = 0; !WaitNamedPipeW(path.c_str(), 50) && t < WAIT_LIMIT_MS; t += 50)
        Sleep(50);
    ipc_pipe_name_set(std::string(name.begin(), name.end()).c_str());
    ipc_port_set(port);
    std::vector<const char *> argv(words);
    argv.push_back(nullptr);
    *status = -99;
    ipc_client *c = ipc_client_new();
    int rc = ipc_connect(c);
    if (!rc)
        rc = ipc_cmd(c, argv.data(), nullptr, 0, status, nullptr, nullptr, nullptr);
    ipc_client_free(&c);
    ipc_port_set(0);
    return rc;
}

struct svc_case {
    const char *label;
    const wchar_t *name;
    const wchar_t *exe;
    const wchar_t *args;
    const wchar_t *dont_run;
    const wchar_t *step;
    const wchar_t *cid;
    int port;
    bool updater;
};

const svc_case SVC_CASES[] = {
    {"engine", L"vimo_svc", L"vimo_svc.exe", L" --service", L"Global\\vimo_svc_dont_run_mutex",
        L"svc_step", L"vimo_svc.exe.cid", 6853, false},
    // The updater is the engine program copied under another name.
    {"updater", L"vimo_updater", L"vimo_updater.exe", L" --service --run-as vimo_updater",
        L"Global\\vimo_updater_dont_run_mutex", L"updater_step",
        L"vimo_updater.exe.cid", 6864, true},
};

class ProductTest : public testing::Test {
protected:
    std::wstring root, app; // install dir and app dir below it
    SC_HANDLE scm = NULL;
    SC_HANDLE svc = NULL;

    void SetUp() override
    {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        wchar_t tmp[MAX_PATH];
        GetTempPathW(MAX_PATH, tmp);
        static int seq;
        root = std::wstring(tmp) + L"vimo_product_" +
            std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(++seq);
        app = root + L"\\app";
        remove_tree(root);
        ASSERT_TRUE(CreateDirectoryW(root.c_str(), NULL));
        ASSERT_TRUE(CreateDirectoryW(app.c_str(), NULL));
        scm = OpenSCManagerW(NULL, NULL, SC_MANAGER_ALL_ACCESS);
        ASSERT_TRUE(scm) << GetLastError();
        // The engine's and the updater's quit ports.
        for (const svc_case &c : SVC_CASES)
            ASSERT_EQ(test_port_taken(c.port), "");
    }

    void TearDown() override
    {
        for (HANDLE h : spawned) {
            TerminateProcess(h, 1); // fails on one that has ended
            WaitForSingleObject(h, WAIT_LIMIT_MS);
            CloseHandle(h);
        }
        spawned.clear();
        svc_remove();
        if (scm)
            CloseServiceHandle(scm);
        remove_tree(root);
        WSACleanup();
    }

    // Copies the built program src into the app dir as dst; its full path.
    std::wstring install(const wchar_t *src, const wchar_t *dst)
    {
        std::wstring to = app + L"\\" + dst;
        EXPECT_TRUE(CopyFileW((product_dir() + L"\\" + src).c_str(), to.c_str(), FALSE))
            << GetLastError();
        return to;
    }

    void svc_create(const svc_case &c)
    {
        std::wstring cmd = L"\"" + install(L"vimo_svc.exe", c.exe) + L"\"" + c.args;
        svc = CreateServiceW(scm, c.name, c.name, SERVICE_ALL_ACCESS,
            SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
            cmd.c_str(), NULL, NULL, NULL, NULL, NULL);
        ASSERT_TRUE(svc) << GetLastError();
    }

    void svc_remove()
    {
        if (!svc)
            return;
        SERVICE_STATUS st;
        if (ControlService(svc, SERVICE_CONTROL_STOP, &st))
            svc_wait(SERVICE_STOPPED);
        DeleteService(svc);
        CloseServiceHandle(svc);
        svc = NULL;
    }

    SERVICE_STATUS_PROCESS svc_query()
    {
        SERVICE_STATUS_PROCESS st = {};
        DWORD size;
        QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, (BYTE *)&st, sizeof(st), &size);
        return st;
    }

    // Polls until the service is in state (or the limit passes); the last
    // status. *seen_running tells whether it was ever seen running.
    SERVICE_STATUS_PROCESS svc_wait(DWORD state, bool *seen_running = NULL)
    {
        SERVICE_STATUS_PROCESS st = svc_query();
        for (DWORD t = 0; st.dwCurrentState != state && t < WAIT_LIMIT_MS; t += 50) {
            if (seen_running && st.dwCurrentState == SERVICE_RUNNING)
                *seen_running = true;
            Sleep(50);
            st = svc_query();
        }
        if (seen_running && st.dwCurrentState == SERVICE_RUNNING)
            *seen_running = true;
        return st;
    }

    // Starts the service and expects it running with a process of its own.
    void svc_start_running()
    {
        ASSERT_TRUE(StartServiceW(svc, 0, NULL)) << GetLastError();
        SERVICE_STATUS_PROCESS st = svc_wait(SERVICE_RUNNING);
        ASSERT_EQ((DWORD)SERVICE_RUNNING, st.dwCurrentState);
        ASSERT_NE(0u, st.dwProcessId);
    }

    // Expects the service stopped cleanly and its process gone.
    void expect_stopped(DWORD pid)
    {
        HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, pid);
        SERVICE_STATUS_PROCESS st = svc_wait(SERVICE_STOPPED);
        EXPECT_EQ((DWORD)SERVICE_STOPPED, st.dwCurrentState);
        EXPECT_EQ((DWORD)NO_ERROR, st.dwWin32ExitCode);
        if (p) {
            EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(p, WAIT_LIMIT_MS));
            CloseHandle(p);
        }
    }
};

// Both roles: running under the service manager, the identifier file in the
// install dir (kept across runs), a stop through the service manager, one
// through the local quit request and, for the engine, one through its IPC
// endpoint, each walking the progress value to its end. The updater has no
// IPC endpoint.
TEST_F(ProductTest, ServiceRolesRunStopAndQuit)
{
    for (const svc_case &c : SVC_CASES) {
        SCOPED_TRACE(c.label);
        reg_set_dword(c.step, 99);
        reg_set_dword(L"updater_connected", 0);
        svc_create(c);
        ASSERT_NO_FATAL_FAILURE(svc_start_running());
        if (c.updater) {
            // Written once it runs, as a real updater connects after its start.
            EXPECT_TRUE(reg_dword_set_wait(L"updater_connected"));
        }
        EXPECT_EQ(0, reg_dword(c.step)) << "reset when it starts";

        std::wstring cid_path = root + L"\\" + c.cid;
        std::string cid = file_read(cid_path);
        ASSERT_FALSE(cid.empty());
        EXPECT_EQ(cid.find_first_not_of("0123456789"), std::string::npos) << cid;
        EXPECT_GT(atol(cid.c_str()), 0) << cid;
        EXPECT_FALSE(file_exists(app + L"\\" + c.cid));

        SERVICE_STATUS ss;
        DWORD pid = svc_query().dwProcessId;
        ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &ss)) << GetLastError();
        expect_stopped(pid);
        EXPECT_EQ(7, reg_dword(c.step));

        ASSERT_NO_FATAL_FAILURE(svc_start_running());
        EXPECT_EQ(cid, file_read(cid_path)) << "written on the first run only";
        pid = svc_query().dwProcessId;
        std::string resp = http_get(c.port, "/quit.json");
        EXPECT_EQ(0u, resp.rfind("HTTP/1.1 200 OK\r\n", 0)) << resp;
        EXPECT_NE(std::string::npos, resp.find("\r\n\r\n{")) << resp;
        expect_stopped(pid);
        EXPECT_EQ(7, reg_dword(c.step));

        ASSERT_NO_FATAL_FAILURE(svc_start_running());
        pid = svc_query().dwProcessId;
        if (c.updater) {
            raw_ipc ipc;
            EXPECT_FALSE(ipc.open_pipe(L"vimo_svc", 0));
            EXPECT_EQ((DWORD)ERROR_FILE_NOT_FOUND, GetLastError());
            ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &ss)) << GetLastError();
        } else {
            int status;
            EXPECT_EQ(0, ipc_ask(L"vimo_svc", {"quit", "--install"}, &status));
            EXPECT_EQ(0, status);
        }
        expect_stopped(pid);
        EXPECT_EQ(7, reg_dword(c.step));
        svc_remove();
    }
}

// A do-not-run mutex owned by another process keeps either role from
// running; once released (the handle may stay open) the service runs.
TEST_F(ProductTest, ServiceHonoursDoNotRunMutex)
{
    for (const svc_case &c : SVC_CASES) {
        SCOPED_TRACE(c.label);
        HANDLE m = CreateMutexW(NULL, TRUE, c.dont_run);
        ASSERT_TRUE(m) << GetLastError();
        svc_create(c);
        StartServiceW(svc, 0, NULL); // may already report the failure
        bool seen_running = false;
        SERVICE_STATUS_PROCESS st = svc_wait(SERVICE_STOPPED, &seen_running);
        EXPECT_FALSE(seen_running);
        EXPECT_EQ((DWORD)SERVICE_STOPPED, st.dwCurrentState);
        EXPECT_NE((DWORD)NO_ERROR, st.dwWin32ExitCode);
        EXPECT_FALSE(file_exists(root + L"\\" + c.cid));

        ReleaseMutex(m);
        ASSERT_NO_FATAL_FAILURE(svc_start_running());
        svc_remove();
        CloseHandle(m);
    }
}

// Starts the user interface with the given arguments after the program's
// path; its process, or null.
HANDLE ui_spawn(const std::wstring &exe, const std::wstring &args)
{
    return spawn(L"\"" + exe + L"\" --silent" + args);
}

std::wstring ui_ipc_name(HANDLE p)
{
    return L"UI_IPC_" + std::to_wstring(GetProcessId(p));
}

// The user interface serves "UI_IPC_<pid>": a client is accepted while
// another one holds the pipe, an unknown command is refused and the program
// keeps running, "quit" answers status 0 on a later connection (the
// keystreams start afresh with each), closes the window and walks "ui_step"
// to its end; the pipe goes with the program.
TEST_F(ProductTest, UserInterfaceQuitsOverIpc)
{
    reg_set_dword(L"ui_step", 99);
    HANDLE p = ui_spawn(install(L"vimo.exe", L"vimo.exe"), L"");
    ASSERT_TRUE(p);
    std::wstring name = ui_ipc_name(p);
    {
        raw_ipc idle, other;
        ASSERT_TRUE(idle.open_pipe(name));
        ASSERT_TRUE(other.open_pipe(name, 0)) << GetLastError();
        ASSERT_TRUE(other.send(ipc_request({"status"})));
        idle.close(); // the pipe's server gives up on it and serves the other
        EXPECT_EQ(ipc_reply(2, 2), other.recv(8, WAIT_LIMIT_MS));
    }
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(p, 200));
    EXPECT_EQ(0, reg_dword(L"ui_step"));

    int status;
    EXPECT_EQ(0, ipc_ask(name, {"status"}, &status));
    EXPECT_EQ(2, status) << "unknown";
    EXPECT_EQ(0, ipc_ask(name, {"quit", "--silent", "--only-ui"}, &status));
    EXPECT_EQ(0, status);
    EXPECT_EQ(0u, wait_exit(p));
    CloseHandle(p);
    EXPECT_EQ(7, reg_dword(L"ui_step"));
    raw_ipc gone;
    EXPECT_FALSE(gone.open_pipe(name, 0));
}

// Malformed requests get status 3 (bad request) or, cut short, no reply; a
// command without words is unknown (2); none of them ends the program, which
// still takes a proper "quit" afterwards.
TEST_F(ProductTest, IpcRefusesMalformedRequests)
{
    HANDLE p = ui_spawn(install(L"vimo.exe", L"vimo.exe"), L"");
    ASSERT_TRUE(p);
    std::wstring name = ui_ipc_name(p);
    const std::string quit = u32(4) + "quit";
    const struct {
        const char *label;
        std::string request;
        std::string reply;
    } cases[] = {
        {"no command flag", u32(4) + u32(1) + quit, ipc_reply(2, 3)},
        {"unknown flag", u32(1 | 4 | 0x40) + u32(1) + quit, ipc_reply(2, 3)},
        {"huge count", u32(1 | 4) + u32(0x7fffffff) + quit, ipc_reply(2, 3)},
        {"too many words", u32(1 | 4) + u32(65) + quit, ipc_reply(2, 3)},
        {"huge word", u32(1 | 4) + u32(1) + u32(0xffffffff) + "quit", ipc_reply(2, 3)},
        {"huge data", u32(1 | 4 | 8) + u32(1) + quit + u32(0x100001), ipc_reply(2, 3)},
        {"no words", u32(1), ipc_reply(2, 2)},
        {"empty word", u32(1 | 4) + u32(1) + u32(0), ipc_reply(2, 2)},
        {"cut short", u32(1 | 4) + u32(2) + quit + u32(9) + "--ins", ""},
        {"words then data", u32(1 | 4 | 8) + u32(1) + u32(6) + "status" + u32(3) + "abc",
            ipc_reply(2, 2)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        raw_ipc ipc;
        ASSERT_TRUE(ipc.open_pipe(name));
        ASSERT_TRUE(ipc.send(c.request));
        if (c.reply.empty()) {
            ipc.close();
            continue;
        }
        EXPECT_EQ(c.reply, ipc.recv(8, WAIT_LIMIT_MS));
    }
    {
        // A request not enciphered with the key decodes to noise.
        raw_ipc ipc;
        ASSERT_TRUE(ipc.open_pipe(name));
        ASSERT_TRUE(ipc.send_raw(ipc_request({"quit", "--install"})));
        ipc.recv_raw(8, 1000);
    }
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(p, 200));
    int status;
    EXPECT_EQ(0, ipc_ask(name, {"quit", "--silent"}, &status));
    EXPECT_EQ(0, status);
    EXPECT_EQ(0u, wait_exit(p));
    CloseHandle(p);
}

// Each misbehaviour asked for with "--ipc-fault" answers "quit" as it says:
// the bytes on the wire, whether the program closes the channel itself and
// whether it then ends. Unknown modes and ports stop the program at once.
TEST_F(ProductTest, IpcFaultsOnQuit)
{
    std::wstring exe = install(L"vimo.exe", L"vimo.exe");
    const struct {
        const wchar_t *mode;
        std::string reply; // deciphered (raw for garbage)
        bool closes;       // the program closes the channel after it
        bool ends;
    } cases[] = {
        {L"refuse", ipc_reply(2, 1), false, false},
        {L"close", "", true, false},
        {L"slow:250", ipc_reply(2, 0), false, true},
        {L"garbage", "not an ipc reply, not enciphered", false, false},
        {L"truncated", ipc_reply(2, 0).substr(0, 6), true, false},
        {L"flags", ipc_reply(2 | 0x20, 0), false, true},
        {L"huge", ipc_reply(2 | 8, 0) + u32(0xffffffff), false, false},
        {L"stay", ipc_reply(2, 0), false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode);
        reg_set_dword(L"ui_step", 99);
        HANDLE p = ui_spawn(exe, std::wstring(L" --ipc-fault ") + c.mode);
        ASSERT_TRUE(p);
        raw_ipc ipc;
        ASSERT_TRUE(ipc.open_pipe(ui_ipc_name(p)));
        DWORD start = GetTickCount();
        ASSERT_TRUE(ipc.send(ipc_request({"quit", "--silent", "--only-ui"})));
        bool garbage = !wcscmp(c.mode, L"garbage");
        std::string got = garbage ? ipc.recv_raw(c.reply.size(), WAIT_LIMIT_MS) :
            ipc.recv(c.reply.size(), WAIT_LIMIT_MS);
        DWORD spent = GetTickCount() - start;
        EXPECT_EQ(c.reply, got);
        // Nothing more comes (within half a second); the channel closes
        // only where it should (waited for as long as it takes).
        EXPECT_TRUE(ipc.recv_raw(1, c.closes ? WAIT_LIMIT_MS : 500).empty());
        EXPECT_EQ(c.closes, ipc.eof);
        if (!wcscmp(c.mode, L"slow:250")) {
            EXPECT_GE(spent, 8 * 250u - 100) << "a pause before each of 8 bytes";
            EXPECT_GE(ipc.arrivals, 4);
        }
        ipc.close();
        if (c.ends) {
            EXPECT_EQ(0u, wait_exit(p));
            EXPECT_EQ(7, reg_dword(L"ui_step"));
        } else {
            EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(p, 500));
            EXPECT_EQ(0, reg_dword(L"ui_step")) << "left low";
            TerminateProcess(p, 1);
            WaitForSingleObject(p, WAIT_LIMIT_MS);
        }
        CloseHandle(p);
    }
    for (const wchar_t *args : {L" --ipc-fault bogus", L" --ipc-fault slow:x",
             L" --ipc-fault refuse:5", L" --ipc-fault", L" --ipc-port 0",
             L" --ipc-port 70000"}) {
        SCOPED_TRACE(testing::Message() << args);
        EXPECT_EQ(1u, run(L"\"" + exe + L"\" --silent" + args));
    }
}

// "--ipc-port" adds a loopback TCP listener that speaks the same protocol.
TEST_F(ProductTest, IpcOverTcp)
{
    const int port = 18655;
    ASSERT_EQ(test_port_taken(port), "");
    HANDLE p = ui_spawn(install(L"vimo.exe", L"vimo.exe"),
        L" --ipc-port " + std::to_wstring(port));
    ASSERT_TRUE(p);
    int status;
    EXPECT_EQ(0, ipc_ask(ui_ipc_name(p), {"quit", "--silent"}, &status, port));
    EXPECT_EQ(0, status);
    EXPECT_EQ(0u, wait_exit(p));
    CloseHandle(p);
}

// The service start arguments give the engine its misbehaviours for that
// run only: a refused IPC quit and an ignored HTTP quit leave it running
// until the service manager stops it; asked to linger, it reports the stop
// but its process stays, early in its shutdown; a bad option stops it at
// once.
TEST_F(ProductTest, EngineFaultsFromStartArguments)
{
    const svc_case &c = SVC_CASES[0];
    svc_create(c);
    const wchar_t *faulty[] = {L"--ipc-fault", L"refuse", L"--http-quit-ignore"};
    ASSERT_TRUE(StartServiceW(svc, 3, faulty)) << GetLastError();
    SERVICE_STATUS_PROCESS st = svc_wait(SERVICE_RUNNING);
    ASSERT_EQ((DWORD)SERVICE_RUNNING, st.dwCurrentState);
    int status;
    EXPECT_EQ(0, ipc_ask(L"vimo_svc", {"quit", "--install"}, &status));
    EXPECT_EQ(1, status) << "refused";
    std::string resp = http_get(c.port, "/quit.json");
    EXPECT_EQ(0u, resp.rfind("HTTP/1.1 200 OK\r\n", 0)) << resp;
    Sleep(500);
    EXPECT_EQ((DWORD)SERVICE_RUNNING, svc_query().dwCurrentState);
    EXPECT_EQ(0, reg_dword(c.step));
    SERVICE_STATUS ss;
    ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &ss)) << GetLastError();
    expect_stopped(st.dwProcessId);

    ASSERT_NO_FATAL_FAILURE(svc_start_running());
    DWORD pid = svc_query().dwProcessId;
    EXPECT_EQ(0, ipc_ask(L"vimo_svc", {"quit", "--install"}, &status));
    EXPECT_EQ(0, status);
    expect_stopped(pid);

    const wchar_t *linger[] = {L"--stop-linger"};
    ASSERT_TRUE(StartServiceW(svc, 1, linger)) << GetLastError();
    st = svc_wait(SERVICE_RUNNING);
    ASSERT_EQ((DWORD)SERVICE_RUNNING, st.dwCurrentState);
    HANDLE p = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, st.dwProcessId);
    ASSERT_TRUE(p);
    {
        // The lingering process goes however this part ends.
        test_defer end_it{[p] {
            TerminateProcess(p, 1);
            WaitForSingleObject(p, WAIT_LIMIT_MS);
            CloseHandle(p);
        }};
        ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &ss)) << GetLastError();
        EXPECT_EQ((DWORD)SERVICE_STOPPED, svc_wait(SERVICE_STOPPED).dwCurrentState);
        EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(p, 500));
        EXPECT_EQ(1, reg_dword(c.step));
    }

    const wchar_t *bad[] = {L"--ipc-fault", L"bogus"};
    StartServiceW(svc, 2, bad); // may already report the failure
    st = svc_wait(SERVICE_STOPPED);
    EXPECT_EQ((DWORD)SERVICE_STOPPED, st.dwCurrentState);
    EXPECT_NE((DWORD)NO_ERROR, st.dwWin32ExitCode);
}

// The user interface refuses to start under its do-not-run mutex, runs
// otherwise, and ends on WM_CLOSE with its progress at the end.
TEST_F(ProductTest, UserInterfaceMutexAndClose)
{
    std::wstring exe = L"\"" + install(L"vimo.exe", L"vimo.exe") + L"\" --silent";
    HANDLE m = CreateMutexW(NULL, TRUE, L"Global\\vimo_ui_dont_run_mutex");
    ASSERT_TRUE(m);
    DWORD code = run(exe);
    EXPECT_NE((DWORD)STILL_ACTIVE, code);
    EXPECT_NE(0u, code);
    ReleaseMutex(m);
    CloseHandle(m);

    HANDLE p = spawn(exe);
    ASSERT_TRUE(p);
    DWORD pid = GetProcessId(p);
    HWND w = NULL;
    // A top-level window, or a message-only one where the session has no
    // desktop for windows.
    for (DWORD t = 0; t < WAIT_LIMIT_MS && !w; t += 50) {
        for (HWND parent : {(HWND)NULL, HWND_MESSAGE}) {
            for (HWND c = NULL; (c = FindWindowExW(parent, c, L"vimo_ui_window", NULL));) {
                DWORD owner;
                GetWindowThreadProcessId(c, &owner);
                if (owner == pid)
                    w = c;
            }
        }
        if (!w && WaitForSingleObject(p, 50) == WAIT_OBJECT_0)
            break;
    }
    ASSERT_TRUE(w);
    EXPECT_FALSE(IsWindowVisible(w));
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(p, 0));
    PostMessageW(w, WM_CLOSE, 0, 0);
    EXPECT_EQ(0u, wait_exit(p));
    CloseHandle(p);
    EXPECT_EQ(7, reg_dword(L"ui_step"));
}

// "--single --close" ends a running browser program and answers 0, also
// when nothing runs.
TEST_F(ProductTest, BrowserProgramSingleClose)
{
    std::wstring exe = L"\"" + install(L"vimo_br.exe", L"vimo_br.exe") + L"\"";
    EXPECT_EQ(0u, run(exe + L" --single --close"));
    HANDLE p = spawn(exe);
    ASSERT_TRUE(p);
    // The instance may not be set up yet when the first request comes.
    for (int i = 0; i < 100 && WaitForSingleObject(p, 0) == WAIT_TIMEOUT; i++) {
        ASSERT_EQ(0u, run(exe + L" --single --close"));
        WaitForSingleObject(p, 100);
    }
    EXPECT_EQ(0u, wait_exit(p, 0));
    CloseHandle(p);
}

// The plug-in program answers other requests and ends only on /quit.json.
TEST_F(ProductTest, PluginProgramQuitsOnQuitJson)
{
    HANDLE p = spawn(L"\"" + install(L"vimo_plugin.exe", L"vimo_plugin.exe") + L"\"");
    ASSERT_TRUE(p);
    std::string resp;
    for (DWORD t = 0; t < WAIT_LIMIT_MS && resp.empty(); t += 50) {
        resp = http_get(6853, "/status.json");
        if (resp.empty())
            Sleep(50);
    }
    EXPECT_EQ(0u, resp.rfind("HTTP/1.1 404", 0)) << resp;
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(p, 200));
    resp = http_get(6853, "/quit.json");
    EXPECT_EQ(0u, resp.rfind("HTTP/1.1 200 OK\r\n", 0)) << resp;
    EXPECT_EQ(0u, wait_exit(p));
    CloseHandle(p);
}

// The system's registration tool registers and unregisters the media plug-in.
TEST_F(ProductTest, MediaPluginRegisters)
{
    std::wstring dll = product_dir() + L"\\vlc\\axvlc.dll";
    ASSERT_TRUE(file_exists(dll));
    wchar_t sys[MAX_PATH];
    GetSystemDirectoryW(sys, MAX_PATH);
    std::wstring tool = L"\"" + std::wstring(sys) + L"\\regsvr32.exe\" /s ";
    std::wstring server = std::wstring(AXVLC_KEY) + L"\\InprocServer32";

    EXPECT_EQ(0u, run(tool + L"\"" + dll + L"\""));
    wchar_t value[MAX_PATH] = {};
    DWORD size = sizeof(value);
    EXPECT_EQ(ERROR_SUCCESS, RegGetValueW(HKEY_CLASSES_ROOT, server.c_str(), NULL,
        RRF_RT_REG_SZ, NULL, value, &size));
    EXPECT_EQ(0, _wcsicmp(dll.c_str(), value));

    EXPECT_EQ(0u, run(tool + L"/u \"" + dll + L"\""));
    HKEY key;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_CLASSES_ROOT, AXVLC_KEY, 0,
        KEY_READ, &key));
}

} // namespace
