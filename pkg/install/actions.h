// Copyright Vimo. The step actions of the install, upgrade and uninstall
// sequences. Each returns 0 or -1, as the step runner expects; those that
// take a mode are told MODE_INSTALL, MODE_UPGRADE or MODE_UNINSTALL. Whether a
// failure stops the sequence is the sequence's business (its step tables).
#pragma once

int action_free_space(void);
int action_create_dirs(void);
// The product's processes: the browser program, the user interface, the
// engine, and in plug-in mode the plug-in program.
int action_stop_browser(void);
int action_stop_ui(void);
int action_stop_svc(void);
int action_stop_plugin(void);
// Deletes the product's programs (busy ones are moved aside) and the setup
// manifests and, outside uninstall, the debug symbols and the oldest
// installer copies; those others are deleted plainly, a busy one stays.
int action_delete_old_files(int mode);
// Keeps the 5 newest entries of the image dir (a busy copy stays).
void image_dir_prune(void);
// A plain delete: 0 when the file is gone or was not there, else -1 with
// the code in the error slot (nothing logged). A busy file stays in place.
int file_delete_plain(const char *path);
// Removes the media plug-in tree app dir\vlc.
int action_delete_vlc_dir(void);
// Extracts the archive into the app dir, copies the installer there and
// records the installed version.
int action_extract(void);
// Extracts the archive member "vimo_svc.exe" into the app dir as `name`.
int extract_engine_as(const char *name);
// Plug-in mode: the engine as "vimo_plugin.exe", without the programs and
// files that only a full installation has.
int action_extract_plugin(void);
// The plug-in "delete" steps: plain deletes that fail while the file is busy;
// only the uninstall copy, which may be the running installer, is moved aside.
int action_delete_plugin_ui(void);
int action_delete_plugin_svc(void);
int action_delete_plugin_uninstall_copy(void);
int action_delete_plugin_cert(void);
int action_delete_plugin_crx(void);
// The key "SOFTWARE\Vimo" with its permissions and first values; nothing in
// the uninstall.
int action_registry_init(int mode);
// Writes (or, for MODE_UNINSTALL, deletes) the uninstall entry.
int action_registry_setup(int mode);
// Stores the publisher certificate in "TrustedPublisher"; -1 after a report.
int action_certificate(void);
// The firewall entry of the engine, or in plug-in mode of the plug-in program.
int action_firewall(int mode);
int action_firewall_plugin(int mode);
int action_registry_vimo_br(int mode);
// The engine service ("svc").
int action_svc(int mode);
// Writes or deletes the Run value; -1 after a report.
int action_registry_run(int mode);
// The ActiveX media plug-in, when the installation carries it.
int action_activex_vlc(int mode);
// Removes the old shortcuts and (outside uninstall) creates the new one.
int action_shortcuts(int mode);
// Deletes the engine's data files in the db dir; 0 or -1.
int svc_files_delete(void);
// Copies `src` over `dst`; a busy target is removed or moved aside and the
// copy made once more. 0 or -1.
int file_copy_over(const char *src, const char *dst);
