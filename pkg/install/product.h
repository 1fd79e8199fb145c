// Copyright Vimo. The product's own programs as the installer knows them:
// program names, services, mutexes, IPC endpoints, local quit ports and the
// registry values they share with the installer. Everything the installer
// relies on from those programs is named here and nowhere else.
#pragma once

#define PRODUCT_VERSION "1.7.697"

// Programs (members of the payload archive).
#define PRODUCT_UI_EXE "vimo.exe"
#define PRODUCT_SVC_EXE "vimo_svc.exe"
#define PRODUCT_UPDATER_EXE "vimo_updater.exe" // a copy of the engine member
#define PRODUCT_BROWSER_EXE "vimo_br.exe"
#define PRODUCT_PLUGIN_EXE "vimo_plugin.exe"
#define PRODUCT_MEDIA_PLUGIN_DLL "vlc/axvlc.dll"
// Other installers of the product start with this (case-insensitive).
#define PRODUCT_INSTALLER_PREFIX "Vimo-Setup-"

// Services and their command lines (the program path is quoted).
#define PRODUCT_SVC_NAME "vimo_svc"
#define PRODUCT_SVC_CMDLINE "\"%s\" --service"
#define PRODUCT_UPDATER_NAME "vimo_updater"
#define PRODUCT_UPDATER_DISPLAY_NAME "Vimo Clear Web Updater"
#define PRODUCT_UPDATER_CMDLINE "\"%s\" --service --run-as vimo_updater"

// Named mutexes: the installer's own, and the do-not-run mutexes the
// programs treat as a stop sign.
#define PRODUCT_INSTALL_MUTEX "Global\\VimoInstallMutex"
#define PRODUCT_UPDATER_DONT_RUN_MUTEX "Global\\vimo_updater_dont_run_mutex"
#define PRODUCT_SVC_DONT_RUN_MUTEX "Global\\vimo_svc_dont_run_mutex"
#define PRODUCT_UI_DONT_RUN_MUTEX "Global\\vimo_ui_dont_run_mutex"

// IPC endpoints: the engine's, and a user interface's with its process id.
#define PRODUCT_SVC_IPC "vimo_svc"
#define PRODUCT_UI_IPC "UI_IPC_%d"
// Quit command words.
#define PRODUCT_UI_QUIT_ONLY_UI_SINCE "1.0.23" // "--only-ui" from this version

// Local HTTP quit requests on 127.0.0.1.
#define PRODUCT_QUIT_URL "http://127.0.0.1:%d/quit.json"
#define PRODUCT_SVC_QUIT_PORT 6853 // the engine and the plug-in program
#define PRODUCT_UPDATER_QUIT_PORT 6864

// Client-identifier files in the install dir, written by the services.
#define PRODUCT_SVC_CID_FILE "vimo_svc.exe.cid"
#define PRODUCT_UPDATER_CID_FILE "vimo_updater.exe.cid"

// Registry: HKEY_LOCAL_MACHINE keys and the values shared with the programs.
#define PRODUCT_REG_KEY "SOFTWARE\\Vimo"
#define PRODUCT_UNINSTALL_KEY "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vimo"
#define PRODUCT_REG_VERSION "version"             // string: installed version
#define PRODUCT_REG_SVC_STEP "svc_step"           // shutdown progress, 32-bit
#define PRODUCT_REG_UI_STEP "ui_step"
#define PRODUCT_REG_UPDATER_STEP "updater_step"
#define PRODUCT_SHUTDOWN_FAR 6                    // progress worth a long wait
#define PRODUCT_REG_INSTALL_QUIT "install_quit"   // 1 while the UI is stopped
#define PRODUCT_REG_UPDATER_CONNECTED "updater_connected"
#define PRODUCT_REG_UPDATER_VERSION "updater_version"
// The installer's step record, and the first version whose installers kept
// it (older installations cannot be told unfinished from finished).
#define PRODUCT_REG_INSTALL_STEP "install_step"
// The download identifier of the install configuration, kept for later runs.
#define PRODUCT_REG_DOWNLOAD_ID "download_id"
#define PRODUCT_STEP_RECORD_SINCE "1.0.39"
