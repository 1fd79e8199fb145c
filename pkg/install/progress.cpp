// Copyright Vimo. The progress window. It runs on a thread of its own once
// the window module is part of the build; until then the installer runs
// without one, as in silent mode.
#include "pkg/install/progress.h"

void ui_progress_open(bool uninstall)
{
    (void)uninstall;
}

void ui_close(void)
{
}

void ui_progress_pos(int pos)
{
    (void)pos;
}

void ui_status_set(int row, int result)
{
    (void)row;
    (void)result;
}

void ui_main_to_front(void)
{
}
