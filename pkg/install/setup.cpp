// Copyright Vimo. Program entry: start-up order and run-mode dispatch.
#include "pkg/install/setup.h"

#include "util/zerr.h"

int setup_main(void)
{
    zerr_init();
    zerr(ZM_INSTALL | L_NOTICE, "setup started");
    return -1;
}
