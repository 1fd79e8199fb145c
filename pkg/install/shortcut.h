// Copyright Vimo. Shell links: the installer's Start-menu shortcut.
#pragma once

// Writes the link "<folder>\<name>" to `target`, started in `workdir`, with
// `args` and the icon at index 0 of `icon` when those are not null. Texts are
// UTF-8. 0, or -1 with the failing call's code in the error slot. Needs COM on
// the calling thread (com_init).
int shortcut_create(const char *folder, const char *name, const char *target,
    const char *args, const char *workdir, const char *icon);
