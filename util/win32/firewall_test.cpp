// Copyright Vimo. Tests of COM per thread and of the firewall list. The
// firewall steps run against stand-in manager and application objects that
// the test registers in the process's class table, so CoCreateInstance hands
// them out in place of the system's; a second suite runs them against the
// system's own objects.
#include "util/win32/firewall.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <netfw.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "build_config.h"
#include "util/str.h"
#include "util/thread.h"
#include "util/zerr.h"

namespace {

const CLSID clsid_fw_mgr = {0x304ce942, 0x6e39, 0x40d8,
    {0x94, 0x3a, 0xb9, 0x13, 0xc4, 0x0c, 0x9c, 0xd4}};
const CLSID clsid_fw_app = {0xec9846b3, 0x2762, 0x4a6b,
    {0xa2, 0x14, 0x6a, 0xcb, 0x60, 0x34, 0x62, 0xd2}};

struct logged {
    std::string msg;
    int module, level;
    bool perr;
};
std::vector<logged> lines;

void capture(void *ctx, const char *msg, int flags)
{
    lines.push_back({msg, ZM_INDEX(flags), flags & L_MASK, (flags & L_PERR) != 0});
}

std::vector<std::string> messages(void)
{
    std::vector<std::string> v;
    for (const logged &l : lines)
        v.push_back(l.msg);
    return v;
}

std::string narrow(const wchar_t *w)
{
    if (!w)
        return "";
    char *s = utf16_to_utf8(w);
    std::string r = s ? s : "";
    free(s);
    return r;
}

// The stand-in firewall: one list of entries, the calls made and the calls
// told to fail.
struct entry_t {
    std::wstring image, name;
    VARIANT_BOOL enabled;
};
struct fake_fw_t {
    std::map<std::wstring, entry_t> entries;
    std::set<std::string> fail;
    std::vector<std::string> calls;
    LONG live; // stand-in objects alive
} fw;

HRESULT fake_call(const char *name)
{
    fw.calls.push_back(name);
    return fw.fail.count(name) ? E_FAIL : S_OK;
}

template <class I> struct fake_com : I {
    LONG refs = 1;
    fake_com() { InterlockedIncrement(&fw.live); }
    virtual ~fake_com() { InterlockedDecrement(&fw.live); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **out) override
    {
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == __uuidof(I)) {
            *out = static_cast<I *>(this);
            this->AddRef();
            return S_OK;
        }
        *out = NULL;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&refs); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        LONG n = InterlockedDecrement(&refs);
        if (!n)
            delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo **) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *,
        EXCEPINFO *, UINT *) override
    {
        return E_NOTIMPL;
    }
};

// An application object: free-standing when made by CoCreateInstance, or a
// view of a stored entry when handed out by the collection.
struct fake_app : fake_com<INetFwAuthorizedApplication> {
    entry_t own = {L"", L"", VARIANT_TRUE};
    std::wstring key; // of the stored entry, or empty
    entry_t &e() { return key.empty() ? own : fw.entries[key]; }
    HRESULT STDMETHODCALLTYPE get_Name(BSTR *v) override
    {
        *v = SysAllocString(e().name.c_str());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Name(BSTR v) override
    {
        HRESULT hr = fake_call("put_Name");
        if (SUCCEEDED(hr))
            e().name = v;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE get_ProcessImageFileName(BSTR *v) override
    {
        *v = SysAllocString(e().image.c_str());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_ProcessImageFileName(BSTR v) override
    {
        HRESULT hr = fake_call("put_ProcessImageFileName");
        if (SUCCEEDED(hr))
            e().image = v;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE get_IpVersion(NET_FW_IP_VERSION *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_IpVersion(NET_FW_IP_VERSION) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Scope(NET_FW_SCOPE *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Scope(NET_FW_SCOPE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_RemoteAddresses(BSTR *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_RemoteAddresses(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL *v) override
    {
        HRESULT hr = fake_call("get_Enabled");
        if (SUCCEEDED(hr))
            *v = e().enabled;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL v) override
    {
        HRESULT hr = fake_call(v == VARIANT_TRUE ? "put_Enabled(true)" :
            v == VARIANT_FALSE ? "put_Enabled(false)" : "put_Enabled(?)");
        if (SUCCEEDED(hr))
            e().enabled = v;
        return hr;
    }
};

struct fake_apps : fake_com<INetFwAuthorizedApplications> {
    HRESULT STDMETHODCALLTYPE get_Count(LONG *n) override
    {
        *n = (LONG)fw.entries.size();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Add(INetFwAuthorizedApplication *app) override
    {
        HRESULT hr = fake_call("Add");
        if (FAILED(hr))
            return hr;
        entry_t e;
        BSTR b;
        app->get_ProcessImageFileName(&b);
        e.image = b;
        SysFreeString(b);
        app->get_Name(&b);
        e.name = b;
        SysFreeString(b);
        app->get_Enabled(&e.enabled);
        fw.entries[e.image] = e;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Remove(BSTR image) override
    {
        HRESULT hr = fake_call("Remove");
        if (FAILED(hr))
            return hr;
        return fw.entries.erase(image) ? S_OK : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    HRESULT STDMETHODCALLTYPE Item(BSTR image, INetFwAuthorizedApplication **out) override
    {
        fw.calls.push_back("Item");
        *out = NULL;
        if (!fw.entries.count(image))
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        fake_app *a = new fake_app;
        a->key = image;
        *out = a;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown **) override { return E_NOTIMPL; }
};

struct fake_profile : fake_com<INetFwProfile> {
    HRESULT STDMETHODCALLTYPE get_Type(NET_FW_PROFILE_TYPE *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_FirewallEnabled(VARIANT_BOOL *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_FirewallEnabled(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ExceptionsNotAllowed(VARIANT_BOOL *) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE put_ExceptionsNotAllowed(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_NotificationsDisabled(VARIANT_BOOL *) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE put_NotificationsDisabled(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_UnicastResponsesToMulticastBroadcastDisabled(
        VARIANT_BOOL *) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE put_UnicastResponsesToMulticastBroadcastDisabled(
        VARIANT_BOOL) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_RemoteAdminSettings(INetFwRemoteAdminSettings **) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_IcmpSettings(INetFwIcmpSettings **) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_GloballyOpenPorts(INetFwOpenPorts **) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_Services(INetFwServices **) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AuthorizedApplications(
        INetFwAuthorizedApplications **out) override
    {
        HRESULT hr = fake_call("get_AuthorizedApplications");
        *out = SUCCEEDED(hr) ? new fake_apps : NULL;
        return hr;
    }
};

struct fake_policy : fake_com<INetFwPolicy> {
    HRESULT STDMETHODCALLTYPE get_CurrentProfile(INetFwProfile **out) override
    {
        HRESULT hr = fake_call("get_CurrentProfile");
        *out = SUCCEEDED(hr) ? new fake_profile : NULL;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetProfileByType(NET_FW_PROFILE_TYPE, INetFwProfile **) override
    {
        return E_NOTIMPL;
    }
};

struct fake_mgr : fake_com<INetFwMgr> {
    HRESULT STDMETHODCALLTYPE get_LocalPolicy(INetFwPolicy **out) override
    {
        HRESULT hr = fake_call("get_LocalPolicy");
        *out = SUCCEEDED(hr) ? new fake_policy : NULL;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE get_CurrentProfileType(NET_FW_PROFILE_TYPE *) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RestoreDefaults() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsPortAllowed(BSTR, NET_FW_IP_VERSION, LONG, BSTR,
        NET_FW_IP_PROTOCOL, VARIANT *, VARIANT *) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE IsIcmpTypeAllowed(NET_FW_IP_VERSION, BSTR, BYTE, VARIANT *,
        VARIANT *) override
    {
        return E_NOTIMPL;
    }
};

// Hands out stand-ins for one class; "create_mgr" / "create_app" make it fail.
struct fake_factory : IClassFactory {
    bool app;
    explicit fake_factory(bool is_app) : app(is_app) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **out) override
    {
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *out = this;
            return S_OK;
        }
        *out = NULL;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown *outer, REFIID iid, void **out) override
    {
        *out = NULL;
        if (FAILED(fake_call(app ? "create_app" : "create_mgr")))
            return E_FAIL;
        IUnknown *o = app ? (IUnknown *)new fake_app : (IUnknown *)new fake_mgr;
        HRESULT hr = o->QueryInterface(iid, out);
        o->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};
fake_factory mgr_factory(false), app_factory(true);

class FakeFirewall : public testing::Test {
  protected:
    DWORD cookies[2] = {};
    void SetUp() override
    {
        com_init();
        fw.entries.clear();
        fw.fail.clear();
        fw.calls.clear();
        fw.live = 0;
        lines.clear();
        ASSERT_EQ(CoRegisterClassObject(clsid_fw_mgr, &mgr_factory, CLSCTX_INPROC_SERVER,
            REGCLS_MULTIPLEUSE, &cookies[0]), S_OK);
        ASSERT_EQ(CoRegisterClassObject(clsid_fw_app, &app_factory, CLSCTX_INPROC_SERVER,
            REGCLS_MULTIPLEUSE, &cookies[1]), S_OK);
        zerr_sink_add(10, 7, capture, NULL);
    }
    void TearDown() override
    {
        zerr_sink_del(capture, NULL);
        CoRevokeClassObject(cookies[0]);
        CoRevokeClassObject(cookies[1]);
        EXPECT_EQ(fw.live, 0) << "stand-in objects not released";
    }
    void seed(const wchar_t *image, VARIANT_BOOL enabled)
    {
        fw.entries[image] = {image, L"seeded", enabled};
    }
    // The calls made since the last look, then forgets them.
    std::vector<std::string> calls()
    {
        std::vector<std::string> c = fw.calls;
        fw.calls.clear();
        return c;
    }
};

const char *const prog = "C:/Program Files/Vimo/vimo.exe";
const wchar_t *const prog_key = L"C:\\Program Files\\Vimo\\vimo.exe";

typedef std::vector<std::string> strings;

TEST_F(FakeFirewall, AllowTwiceAddsOneEntryInBackslashFormThenOnlyChecks)
{
    EXPECT_EQ(firewall_allow_program(prog), 0);
    ASSERT_EQ(fw.entries.size(), 1u);
    const entry_t &e = fw.entries.begin()->second;
    EXPECT_EQ(narrow(e.image.c_str()), "C:\\Program Files\\Vimo\\vimo.exe");
    EXPECT_EQ(narrow(e.name.c_str()), VIMO_DESCRIPTION);
    EXPECT_EQ(e.enabled, VARIANT_TRUE);
    fw.calls.clear();

    EXPECT_EQ(firewall_allow_program(prog), 0);
    EXPECT_EQ(fw.entries.size(), 1u);
    EXPECT_EQ(calls(), (strings{"create_mgr", "get_LocalPolicy", "get_CurrentProfile",
        "get_AuthorizedApplications", "Item", "get_AuthorizedApplications", "Item",
        "get_Enabled"}));
    EXPECT_EQ(messages(), strings{});
}

TEST_F(FakeFirewall, AllowEnablesADisabledEntryAndLeavesAnUnreadableOne)
{
    seed(prog_key, VARIANT_FALSE);
    EXPECT_EQ(firewall_allow_program(prog), 0);
    EXPECT_EQ(fw.entries[prog_key].enabled, VARIANT_TRUE);
    EXPECT_EQ(fw.entries[prog_key].name, L"seeded");
    EXPECT_EQ(fw.entries.size(), 1u);
    EXPECT_EQ(messages(), strings{});

    fw.entries[prog_key].enabled = VARIANT_FALSE;
    fw.fail = {"get_Enabled"};
    calls();
    EXPECT_EQ(firewall_allow_program(prog), 0);
    EXPECT_EQ(fw.entries[prog_key].enabled, VARIANT_FALSE);
    for (const std::string &c : calls())
        EXPECT_EQ(c.find("put_Enabled"), std::string::npos) << c;
    EXPECT_EQ(messages(), strings{"fw is app ena: Failed app->get_Enabled()"});
}

TEST_F(FakeFirewall, AllowReportsEachAddFailure)
{
    const std::string report = std::string("perr fw_app_add can't add ") + prog +
        " to firewall rules (-1)";
    struct {
        const char *fail;
        strings log;
    } cases[] = {
        {"create_app", {"CoCreateInstance failed: 80004005", "fw app add: Cant create instnc"}},
        {"put_ProcessImageFileName", {"fw app add: Failed app->put_ProcessImageFileName"}},
        {"put_Name", {"fw app add: Failed app->put_Name"}},
        {"Add", {"fw app add: Failed apps->Add"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fail);
        fw.fail = {c.fail};
        lines.clear();
        EXPECT_EQ(firewall_allow_program(prog), -1);
        strings want = c.log;
        want.push_back(report);
        EXPECT_EQ(messages(), want);
        EXPECT_TRUE(lines.back().perr);
        EXPECT_EQ(lines.back().module, ZM_INDEX(ZM_INSTALL));
        EXPECT_TRUE(fw.entries.empty());
        EXPECT_EQ(lines[0].module, ZM_INDEX(std::string(c.fail) == "create_app" ?
            ZM_UTIL_WIN32 : ZM_UTIL_WIN32_FIREWALL));
    }
}

TEST_F(FakeFirewall, AllowReportsAnEnableFailure)
{
    seed(prog_key, VARIANT_FALSE);
    fw.fail = {"put_Enabled(true)"};
    EXPECT_EQ(firewall_allow_program(prog), -1);
    EXPECT_EQ(messages(), (strings{"fw app ena: Failed app->put_Enabled()",
        std::string("perr fw_app_enable can't enable firewall rule ") + prog + " (-1)"}));
    EXPECT_EQ(lines[0].module, ZM_INDEX(ZM_UTIL_WIN32_FIREWALL));
    EXPECT_EQ(lines[0].level, L_ERR);
}

TEST_F(FakeFirewall, ProfileThatCannotBeOpenedDoesNotStopTheSteps)
{
    struct {
        const char *fail;
        const char *log;
    } cases[] = {
        {"create_mgr", "CoCreateInstance failed: 80004005"},
        {"get_LocalPolicy", "fw open prof: Cant get policy"},
        {"get_CurrentProfile", "fw open prof: Cant get profile"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fail);
        fw.fail = {c.fail};
        lines.clear();
        EXPECT_EQ(firewall_profile_open(), nullptr);
        EXPECT_EQ(zerrno_get(), (int)E_FAIL);
        EXPECT_EQ(firewall_allow_program(prog), 0);
        EXPECT_EQ(firewall_forget_program(prog), 0);
        EXPECT_EQ(messages(), (strings{c.log, c.log, "can't open firewall profile", c.log,
            "rm: can't open firewall profile"}));
        EXPECT_EQ(lines[2].module, ZM_INDEX(ZM_INSTALL));
        EXPECT_EQ(lines[2].level, L_ERR);
    }
}

TEST_F(FakeFirewall, ForgetRemovesOnlyAnExistingEntry)
{
    EXPECT_EQ(firewall_forget_program(prog), 0);
    EXPECT_EQ(messages(), strings{});
    for (const std::string &c : calls())
        EXPECT_NE(c, "Remove");

    seed(prog_key, VARIANT_TRUE);
    seed(L"C:\\other.exe", VARIANT_TRUE);
    EXPECT_EQ(firewall_forget_program(prog), 0);
    EXPECT_EQ(fw.entries.size(), 1u);
    EXPECT_EQ(fw.entries.count(L"C:\\other.exe"), 1u);
    EXPECT_EQ(messages(), (strings{"fw apps->Remove start", "fw apps->Remove succeeded"}));
    EXPECT_EQ(lines[0].level, L_NOTICE);
    EXPECT_EQ(lines[1].level, L_NOTICE);

    lines.clear();
    seed(prog_key, VARIANT_TRUE);
    fw.fail = {"Remove"};
    EXPECT_EQ(firewall_forget_program(prog), -1);
    EXPECT_EQ(fw.entries.count(prog_key), 1u);
    EXPECT_EQ(messages(), (strings{"fw apps->Remove start", "fw apps->Remove failed",
        std::string("rm: err rm ") + prog + " from fw rules (-1)"}));
    EXPECT_EQ(lines[1].level, L_ERR);
    EXPECT_EQ(lines[2].module, ZM_INDEX(ZM_INSTALL));
}

TEST_F(FakeFirewall, EntryOperations)
{
    INetFwProfile *p = firewall_profile_open();
    ASSERT_NE(p, nullptr);

    // Missing entry.
    EXPECT_EQ(firewall_app_find(p, prog), nullptr);
    EXPECT_EQ(firewall_app_present(p, prog), 0);
    EXPECT_EQ(firewall_app_is_enabled(p, prog), -1);
    EXPECT_EQ(firewall_app_set_enabled(p, prog, 1), -1);
    EXPECT_EQ(firewall_app_remove(p, prog), -1);
    EXPECT_EQ(messages(), (strings{"fw is app ena: Failes get_app", "fw app ena: Failes get_app",
        "fw apps->Remove start", "fw apps->Remove failed"}));

    // Add, then switch it off and on; a second add changes nothing.
    lines.clear();
    EXPECT_EQ(firewall_app_add(p, prog, "Name \xc3\xa9"), 0);
    EXPECT_EQ(fw.entries[prog_key].name, L"Name \u00e9");
    EXPECT_EQ(firewall_app_present(p, prog), 1);
    EXPECT_EQ(firewall_app_present(p, "C:\\Program Files\\Vimo\\vimo.exe"), 1);
    EXPECT_EQ(firewall_app_is_enabled(p, prog), 1);
    EXPECT_EQ(firewall_app_set_enabled(p, prog, 0), 0);
    EXPECT_EQ(fw.entries[prog_key].enabled, VARIANT_FALSE);
    EXPECT_EQ(firewall_app_is_enabled(p, prog), 0);
    calls();
    EXPECT_EQ(firewall_app_set_enabled(p, prog, 5), 0);
    EXPECT_EQ(calls(), (strings{"get_AuthorizedApplications", "Item", "put_Enabled(true)"}));
    EXPECT_EQ(firewall_app_add(p, prog, "other"), 0);
    EXPECT_EQ(fw.entries[prog_key].name, L"Name \u00e9");
    EXPECT_EQ(firewall_app_remove(p, prog), 0);
    EXPECT_TRUE(fw.entries.empty());
    EXPECT_EQ(messages(), (strings{"fw apps->Remove start", "fw apps->Remove succeeded"}));

    // A collection that cannot be read.
    lines.clear();
    seed(prog_key, VARIANT_TRUE);
    fw.fail = {"get_AuthorizedApplications"};
    EXPECT_EQ(firewall_app_find(p, prog), nullptr);
    EXPECT_EQ(zerrno_get(), (int)E_FAIL);
    EXPECT_EQ(firewall_app_present(p, prog), 0);
    EXPECT_EQ(firewall_app_remove(p, prog), -1);
    const char *get = "fw get_app: Failed get_AuthorizedApplications()";
    EXPECT_EQ(messages(), (strings{get, get, "fw app rmv: Failed get_AuthorizedApplications()"}));
    lines.clear();
    EXPECT_EQ(firewall_app_add(p, "C:/new.exe", "new"), -1);
    EXPECT_EQ(messages(), (strings{get, "fw app add: Failed get_AuthorizedApplications()"}));
    for (const logged &l : lines)
        EXPECT_EQ(l.module, ZM_INDEX(ZM_UTIL_WIN32_FIREWALL));

    firewall_profile_close(p);
}

// The system's own firewall objects. Wine's are stubs that store nothing, so
// these only show that the steps run through them without failing.
class SystemFirewall : public testing::Test {
  protected:
    void SetUp() override
    {
        com_init();
        lines.clear();
        zerr_sink_add(10, 7, capture, NULL);
    }
    void TearDown() override { zerr_sink_del(capture, NULL); }
};

TEST_F(SystemFirewall, StepsRunThroughTheSystemObjects)
{
    INetFwProfile *p = firewall_profile_open();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(firewall_app_add(p, prog, VIMO_DESCRIPTION), 0);
    EXPECT_EQ(firewall_app_present(p, prog), 1);
    EXPECT_EQ(firewall_app_set_enabled(p, prog, 1), 0);
    int enabled = firewall_app_is_enabled(p, prog);
    EXPECT_GE(enabled, 0);
    firewall_profile_close(p);

    EXPECT_EQ(firewall_allow_program(prog), 0);
    EXPECT_EQ(firewall_forget_program(prog), 0);
    for (const logged &l : lines)
        EXPECT_GT(l.level, L_ERR) << l.msg;
}

TEST(Com, CreateReportsTheResultCode)
{
    com_init();
    lines.clear();
    zerr_sink_add(10, 7, capture, NULL);
    const CLSID unknown = {0x0badc0de, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
    void *obj = (void *)1;
    EXPECT_EQ(com_create(unknown, IID_IUnknown, &obj), -1);
    zerr_sink_del(capture, NULL);
    EXPECT_EQ(obj, nullptr);
    EXPECT_EQ(zerrno_get(), (int)REGDB_E_CLASSNOTREG);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].msg, "CoCreateInstance failed: 80040154");
    EXPECT_EQ(lines[0].module, ZM_INDEX(ZM_UTIL_WIN32));
    EXPECT_EQ(lines[0].level, L_ERR);
}

// What CoInitializeEx and the apartment show on the calling thread: 1 (S_FALSE)
// when COM was already up in a single-threaded apartment.
int com_state(void)
{
    HRESULT hr = CoInitializeEx(NULL, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (SUCCEEDED(hr))
        CoUninitialize();
    APTTYPE type;
    APTTYPEQUALIFIER q;
    if (FAILED(CoGetApartmentType(&type, &q)) ||
        (type != APTTYPE_STA && type != APTTYPE_MAINSTA)) {
        return -2;
    }
    return (int)hr;
}

int com_thread(void *arg)
{
    *(int *)arg = com_state();
    return 0;
}

TEST(Com, EveryThreadGetsItsOwnApartment)
{
    com_init();
    com_init();
    EXPECT_EQ(com_state(), S_FALSE);
    for (int k = 0; k < 3; k++) {
        int state = 99;
        thread_join(thread_create(com_thread, &state));
        EXPECT_EQ(state, S_FALSE);
    }
}

DWORD WINAPI mta_thread(void *)
{
    CoInitializeEx(NULL, COINIT_MULTITHREADED);
    thread_enter(); // the start hooks now meet an apartment of the other kind
    return 0;
}

TEST(ComDeathTest, ApartmentOfTheOtherKindIsFatal)
{
    EXPECT_DEATH({
        com_init();
        HANDLE h = CreateThread(NULL, 0, mta_thread, NULL, 0, NULL);
        WaitForSingleObject(h, INFINITE);
    }, "CoInitializeEx failed: -2147417850");
}

TEST(NetworkIsolation, ResolvedOnlyFromWindows8)
{
    firewall_netiso_resolve();
    OSVERSIONINFOW v = {sizeof(v)};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    GetVersionExW(&v);
#pragma GCC diagnostic pop
    bool win8 = v.dwMajorVersion > 6 || (v.dwMajorVersion == 6 && v.dwMinorVersion >= 2);
    if (!win8) {
        EXPECT_EQ(firewall_netiso_missing, 1);
        EXPECT_EQ(firewall_netiso_enum_app_containers, nullptr);
    }
    // Whatever the version, the flag says whether all six are there.
    lines.clear();
    zerr_sink_add(10, 7, capture, NULL);
    firewall_netiso_load();
    zerr_sink_del(capture, NULL);
    void *const funcs[] = {firewall_netiso_enum_app_containers,
        firewall_netiso_free_app_containers, firewall_netiso_get_app_container_config,
        firewall_netiso_set_app_container_config,
        firewall_netiso_register_for_app_container_changes,
        firewall_netiso_unregister_for_app_container_changes};
    const char *const names[] = {"NetworkIsolationEnumAppContainers",
        "NetworkIsolationFreeAppContainers", "NetworkIsolationGetAppContainerConfig",
        "NetworkIsolationSetAppContainerConfig", "NetworkIsolationRegisterForAppContainerChanges",
        "NetworkIsolationUnregisterForAppContainerChanges"};
    HMODULE m = GetModuleHandleW(L"firewallapi.dll");
    int missing = 0;
    for (int k = 0; k < 6; k++) {
        void *want = m ? (void *)GetProcAddress(m, names[k]) : NULL;
        EXPECT_EQ(funcs[k], want) << names[k];
        missing |= !want;
    }
    EXPECT_EQ(firewall_netiso_missing, missing);
    // Each missing one is logged (Wine has no firewallapi.dll at all).
    if (missing) {
        EXPECT_FALSE(lines.empty());
    }
    for (const logged &l : lines)
        EXPECT_EQ(l.level, L_ERR) << l.msg;
}

} // namespace
