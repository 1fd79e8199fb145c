// Copyright Vimo. Runs the suites of a test bundle (tools/bundle.sh) one at a
// time on Windows and writes one JUnit report of them all. run-tests.cmd at
// the bundle's top starts it; it sits in tests\runner\ below that top, which
// holds suites.txt and receives results.xml and results\. Uses only the
// system's libraries.
//   runner   exits with 0 when every suite passed, 1 when one did not, 2 when
//            it cannot run at all (not elevated, no suites.txt)
//
// suites.txt: one suite a line, "PATH SECONDS": the program relative to the
// top and its time-out; blank lines and lines starting with '#' are skipped.
// Each suite runs in its own job object (a time-out ends its whole process
// tree), with --gtest_output=xml:results\NAME.xml and its output in
// results\NAME.log.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>
#include <vector>

struct suite {
    std::wstring path; // relative to the top
    std::string name;  // the program's name less ".exe"
    DWORD timeout_s;
};

// What one suite's run came to.
struct outcome {
    int tests = 0, failed = 0, skipped = 0;
    double secs = 0;
    std::string cases;  // its <testcase> elements, ready for the report
    std::string reason; // why the run itself failed (crash, time-out), or ""
};

static std::wstring dir_of(const std::wstring &path)
{
    return path.substr(0, path.find_last_of(L'\\'));
}

static std::string narrow(const std::wstring &w)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1)
        WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, &s[0], n, nullptr, nullptr);
    return s;
}

static std::wstring wide(const std::string &s)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1)
        MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, &w[0], n);
    return w;
}

// The bundle's top: two levels above this program (tests\runner\runner.exe).
static std::wstring top_dir(void)
{
    wchar_t exe[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    return dir_of(dir_of(dir_of(std::wstring(exe, n))));
}

// Whether this process holds an elevated administrator's token.
static bool elevated(void)
{
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    TOKEN_ELEVATION e = {};
    DWORD len = 0;
    BOOL ok = GetTokenInformation(token, TokenElevation, &e, sizeof(e), &len);
    CloseHandle(token);
    return ok && e.TokenIsElevated;
}

static std::string file_read(const std::wstring &path, bool *found)
{
    std::string s;
    FILE *f = _wfopen(path.c_str(), L"rb");
    *found = f != nullptr;
    if (!f)
        return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

// The suites of suites.txt in their order; false when it cannot be read or
// a line is not "PATH SECONDS".
static bool suites_read(const std::wstring &top, std::vector<suite> *out)
{
    bool found;
    std::string text = file_read(top + L"\\suites.txt", &found);
    if (!found) {
        printf("run-tests: cannot read %s\n", narrow(top + L"\\suites.txt").c_str());
        return false;
    }
    size_t at = 0;
    for (int line_no = 1; at < text.size(); line_no++) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        size_t space = line.find(' ');
        long secs = space == std::string::npos ? 0 : strtol(line.c_str() + space, nullptr, 10);
        if (secs <= 0 || secs > 86400) {
            printf("run-tests: suites.txt line %d is not \"PATH SECONDS\": %s\n", line_no,
                line.c_str());
            return false;
        }
        suite s;
        s.path = wide(line.substr(0, space));
        std::string file = line.substr(0, space);
        file = file.substr(file.find_last_of('\\') + 1);
        s.name = file.substr(0, file.rfind(".exe"));
        s.timeout_s = (DWORD)secs;
        out->push_back(s);
    }
    return true;
}

// The position of the next `what` at or after `from` outside CDATA sections
// (the failure texts, which may hold anything).
static size_t markup_find(const std::string &x, size_t from, const char *what)
{
    for (;;) {
        size_t at = x.find(what, from), cdata = x.find("<![CDATA[", from);
        if (at == std::string::npos || cdata == std::string::npos || at < cdata)
            return at;
        from = x.find("]]>", cdata);
        if (from == std::string::npos)
            return from;
    }
}

// Takes the <testcase> elements of a gtest XML report, as they are, into
// o->cases and counts them. gtest escapes '>' in attribute values, so a tag
// ends at the first one.
static void cases_take(const std::string &x, outcome *o)
{
    size_t at = 0;
    while ((at = markup_find(x, at, "<testcase ")) != std::string::npos) {
        size_t tag_end = x.find('>', at), end;
        if (tag_end == std::string::npos)
            return;
        if (x[tag_end - 1] == '/') {
            end = tag_end + 1;
        } else {
            end = markup_find(x, tag_end, "</testcase>");
            if (end == std::string::npos)
                return;
            end += strlen("</testcase>");
        }
        std::string tag = x.substr(at, tag_end - at), element = x.substr(at, end - at);
        o->tests++;
        if (markup_find(element, 0, "<failure") != std::string::npos)
            o->failed++;
        else if (tag.find(" result=\"skipped\"") != std::string::npos ||
            tag.find(" status=\"notrun\"") != std::string::npos)
            o->skipped++;
        o->cases += "    " + element + "\n";
        at = end;
    }
}

// Text for an XML attribute or element: markup escaped, and bytes that are
// not printable ASCII (a log may hold any code page) shown as '?'.
static std::string xml_text(const std::string &s)
{
    std::string r;
    for (unsigned char c : s) {
        switch (c) {
        case '<': r += "&lt;"; break;
        case '>': r += "&gt;"; break;
        case '&': r += "&amp;"; break;
        case '"': r += "&quot;"; break;
        case '\n': case '\t': r += (char)c; break;
        case '\r': break;
        default: r += c >= 0x20 && c < 0x7f ? (char)c : '?';
        }
    }
    return r;
}

// The suite's run as a failed test case: the reason, and the end of its log.
static void reason_add(const suite &s, const std::wstring &log, outcome *o)
{
    bool found;
    std::string tail = file_read(log, &found);
    if (tail.size() > 8192)
        tail = "...\n" + tail.substr(tail.size() - 8192);
    char time[32];
    snprintf(time, sizeof(time), "%.3f", o->secs);
    o->cases += "    <testcase name=\"run\" classname=\"" + s.name +
        "\" status=\"run\" result=\"completed\" time=\"" + time + "\">\n" +
        "      <failure message=\"" + xml_text(o->reason) + "\" type=\"\">" + xml_text(tail) +
        "</failure>\n    </testcase>\n";
    o->tests++;
    o->failed++;
}

// Starts the suite suspended in a job of its own (breaking away from a job
// this runner may be in, where that is allowed). Its handles end in *pi and
// *job; *job is null when the system would not put it in one (then a
// time-out ends the suite's own process only).
static bool suite_start(const std::wstring &cmd, const std::wstring &cwd, HANDLE log,
    PROCESS_INFORMATION *pi, HANDLE *job)
{
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
        OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = si.hStdError = log;
    std::wstring line = cmd;
    BOOL ok = FALSE;
    const DWORD tries[] = {CREATE_SUSPENDED | CREATE_BREAKAWAY_FROM_JOB, CREATE_SUSPENDED};
    for (DWORD flags : tries) {
        ok = CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, flags, nullptr,
            cwd.c_str(), &si, pi);
        if (ok || GetLastError() != ERROR_ACCESS_DENIED)
            break;
    }
    DWORD err = GetLastError();
    CloseHandle(nul);
    if (!ok) {
        SetLastError(err);
        return false;
    }
    *job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit = {};
    // The suite's processes die with the runner too.
    limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!*job || !SetInformationJobObject(*job, JobObjectExtendedLimitInformation, &limit,
            sizeof(limit)) || !AssignProcessToJobObject(*job, pi->hProcess)) {
        printf("run-tests: no job object for the suite (error %lu): a time-out ends its "
            "own process only\n", GetLastError());
        if (*job)
            CloseHandle(*job);
        *job = nullptr;
    }
    ResumeThread(pi->hThread);
    return true;
}

// The processes of the job still running, as "name (pid)" separated by
// spaces; "" when there are none.
static std::string job_leftovers(HANDLE job)
{
    struct {
        JOBOBJECT_BASIC_PROCESS_ID_LIST list;
        ULONG_PTR more[63];
    } ids = {};
    std::string names;
    if (!job || !QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids,
            sizeof(ids), nullptr))
        return names;
    for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; i++) {
        DWORD pid = (DWORD)ids.list.ProcessIdList[i];
        wchar_t path[MAX_PATH] = L"?";
        DWORD len = MAX_PATH;
        HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (p && !QueryFullProcessImageNameW(p, 0, path, &len))
            wcscpy(path, L"?");
        if (p)
            CloseHandle(p);
        const wchar_t *slash = wcsrchr(path, L'\\');
        char one[MAX_PATH + 32];
        snprintf(one, sizeof(one), "%s%s (%lu)", names.empty() ? "" : " ",
            narrow(slash ? slash + 1 : path).c_str(), pid);
        names += one;
    }
    return names;
}

// What of the product is on this machine, as "key HKLM\SOFTWARE\Vimo,
// service vimo_svc, ..."; "" when nothing is. The end-to-end suites that
// install need a machine without it, so a suite that leaves any of it on a
// machine that had none fails.
static std::string product_traces(void)
{
    std::string found;
    auto add = [&](const std::string &what) { found += (found.empty() ? "" : ", ") + what; };
    HKEY key;
    if (!RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vimo", 0, KEY_READ | KEY_WOW64_64KEY,
            &key)) {
        RegCloseKey(key);
        add("key HKLM\\SOFTWARE\\Vimo");
    }
    if (SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)) {
        for (const wchar_t *name : {L"vimo_svc", L"vimo_updater"}) {
            if (SC_HANDLE svc = OpenServiceW(scm, name, SERVICE_QUERY_STATUS)) {
                CloseServiceHandle(svc);
                add("service " + narrow(name));
            }
        }
        CloseServiceHandle(scm);
    }
    wchar_t dir[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"ProgramW6432", dir, MAX_PATH);
    if (!n || n >= MAX_PATH)
        n = GetEnvironmentVariableW(L"ProgramFiles", dir, MAX_PATH);
    if (n && n < MAX_PATH) {
        std::wstring product = std::wstring(dir) + L"\\Vimo";
        if (GetFileAttributesW(product.c_str()) != INVALID_FILE_ATTRIBUTES)
            add("folder " + narrow(product));
    }
    return found;
}

// Runs one suite to its end or its time-out and reads its report.
static outcome suite_run(const std::wstring &top, const suite &s)
{
    outcome o;
    std::wstring exe = top + L"\\" + s.path, base = top + L"\\results\\" + wide(s.name);
    std::wstring xml = base + L".xml", log = base + L".log";
    char reason[512] = "";
    DeleteFileW(xml.c_str());
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE out = CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
        &sa, CREATE_ALWAYS, 0, nullptr);
    PROCESS_INFORMATION pi = {};
    HANDLE job = nullptr;
    DWORD exit_code = 0;
    bool fresh = product_traces().empty();
    ULONGLONG start = GetTickCount64();
    if (out == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        snprintf(reason, sizeof(reason), "cannot create %s: error %lu", narrow(log).c_str(), err);
    } else if (!suite_start(L"\"" + exe + L"\" \"--gtest_output=xml:" + xml + L"\"",
                   dir_of(exe), out, &pi, &job)) {
        DWORD err = GetLastError();
        snprintf(reason, sizeof(reason), "cannot start %s: error %lu", narrow(exe).c_str(), err);
    } else {
        if (WaitForSingleObject(pi.hProcess, s.timeout_s * 1000) == WAIT_TIMEOUT) {
            snprintf(reason, sizeof(reason), "timed out after %lu s", s.timeout_s);
            if (job)
                TerminateJobObject(job, 1);
            else
                TerminateProcess(pi.hProcess, 1);
            WaitForSingleObject(pi.hProcess, INFINITE);
        }
        GetExitCodeProcess(pi.hProcess, &exit_code);
        // A suite's children should have ended with it; those that did not
        // would get in the way of the next suites.
        std::string left = job_leftovers(job);
        if (!left.empty()) {
            printf("run-tests: %s left running: %s; ending them\n", s.name.c_str(),
                left.c_str());
            TerminateJobObject(job, 1);
        }
        if (job)
            CloseHandle(job);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    if (out != INVALID_HANDLE_VALUE)
        CloseHandle(out);
    o.secs = (GetTickCount64() - start) / 1000.0;
    if (!*reason) {
        bool found;
        cases_take(file_read(xml, &found), &o);
        if (!found)
            snprintf(reason, sizeof(reason), "ended with exit code %lu (0x%08lX) without a "
                "report", exit_code, exit_code);
        else if (exit_code && !o.failed)
            snprintf(reason, sizeof(reason), "ended with exit code %lu (0x%08lX) though no "
                "test failed", exit_code, exit_code);
    }
    std::string traces = fresh ? product_traces() : "";
    if (!*reason && !traces.empty())
        snprintf(reason, sizeof(reason), "left the product on a machine without it: %s",
            traces.c_str());
    if (*reason) {
        o.reason = reason;
        reason_add(s, log, &o);
    }
    return o;
}

// results.xml: one <testsuites> holding a <testsuite> per suite.
static bool report_write(const std::wstring &path, const std::vector<suite> &suites,
    const std::vector<outcome> &outcomes)
{
    int tests = 0, failed = 0, skipped = 0;
    double secs = 0;
    for (const outcome &o : outcomes)
        tests += o.tests, failed += o.failed, skipped += o.skipped, secs += o.secs;
    FILE *f = _wfopen(path.c_str(), L"wb");
    if (!f)
        return false;
    fprintf(f, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<testsuites name=\"vimo-tests\" tests=\"%d\" failures=\"%d\" errors=\"0\" "
        "skipped=\"%d\" time=\"%.3f\">\n", tests, failed, skipped, secs);
    for (size_t i = 0; i < outcomes.size(); i++) {
        const outcome &o = outcomes[i];
        fprintf(f, "  <testsuite name=\"%s\" tests=\"%d\" failures=\"%d\" errors=\"0\" "
            "skipped=\"%d\" time=\"%.3f\">\n%s  </testsuite>\n", suites[i].name.c_str(),
            o.tests, o.failed, o.skipped, o.secs, o.cases.c_str());
    }
    fprintf(f, "</testsuites>\n");
    return fclose(f) == 0;
}

int main(void)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    std::wstring top = top_dir();
    if (!elevated()) {
        printf("run-tests: not running as administrator. Run run-tests.cmd from a command "
            "prompt opened with \"Run as administrator\".\n");
        return 2;
    }
    std::vector<suite> suites;
    if (!suites_read(top, &suites))
        return 2;
    CreateDirectoryW((top + L"\\results").c_str(), nullptr);
    // A Windows machine has its desktop from the start. Under Wine the
    // desktop's process starts with the first program that asks for the
    // desktop window: started by a suite, it would be in that suite's job and
    // be ended with the suite's leftovers, under the feet of the next suites.
    // Asked for here, it starts outside every suite's job.
    GetDesktopWindow();
    printf("run-tests: %u suites from %s\n", (unsigned)suites.size(),
        narrow(top + L"\\suites.txt").c_str());
    std::vector<outcome> outcomes;
    int failed_suites = 0;
    for (const suite &s : suites) {
        outcome o = suite_run(top, s);
        printf("%-36s %5d passed %4d failed %4d skipped %8.1f s%s%s\n", s.name.c_str(),
            o.tests - o.failed - o.skipped, o.failed, o.skipped, o.secs,
            o.reason.empty() ? "" : "  ", o.reason.c_str());
        failed_suites += o.failed > 0;
        outcomes.push_back(o);
    }
    std::wstring report = top + L"\\results.xml";
    if (!report_write(report, suites, outcomes)) {
        printf("run-tests: cannot write %s\n", narrow(report).c_str());
        return 1;
    }
    printf("run-tests: %u suites, %d failed; report in %s\n", (unsigned)suites.size(),
        failed_suites, narrow(report).c_str());
    return failed_suites ? 1 : 0;
}
