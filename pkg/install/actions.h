// Copyright Vimo. The step actions of the install, upgrade and uninstall
// sequences. Each returns 0 or -1, as the step runner expects.
#pragma once

int action_free_space(void);
int action_create_dirs(void);
// Deletes the product's programs (busy ones are moved aside) and the setup
// manifests and, outside uninstall, the debug symbols and the oldest
// installer copies; those others are deleted plainly, a busy one stays.
int action_delete_old_files(int mode);
// Keeps the 5 newest entries of the image dir (a busy copy stays).
void image_dir_prune(void);
// A plain delete: 0 when the file is gone or was not there, else -1 with
// the code in the error slot (nothing logged). A busy file stays in place.
int file_delete_plain(const char *path);
// Extracts the archive into the app dir and copies the installer there.
int action_extract(void);
int action_registry_init(void);
// Writes (or, for MODE_UNINSTALL, deletes) the uninstall entry.
int action_registry_setup(int mode);
// Stores the publisher certificate in "TrustedPublisher"; never fails.
int action_certificate(void);
int action_registry_vimo_br(int mode);
// Writes or deletes the Run value; never fails.
int action_registry_run(int mode);
// Removes the old shortcuts and (outside uninstall) creates the new one.
int action_shortcuts(int mode);
// Deletes the engine's data files in the db dir; 0 or -1.
int svc_files_delete(void);
// Copies `src` over `dst`; a busy target is removed or moved aside and the
// copy made once more. 0 or -1.
int file_copy_over(const char *src, const char *dst);
