// Copyright Vimo. Test helper: copies a program and replaces its resource
// "APP" of type "BINARY" with the bytes of a file ("-": removes it), so that
// a suite can run the real installer over a payload it made.
// Usage: payload_swap SRC.exe DST.exe PAYLOAD|-
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include <utility>

int wmain(int argc, wchar_t **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: payload_swap SRC.exe DST.exe PAYLOAD|-\n");
        return 2;
    }
    if (!CopyFileW(argv[1], argv[2], FALSE)) {
        fprintf(stderr, "CopyFile failed: %lu\n", GetLastError());
        return 1;
    }
    void *data = nullptr;
    DWORD size = 0;
    if (wcscmp(argv[3], L"-")) {
        FILE *f = _wfopen(argv[3], L"rb");
        if (!f) {
            fprintf(stderr, "cannot open the payload\n");
            return 1;
        }
        fseek(f, 0, SEEK_END);
        size = (DWORD)ftell(f);
        fseek(f, 0, SEEK_SET);
        data = malloc(size ? size : 1);
        if (fread(data, 1, size, f) != size) {
            fprintf(stderr, "cannot read the payload\n");
            return 1;
        }
        fclose(f);
    }
    // The resource's languages as the source carries them: each is removed,
    // and the new bytes take the first one.
    WORD langs[8];
    int nlang = 0;
    HMODULE m = LoadLibraryExW(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (m) {
        EnumResourceLanguagesW(m, L"BINARY", L"APP",
            [](HMODULE, LPCWSTR, LPCWSTR, WORD lang, LONG_PTR p) -> BOOL {
                auto *l = (std::pair<WORD *, int *> *)p;
                if (*l->second < 8)
                    l->first[(*l->second)++] = lang;
                return TRUE;
            }, (LONG_PTR)new std::pair<WORD *, int *>(langs, &nlang));
        FreeLibrary(m);
    }
    HANDLE u = BeginUpdateResourceW(argv[2], FALSE);
    if (!u) {
        fprintf(stderr, "BeginUpdateResource failed: %lu\n", GetLastError());
        return 1;
    }
    for (int i = 0; i < nlang; i++)
        UpdateResourceW(u, L"BINARY", L"APP", langs[i], nullptr, 0);
    WORD lang = nlang ? langs[0] : MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL);
    if (data && !UpdateResourceW(u, L"BINARY", L"APP", lang, data, size)) {
        fprintf(stderr, "UpdateResource failed: %lu\n", GetLastError());
        return 1;
    }
    if (!EndUpdateResourceW(u, FALSE)) {
        fprintf(stderr, "EndUpdateResource failed: %lu\n", GetLastError());
        return 1;
    }
    return 0;
}
