// Copyright Vimo. The install paths.
#include "pkg/install/paths.h"

#include <shlobj.h>

#include "pkg/install/options.h"
#include "pkg/install/version.h"
#include "util/perr.h"
#include "util/str.h"
#include "util/win32/proc.h"
#include "util/zerr.h"

// Computes the folders and file paths of an installation and keeps them in one process-wide
// struct. paths_init asks Windows for its folders, picks the product base and the install dir from
// the plug-in setting, then derives the rest by joining names with path_join. The settings must be
// filled in before it runs, since plugin_name decides the root of the tree.
install_paths paths;

char *path_join(const char *dir, const char *name)
{
    char *s = nullptr;
    str_fmt(&s, "%s\\%s", dir, name);
    return s;
}

int paths_init(void)
{
    struct folder {
        char **out;
        int code;
        const char *id, *msg;
    } folders[] = {
        {&paths.local_appdata, CSIDL_LOCAL_APPDATA, "local_appdata", "failed to get appdata local dir"},
        {&paths.program_files, CSIDL_PROGRAM_FILES, "program_files", "failed to get program files dir"},
        {&paths.common_desktop, CSIDL_COMMON_DESKTOPDIRECTORY, "desktop", "failed to get desktop dir"},
        {&paths.common_programs, CSIDL_COMMON_PROGRAMS, "common_progs", "failed to get common_programs dir"},
        {&paths.windows_dir, CSIDL_WINDOWS, "windows_dir", "failed to get windows dir"},
    };
    // An empty path counts as a failure too: joined with "Vimo" it would give "\Vimo", a folder at
    // the root of the current drive.
    for (const folder &f : folders) {
        if (folder_path(f.out, f.code, 0, nullptr) < 0 || !**f.out)
            return perr(ZM_INSTALL, f.id, "%s", f.msg);
    }
    str_free(&paths.product_base);
    paths.product_base = path_join(settings.plugin_name ? paths.local_appdata :
        paths.program_files, "Vimo");
    str_free(&paths.install_dir);
    if (settings.plugin_name)
        paths.install_dir = path_join(paths.product_base, settings.plugin_name);
    else
        str_cpy(&paths.install_dir, paths.product_base);
    // The order of the rows matters: `dir` points at a field that is read when its row is reached,
    // so app_dir has to be filled before image_dir, and image_dir before image_copy.
    struct sub {
        char **out;
        char *const *dir;
        const char *name;
    } subs[] = {
        {&paths.db_dir, &paths.install_dir, "db"},
        {&paths.app_dir, &paths.install_dir, "app"},
        {&paths.log_dir, &paths.install_dir, "log"},
        {&paths.image_dir, &paths.app_dir, "image"},
        {&paths.ui_path, &paths.app_dir, "vimo.exe"},
        {&paths.image_copy, &paths.image_dir, "Vimo-Setup-x64-1.7.697.exe"},
        {&paths.uninstall_copy, &paths.app_dir, "vimo_setup.exe"},
    };
    for (const sub &s : subs) {
        str_free(s.out);
        *s.out = path_join(*s.dir, s.name);
    }
    process_own_path(&paths.own_path);
    paths.os_class = os_class();
    paths.known = true;
    return 0;
}
