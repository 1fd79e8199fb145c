// Copyright Vimo. Stand-in for the plug-in program: a windowless user process
// that ends on a GET of "/quit.json" at 127.0.0.1, port 6853.
#include "pkg/product/prod.h"

static void plugin_quit(void *ctx)
{
    SetEvent((HANDLE)ctx);
}

int WINAPI WinMain(HINSTANCE inst, HINSTANCE prev, LPSTR cmd_line, int show)
{
    HANDLE quit = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (!quit)
        return PROD_EXIT_FAIL;
    prod_http h;
    // Without the listener nothing could ask this process to end.
    if (prod_http_start(&h, PROD_SVC_QUIT_PORT, plugin_quit, quit))
        return PROD_EXIT_FAIL;
    WaitForSingleObject(quit, INFINITE);
    prod_http_stop(&h);
    return PROD_EXIT_OK;
}
