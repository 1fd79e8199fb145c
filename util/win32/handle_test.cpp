// Copyright Vimo. Thin handle wrappers, on real files in a scratch directory.
#include "util/win32/handle.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/testdata.h"
#include "util/zerrno.h"

namespace {

bool exists(const std::string &path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(Handle, CreateFileAndClose)
{
    std::string dir = scratch_dir();
    // Cleared first, so that the code read below can only come from the failed open.
    zerrno_set(0);
    EXPECT_EQ(z_CreateFile((dir + "/missing").c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING,
        0, NULL), nullptr);
    EXPECT_EQ(zerrno_get(), ERROR_FILE_NOT_FOUND);
    void *h = z_CreateFile((dir + "/made").c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW,
        FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(h, nullptr);
    handle_close(&h);
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(exists(dir + "/made"));
    // Null and the invalid handle are left alone, and become null.
    handle_close(&h);
    h = INVALID_HANDLE_VALUE;
    handle_close(&h);
    EXPECT_EQ(h, nullptr);
}

HANDLE apc_event;
void CALLBACK apc_set(ULONG_PTR) { SetEvent(apc_event); }

TEST(Handle, WaitAlertableGoesOnAfterCompletionRoutine)
{
    // Manual reset: the first wait leaves the event signalled, so the second returns at once too.
    apc_event = CreateEventW(NULL, TRUE, FALSE, NULL);
    // The routine runs only inside an alertable wait of this thread, so the event is still unset
    // when the first wait begins. That wait ends with WAIT_IO_COMPLETION and has to be repeated to
    // give WAIT_OBJECT_0.
    QueueUserAPC(apc_set, GetCurrentThread(), 0);
    EXPECT_EQ(wait_handle_alertable(apc_event), WAIT_OBJECT_0);
    EXPECT_EQ(wait_handle_alertable(apc_event), WAIT_OBJECT_0);
    CloseHandle(apc_event);
}

} // namespace
