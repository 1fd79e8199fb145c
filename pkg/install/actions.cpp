// Copyright Vimo. Step actions of the sequences.
#include "pkg/install/actions.h"

#include <windows.h>
#include <sddl.h>
#include <wincrypt.h>

#include <algorithm>
#include <string.h>
#include <vector>

#include "build_config.h"
#include "pkg/install/options.h"
#include "pkg/install/paths.h"
#include "pkg/install/payload.h"
#include "pkg/install/event.h"
#include "pkg/install/firewall.h"
#include "pkg/install/bext.h"
#include "pkg/install/prodctl.h"
#include "pkg/install/step.h"
#include "pkg/install/product.h"
#include "pkg/install/ui.h"
#include "util/file.h"
#include "util/perr.h"
#include "util/posix.h"
#include "util/str.h"
#include "util/tar.h"
#include "util/win32/service.h"
#include "util/win32/reg.h"
#include "pkg/install/shortcut.h"
#include "util/zerr.h"

// Carries out the single steps of installing, upgrading and uninstalling the product: checking
// space, making directories, stopping programs, unpacking the payload, and writing or removing
// registry values, shortcuts, firewall entries and the service. The steps take their input from
// the global paths and settings rather than from arguments, so both must be filled in beforehand.
// Order matters where one step leaves something for another: extraction may change
// paths.image_copy, which the registry step then records, and the certificate step reads a file
// from the app dir. Plug-in mode and remote runs skip parts of several steps.
#define RUN_KEY "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"
// The first %s takes a registry view prefix that brings its own trailing backslash, such as
// "Wow6432Node\\", and the second takes the feature name.
#define FEATURE_KEY "Software\\%sMicrosoft\\Internet Explorer\\MAIN\\FeatureControl\\%s"

// Compares the free space of the Program Files volume with the need and lets the user retry after
// clearing some. The step fails when the space cannot be measured or the user gives up.
int action_free_space(void)
{
    const void *data;
    int64_t archive = 0;
    payload_get(&data, &archive);
    int64_t own = file_size(paths.own_path);
    // The need is the installer's own size plus the archive plus 10 MB (10485760 bytes): a 20 MB
    // installer with a 30 MB archive asks for 60 MB. A negative size from file_size counts as
    // zero, because cast to unsigned it would become a huge need.
    uint64_t need = (uint64_t)(own > 0 ? own : 0) + (uint64_t)archive + 10485760;
    for (;;) {
        uint64_t free_bytes = 0;
        // Measured anew on each round, since the user may have freed space while the message box
        // was open.
        if (disk_free_space(paths.program_files, &free_bytes) < 0)
            return perr(ZM_INSTALL, "free_space_failed", "GetDiskFreeSpaceEx failed");
        if (free_bytes >= need)
            return 0;
        int answer = msg_box(L_ERR, sv_fmt("Vimo requires %d MB of free space. You only have "
            "%d MB free. Please free enough space on your disk and press Retry",
            (int)(need / 1048576), (int)(free_bytes / 1048576)),
            MB_ICONWARNING | MB_RETRYCANCEL);
        // Whatever is not Retry, Cancel included, ends the step as a failure.
        if (answer != IDRETRY)
            return perr(ZM_INSTALL, "free_space", "no free space");
    }
}

int action_create_dirs(void)
{
    // Two entries may name the same directory, as product_base and install_dir can, so creating
    // one that already exists has to succeed. The db dir is not created here.
    const char *dirs[] = {paths.product_base, paths.install_dir, paths.app_dir,
        paths.image_dir, paths.log_dir};
    for (const char *d : dirs) {
        // path_to_slash rewrites its string in place, so it gets a copy; the global path keeps its
        // backslashes for the other steps.
        char *slashed = nullptr;
        str_cpy(&slashed, d);
        path_to_slash(slashed);
        int rv = mkdir_p(slashed, 0777);
        str_free(&slashed);
        // The first failure ends the loop, and directories made before it stay on disk.
        if (rv < 0) {
            perr(ZM_INSTALL, "create_dir", "cannot create dir %s", d);
            return zerr(ZM_INSTALL | L_ERR, "failed to create directories during installation");
        }
    }
    return 0;
}

namespace {

// Removes app dir\name, moving it aside when busy.
int app_file_remove(const char *name)
{
    char *p = path_join(paths.app_dir, name);
    int rv = unlink_or_mv_to_tmpdir(p);
    str_free(&p);
    return rv;
}

// Removes app dir\name plainly; the result is ignored by its callers.
void app_file_delete(const char *name)
{
    char *p = path_join(paths.app_dir, name);
    file_delete_plain(p);
    str_free(&p);
}

// One directory entry gathered for sorting. The name is a heap string that copies of the struct
// share, so image_dir_prune frees it once, at its very end. When known is false the time could not
// be read and mtime means nothing.
struct dir_entry {
    char *name;
    bool known;
    int64_t mtime;
};

} // namespace

int file_delete_plain(const char *path)
{
    // A missing file counts as success before any delete is tried, so -1 means that the file
    // exists and z_unlink refused it.
    return !file_exists(path) || !z_unlink(path) ? 0 : -1;
}

// Reads the whole directory first, sorts it oldest first and deletes from the front until five
// entries are left. The entries "." and ".." are counted as well: seven copies make nine entries,
// so four are dropped, and if the dot entries are the newest, three copies remain. A directory
// that cannot be opened is passed over quietly.
void image_dir_prune(void)
{
    z_dir *d = z_opendir(paths.image_dir);
    if (!d)
        return;
    std::vector<dir_entry> entries;
    while (z_dirent *e = z_readdir(d)) {
        dir_entry de = {nullptr, false, 0};
        // The name is copied because the next z_readdir may reuse the memory of its entry.
        str_cpy(&de.name, e->d_name);
        // d_name is a bare name, so the full path is needed to read the time.
        char *p = path_join(paths.image_dir, e->d_name);
        z_stat_t st;
        if (!z_stat(p, &st)) {
            de.known = true;
            de.mtime = st.mtim.sec;
        }
        str_free(&p);
        entries.push_back(de);
    }
    z_closedir(d);
    // An entry whose time cannot be read is equal to any other.
    std::stable_sort(entries.begin(), entries.end(), [](const dir_entry &a, const dir_entry &b) {
        return a.known && b.known && a.mtime < b.mtime;
    });
    // Adding 5 on the left avoids size() - 5, which is unsigned and would wrap to a huge number
    // for fewer than five entries. With eight entries the loop visits indexes 0, 1 and 2.
    for (size_t i = 0; i + 5 < entries.size(); i++) {
        const char *n = entries[i].name;
        // A dot entry among the oldest is not deleted, but it still uses up its turn, so no newer
        // file is deleted in its place.
        if (!strcmp(n, ".") || !strcmp(n, ".."))
            continue;
        char *p = path_join(paths.image_dir, n);
        file_delete_plain(p);
        str_free(&p);
    }
    for (dir_entry &e : entries)
        str_free(&e.name);
}

int action_delete_old_files(int mode)
{
    int rv = 0;
    // All three programs are tried even after one fails, and they alone decide the result; the
    // deletes further down cannot change it.
    for (const char *name : {PRODUCT_UI_EXE, PRODUCT_SVC_EXE, PRODUCT_PLUGIN_EXE}) {
        if (app_file_remove(name) < 0)
            rv = -1;
    }
    app_file_delete("setup.manifest");
    app_file_delete("setup_plugin.manifest");
    // An uninstall returns here without a report of its own, leaving the caller to act on the
    // result.
    if (mode == MODE_UNINSTALL)
        return rv;
    for (const char *name : {"vimo.exe.pdb", "vimo_drv.sys.pdb", "vimo_mon_drv.sys.pdb",
             "vimo_net.sys.pdb", "vimo_svc.exe.pdb", "setup.exe.pdb"}) {
        app_file_delete(name);
    }
    image_dir_prune();
    if (rv < 0)
        perr(ZM_INSTALL, "delete_old_files", "delete files failed");
    return rv;
}

// Both paths are UTF-8 and are converted for the wide Windows call; the converted strings belong
// to this function and are freed on success and failure alike.
int file_copy_over(const char *src, const char *dst)
{
    wchar_t *wsrc = utf8_to_utf16(src), *wdst = utf8_to_utf16(dst);
    // FALSE lets CopyFileW overwrite an existing target. It still fails when the target is a
    // running program, which Windows does not let anyone overwrite but does let them rename.
    BOOL ok = CopyFileW(wsrc, wdst, FALSE);
    // Once the target is deleted or moved aside its name is free, so a second copy can create a
    // new file there. If it cannot be moved, no second attempt is made.
    if (!ok && unlink_or_mv_to_tmpdir(dst) == 0)
        ok = CopyFileW(wsrc, wdst, FALSE);
    // Done before the frees, which might disturb the system's last error.
    if (!ok)
        zerrno_sys();
    free(wsrc);
    free(wdst);
    return ok ? 0 : -1;
}

namespace {

// Unpacks the payload into the app dir, then copies the running installer to two places: the image
// dir, as the kept installer copy, and the uninstall path, which the uninstall entry calls.
int extract_and_copy(void)
{
    const void *data;
    int64_t len;
    char *app = nullptr;
    str_cpy(&app, paths.app_dir);
    path_to_slash(app);
    // When payload_get fails the extraction is not called, so data and len are not read without a
    // value.
    int rv = payload_get(&data, &len) < 0 ? -1 : tar_extract_all(app, data, len);
    str_free(&app);
    if (rv < 0)
        return perr(ZM_INSTALL, "extract_svc", "cannot extract archive");
    zerr(ZM_INSTALL | L_NOTICE, "copy setup image start");
    // When the installer runs from the uninstall copy, source and target are the same file. The
    // step ends here, and the copy in the image dir is not renewed either.
    if (!strcmp(paths.own_path, paths.uninstall_copy)) {
        zerr(ZM_INSTALL | L_NOTICE, "copy setup image succeeded");
        return 0;
    }
    // Compared without regard to case, as Windows file names are, so that an installer started
    // from the image dir is not copied onto itself.
    if (_stricmp(paths.own_path, paths.image_copy)) {
        if (file_copy_over(paths.own_path, paths.image_copy) < 0) {
            // A copy that cannot be replaced gets a numbered neighbour.
            char *numbered = nullptr;
            str_cpy(&numbered, paths.image_copy);
            int r = file_unique_name(&numbered);
            if (!r) {
                // The global path takes over the new string: the old one is freed first, and
                // numbered is set to null so that the str_free below does not release it again.
                // action_registry_init writes this path as "installed_image", so it has to run
                // after extraction to record the numbered name.
                str_free(&paths.image_copy);
                paths.image_copy = numbered;
                numbered = nullptr;
                r = file_copy_over(paths.own_path, paths.image_copy);
            }
            str_free(&numbered);
            if (r < 0)
                return perr(ZM_INSTALL, "copy_image", "copy setup image failed");
        }
    }
    if (file_copy_over(paths.own_path, paths.uninstall_copy) < 0)
        return perr(ZM_INSTALL, "copy_uninstall", "copy uninstall image failed");
    zerr(ZM_INSTALL | L_NOTICE, "copy setup image succeeded");
    return 0;
}

} // namespace

int action_extract(void)
{
    if (extract_and_copy() < 0)
        return -1;
    // Reached only after the archive and both copies are in place, so a failed extraction leaves
    // the previously recorded version untouched. Plug-in mode records none. A failed write here
    // does not fail the step.
    if (!settings.plugin_name)
        reg_set_str(HKEY_LOCAL_MACHINE, PRODUCT_REG_KEY, PRODUCT_REG_VERSION, PRODUCT_VERSION);
    return 0;
}

// Looks the service program up in the archive in memory and unpacks that one member under the name
// given, leaving the other members alone.
int extract_engine_as(const char *name)
{
    zerr(ZM_INSTALL | L_NOTICE, "extract vimo updater start");
    const void *data;
    int64_t len;
    const void *member = nullptr;
    // If the payload cannot be read, member stays null and falls into the same failure report as a
    // member that was not found.
    if (!payload_get(&data, &len))
        member = tar_find_member(data, len, PRODUCT_SVC_EXE);
    char *app = nullptr;
    str_cpy(&app, paths.app_dir);
    path_to_slash(app);
    // The length passed is what remains from the member to the end of the archive: for a member at
    // offset 300 in 1000 bytes it is 700. Passing the full length would let the extractor read
    // past the end.
    int rv = member ? tar_extract_member(app, member,
        len - ((const char *)member - (const char *)data), name, nullptr) : -1;
    str_free(&app);
    if (rv < 0)
        return perr(ZM_INSTALL, "extract_updater", "extract vimo updater failed");
    zerr(ZM_INSTALL | L_NOTICE, "extract vimo updater succeeded");
    return 0;
}

// Creates the key, sets its permissions and only then writes the values, so nothing is written
// when the permissions could not be applied.
int action_registry_init(int mode)
{
    if (settings.plugin_name || mode == MODE_UNINSTALL)
        return 0;
    // SYSTEM and Administrators keep full control; Users may read the key
    // and set values in it, but not change its permissions or owner.
    HKEY key = z_RegCreateKey(HKEY_LOCAL_MACHINE, PRODUCT_REG_KEY, 1);
    PSECURITY_DESCRIPTOR sd = nullptr;
    // A key that could not be created reports why (the code it left).
    LONG rc = key ? ERROR_SUCCESS : (LONG)zerrno_get();
    // The P cuts off permissions inherited from the parent key, and CI hands these entries down to
    // subkeys.
    if (key && ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CI;0x2001b;;;BU)", SDDL_REVISION_1, &sd, nullptr)) {
        rc = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd);
    } else if (key) {
        rc = (LONG)GetLastError();
    }
    // The conversion allocates the descriptor with the system's local allocator, so LocalFree has
    // to release it, and only after RegSetKeySecurity has used it.
    if (sd)
        LocalFree(sd);
    reg_close(&key);
    if (rc) {
        // The code goes into the error slot because %m in the report takes its text from there.
        // The same report serves a failed creation, a failed conversion and a failed permission
        // change.
        zerrno_set((int)rc);
        return perr(ZM_INSTALL, "reg_security", "RegSetKeySecurity() failed: %m");
    }
    if (reg_set_str(HKEY_LOCAL_MACHINE, PRODUCT_REG_KEY, "installed_image", paths.image_copy))
        return perr(ZM_INSTALL, "reg_image", "failed to set image registry");
    if (reg_set_str(HKEY_LOCAL_MACHINE, PRODUCT_REG_KEY, "workdir", paths.install_dir))
        return perr(ZM_INSTALL, "reg_workdir", "failed to set install_dir registry");
    // Kept for compatibility with the product's other programs.
    if (reg_set_str(HKEY_LOCAL_MACHINE, PRODUCT_REG_KEY, "kernel", "0"))
        return perr(ZM_INSTALL, "kernel", "failed to set kernel mode registry");
    return 0;
}

int action_registry_setup(int mode)
{
    if (settings.plugin_name)
        return 0;
    if (mode == MODE_UNINSTALL)
        return reg_delete_key(HKEY_LOCAL_MACHINE, PRODUCT_UNINSTALL_KEY, 1) ? -1 : 0;
    // The program path is quoted: unquoted, a path under "Program Files"
    // would let Windows try C:\Program.exe first.
    char *uninstall = nullptr;
    // The flags repeat the optional parts of this installation so that the later uninstall run
    // knows what to remove. A flag that is off leaves its blank behind: with all three off the
    // command ends in three blanks.
    str_fmt(&uninstall, "\"%s\" --remove-vimo %s %s %s", paths.uninstall_copy,
        settings.chrome_reg ? "--bext-chrome-reg" : "",
        settings.firefox_reg ? "--bext-ff-reg" : "",
        settings.media_plugin ? "--activex-vlc" : "");
    struct { const char *name, *value; } values[] = {
        {"DisplayName", settings.brand_name},
        {"DisplayIcon", paths.ui_path},
        {"UninstallString", uninstall},
        {"Publisher", settings.brand_publisher},
        {"URLInfoAbout", settings.brand_url},
        {"DisplayVersion", PRODUCT_VERSION},
    };
    int rv = 0;
    // One failed value does not stop the others, but it makes the step fail. A brand text that is
    // null is written as an empty string.
    for (auto &v : values) {
        if (reg_set_str(HKEY_LOCAL_MACHINE, PRODUCT_UNINSTALL_KEY, v.name, v.value ? v.value : ""))
            rv = -1;
    }
    str_free(&uninstall);
    return rv;
}

// Opens the certificate file as a read-only store, finds the publisher's certificate in it and
// adds that to the machine's trusted publishers. The file is read from the app dir, so extraction
// has to come first.
int action_certificate(void)
{
    int rv = -1;
    char *file = path_join(paths.app_dir, "vimo_cert.spc");
    wchar_t *wfile = utf8_to_utf16(file);
    const DWORD enc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    HCERTSTORE src = CertOpenStore(CERT_STORE_PROV_FILENAME_W, enc, 0,
        CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG, wfile);
    // Declared and set to null before the first goto, because the cleanup at the end tests both,
    // and C++ does not allow a jump past an initialisation.
    HCERTSTORE dst = nullptr;
    PCCERT_CONTEXT cert = nullptr;
    if (!src) {
        perr(ZM_INSTALL, "src_store", "failed CERT_STORE_PROV_FILENAME");
        goto out;
    }
    dst = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE,
        L"TrustedPublisher");
    // Report identifiers and texts are fixed (they leave the machine as
    // report requests): "dst_store" stands for both the store and the search.
    if (!dst) {
        perr(ZM_INSTALL, "dst_store", "failed CERT_STORE_NO_ISSUER_FLAG");
        goto out;
    }
    // This is a substring match on the subject, and the null last argument starts the search at
    // the beginning, so the first match is taken.
    cert = CertFindCertificateInStore(src, enc, 0, CERT_FIND_SUBJECT_STR_W, L"Vimo", nullptr);
    if (!cert) {
        perr(ZM_INSTALL, "dst_store", "failed CERT_FIND_SUBJECT_STR");
        goto out;
    }
    // CERT_STORE_ADD_NEW refuses a certificate that is already there and sets CRYPT_E_EXISTS. That
    // counts as success below, so a repeated installation passes.
    if (CertAddCertificateContextToStore(dst, cert, CERT_STORE_ADD_NEW, nullptr)) {
        zerr(ZM_INSTALL | L_NOTICE, "certificate stored successfully");
        rv = 0;
    } else if (GetLastError() == (DWORD)CRYPT_E_EXISTS) {
        zerr(ZM_INSTALL | L_NOTICE, "certificate already exists");
        rv = 0;
    } else {
        perr(ZM_INSTALL, "cert_store_failed", "failed to store certificate");
    }
out:
    if (cert)
        CertFreeCertificateContext(cert);
    // The system store keeps what was added only once it is closed.
    if (dst)
        CertCloseStore(dst, 0);
    if (src)
        CertCloseStore(src, 0);
    free(wfile);
    str_free(&file);
    return rv;
}

// Sets or deletes two browser control features for two program names, four values in all, in the
// registry view that 32-bit programs see.
int action_registry_vimo_br(int mode)
{
    int rv = 0;
    struct { const char *feature; uint32_t value; } features[] = {
        {"FEATURE_BROWSER_EMULATION", 10001}, {"FEATURE_SCRIPTURL_MITIGATION", 0},
    };
    for (auto &f : features) {
        const char *key = sv_fmt(FEATURE_KEY, "Wow6432Node\\", f.feature);
        for (const char *program : {"vimo_br.vshost.exe", PRODUCT_BROWSER_EXE}) {
            int r = mode == MODE_UNINSTALL ? reg_delete_value(HKEY_LOCAL_MACHINE, key, program) :
                reg_set_dword(HKEY_LOCAL_MACHINE, key, program, f.value);
            // A value that is already missing is what an uninstall wants, so it is no failure.
            if (mode == MODE_UNINSTALL && r == ERROR_FILE_NOT_FOUND)
                r = 0;
            // Only the browser program's own value counts.
            if (r && !strcmp(program, PRODUCT_BROWSER_EXE))
                rv = -1;
        }
    }
    return rv;
}

int action_registry_run(int mode)
{
    if (settings.plugin_name)
        return 0;
    int r;
    // An installation with run_on_start off takes the else branch and deletes the value, so
    // installing again with the setting off also clears an entry left by an earlier run.
    if (mode != MODE_UNINSTALL && settings.run_on_start) {
        // Quoted for the same reason as the uninstall command.
        char *cmd = nullptr;
        str_fmt(&cmd, "\"%s\" --silent", paths.ui_path);
        r = reg_set_str(HKEY_LOCAL_MACHINE, RUN_KEY, "vimo", cmd);
        str_free(&cmd);
    } else {
        r = reg_delete_value(HKEY_LOCAL_MACHINE, RUN_KEY, "vimo");
        if (r == ERROR_FILE_NOT_FOUND)
            r = 0;
    }
    if (r)
        return perr(ZM_INSTALL, "registry_run", "failed to set registry run");
    return 0;
}

// Clears old shortcuts from the programs folder and the desktop, then creates one in the programs
// folder only; a removed desktop shortcut does not come back. An upgrade in a remote run leaves
// all of them as they are. Failed removals do not affect the result.
int action_shortcuts(int mode)
{
    if (mode == MODE_UPGRADE && settings.remote)
        return 0;
    char *folder = path_join(paths.common_programs, "Vimo");
    path_to_slash(folder);
    rmdir_recursive(folder, 1);
    str_free(&folder);
    for (const char *dir : {paths.common_programs, paths.common_desktop}) {
        char *lnk = path_join(dir, "Vimo.lnk");
        unlink_or_mv_to_tmpdir(lnk);
        str_free(&lnk);
    }
    if (mode == MODE_UNINSTALL)
        return 0;
    return shortcut_create(paths.common_programs, "Vimo.lnk", paths.ui_path, nullptr,
        paths.app_dir, nullptr);
}

// Goes through the whole list even when a file fails, so one stubborn file does not keep the rest
// on disk. The last item, remap.ndfs, is removed as a directory tree.
int svc_files_delete(void)
{
    int rv = 0;
    for (const char *name : {"vimo.conf", "cache.db", "chunks.db", "dnss.db", "slab0.ndfs",
             "slab1.ndfs", "slab2.ndfs"}) {
        char *p = path_join(paths.db_dir, name);
        if (unlink_or_mv_to_tmpdir(p) < 0)
            rv = -1;
        str_free(&p);
    }
    char *remap = path_join(paths.db_dir, "remap.ndfs");
    path_to_slash(remap);
    if (rmdir_recursive(remap, 1) < 0)
        rv = -1;
    str_free(&remap);
    return rv;
}

// The product's processes, stopped before their files are replaced. Outside a
// remote run, or with --force-kill, what will not stop is terminated.
namespace {

bool force(void)
{
    return !settings.remote || settings.force_kill;
}

} // namespace

int action_stop_browser(void)
{
    return prod_stop_browser(paths.app_dir, PRODUCT_BROWSER_EXE, force());
}

int action_stop_ui(void)
{
    return prod_stop_ui(PRODUCT_UI_EXE, force());
}

int action_stop_svc(void)
{
    return prod_stop_service(PRODUCT_SVC_EXE, PRODUCT_SVC_NAME, force(), false, 0);
}

int action_stop_plugin(void)
{
    // Unlike the other stop steps this passes force_kill alone, so a local run does not terminate
    // the plug-in program by force unless that option is set.
    return prod_stop_plugin(PRODUCT_PLUGIN_EXE, settings.force_kill);
}

int action_delete_vlc_dir(void)
{
    char *vlc = path_join(paths.app_dir, "vlc");
    path_to_slash(vlc);
    int rv = rmdir_recursive(vlc, 1);
    str_free(&vlc);
    return rv;
}

int action_extract_plugin(void)
{
    return extract_engine_as(PRODUCT_PLUGIN_EXE);
}

// The plug-in sequence's "delete" steps: a plain delete, which fails the
// step (and offers its retry) while the file is busy.
static int plugin_leftover_delete(const char *name)
{
    char *p = path_join(paths.app_dir, name);
    int rv = file_delete_plain(p);
    // Logged before the path is freed, and straight after the delete so that %m still shows its
    // error.
    if (rv < 0)
        zerr(ZM_INSTALL | L_ERR, "failed deleting %s: %m", p);
    str_free(&p);
    return rv;
}

int action_delete_plugin_ui(void) { return plugin_leftover_delete(PRODUCT_UI_EXE); }
int action_delete_plugin_svc(void) { return plugin_leftover_delete(PRODUCT_SVC_EXE); }
int action_delete_plugin_cert(void) { return plugin_leftover_delete("vimo_cert.spc"); }
int action_delete_plugin_crx(void)
{
    // The version is joined into the name at compile time, so an extension file of another version
    // is not touched.
    return plugin_leftover_delete("vimo_chrome_ext_" PRODUCT_VERSION ".crx");
}

// The uninstall copy is moved aside when busy: a plug-in installer started
// from that path could not delete its own running program, and the step
// would fail on every retry before the plug-in is registered.
int action_delete_plugin_uninstall_copy(void)
{
    return unlink_or_mv_to_tmpdir(paths.uninstall_copy);
}

int action_firewall(int mode)
{
    char *p = path_join(paths.app_dir, PRODUCT_SVC_EXE);
    int rv = firewall_rule(p, mode);
    str_free(&p);
    return rv;
}

int action_firewall_plugin(int mode)
{
    char *p = path_join(paths.app_dir, PRODUCT_PLUGIN_EXE);
    int rv = firewall_rule(p, mode);
    str_free(&p);
    return rv;
}

int action_activex_vlc(int mode)
{
    // The setting decides in an uninstall too: without it nothing is removed. The uninstall
    // command from action_registry_setup therefore carries --activex-vlc when it is on.
    return settings.media_plugin ? bext_activex_vlc(mode) : 0;
}

// The engine service: "svc" installs or upgrades it, falling back to a fresh
// registration; the uninstall removes it with its data.
namespace {

int svc_delete(void *)
{
    return service_remove(PRODUCT_SVC_NAME) < 0 ? -1 : 0;
}

// Registers the service with a command line built from the program's path in the app dir.
// run_on_start is passed on here as well, so the one setting governs both the service and the Run
// value.
int svc_register(void *)
{
    char *exe = path_join(paths.app_dir, PRODUCT_SVC_EXE);
    char *cmd = nullptr;
    str_fmt(&cmd, PRODUCT_SVC_CMDLINE, exe);
    int r = service_install(PRODUCT_SVC_NAME, "Vimo Clear Web Engine", VIMO_DESCRIPTION, cmd,
        settings.run_on_start, 0);
    if (r) {
        perr(ZM_INSTALL, "svc_install", "%s failed", "service_install(vimo_svc, Vimo Clear Web "
            "Engine, description, \"<app dir>\\vimo_svc.exe\" --service, start, no restart)");
    }
    str_free(&exe);
    str_free(&cmd);
    return r ? -1 : 0;
}

// The service action for install or upgrade.
int svc_install_action(void *)
{
    // A remote run keeps the engine's data files. A local run has to delete them first, and if
    // that fails the service is not registered at all.
    bool files_ok = settings.remote || svc_files_delete() == 0;
    if (!files_ok) {
        perr(ZM_INSTALL, "svc_files_del", "failed deleting svc files");
    } else {
        char *path = nullptr;
        str_fmt(&path, "%s->vimo_svc_install", step_path());
        if (!step_run("vimo_svc_install", 90, svc_register, nullptr, 0)) {
            str_free(&path);
            return 0;
        }
        install_event("www_dl_win_install_step_err",
            sv_fmt("{\"step\":%5.s, \"err\": \"failed\"}", path));
        str_free(&path);
    }
    // After a failure a local or forced run also removes the service, so the next attempt starts
    // without a half-made registration. Other remote runs keep the service they have. The result
    // is a failure either way.
    if (!settings.remote || settings.force_svc_reinstall)
        step_run("service_delete", 10, svc_delete, nullptr, 0);
    return -1;
}

// The service action for uninstall.
int svc_uninstall_action(void *)
{
    // The outcome of this removal is not checked; the data files alone decide the result of the
    // uninstall.
    step_run("service_delete", 90, svc_delete, nullptr, 0);
    if (settings.remote || svc_files_delete() == 0)
        return 0;
    perr(ZM_INSTALL, "svc_files_del", "failed deleting svc files");
    // A remote run has already returned, so this point means that data files were left behind, and
    // removing the service is tried once more.
    if (!settings.remote || settings.force_svc_reinstall)
        step_run("service_delete", 10, svc_delete, nullptr, 0);
    return -1;
}

} // namespace

// Tries a plain install or upgrade first. If that fails, it removes the service and installs it
// again.
int action_svc(int mode)
{
    if (mode == MODE_UNINSTALL)
        return step_run("uninstall", 100, svc_uninstall_action, nullptr, 0);
    if (!step_run(mode == MODE_INSTALL ? "install" : "upgrade", 50, svc_install_action, nullptr, 0))
        return 0;
    // A remote run stops at the first failure unless a reinstall is forced, so that it does not go
    // on to remove the existing service.
    if (settings.remote && !settings.force_svc_reinstall)
        return -1;
    // The result of the removal is ignored, and only the installation after it decides whether the
    // step succeeds.
    step_run("uninstall", 10, svc_uninstall_action, nullptr, 0);
    return step_run("install", 40, svc_install_action, nullptr, 0);
}
