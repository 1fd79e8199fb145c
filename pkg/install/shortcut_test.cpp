// Copyright Vimo. Tests of shell links, read back through the shell's own link
// object.
#include "pkg/install/shortcut.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <string.h>

#include <string>
#include <vector>

#include "tests/testdata.h"
#include "util/file.h"
#include "util/str.h"
#include "util/thread.h"
#include "util/win32/firewall.h"
#include "util/zerr.h"

namespace {

// Creates links with shortcut_create and loads the saved files again through the shell's own link
// object, so the checks see what was written and not what was passed in. The fixture gives each
// test a folder, an empty target file and a log sink. link_read returns the stored texts together
// with the result of the load, which a test checks before it trusts the texts. The tests cover a
// full link, one without the optional texts, a failed save and a call from another thread.
std::string narrow(const wchar_t *w)
{
    char *s = utf16_to_utf8(w);
    std::string r = s ? s : "";
    free(s);
    return r;
}

// Expected paths are compared as plain text with what the shell returns, so both must use the same
// separator.
std::string backslashed(std::string s)
{
    for (char &c : s) {
        if (c == '/')
            c = '\\';
    }
    return s;
}

// What a saved link holds, as the shell reads it from the file.
struct link_info {
    // Starts as a failure: when the link object cannot be created or queried, no load takes place
    // and the caller must not see success.
    HRESULT load = E_FAIL;
    std::string target, args, workdir, icon;
    // Not 0, so the 0 a test expects can only come from GetIconLocation.
    int icon_index = -1;
};

link_info link_read(const std::string &path)
{
    link_info r;
    IShellLinkW *link = NULL;
    IPersistFile *file = NULL;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, NULL, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
        (void **)&link))) {
        return r;
    }
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, (void **)&file))) {
        r.load = file->Load(test_wide(path).c_str(), STGM_READ);
        wchar_t buf[1024];
        if (SUCCEEDED(r.load)) {
            // Emptied before each getter, so that one which writes nothing yields "" and not the
            // text of the field before.
            buf[0] = 0;
            // SLGP_RAWPATH asks for the path as stored, without expanding environment variables.
            link->GetPath(buf, 1024, NULL, SLGP_RAWPATH);
            r.target = narrow(buf);
            buf[0] = 0;
            link->GetArguments(buf, 1024);
            r.args = narrow(buf);
            buf[0] = 0;
            link->GetWorkingDirectory(buf, 1024);
            r.workdir = narrow(buf);
            buf[0] = 0;
            link->GetIconLocation(buf, 1024, &r.icon_index);
            r.icon = narrow(buf);
        }
        file->Release();
    }
    link->Release();
    return r;
}

void make_file(const std::string &path)
{
    // The file stays empty; it only has to exist. A failed ASSERT here leaves this helper, not the
    // test that called it.
    HANDLE h = CreateFileW(test_wide(path).c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    CloseHandle(h);
}

class Shortcut : public testing::Test {
  protected:
    std::string dir, target, workdir;
    void SetUp() override
    {
        com_init();
        dir = backslashed(scratch_dir());
        // The bytes are "été" in UTF-8. With the space they make every link text built on this
        // folder go through a real UTF-16 conversion and back.
        workdir = dir + "\\Vimo \xc3\xa9t\xc3\xa9";
        ASSERT_EQ(mkdir_p(workdir.c_str(), 0777), 0);
        target = workdir + "\\vimo.exe";
        make_file(target);
        // The captured lines are shared by the tests, and some tests expect exactly none or two.
        test_lines.clear();
        zerr_sink_add(10, 7, test_capture, NULL);
    }
    void TearDown() override { zerr_sink_del(test_capture, NULL); }
};

TEST_F(Shortcut, LinkReadsBackWithEveryField)
{
    std::string icon = workdir + "\\vimo.ico";
    make_file(icon);
    ASSERT_EQ(shortcut_create(dir.c_str(), "Vimo.lnk", target.c_str(), "--start \"a b\"",
        workdir.c_str(), icon.c_str()), 0);
    link_info l = link_read(dir + "\\Vimo.lnk");
    ASSERT_EQ(l.load, S_OK);
    EXPECT_EQ(l.target, target);
    EXPECT_EQ(l.args, "--start \"a b\"");
    EXPECT_EQ(l.workdir, workdir);
    EXPECT_EQ(l.icon, icon);
    EXPECT_EQ(l.icon_index, 0);
    EXPECT_TRUE(test_lines.empty());
}

TEST_F(Shortcut, WithoutArgumentsAndIconOnlyTargetAndWorkingDirectory)
{
    ASSERT_EQ(shortcut_create(dir.c_str(), "Plain.lnk", target.c_str(), NULL,
        workdir.c_str(), NULL), 0);
    link_info l = link_read(dir + "\\Plain.lnk");
    ASSERT_EQ(l.load, S_OK);
    EXPECT_EQ(l.target, target);
    EXPECT_EQ(l.args, "");
    EXPECT_EQ(l.workdir, workdir);
    EXPECT_EQ(l.icon, "");
    EXPECT_TRUE(test_lines.empty());
}

TEST_F(Shortcut, SaveIntoAMissingFolderFails)
{
    std::string missing = dir + "\\no such dir";
    EXPECT_EQ(shortcut_create(missing.c_str(), "Vimo.lnk", target.c_str(), NULL,
        workdir.c_str(), NULL), -1);
    // The error slot must still hold the code of the failed Save after shortcut_create has logged
    // twice and released its objects.
    int code = zerrno_get();
    EXPECT_TRUE(FAILED(code)) << code;
    ASSERT_EQ(test_lines.size(), 2u);
    // The save logs first, then the common exit of shortcut_create adds the line that names the
    // link.
    EXPECT_EQ(test_lines[0].msg.rfind("failed save ", 0), 0u) << test_lines[0].msg;
    // Longer than the fixed part, so %m did expand to some text.
    EXPECT_GT(test_lines[0].msg.size(), strlen("failed save "));
    EXPECT_EQ(test_lines[1].msg, "failed creating shortcut " + missing + "\\Vimo.lnk");
    for (const test_line &l : test_lines) {
        EXPECT_EQ(l.module(), ZM_INDEX(ZM_INSTALL));
        EXPECT_EQ(l.level(), L_ERR);
    }
    EXPECT_EQ(GetFileAttributesW(test_wide(missing + "\\Vimo.lnk").c_str()), INVALID_FILE_ATTRIBUTES);
}

// Gives 0 only when the link was made and its target reads back equal. After a failed creation the
// || skips the read and gives 1.
int link_on_thread(void *arg)
{
    const std::string *dir = (const std::string *)arg;
    std::string target = *dir + "\\t.exe";
    return shortcut_create(dir->c_str(), "Thread.lnk", target.c_str(), NULL, dir->c_str(),
        NULL) || link_read(*dir + "\\Thread.lnk").target != target;
}

TEST_F(Shortcut, WorksOnAThreadOfTheRuntime)
{
    make_file(dir + "\\t.exe");
    // The join comes before the fixture is torn down, so the pointer to dir stays valid for the
    // whole thread.
    EXPECT_EQ(thread_join(thread_create(link_on_thread, &dir)), 0);
}

} // namespace
