// Copyright Vimo. Tests of error reports: report requests, enciphered report
// files and their rate limit, the "perr_seq" counter and the plain-text
// reports with the log tail.
#include "util/perr.h"

#include <windows.h>
#include <dbghelp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "build_config.h"
#include "tests/testdata.h"
#include "util/crash.h"
#include "util/file.h"
#include "util/str.h"
#include "util/sysinfo.h"
#include "util/thread.h"
#include "util/win32/proc.h"
#include "util/win32/reg.h"
#include "util/zerr.h"

namespace {

// The shared test sink, under this file's names.
using captured = test_line;
// A reference, not a copy: clearing `lines` empties the very vector that `capture` fills.
std::vector<test_line> &lines = test_lines;
const zerr_sink_fn capture = test_capture;

// Time the report code sees while the fixture is active. SetUp puts it at T0; tests move it to
// cross a limit or to get a new file name.
int64_t fake_now;
int64_t fake_clock(void) { return fake_now; }

// 2015-04-29 12:58:48 UTC.
const int64_t T0 = 1430312328;

// The report server's port when the build sends reports to this machine's
// loopback, as the test build does; 0 otherwise.
int report_loopback_port(void)
{
    std::string host = VIMO_REPORT_HOST;
    if (host.rfind("127.0.0.1", 0) && host.rfind("localhost", 0))
        return 0;
    size_t colon = host.find(':');
    return colon == std::string::npos ? 80 : atoi(host.c_str() + colon + 1);
}

bool fake_no_analytics;
bool no_analytics_hook(void) { return fake_no_analytics; }

// Reads the counter from the registry, where it outlives the process. Tests therefore take a value
// first and compare the difference, not an absolute number.
uint32_t perr_seq(void)
{
    return reg_query_dword(nullptr, "SOFTWARE\\Vimo", "perr_seq");
}

// Each byte is widened before its shift, so a high first byte does not run into the sign bit of an
// int. Bytes 00 00 01 02 give 258.
uint32_t be32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Decodes one report record the way a reader of report files does: the
// magic, the nonce, the big-endian length and Adler-32 (from 0), the key
// from the pass phrase XOR the nonce. Adds failures to the test.
std::string record_decode(const std::string &rec)
{
    // The header takes 28 bytes: 4 of magic, 16 of nonce, 4 of length and 4 of checksum. EXPECT_GE
    // does not leave the function, so the plain test after it keeps the reads below within the
    // buffer.
    EXPECT_GE(rec.size(), 28u);
    if (rec.size() < 28)
        return "";
    const unsigned char *b = (const unsigned char *)rec.data();
    EXPECT_EQ(std::string(rec, 0, 4), std::string("\x92\x1f\x32\xe5", 4));
    uint32_t len = be32(b + 20), sum = be32(b + 24);
    // The length field counts the enciphered text alone, without the header.
    EXPECT_EQ(len + 28, rec.size());
    // OpenSSL 3 keeps RC4 in the legacy provider. Loading one provider explicitly stops the
    // default one from loading by itself, so it is asked for too; MD5 comes from there.
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    const EVP_CIPHER *rc4 = EVP_get_cipherbyname("rc4");
    EXPECT_NE(rc4, nullptr);
    if (!rc4)
        return "";
    // The pass phrase is given as 16 hex digits, two for each of these 8 bytes.
    unsigned char pass[8];
    const char *hex = VIMO_PERR_PASSPHRASE;
    for (int i = 0; i < 8; i++) {
        unsigned v;
        sscanf(hex + 2 * i, "%2x", &v);
        pass[i] = (unsigned char)v;
    }
    unsigned char key[EVP_MAX_KEY_LENGTH] = {}, iv[EVP_MAX_IV_LENGTH];
    // The key is derived without salt in 100 rounds of MD5; the return value is the key length, 16
    // bytes. RC4 uses no initialisation vector, which is why `iv` is filled here but not passed
    // on.
    EXPECT_EQ(EVP_BytesToKey(rc4, EVP_md5(), nullptr, pass, 8, 100, key, iv), 16);
    // The nonce sits at bytes 4 to 19 of the record. Mixing it in gives a different key stream for
    // each nonce although the pass phrase is fixed.
    for (int i = 0; i < 16; i++)
        key[i] ^= b[4 + i];
    // RC4 is a stream cipher, so the plain text is exactly as long as the enciphered part.
    std::string plain(rec.size() - 28, '\0');
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EXPECT_EQ(EVP_DecryptInit_ex(ctx, rc4, nullptr, key, nullptr), 1);
    EXPECT_EQ(EVP_DecryptUpdate(ctx, (unsigned char *)&plain[0], &n, b + 28,
        (int)plain.size()), 1);
    EXPECT_EQ(EVP_DecryptFinal_ex(ctx, (unsigned char *)&plain[0] + n, &m), 1);
    EVP_CIPHER_CTX_free(ctx);
    plain.resize((size_t)(n + m));
    // The checksum covers the plain text, so a wrong key or nonce shows up here even though RC4
    // itself reports no failure.
    EXPECT_EQ(adler32(0, (const Bytef *)plain.data(), (uInt)plain.size()), sum);
    return plain;
}

// Formats a time in UTC the way report file names carry it: T0 becomes "20150429_125848".
std::string stamp(int64_t t)
{
    __time64_t t64 = t;
    struct tm tm;
    _gmtime64_s(&tm, &t64);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y%m%d_%H%M%S", &tm);
    return buf;
}

// The name is copied into `s` before the buffer behind it is freed.
std::string host_name(void)
{
    char *h = nullptr;
    std::string s = computer_name(&h);
    str_free(&h);
    return s;
}

// Looks for a captured line with exactly this text. The line's flags are first cut down to the
// 0xff0000 bits, the level and L_PERR, so `flags` must hold no other bit or nothing can match.
// L_PERR itself has to agree: leaving it out asks for a line without it.
bool logged(int flags, const std::string &msg)
{
    for (auto &l : lines) {
        if (l.msg == msg && (l.flags & (0xff0000 | L_MASK | L_PERR)) == flags)
            return true;
    }
    return false;
}

// Lists the captured lines for a failure message. Streamed after an EXPECT, it is evaluated just
// when the check fails.
std::string dump_log(void)
{
    std::string s;
    for (auto &l : lines)
        s += sv_fmt("%x %s\n", l.flags, l.msg.c_str());
    return s;
}

// Gives each test a directory, a fixed clock, default hooks and an empty capture list. The tests
// compare whole directory listings and exact counts, so leftovers from an earlier test would break
// them.
class PerrTest : public testing::Test {
  protected:
    void SetUp() override
    {
        // The report requests must find nobody there (another suite's
        // stand-in server would take them).
        if (int port = report_loopback_port()) {
            // A fatal failure in SetUp keeps the test body from running.
            ASSERT_EQ(test_port_taken(port), "");
        }
        dir = scratch_dir();
        lines.clear();
        // TearDown removes the sink by the same function and null argument, so the two calls must
        // stay in step.
        zerr_sink_add(10, 7 | L_PERR, capture, nullptr);
        fake_now = T0;
        perr_time_source_set(fake_clock);
        fake_no_analytics = false;
        // The hooks are cleared first, then the one hook the fixture needs is put in; tests add
        // others on top.
        perr_hooks = perr_hooks_t{};
        perr_hooks.no_analytics = no_analytics_hook;
        // "install" becomes the middle part of the file names and the first word of the records,
        // as in "perr_install_admin".
        perr_files_enable("install", dir.c_str());
    }
    void TearDown() override
    {
        zerr_sink_del(capture, nullptr);
        perr_time_source_set(nullptr);
        perr_hooks = perr_hooks_t{};
    }
    std::string dir;
};

TEST_F(PerrTest, ReportLineWritesAnEncipheredFileAndARequest)
{
    uint32_t seq = perr_seq();
    // perr() returns -1 even though the report is made, as the file and counter checks below show.
    EXPECT_EQ(perr(ZM_INSTALL, "admin", "need %s permissions", "admin"), -1);
    EXPECT_TRUE(logged(ZM_INSTALL | L_ERR | L_PERR, "perr admin need admin permissions"))
        << dump_log();
    char *url = nullptr;
    str_fmt(&url, "perr http://%s/client_cgi/perr?id=admin&info=need+admin+permissions"
        "&ver=1.7.697&build=%3.s", VIMO_REPORT_HOST, build_info());
    EXPECT_TRUE(logged(ZM_INSTALL | L_NOTICE, url)) << dump_log();
    str_free(&url);
    std::string name = stamp(T0) + "_perr_install_admin.log";
    ASSERT_EQ(test_list(dir, "*"), std::vector<std::string>{name});
    // The record holds the report name and message on one line, then the build description and a
    // newline.
    EXPECT_EQ(record_decode(test_read_file(dir + "/" + name)),
        std::string("perr_install_admin need admin permissions\n") + build_info() + "\n");
    EXPECT_EQ(perr_seq(), seq + 1);
    // tests/perr_decode_test.sh reads the file with tools/perr_decode.py.
    if (const char *keep = getenv("VIMO_PERR_TEST_KEEP")) {
        ASSERT_EQ(mkdir_p(keep, 0777), 0);
        // FALSE lets the copy replace a file kept from an earlier run.
        EXPECT_TRUE(CopyFileA((dir + "/" + name).c_str(), (std::string(keep) + "/" + name).c_str(),
            FALSE));
    }
}

// At namespace scope because the fatal handler is a plain function pointer, and a lambda that
// captures anything cannot become one.
int fatal_calls;

TEST_F(PerrTest, NoLogLineEndsTheProgramThroughTheFileSink)
{
    zerr_fatal_fn old = zerr_fatal_handler_get();
    zerr_fatal_handler_set([] { fatal_calls++; });
    // Every level, EMERGENCY included, with the report-file sink registered.
    for (int level = L_EMERG; level <= L_DEBUG; level++)
        zerr(ZM_INSTALL | level | L_FORCE, "line at level %d", level);
    // The old handler goes back before the checks, so a failing check cannot leave the counting
    // one installed.
    zerr_fatal_handler_set(old);
    EXPECT_EQ(fatal_calls, 0);
    // None of these lines carries L_PERR, so the report-file sink has nothing to write. The last
    // check shows that the lines did reach the sinks.
    EXPECT_EQ(test_list(dir, "*.log").size(), 0u);
    EXPECT_TRUE(logged(ZM_INSTALL | L_EMERG, "line at level 0")) << dump_log();
}

TEST_F(PerrTest, ReportLineShapes)
{
    // A line without a message names the report alone; lines that are not
    // report lines, and empty identifiers, write nothing.
    zerr_perr(ZM_INSTALL, "lonely", 1, 0, "");
    // This text lacks the "perr " start; the next one has it, but two spaces in a row leave the
    // identifier between them empty.
    zerr(ZM_INSTALL | L_ERR | L_PERR, "not a report line");
    zerr(ZM_INSTALL | L_ERR | L_PERR, "perr  empty identifier");
    // Logged under ZM_UTIL, yet the file is named "perr_install_spaced": the name comes from
    // perr_files_enable(), not from the line's module. The double space and the newline must come
    // through unchanged.
    zerr_perr(ZM_UTIL, "spaced", 1, 0, "a  b\nc");
    std::vector<std::string> files = test_list(dir, "*");
    ASSERT_EQ(files.size(), 2u) << dump_log();
    EXPECT_EQ(record_decode(test_read_file(dir + "/" + stamp(T0) + "_perr_install_lonely.log")),
        std::string("perr_install_lonely\n") + build_info() + "\n");
    EXPECT_EQ(record_decode(test_read_file(dir + "/" + stamp(T0) + "_perr_install_spaced.log")),
        std::string("perr_install_spaced a  b\nc\n") + build_info() + "\n");
}

TEST_F(PerrTest, RateLimitTwoFilesPerIdentifierIn600Seconds)
{
    // Steps run in order against the same directory, so each result depends on the files written
    // before it. Times are seconds after T0.
    struct step {
        int64_t at;
        const char *id;
        bool written;
    } steps[] = {
        {0, "rl", true},
        {1, "rl", true},
        {2, "rl", false},   // the older file is 2 s old
        {3, "rl_other", true},
        {599, "rl", false}, // 599 s
        {600, "rl", true},  // 600 s after the older file
        {601, "rl", true},  // 600 s after the file at 1
        {602, "rl", false},
    };
    // The refusal is logged at L_INFO under ZM_SVC_LIB, so that module's threshold is set to let
    // it through and put back after the loop.
    int32_t saved = zerr_thresholds[ZM_INDEX(ZM_SVC_LIB)];
    zerr_thresholds[ZM_INDEX(ZM_SVC_LIB)] = L_INFO;
    for (auto &s : steps) {
        fake_now = T0 + s.at;
        lines.clear();
        // Read again at each step, because the counter must grow by one for a written file and
        // stay put for a refused one.
        uint32_t seq = perr_seq();
        perr(ZM_INSTALL, s.id, "rate");
        std::string path = dir + "/" + stamp(fake_now) + "_perr_install_" + s.id + ".log";
        EXPECT_EQ(file_exists(path.c_str()), s.written) << s.at << " " << s.id;
        EXPECT_EQ(perr_seq(), seq + (s.written ? 1 : 0)) << s.at;
        // The refusal line must appear exactly when no file was written: both sides of the
        // comparison are checked, so a stray message fails too.
        EXPECT_EQ(logged(ZM_SVC_LIB | L_INFO, std::string("zconsole ") + s.id +
            " aborted, recent previous dump"), !s.written) << s.at << dump_log();
    }
    zerr_thresholds[ZM_INDEX(ZM_SVC_LIB)] = saved;
    // The four files are those from 0, 1, 600 and 601. At 602 the files from 600 and 601 are both
    // recent, so that step is refused.
    EXPECT_EQ(test_list(dir, "*_perr_install_rl.log").size(), 4u);
}

// File names resolve to whole seconds, so two reports with one identifier at T0 want the same
// path. The first file stays as it was and the second report does not count, although the rate
// limit would have let it through.
TEST_F(PerrTest, SameSecondFindsThePathTaken)
{
    uint32_t seq = perr_seq();
    perr(ZM_INSTALL, "dup", "first");
    perr(ZM_INSTALL, "dup", "second");
    ASSERT_EQ(test_list(dir, "*").size(), 1u);
    EXPECT_EQ(record_decode(test_read_file(dir + "/" + stamp(T0) + "_perr_install_dup.log")),
        std::string("perr_install_dup first\n") + build_info() + "\n");
    EXPECT_EQ(perr_seq(), seq + 1);
}

TEST_F(PerrTest, NoAnalyticsKeepsTheLineAndTheFile)
{
    fake_no_analytics = true;
    perr(ZM_INSTALL, "quiet", "message");
    EXPECT_TRUE(logged(ZM_INSTALL | L_ERR | L_PERR, "perr quiet message"));
    // The whole log is searched for the start of a request line, so a request with any identifier
    // or parameters would be noticed.
    for (auto &l : lines)
        EXPECT_NE(l.msg.rfind("perr http://", 0), 0u) << l.msg;
    EXPECT_EQ(test_list(dir, "*_perr_install_quiet.log").size(), 1u);
    lines.clear();
    // With analytics off, a request sent directly leaves no trace in the log either.
    perr_send(ZM_INSTALL, "www_dl_win_install_end", nullptr, 0);
    EXPECT_TRUE(lines.empty()) << dump_log();
}

TEST_F(PerrTest, ThreadsEncodeIndependently)
{
    // Static, so the identifiers passed as thread arguments stay valid for as long as the threads
    // run. They differ, which keeps the rate limit and the one-second file names from interfering.
    static const char *const ids[] = {"thread_a", "thread_b", "thread_c"};
    std::vector<thread_t *> threads;
    for (const char *id : ids) {
        threads.push_back(thread_create([](void *arg) -> int {
            zerr_perr(ZM_INSTALL, (const char *)arg, 1, 0, "from %s", (const char *)arg);
            return 0;
        }, (void *)id));
    }
    // The files are read after every thread has ended, so a record still being written cannot be
    // seen.
    for (thread_t *t : threads)
        thread_join(t);
    for (const char *id : ids) {
        std::string name = std::string("perr_install_") + id;
        EXPECT_EQ(record_decode(test_read_file(dir + "/" + stamp(T0) + "_" + name + ".log")),
            name + " from " + id + "\n" + build_info() + "\n");
    }
}

TEST_F(PerrTest, RequestUrlKeysInOrder)
{
    // Static, because the hooks below are lambdas turned into plain function pointers and can
    // capture nothing.
    static const char *dl;
    static int hook_cid;
    perr_hooks.download_id = [] { return dl; };
    perr_hooks.client_id = [] { return hook_cid; };
    std::string build = sv_fmt("&ver=1.7.697&build=%3.s", build_info());
    std::string base = std::string("http://") + VIMO_REPORT_HOST + "/client_cgi/perr?id=";
    // The first case passes cid 0 and gets 42 from the hook; the second passes 5, which wins over
    // the hook, and its empty download identifier is left out. The third has no client identifier
    // at all and shows that an empty info still yields "&info=", while a null one yields no key.
    // Spaces become "+", other escapes use lower-case hex, and commas and full stops stay.
    struct {
        const char *id, *dl, *info;
        int cid, hook_cid;
        std::string want;
    } cases[] = {
        {"www_dl_win_install_step_err", "d 1/x", "{\"step\": \"a,b.c\", \"err\": 7}", 0, 42,
            "www_dl_win_install_step_err&track_download_id=d+1%2fx&cid=42"
            "&info=%7b%22step%22%3a+%22a,b.c%22,+%22err%22%3a+7%7d"},
        {"e", "", nullptr, 5, 42, "e&cid=5"},
        {"e", nullptr, "", 0, 0, "e&info="},
        {"a b", "id", nullptr, 0, 0, "a+b&track_download_id=id"},
    };
    for (auto &c : cases) {
        dl = c.dl;
        hook_cid = c.hook_cid;
        char *url = nullptr;
        EXPECT_EQ(perr_url(&url, c.id, c.info, c.cid), base + c.want + build);
        str_free(&url);
    }
    // Without hooks: no download identifier and no client identifier.
    perr_hooks = perr_hooks_t{};
    lines.clear();
    perr_send(ZM_INSTALL, "www_dl_win_install_end", nullptr, 0);
    EXPECT_TRUE(logged(ZM_INSTALL | L_NOTICE, "perr " + base + "www_dl_win_install_end" +
        build)) << dump_log();
}

// The text report: header, build description and the host, then the tail.
std::string report_head(const char *name, const char *msg)
{
    // Nothing is put between the build description and "Hostname:", whereas an enciphered record
    // adds a newline after the description.
    return std::string(name) + " " + msg + "\n" + build_info() + "Hostname: " + host_name() +
        "\nupx: yes\n\n";
}

// Kept at namespace scope for the plain hook function. The pointer it hands out holds until
// `the_log` is next assigned.
std::string the_log;
const char *log_path_hook(void) { return the_log.c_str(); }

TEST_F(PerrTest, ReportCarriesTheLogTail)
{
    // 5000 bytes whose first line is long: the partial first line goes.
    std::string log = std::string(100, 'x') + "\n";
    for (int i = 0; log.size() < 5000; i++)
        log += sv_fmt("line %04d %s\n", i, std::string(40, 'a' + i % 26).c_str());
    // The first line takes 101 bytes and each later one 51. After 96 of them the log has 4997
    // bytes, so the cut leaves "lin" of the next line at the end; the report must carry that
    // fragment as it is.
    log.resize(5000);
    the_log = dir + "/install.log";
    ASSERT_EQ(file_write_all(the_log.c_str(), log.data(), (int64_t)log.size(), "wb"), 0);
    perr_hooks.log_path = log_path_hook;
    uint32_t seq = perr_seq();
    // The last two arguments ask for the log tail and for a minidump.
    ASSERT_EQ(report_write(ZM_INSTALL, dir.c_str(), "install_failed", "install failed report", 1, 0), 0);
    std::string base = dir + "/" + stamp(T0) + "_install_failed";
    EXPECT_EQ(test_read_file(base + ".log"), report_head("install_failed", "install failed report") +
        "last 128KB of log file:\n" + log.substr(101) + "\n");
    EXPECT_FALSE(file_exists((base + ".dmp").c_str()));
    EXPECT_EQ(perr_seq(), seq + 1);
}

TEST_F(PerrTest, LongLogTailIsCutAtALineStart)
{
    std::string log;
    for (int i = 0; log.size() < 200000; i++)
        log += sv_fmt("%06d %s\n", i, std::string(90, 'k').c_str());
    the_log = dir + "/install.log";
    ASSERT_EQ(file_write_all(the_log.c_str(), log.data(), (int64_t)log.size(), "wb"), 0);
    perr_hooks.log_path = log_path_hook;
    ASSERT_EQ(report_write(ZM_INSTALL, dir.c_str(), "big", "m", 1, 0), 0);
    std::string tail = log.substr(log.size() - 131071);
    tail = tail.substr(tail.find('\n') + 1);
    EXPECT_EQ(test_read_file(dir + "/" + stamp(T0) + "_big.log"),
        report_head("big", "m") + "last 128KB of log file:\n" + tail + "\n");
}

TEST_F(PerrTest, ReportWithoutLogSaysSo)
{
    // No current log, and a log that cannot be read.
    ASSERT_EQ(report_write(ZM_INSTALL, dir.c_str(), "nolog", "m", 1, 0), 0);
    EXPECT_EQ(test_read_file(dir + "/" + stamp(T0) + "_nolog.log"),
        report_head("nolog", "m") + "failed to get last 128KB of log file:\n");
    the_log = dir + "/missing.log";
    perr_hooks.log_path = log_path_hook;
    // One second later, so that the second report gets a file name of its own.
    fake_now = T0 + 1;
    ASSERT_EQ(report_write(ZM_INSTALL, dir.c_str(), "nolog", "m", 1, 0), 0);
    EXPECT_EQ(test_read_file(dir + "/" + stamp(T0 + 1) + "_nolog.log"),
        report_head("nolog", "m") + "failed to get last 128KB of log file:\n");
}

// Without the tail the report ends after the header: not even the "last 128KB" heading is written.
// It still counts.
TEST_F(PerrTest, ReportWithoutTail)
{
    uint32_t seq = perr_seq();
    ASSERT_EQ(report_write(ZM_INSTALL, dir.c_str(), "uninstall", "uninstall report", 0, 0), 0);
    EXPECT_EQ(test_read_file(dir + "/" + stamp(T0) + "_uninstall.log"),
        report_head("uninstall", "uninstall report"));
    EXPECT_EQ(perr_seq(), seq + 1);
}

TEST_F(PerrTest, UncreatableReportCountsNothing)
{
    uint32_t seq = perr_seq();
    EXPECT_EQ(report_write(ZM_INSTALL, (dir + "/missing").c_str(), "x", "m", 0, 0), -1);
    EXPECT_EQ(perr_seq(), seq);
    // A report-line file that cannot be created still counts.
    perr_files_enable("install", (dir + "/missing").c_str());
    perr(ZM_INSTALL, "nodir", "m");
    EXPECT_EQ(perr_seq(), seq + 1);
    bool found = false;
    // What follows the colon is the system's own error text, so the search is for the beginning of
    // the line alone.
    std::string want = "could not open " + dir + "/missing/" + stamp(T0) + "_perr_install_nodir.log: ";
    for (auto &l : lines)
        found |= l.msg.rfind(want, 0) == 0 && (l.flags & (0xff0000 | L_MASK)) == (ZM_UTIL_FILE | L_ERR);
    EXPECT_TRUE(found) << dump_log();
}

TEST_F(PerrTest, DumpNextToTheReport)
{
    // Only its place and its start are looked at: a small dump will do.
    unsigned full = minidump_type;
    // Puts the dump type back when the test leaves its scope, including an early return from a
    // failed ASSERT.
    test_defer full_again{[full] { minidump_type = full; }};
    minidump_type = MiniDumpNormal;
    ASSERT_EQ(report_write(ZM_INSTALL, dir.c_str(), "dumped", "m", 0, 1), 0);
    std::string base = dir + "/" + stamp(T0) + "_dumped";
    EXPECT_TRUE(logged(ZM_INSTALL | L_NOTICE, "Starting minidump " + base + ".dmp"));
    EXPECT_TRUE(logged(ZM_INSTALL | L_NOTICE, "Finished minidump " + base + ".dmp"));
    // "MDMP" is the signature at the start of every minidump file.
    EXPECT_EQ(test_read_file(base + ".dmp").substr(0, 4), "MDMP") << dump_log();
    EXPECT_EQ(test_read_file(base + ".log"), report_head("dumped", "m"));
}

} // namespace
