// Copyright Vimo. setup.exe Authenticode-signed (signed_test.sh signs it with
// a throw-away certificate and checks the signature with osslsigncode, and
// names the signed copy in VIMO_SIGNED_SETUP): the system reads the signer
// from it and finds the digest whole, and not once two bytes changed; signed,
// it installs, upgrades, extracts and uninstalls, and the installed copies
// are the signed bytes.
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <gtest/gtest.h>

#include "build_config.h"
#include "e2e.h"
#include "tests/testdata.h"

namespace {

const std::string WAPP = "C:\\Program Files\\Vimo\\app";

// The signer's name parts as the system reads them from the signature
// embedded in the program PATH ("CN=..., O=..., C=..."); "" when it finds none.
std::string signer_of(const std::string &path)
{
    HCERTSTORE store = nullptr;
    HCRYPTMSG msg = nullptr;
    if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, test_wide(path).c_str(),
            CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr,
            nullptr, nullptr, &store, &msg, nullptr))
        return "";
    DWORD size = 0;
    CryptMsgGetParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size);
    std::vector<BYTE> info(size ? size : 1);
    bool found = CryptMsgGetParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, 0, info.data(), &size);
    PCCERT_CONTEXT cert = found ? CertFindCertificateInStore(store,
        X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SUBJECT_CERT, info.data(), nullptr) :
        nullptr;
    std::string subject;
    static const struct { const char *tag, *oid; } parts[] = {
        {"CN", szOID_COMMON_NAME}, {"O", szOID_ORGANIZATION_NAME}, {"C", szOID_COUNTRY_NAME},
    };
    for (auto &p : parts) {
        wchar_t name[256] = L"";
        char utf8[768] = "";
        if (cert && CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, (void *)p.oid, name, 256) > 1)
            WideCharToMultiByte(CP_UTF8, 0, name, -1, utf8, sizeof utf8, nullptr, nullptr);
        subject += std::string(subject.empty() ? "" : ", ") + p.tag + "=" + utf8;
    }
    if (cert)
        CertFreeCertificateContext(cert);
    CryptMsgClose(msg);
    CertCloseStore(store, 0);
    return cert ? subject : "";
}

// What the system answers for the Authenticode signature of the program
// PATH (WinVerifyTrust without a user interface or revocation checks).
long trust_of(const std::string &path)
{
    std::wstring w = test_wide(path);
    WINTRUST_FILE_INFO file = {};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = w.c_str();
    WINTRUST_DATA data = {};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    long r = WinVerifyTrust((HWND)INVALID_HANDLE_VALUE, &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust((HWND)INVALID_HANDLE_VALUE, &action, &data);
    return r;
}

// The signature holds for the bytes: trusted, or refused only for its chain
// (Windows does not trust the throw-away authority, and its certificate
// lasts two days); not a changed digest nor a missing signature.
bool signature_holds(long trust)
{
    return trust == ERROR_SUCCESS || trust == CERT_E_UNTRUSTEDROOT || trust == CERT_E_CHAINING ||
        trust == CERT_E_EXPIRED;
}

// The signature as the system reads it: the signer, a digest that holds,
// and a copy with two bytes changed in the middle refused for its digest.
void check_signature(const std::string &path, const std::string &bytes)
{
    EXPECT_EQ(signer_of(path), "CN=Vimo, O=Vimo Ltd., C=IL");
    long trust = trust_of(path);
    EXPECT_TRUE(signature_holds(trust)) << std::hex << trust;
    std::string changed = bytes, copy = e2e_temp() + "\\signed_changed.exe";
    changed[changed.size() / 2] ^= 0x5a;
    changed[changed.size() / 2 + 1] ^= 0xa5;
    ASSERT_TRUE(e2e_write(copy, changed));
    EXPECT_EQ(trust_of(copy), TRUST_E_BAD_DIGEST) << "a changed copy still verifies";
    e2e_remove(copy);
}

// The signed copy the wrapper made; "" when there is none.
std::string signed_copy(void)
{
    char path[MAX_PATH] = "";
    DWORD n = GetEnvironmentVariableA("VIMO_SIGNED_SETUP", path, MAX_PATH);
    return n && n < MAX_PATH && e2e_exists(path) ? path : "";
}

void check_installed(const std::string &bytes)
{
    ASSERT_EQ(e2e_setup("--silent --no-rmt-conf").rc, 0) << "install";
    for (const std::string f : {"vimo_setup.exe", "image\\Vimo-Setup-x64-" VIMO_VERSION ".exe"})
        EXPECT_TRUE(e2e_read(WAPP + "\\" + f) == bytes)
            << "the installed " << f << " is not the signed setup.exe";
    EXPECT_EQ(signer_of(WAPP + "\\vimo_setup.exe"), "CN=Vimo, O=Vimo Ltd., C=IL");
    long trust = trust_of(WAPP + "\\vimo_setup.exe");
    EXPECT_TRUE(signature_holds(trust)) << "the installed copy: " << std::hex << trust;
}

void check_uninstalled(void)
{
    e2e_run_t r = e2e_run("\"" + WAPP + "\\vimo_setup.exe\" --remove-vimo --silent");
    EXPECT_EQ(r.rc, 0) << "uninstall " << r.err;
    EXPECT_FALSE(e2e_exists(WAPP + "\\vimo.exe"));
    EXPECT_EQ(e2e_svc_state("vimo_svc"), "") << "engine service after uninstall";
    EXPECT_EQ(e2e_reg_get("HKLM\\SOFTWARE\\Vimo", "install_step"), "uninstall");
}

TEST(Signed, InstallsUpgradesExtractsAndUninstalls)
{
    std::string signed_exe = signed_copy();
    if (signed_exe.empty())
        GTEST_SKIP() << "no signed setup.exe: VIMO_SIGNED_SETUP names none (signed_test.sh signs "
                        "one on Linux with osslsigncode)";
    E2E_NEEDS_FRESH_MACHINE();
    e2e_product_guard_t put_back;
    std::string bytes = e2e_read(signed_exe);
    ASSERT_FALSE(bytes.empty());
    ASSERT_TRUE(e2e_copy(signed_exe, E2E_SETUP));
    {
        SCOPED_TRACE("the signature");
        check_signature(E2E_SETUP, bytes);
    }
    {
        SCOPED_TRACE("install");
        check_installed(bytes);
        ASSERT_FALSE(HasFatalFailure());
    }
    {
        SCOPED_TRACE("upgrade");
        EXPECT_EQ(e2e_setup("--silent --no-rmt-conf").rc, 0);
        EXPECT_TRUE(e2e_has(e2e_final_log(), "install NOTICE: START UPGRADE"));
    }
    {
        SCOPED_TRACE("extract");
        EXPECT_EQ(e2e_setup("--extract --no-rmt-conf").rc, 0);
        EXPECT_EQ(e2e_tar_diff(e2e_build_dir() + "\\payload\\payload.tar",
                      std::string(E2E_SETUP) + "_extracted"), "")
            << "the extracted tree is not the payload";
    }
    {
        SCOPED_TRACE("uninstall from the installed copy");
        check_uninstalled();
    }
}

} // namespace
