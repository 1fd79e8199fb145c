// Copyright Vimo. The sweep of the taskbar notification area after a
// program with an icon there was killed.
#pragma once

// Moves the pointer, by messages, over the whole notification-area toolbar so
// that Explorer drops the icons of programs that are gone. Does nothing when
// there is no such toolbar.
void tray_refresh(void);
