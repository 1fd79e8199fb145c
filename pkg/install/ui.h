// Copyright Vimo. The installer's dialogs as the rest of the installer sees
// them. Each has a default answer that silent mode takes without showing
// anything.
#pragma once

// The error dialog shown before a fatal error ends the process; returns at
// once in silent mode.
void ui_error_dialog(void);
