// Copyright Vimo. The install paths, computed once by the "init" step and
// kept for the whole run. Windows folders are joined with a backslash.
#pragma once

struct install_paths {
    char *program_files, *local_appdata, *common_desktop, *common_programs, *windows_dir;
    char *product_base; // program files + "Vimo" (plug-in mode: local app data)
    char *install_dir;  // the product base (plug-in mode: + the plug-in name)
    char *db_dir, *app_dir, *log_dir, *image_dir;
    char *ui_path;        // app dir + "vimo.exe"
    char *image_copy;     // image dir + "Vimo-Setup-x64-1.7.697.exe"
    char *uninstall_copy; // app dir + "vimo_setup.exe"
    char *own_path;       // the running installer
    int os_class;
    bool known;           // set once "init" succeeded
};

extern install_paths paths;

// The "init" action: asks the system for its folders and computes the rest.
// 0, or -1 after the error report of the folder that failed.
int paths_init(void);
// "%s\%s" of two parts (a dynamic string owned by the caller).
char *path_join(const char *dir, const char *name);
