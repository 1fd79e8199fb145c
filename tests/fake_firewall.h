// Copyright Vimo. Stand-in Windows Firewall objects for tests: a manager, a
// policy, a profile, its authorised-applications collection and application
// entries, registered in the process's class table so that CoCreateInstance
// hands them out in place of the system's. Each suite that includes this gets
// its own copy (everything is in an unnamed namespace).
#pragma once
#include <gtest/gtest.h>
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <netfw.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/testdata.h"

#include "util/str.h"
#include "util/win32/firewall.h"
#include "util/zerr.h"

namespace {

// These objects let a test watch and steer firewall code that works through COM: a class factory
// makes a manager or an application, and the manager leads through policy and profile to the
// collection. The objects hold almost no state of their own, since the entries, the recorded calls
// and the calls to fail sit in the shared fw. A test fills fw, runs the code under test, then
// looks at the entries, the calls and the captured log lines. FakeFirewall must have run its SetUp
// first, because it empties fw and registers the factories.
const CLSID clsid_fw_mgr = {0x304ce942, 0x6e39, 0x40d8,
    {0x94, 0x3a, 0xb9, 0x13, 0xc4, 0x0c, 0x9c, 0xd4}};
const CLSID clsid_fw_app = {0xec9846b3, 0x2762, 0x4a6b,
    {0xa2, 0x14, 0x6a, 0xcb, 0x60, 0x34, 0x62, 0xd2}};

// Copies the text of the captured log lines and leaves test_lines as it was, so a second call
// gives the earlier lines again.
std::vector<std::string> messages(void)
{
    std::vector<std::string> v;
    for (const test_line &l : test_lines)
        v.push_back(l.msg);
    return v;
}

// Gives "" both for a null pointer and for a failed conversion. The converted buffer belongs to
// this function, which frees it once it is copied.
inline std::string narrow(const wchar_t *w)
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
    // Keyed by image path and compared character by character, so case and the direction of
    // slashes matter.
    std::map<std::wstring, entry_t> entries;
    // Names as fake_call gets them, argument included where there is one: "put_Enabled(true)" can
    // fail while "put_Enabled(false)" works. A name stays in force until it is taken out.
    std::set<std::string> fail;
    std::vector<std::string> calls;
    LONG live; // stand-in objects alive
} fw;

// Records the call before deciding its result, so a call told to fail still shows up in fw.calls.
HRESULT fake_call(const char *name)
{
    fw.calls.push_back(name);
    return fw.fail.count(name) ? E_FAIL : S_OK;
}

template <class I> struct fake_com : I {
    LONG refs = 1;
    fake_com() { InterlockedIncrement(&fw.live); }
    // Virtual because Release deletes through this base; the derived object's strings would not be
    // destroyed otherwise.
    virtual ~fake_com() { InterlockedDecrement(&fw.live); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **out) override
    {
        // Only these three interfaces are answered, and each gets the same pointer, with a
        // reference the caller has to release.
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
        // The count is kept in a local because refs is gone once the object has deleted itself.
        LONG n = InterlockedDecrement(&refs);
        if (!n)
            delete this;
        return n;
    }
    // Late binding is not offered: callers have to use the interface's own methods, not names
    // passed to Invoke.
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
    // Looked up again on each use, so a put on an object from Item changes the stored entry
    // itself, while a put on a free-standing one stays in own until Add copies it.
    entry_t &e() { return key.empty() ? own : fw.entries[key]; }
    // Reading the name or the image path is not recorded and cannot be told to fail. The caller
    // frees the returned string with SysFreeString.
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
        // On failure *v is left untouched.
        if (SUCCEEDED(hr))
            *v = e().enabled;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL v) override
    {
        // VARIANT_TRUE is -1, not 1. A caller passing the plain TRUE matches neither constant and
        // is recorded as "put_Enabled(?)", which shows the mistake to a test comparing the calls.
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
    // Stores a copy read through the object's own getters, so later changes to app do not reach
    // the collection. An entry with the same image is replaced.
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
        // This getter goes through fake_call, so a successful Add of a fake_app leaves "Add" and
        // then "get_Enabled" in the calls.
        app->get_Enabled(&e.enabled);
        fw.entries[e.image] = e;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Remove(BSTR image) override
    {
        HRESULT hr = fake_call("Remove");
        if (FAILED(hr))
            return hr;
        // erase gives the number of entries removed, 0 or 1, so an unknown image becomes the "file
        // not found" error.
        return fw.entries.erase(image) ? S_OK : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    HRESULT STDMETHODCALLTYPE Item(BSTR image, INetFwAuthorizedApplication **out) override
    {
        // Recorded directly and not through fake_call, so putting "Item" in fw.fail has no effect;
        // a lookup fails only when the entry is missing.
        fw.calls.push_back("Item");
        *out = NULL;
        if (!fw.entries.count(image))
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        fake_app *a = new fake_app;
        // A non-empty key makes the object a view of the stored entry. Its first reference passes
        // to the caller.
        a->key = image;
        *out = a;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown **) override { return E_NOTIMPL; }
};

// Only the way to the collection is implemented.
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
    // Each call makes a new collection object that the caller must release, yet all of them show
    // the same fw.entries.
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
            // No AddRef is needed here, as the factories are not counted.
            return S_OK;
        }
        *out = NULL;
        return E_NOINTERFACE;
    }
    // Fixed answers: the factories are globals that are never deleted, and they do not count in
    // fw.live.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown *outer, REFIID iid, void **out) override
    {
        *out = NULL;
        if (FAILED(fake_call(app ? "create_app" : "create_mgr")))
            return E_FAIL;
        // The casts give both branches one common type, which the conditional needs.
        IUnknown *o = app ? (IUnknown *)new fake_app : (IUnknown *)new fake_mgr;
        HRESULT hr = o->QueryInterface(iid, out);
        // Drops the creator's reference. After a successful QueryInterface the count goes from 2
        // to 1, the caller's; after a refused one it goes from 1 to 0 and the object is deleted.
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
        // COM has to be initialised on this thread before class objects can be registered.
        com_init();
        fw.entries.clear();
        fw.fail.clear();
        fw.calls.clear();
        // Starts again from zero, so objects leaked by one test are not counted against the next.
        fw.live = 0;
        test_lines.clear();
        // Multiple use lets one registration serve repeated CoCreateInstance calls. The cookie is
        // what TearDown needs to revoke it.
        ASSERT_EQ(CoRegisterClassObject(clsid_fw_mgr, &mgr_factory, CLSCTX_INPROC_SERVER,
            REGCLS_MULTIPLEUSE, &cookies[0]), S_OK);
        ASSERT_EQ(CoRegisterClassObject(clsid_fw_app, &app_factory, CLSCTX_INPROC_SERVER,
            REGCLS_MULTIPLEUSE, &cookies[1]), S_OK);
        zerr_sink_add(10, 7, test_capture, NULL);
    }
    void TearDown() override
    {
        zerr_sink_del(test_capture, NULL);
        CoRevokeClassObject(cookies[0]);
        CoRevokeClassObject(cookies[1]);
        // Checked after the test body has ended, so interface pointers held in its locals must
        // have been released by then.
        EXPECT_EQ(fw.live, 0) << "stand-in objects not released";
    }
    // Writes the entry straight into the map, leaving no trace in the calls. Key and image are the
    // same string, as after Add, and the name "seeded" tells it from an entry the code under test
    // added.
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

// The system's own firewall objects, with the log captured.
class SystemFirewall : public testing::Test {
  protected:
    void SetUp() override
    {
        com_init();
        test_lines.clear();
        zerr_sink_add(10, 7, test_capture, NULL);
    }
    void TearDown() override { zerr_sink_del(test_capture, NULL); }
};

const char *const prog = "C:/Program Files/Vimo/vimo.exe";
// The same path as prog, as a wide string with backslashes. Since keys are compared exactly, the
// spelling with forward slashes would not find an entry stored under this one.
const wchar_t *const prog_key = L"C:\\Program Files\\Vimo\\vimo.exe";

typedef std::vector<std::string> strings;

} // namespace
