// Copyright Vimo. Looks at the installer's windows from outside, as a user
// or Windows would, for the end-to-end suites and tools/screens.sh. Uses only
// the system's libraries.
//   winview wait ID [MS]     waits (10 s by default) for a shown top-level
//                            window titled "Vimo..." with a control ID and
//                            prints its handle
//   winview hold ID [MS]     prints "looking", waits (10 s by default) for
//                            that window, looking every 10 ms, until it has
//                            painted, then stops its program (every thread)
//                            and prints its handle: a window that its
//                            program would close at once stays as it is
//                            until released
//   winview release HWND     lets the window's program run on
//   winview gone HWND [MS]   waits until the window no longer exists
//   winview size HWND        prints the window's outer width and height
//   winview press HWND ID    posts the command ID (a button click) to it
//   winview close HWND       posts the title bar's close command to it
//   winview shot HWND FILE   writes what the screen shows of the window as a
//                            24-bit BMP
//   winview manifest EXE     prints the DPI settings of the program's
//                            manifest as the system reads them
// Exit code 0 on success, 1 on failure, 2 on a usage error.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

struct find_t {
    int id;
    HWND found;
};

static BOOL CALLBACK find_window(HWND w, LPARAM lp)
{
    find_t *f = (find_t *)lp;
    wchar_t title[64];
    if (!IsWindowVisible(w) || !GetWindowTextW(w, title, 64) || wcsncmp(title, L"Vimo", 4))
        return TRUE;
    HWND c = GetDlgItem(w, f->id);
    if (!c || !IsWindowVisible(c))
        return TRUE;
    f->found = w;
    return FALSE;
}

// The window showing control `id`, or null.
static HWND find(int id)
{
    find_t f = {id, nullptr};
    EnumWindows(find_window, (LPARAM)&f);
    return f.found;
}

static BOOL CALLBACK child_unpainted(HWND c, LPARAM lp)
{
    if (IsWindowVisible(c) && GetUpdateRect(c, nullptr, FALSE)) {
        *(bool *)lp = true;
        return FALSE;
    }
    return TRUE;
}

// Whether the window and its controls have nothing left to paint.
static bool painted(HWND w)
{
    bool pending = GetUpdateRect(w, nullptr, FALSE) != FALSE;
    if (!pending)
        EnumChildWindows(w, child_unpainted, (LPARAM)&pending);
    return !pending;
}

typedef LONG(NTAPI *process_fn)(HANDLE);

// Stops (`stop`) or resumes every thread of the window's program.
static int program_pause(HWND w, bool stop)
{
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    HANDLE p = pid ? OpenProcess(PROCESS_SUSPEND_RESUME, FALSE, pid) : nullptr;
    process_fn fn = (process_fn)(void *)GetProcAddress(GetModuleHandleW(L"ntdll.dll"),
        stop ? "NtSuspendProcess" : "NtResumeProcess");
    LONG status = p && fn ? fn(p) : -1;
    if (p)
        CloseHandle(p);
    if (status) {
        fprintf(stderr, "cannot %s the program of the window (%ld)\n", stop ? "stop" : "resume",
            status);
        return 1;
    }
    return 0;
}

static int hold(int id, int ms)
{
    printf("looking\n");
    fflush(stdout);
    for (int waited = 0; waited <= ms; waited += 10) {
        HWND w = find(id);
        if (w && painted(w)) {
            if (program_pause(w, true))
                return 1;
            // Still there and painted once its program stands still.
            if (IsWindowVisible(w) && painted(w)) {
                printf("0x%llx\n", (unsigned long long)(intptr_t)w);
                return 0;
            }
            program_pause(w, false);
        }
        Sleep(10);
    }
    fprintf(stderr, "no window with control %d came, painted, in %d ms\n", id, ms);
    return 1;
}

static HWND parse_hwnd(const wchar_t *s)
{
    return (HWND)(intptr_t)wcstoll(s, nullptr, 0);
}

static int wait_for(int id, int ms)
{
    for (int waited = 0; waited <= ms; waited += 50) {
        find_t f = {id, nullptr};
        EnumWindows(find_window, (LPARAM)&f);
        if (f.found) {
            // Let it finish painting before anyone looks.
            Sleep(300);
            printf("0x%llx\n", (unsigned long long)(intptr_t)f.found);
            return 0;
        }
        Sleep(50);
    }
    fprintf(stderr, "no window with control %d\n", id);
    return 1;
}

static int wait_gone(HWND w, int ms)
{
    for (int waited = 0; waited <= ms; waited += 50) {
        if (!IsWindow(w) || !IsWindowVisible(w))
            return 0;
        Sleep(50);
    }
    fprintf(stderr, "window still there\n");
    return 1;
}

static int shot(HWND w, const wchar_t *path)
{
    RECT r;
    if (!GetWindowRect(w, &r))
        return 1;
    int width = r.right - r.left, height = r.bottom - r.top;
    HDC screen = GetDC(nullptr), mem = CreateCompatibleDC(screen);
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = width;
    bi.bmiHeader.biHeight = height; // bottom-up, as a BMP file keeps it
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 24;
    void *bits = nullptr;
    HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, bmp);
    BOOL ok = BitBlt(mem, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
    GdiFlush();
    SelectObject(mem, old);
    int stride = (width * 3 + 3) & ~3;
    DWORD size = stride * height;
    BITMAPFILEHEADER fh = {};
    fh.bfType = 0x4d42; // "BM"
    fh.bfOffBits = sizeof(fh) + sizeof(bi.bmiHeader);
    fh.bfSize = fh.bfOffBits + size;
    int rv = 1;
    HANDLE f = ok ? CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr)
                  : INVALID_HANDLE_VALUE;
    if (f != INVALID_HANDLE_VALUE) {
        DWORD n;
        rv = WriteFile(f, &fh, sizeof(fh), &n, nullptr) &&
                WriteFile(f, &bi.bmiHeader, sizeof(bi.bmiHeader), &n, nullptr) &&
                WriteFile(f, bits, size, &n, nullptr)
            ? 0
            : 1;
        CloseHandle(f);
    }
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    if (rv)
        fprintf(stderr, "cannot capture the window\n");
    return rv;
}

static int manifest(const wchar_t *exe)
{
    ACTCTXW ctx = {sizeof(ctx)};
    ctx.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    ctx.lpSource = exe;
    ctx.lpResourceName = MAKEINTRESOURCEW(1);
    HANDLE actx = CreateActCtxW(&ctx);
    if (actx == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "no manifest in the program (%lu)\n", GetLastError());
        return 1;
    }
    const wchar_t *settings[][2] = {
        {L"http://schemas.microsoft.com/SMI/2005/WindowsSettings", L"dpiAware"},
        {L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness"},
    };
    for (auto &s : settings) {
        wchar_t value[64] = L"";
        SIZE_T n = 0;
        if (!QueryActCtxSettingsW(0, actx, s[0], s[1], value, 64, &n))
            value[0] = 0;
        printf("%ls=%ls\n", s[1], value);
    }
    ReleaseActCtx(actx);
    return 0;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc >= 3 && !wcscmp(argv[1], L"wait"))
        return wait_for(_wtoi(argv[2]), argc > 3 ? _wtoi(argv[3]) : 10000);
    if (argc >= 3 && !wcscmp(argv[1], L"hold"))
        return hold(_wtoi(argv[2]), argc > 3 ? _wtoi(argv[3]) : 10000);
    if (argc == 3 && !wcscmp(argv[1], L"release"))
        return program_pause(parse_hwnd(argv[2]), false);
    if (argc >= 3 && !wcscmp(argv[1], L"gone"))
        return wait_gone(parse_hwnd(argv[2]), argc > 3 ? _wtoi(argv[3]) : 10000);
    if (argc == 3 && !wcscmp(argv[1], L"size")) {
        RECT r;
        if (!GetWindowRect(parse_hwnd(argv[2]), &r))
            return 1;
        printf("%ld %ld\n", r.right - r.left, r.bottom - r.top);
        return 0;
    }
    if (argc == 4 && !wcscmp(argv[1], L"press")) {
        HWND w = parse_hwnd(argv[2]);
        int id = _wtoi(argv[3]);
        return PostMessageW(w, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)GetDlgItem(w, id))
            ? 0
            : 1;
    }
    if (argc == 3 && !wcscmp(argv[1], L"close"))
        return PostMessageW(parse_hwnd(argv[2]), WM_SYSCOMMAND, SC_CLOSE, 0) ? 0 : 1;
    if (argc == 4 && !wcscmp(argv[1], L"shot"))
        return shot(parse_hwnd(argv[2]), argv[3]);
    if (argc == 3 && !wcscmp(argv[1], L"manifest"))
        return manifest(argv[2]);
    fprintf(stderr, "usage: winview wait ID [MS] | hold ID [MS] | release HWND | "
                    "gone HWND [MS] | size HWND | press HWND ID | close HWND | "
                    "shot HWND FILE | manifest EXE\n");
    return 2;
}
