// Copyright Vimo. The default files the program carries in its data: the
// default configuration text and the product icons, mounted at "/" of the
// in-memory file system.
#pragma once

// Mounts the default-files archive on "/" of the default vfs context; a
// failure is fatal.
void default_files_mount(void);
