// Copyright Vimo. The installer against loopback stand-ins of the maker's
// two servers: the install configuration and what it changes, the events of
// an install, an upgrade and an uninstall, the settings that silence or force
// them, bad answers of the configuration server and servers that would hold
// it, a failed step's reports, and the engine stopped by its local HTTP quit.
// Report requests are fired and forgotten and may arrive in any order: the
// order the installer sent them in is read from its log ("perr URL" lines).
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <iostream>
#include <regex>
#include <sstream>

#include "build_config.h"
#include "e2e.h"
#include "tests/testdata.h"

namespace {

const std::string KEY = "HKLM\\SOFTWARE\\Vimo";
const std::string UNINST = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vimo";
const char *const START = "www_dl_win_install_start";
const char *const END = "www_dl_win_install_end";
const char *const CID = "www_dl_win_install_cid";
const char *const STEP = "www_dl_win_install_step_start";
const char *const SUCCESS = "www_dl_win_success";

// This run's download identifier: other runs may send events to the same
// port, this one's carry it.
const std::string DL = "e2e-" + std::to_string(GetCurrentProcessId()) + "-" +
    std::to_string(GetTickCount64());

std::string conf(void)
{
    return R"({"params": {"installer": "--no-ext-install --log C:\\evil.log --brand-name Brand)"
           R"( --remove-vimo", "svc": "--port 7", "ui": "--tray"},)"
           R"( "browser": {"browser": "chrome"}, "track_download_id": ")" + DL + "\"}";
}

bool contains(const std::string &s, const std::string &part)
{
    return s.find(part) != std::string::npos;
}

std::string query_value(const std::string &url, const std::string &key)
{
    size_t q = url.find('?');
    if (q == std::string::npos)
        return "";
    for (size_t at = q + 1; at < url.size();) {
        size_t amp = std::min(url.find('&', at), url.size());
        if (!url.compare(at, key.size() + 1, key + "="))
            return url.substr(at + key.size() + 1, amp - at - key.size() - 1);
        at = amp + 1;
    }
    return "";
}

// The events with this run's identifier that LOG_TEXT shows were sent, in
// the order they were sent.
std::vector<std::string> sent(const std::string &log_text)
{
    static const std::string tag = "install NOTICE: perr http://";
    std::vector<std::string> r;
    std::istringstream in(log_text);
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(tag);
        if (at != std::string::npos && query_value(line.substr(at), "track_download_id") == DL)
            r.push_back(query_value(line.substr(at), "id"));
    }
    return r;
}

// The ids of the events with this run's identifier that arrived, sorted.
std::vector<std::string> arrived(const e2e_server_t &srv)
{
    std::vector<std::string> r;
    for (const e2e_event_t &e : srv.events(DL))
        r.push_back(e.id);
    std::sort(r.begin(), r.end());
    return r;
}

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// The information texts of the events named ID (with DL; any when "*").
std::vector<std::string> infos(const e2e_server_t &srv, const char *id, const std::string &dl = DL)
{
    std::vector<std::string> r;
    for (const e2e_event_t &e : srv.events(dl == "*" ? "" : dl))
        if (e.id == id)
            r.push_back(e.info);
    return r;
}

bool has_event(const e2e_server_t &srv, const char *id, const std::string &dl = DL)
{
    return !infos(srv, id, dl).empty();
}

// Whether an event named ID with the information INFO arrived.
bool has_info(const e2e_server_t &srv, const char *id, const std::string &info,
    const std::string &dl = DL)
{
    std::vector<std::string> got = infos(srv, id, dl);
    return std::find(got.begin(), got.end(), info) != got.end();
}

// --- report files ------------------------------------------------------------

// The key of the report files: the pass phrase's bytes through MD5 a hundred
// times (as tools/perr_decode.py).
std::string report_key(void)
{
    std::string d;
    for (const char *p = VIMO_PERR_PASSPHRASE; p[0] && p[1]; p += 2)
        d += (char)std::stoi(std::string(p, 2), nullptr, 16);
    HCRYPTPROV prov;
    if (!CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        return "";
    for (int round = 0; round < 100; round++) {
        HCRYPTHASH h;
        BYTE out[16];
        DWORD n = sizeof out;
        if (!CryptCreateHash(prov, CALG_MD5, 0, 0, &h))
            break;
        CryptHashData(h, (const BYTE *)d.data(), (DWORD)d.size(), 0);
        CryptGetHashParam(h, HP_HASHVAL, out, &n, 0);
        CryptDestroyHash(h);
        d.assign((const char *)out, n);
    }
    CryptReleaseContext(prov, 0);
    return d;
}

std::string rc4(const std::string &key, const std::string &data)
{
    unsigned char s[256];
    for (int i = 0; i < 256; i++)
        s[i] = (unsigned char)i;
    for (int i = 0, j = 0; i < 256; i++) {
        j = (j + s[i] + (unsigned char)key[i % key.size()]) & 255;
        std::swap(s[i], s[j]);
    }
    std::string out;
    for (size_t n = 0, i = 0, j = 0; n < data.size(); n++) {
        i = (i + 1) & 255;
        j = (j + s[i]) & 255;
        std::swap(s[i], s[j]);
        out += (char)(data[n] ^ s[(s[i] + s[j]) & 255]);
    }
    return out;
}

uint32_t adler32(const std::string &data)
{
    uint32_t a = 0, b = 0; // started from 0, not 1
    for (unsigned char c : data) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

uint32_t be32(const std::string &s, size_t at)
{
    return (uint32_t)(unsigned char)s[at] << 24 | (uint32_t)(unsigned char)s[at + 1] << 16 |
        (uint32_t)(unsigned char)s[at + 2] << 8 | (unsigned char)s[at + 3];
}

// The texts of a report file's records: the magic E5321F92 (little-endian),
// a 16-byte nonce, the text's length and Adler-32 (big-endian), the text
// under RC4 with the key XORed with the nonce. Fails the test on a damaged
// record or a wrong checksum.
std::string report_decode(const std::string &blob)
{
    static const size_t HEADER = 28;
    std::string key = report_key(), text;
    size_t at = 0;
    while (at + HEADER <= blob.size() && blob.compare(at, 4, "\x92\x1f\x32\xe5") == 0) {
        uint32_t len = be32(blob, at + 20), sum = be32(blob, at + 24);
        if (at + HEADER + len > blob.size())
            break;
        std::string k = key;
        for (size_t i = 0; i < k.size(); i++)
            k[i] = (char)(k[i] ^ blob[at + 4 + i]);
        std::string t = rc4(k, blob.substr(at + HEADER, len));
        EXPECT_EQ(adler32(t), sum) << "checksum of the record at " << at;
        text += t;
        at += HEADER + len;
    }
    EXPECT_EQ(at, blob.size()) << "no record at " << at;
    return text;
}

// --- the sections ------------------------------------------------------------

void check_start_event(const e2e_server_t &srv)
{
    std::vector<std::string> start = infos(srv, START);
    ASSERT_EQ(start.size(), 1u);
    EXPECT_TRUE(std::regex_match(start[0], std::regex(R"(\{"os": "win64 [0-9.]* *[a-z0-9]*",)"
        R"( "setup_bit": 64, "installing": 1,"is_upgrade": 0\})"))) << start[0];
}

// The identifier event carries the engine's identifier, also as its cid.
void check_cid_event(const e2e_server_t &srv)
{
    std::smatch m;
    for (const e2e_event_t &e : srv.events(DL)) {
        if (e.id == CID && std::regex_match(e.info, m,
                std::regex(R"(\{"cid_svc": ([0-9]+), "cid_updater": ([0-9]+)\})")) &&
            m[1] != "0" && e.cid == m[1].str())
            return;
    }
    ADD_FAILURE() << "no identifier event with the engine's identifier as its cid";
}

// Each step the log shows ok sent its step-start event.
void check_step_events(const e2e_server_t &srv)
{
    std::vector<std::string> steps, events;
    static const std::regex ok(R"(install NOTICE: ([A-Za-z_>-]*) ok\.$)");
    std::smatch m;
    for (const std::string &line : e2e_lines(e2e_final_log()))
        if (std::regex_search(line, m, ok))
            steps.push_back(m[1]);
    static const std::regex step(R"re(\{"step":"(.*)"\})re");
    for (const std::string &info : infos(srv, STEP))
        if (std::regex_match(info, m, step))
            events.push_back(m[1]);
    EXPECT_FALSE(steps.empty());
    EXPECT_EQ(sorted(events), sorted(steps));
}

void check_install_with_conf(void)
{
    e2e_server_t srv(CONF_OK, conf());
    ASSERT_TRUE(srv.ok());
    e2e_run_t r = e2e_setup("--silent");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(srv.conf_requests().size(), 1u);
    std::string log = e2e_read(e2e_final_log());
    for (const char *option : {"--log", "--remove-vimo"})
        EXPECT_PRED2(contains, log, std::string("install ERROR: option ") + option +
            " of the install configuration refused");
    EXPECT_FALSE(e2e_exists("C:\\evil.log")) << "the server chose the log file";
    EXPECT_EQ(e2e_reg_get(UNINST, "DisplayName"), "Brand");
    EXPECT_EQ(e2e_reg_get(KEY, "download_id"), DL);
    EXPECT_EQ(e2e_reg_get(KEY, "browser"), "chrome");
    EXPECT_PRED2(contains, log, "received install configuration");
    // The start event goes first, the identifier event and the end event
    // last; each arrived once.
    std::vector<std::string> order = sent(log), got = arrived(srv);
    ASSERT_GE(order.size(), 3u) << log;
    EXPECT_EQ(order.front(), START);
    EXPECT_EQ(sorted({order.end()[-2], order.end()[-1]}), sorted({CID, END}));
    for (const char *id : {START, CID, END})
        EXPECT_EQ(std::count(got.begin(), got.end(), id), 1) << id;
    EXPECT_EQ(infos(srv, SUCCESS), std::vector<std::string>{"{\"installing\": 1}"});
    check_start_event(srv);
    check_cid_event(srv);
    check_step_events(srv);
    // the configuration event carries the body as it was received
    std::vector<std::string> conf_event = infos(srv, "install_conf_success", "*");
    EXPECT_TRUE(std::any_of(conf_event.begin(), conf_event.end(), [](const std::string &info) {
        return info.rfind("{\"conf\": \"{\"params\"", 0) == 0;
    })) << "no configuration event with the body";
}

// The engine quits on its local HTTP request.
void check_upgrade(void)
{
    e2e_server_t srv(CONF_OK, conf());
    ASSERT_TRUE(srv.ok());
    size_t from = e2e_read(e2e_final_log()).size();
    e2e_run_t r = e2e_setup("--silent");
    EXPECT_EQ(r.rc, 0) << r.err;
    std::string log = e2e_read(e2e_final_log()).substr(from);
    EXPECT_PRED2(contains, log, "UPGRADE->svc->stop_svc ok.");
    for (const char *forced : {"terminating process: vimo_svc.exe", "killing svc",
             "service_stop failed"})
        EXPECT_FALSE(contains(log, forced)) << "the engine was not stopped by its HTTP quit";
    std::vector<std::string> start = infos(srv, START);
    EXPECT_TRUE(start.size() == 1 && contains(start[0], "\"is_upgrade\": 1}")) << log;
    EXPECT_TRUE(has_event(srv, SUCCESS)) << "no success event after the upgrade";
}

void check_settings(void)
{
    for (const char *args : {"--silent --no-analytics", "--remote-install --no-ext-install",
             "--silent --plugin p1"}) {
        SCOPED_TRACE(args);
        e2e_server_t srv(CONF_OK, conf());
        ASSERT_TRUE(srv.ok());
        size_t from = e2e_read(e2e_temp_log()).size();
        e2e_run_t r = e2e_setup(std::string(args) + " --extract");
        EXPECT_EQ(arrived(srv), std::vector<std::string>{});
        EXPECT_EQ(srv.conf_requests().size(), 1u)
            << "configuration not fetched once; exit code " << r.rc << ", log:\n"
            << e2e_read(e2e_temp_log()).substr(std::min(from, e2e_read(e2e_temp_log()).size()));
    }
    {
        SCOPED_TRACE("forced events");
        e2e_server_t srv(CONF_OK, conf());
        ASSERT_TRUE(srv.ok());
        e2e_setup("--remote-install --force-analytics --extract");
        EXPECT_EQ(sent(e2e_read(e2e_temp_log())), (std::vector<std::string>{START, END}));
        EXPECT_EQ(arrived(srv), sorted({START, END}));
    }
    {
        SCOPED_TRACE("--no-rmt-conf");
        e2e_server_t srv(CONF_OK, conf());
        ASSERT_TRUE(srv.ok());
        e2e_setup("--silent --no-rmt-conf --extract");
        EXPECT_EQ(srv.conf_requests().size(), 0u);
    }
}

void check_bad_answers(void)
{
    static const struct {
        e2e_conf_mode mode;
        const char *name, *id, *info; // the configuration event
    } cases[] = {
        {CONF_404, "404", "install_conf_fail", "{\"err\": \"download failed\"}"},
        {CONF_CLOSE, "close", "install_conf_fail", "{\"err\": \"download failed\"}"},
        {CONF_STATUS_ONLY, "status-only", "install_conf_fail", "{\"err\": \"download failed\"}"},
        {CONF_GARBAGE, "garbage", "install_conf_fail", "{\"err\": \"yajl parsing failed\"}"},
        {CONF_SLOW, "slow", "install_conf_success", nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        e2e_server_t srv(c.mode, conf());
        ASSERT_TRUE(srv.ok());
        e2e_run_t r = e2e_setup("--silent --extract");
        EXPECT_EQ(r.rc, 0) << r.err;
        bool seen = c.info ? has_info(srv, c.id, c.info, "*") : has_event(srv, c.id, "*");
        EXPECT_TRUE(seen) << "no " << c.id << " " << (c.info ? c.info : "");
        // the identifier of an earlier run still goes with the events
        EXPECT_TRUE(has_event(srv, START)) << "the start event lacks the stored download identifier";
    }
}

// One server that trickles its body a byte at a time without end and one
// that takes the request and never answers: the fetch gives up at its
// deadline (10 s), counts as a failed download, and the run goes on. From
// the request's arrival to the failure event's, at the server, is about the
// deadline.
void check_holding_servers(void)
{
    for (e2e_conf_mode mode : {CONF_TRICKLE, CONF_HANG}) {
        const char *name = mode == CONF_TRICKLE ? "trickle" : "hang";
        SCOPED_TRACE(name);
        e2e_server_t srv(mode, conf());
        ASSERT_TRUE(srv.ok());
        e2e_remove(e2e_temp_log());
        e2e_run_t r = e2e_setup("--silent --extract");
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_FALSE(e2e_has(e2e_temp_log(), "received install configuration"))
            << "a configuration was taken";
        uint64_t failed = 0;
        for (const e2e_event_t &e : srv.events())
            if (!failed && e.id == "install_conf_fail" && e.info == "{\"err\": \"download failed\"}")
                failed = e.ms;
        std::vector<uint64_t> asked = srv.conf_times();
        ASSERT_TRUE(failed && !asked.empty()) << "no request or no download-failed event";
        std::cout << "server that answers " << name << ": request to failure event "
                  << failed - asked[0] << " ms\n";
        // The deadline runs from before the connection, the server's clock
        // from the request's arrival: a busy machine puts tens of
        // milliseconds between the two (9970 ms seen). A fetch that gives up
        // early (at a phase limit shorter than the deadline) still shows.
        EXPECT_GE(failed - asked[0], 9000u) << "the fetch gave up before its deadline";
    }
}

// A failed step: its events, its report request and its report file.
void check_failed_step(void)
{
    e2e_server_t srv(CONF_OK, conf());
    ASSERT_TRUE(srv.ok());
    e2e_proc_t locker;
    ASSERT_TRUE(locker.start("\"" + e2e_helper("sleeper.exe") + "\" lock \"" +
        e2e_product_dir() + "\\app\\vimo_chrome_ext_" VIMO_VERSION ".crx\""));
    ASSERT_TRUE(locker.wait_output("ready"));
    e2e_run_t r = e2e_setup("--silent");
    EXPECT_EQ(r.rc, -1) << r.err;
    EXPECT_TRUE(has_info(srv, "www_dl_win_install_step_err",
        "{\"step\":\"UPGRADE->svc->extract_svc\", \"err\": \"failed\"}"))
        << "no step-error event";
    EXPECT_TRUE(has_info(srv, "extract_svc", "cannot extract archive"))
        << "no report request for extract_svc";
    std::string dir = e2e_product_dir() + "\\log";
    std::vector<std::string> files = test_list(dir, "*_perr_install_extract_svc.log");
    ASSERT_FALSE(files.empty()) << "no report file for extract_svc";
    std::string text = report_decode(e2e_read(dir + "\\" + files[0]));
    EXPECT_PRED2(contains, text, "perr_install_extract_svc cannot extract archive");
    EXPECT_PRED2(contains, text, "Version: " VIMO_VERSION " win x64");
}

void check_uninstall(void)
{
    e2e_server_t srv(CONF_OK, conf());
    ASSERT_TRUE(srv.ok());
    size_t from = e2e_read(e2e_final_log()).size();
    e2e_run_t r = e2e_run("\"" + e2e_product_dir() + "\\app\\vimo_setup.exe\" --remove-vimo --silent");
    EXPECT_EQ(r.rc, 0) << r.err;
    // The start event, the "init" step's event and the identifier event go
    // first, the end event last.
    std::vector<std::string> order = sent(e2e_read(e2e_final_log()).substr(from));
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(sorted({order[0], order[1], order[2]}), sorted({CID, START, STEP}));
    EXPECT_EQ(order.back(), END);
    std::vector<std::string> got = arrived(srv);
    for (const char *id : {CID, START, STEP, "www_dl_win_uninstall", END})
        EXPECT_NE(std::find(got.begin(), got.end(), id), got.end()) << "no " << id;
    std::vector<std::string> start = infos(srv, START);
    EXPECT_TRUE(start.size() == 1 && contains(start[0], "\"installing\": 0,"));
}

TEST(Network, EventsConfigurationAndReports)
{
    E2E_NEEDS_FRESH_MACHINE();
    e2e_product_guard_t restore;
    e2e_setup_copy();
    {
        SCOPED_TRACE("install with a configuration");
        check_install_with_conf();
    }
    {
        SCOPED_TRACE("upgrade: the engine quits on its HTTP request");
        check_upgrade();
    }
    {
        SCOPED_TRACE("settings that silence or force the events");
        check_settings();
    }
    {
        SCOPED_TRACE("bad answers of the configuration server");
        check_bad_answers();
    }
    {
        SCOPED_TRACE("configuration servers that would hold the installer");
        check_holding_servers();
    }
    {
        SCOPED_TRACE("a failed step");
        check_failed_step();
    }
    {
        SCOPED_TRACE("uninstall");
        check_uninstall();
    }
    e2e_remove("C:\\evil.log");
}

} // namespace
