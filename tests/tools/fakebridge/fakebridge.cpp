// Scripted stand-in of the command bridge's command functions (see README.md).
#include "fakebridge.h"

#include <fcntl.h>
#include <malloc.h>
#include <map>
#include <mutex>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "kzam_bridge.h"
#include "kzam_metrics.h"
#include "kzam_policy.h"

namespace {

// One scripted reply per command code. A code with no script line gets these defaults: rc 0, no
// delay, no text or record, len -1 (use the record's own size), and both flags off.
struct Answer {
    int rc = 0;
    int delayMs = 0;
    std::string text;
    std::string record;
    long long len = -1;
    // Read only by am_set_global_config, which raises the caller's changed flag when this is true.
    bool changed = false;
    // Makes TextOut return a block with no NUL byte anywhere in it.
    bool unterminated = false;
};

// Guards g_script, g_mtime and g_size. Enter and fakebridge_reset take it, and LoadScript runs
// only while it is held.
std::mutex g_mutex;
std::map<unsigned, Answer> g_script;
struct timespec g_mtime = {0, 0};
// Size and modification time of the script as last parsed. A size of -1 never matches a real file,
// so the next LoadScript parses the file again.
off_t g_size = -1;

// Value of one hex digit in either case, or -1; callers check for -1 before combining digits.
int Hex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Turns "%XX" into that byte and copies everything else as it is. Tokens are split on whitespace
// and '#' starts a comment, so a text holding either must spell them as "%20" or "%23". For
// example, "a%20b" gives "a b", while "%4" at the end or "%zz" stays literal.
std::string Unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(Hex(s[i + 1]) << 4 | Hex(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Reads digit pairs; an odd trailing digit is dropped, so "41424" gives two bytes.
std::string FromHex(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<char>(Hex(s[i]) << 4 | Hex(s[i + 1])));
    return out;
}

// Parses FAKEBRIDGE_SCRIPT into g_script; the caller holds g_mutex. Each line is "<decimal code>
// key=value ...". An unset variable or a file that cannot be stat'ed empties the script, so every
// code falls back to the defaults.
void LoadScript()
{
    const char *path = getenv("FAKEBRIDGE_SCRIPT");
    struct stat st;
    if (!path || stat(path, &st) != 0) {
        g_script.clear();
        g_size = -1;
        return;
    }
    // The file is unchanged since the last parse, so the cached script is kept. Edits are picked
    // up on the first call after the size or timestamp changes.
    if (st.st_size == g_size && st.st_mtim.tv_sec == g_mtime.tv_sec && st.st_mtim.tv_nsec == g_mtime.tv_nsec)
        return;
    g_size = st.st_size;
    g_mtime = st.st_mtim;
    // Cleared before opening, so a file that stats but cannot be opened leaves an empty script and
    // is cached as parsed until it changes.
    g_script.clear();
    FILE *f = fopen(path, "r");
    if (!f)
        return;
    char line[65536];
    while (fgets(line, sizeof line, f)) {
        // Everything after '#' is a comment and is cut off before tokenizing.
        char *hash = strchr(line, '#');
        if (hash)
            *hash = 0;
        char *save = nullptr;
        char *tok = strtok_r(line, " \t\r\n", &save);
        if (!tok)
            continue;
        Answer a;
        // The first token is the code in decimal; a token that is not a number yields code 0.
        unsigned code = static_cast<unsigned>(strtoul(tok, nullptr, 10));
        while ((tok = strtok_r(nullptr, " \t\r\n", &save))) {
            std::string kv(tok);
            size_t eq = kv.find('=');
            // Tokens without '=' are skipped, as are keys not listed below.
            if (eq == std::string::npos)
                continue;
            std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
            if (k == "rc")
                a.rc = atoi(v.c_str());
            else if (k == "delay_ms")
                a.delayMs = atoi(v.c_str());
            else if (k == "text")
                a.text = Unescape(v);
            else if (k == "hex")
                a.record = FromHex(v);
            else if (k == "len")
                a.len = atoll(v.c_str());
            else if (k == "changed")
                a.changed = v == "1";
            else if (k == "unterminated")
                a.unterminated = v == "1";
        }
        // A later line with the same code replaces the earlier one as a whole; fields are not
        // merged.
        g_script[code] = a;
    }
    fclose(f);
}

std::string JsonString(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

// Lowercase hex of len bytes; a null pointer or a len of zero or less gives "".
std::string HexOf(const void *p, int len)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (int i = 0; p && i < len; ++i) {
        s.push_back(d[b[i] >> 4]);
        s.push_back(d[b[i] & 15]);
    }
    return s;
}

// wxString to UTF-8 std::string, so policies and requests can be journaled as JSON text.
std::string Utf8(const wxString &s) { return std::string(s.utf8_str()); }

// One call: journal line, script lookup, delay. false while the channel is stopping.
bool Enter(unsigned code, const char *fn, const char *vm, const void *body, int len, const std::string &extra,
           Answer &answer)
{
    // While the channel is stopping, nothing is journaled or delayed and the caller returns -1.
    if (kzam_stop_flag_get())
        return false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // The script is checked on every call, so a test can rewrite it between commands.
        LoadScript();
        auto it = g_script.find(code);
        // Copied while the lock is held, so a concurrent reload cannot change the answer in use.
        answer = it == g_script.end() ? Answer() : it->second;
        const char *journal = getenv("FAKEBRIDGE_JOURNAL");
        if (journal) {
            struct timespec ts;
            clock_gettime(CLOCK_REALTIME, &ts);
            // One JSON object per line: "t" is the realtime clock in nanoseconds, "body" is the
            // hex of the payload, and extra must start with a comma when not empty.
            std::string line = "{\"t\":" + std::to_string(ts.tv_sec * 1000000000LL + ts.tv_nsec) +
                               ",\"code\":" + std::to_string(code) + ",\"fn\":" + JsonString(fn) +
                               ",\"vm\":" + JsonString(vm ? vm : "") + ",\"body\":" + JsonString(HexOf(body, len)) +
                               ",\"len\":" + std::to_string(len) + extra + "}\n";
            // Opened for each call with O_APPEND and written in a single write, so lines from
            // concurrent calls land whole. An unset FAKEBRIDGE_JOURNAL skips journaling.
            int fd = open(journal, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd >= 0) {
                if (write(fd, line.data(), line.size()) < 0)
                    perror("fakebridge journal");
                close(fd);
            }
        }
    }
    // Sleeps after the lock is released, so a delayed code does not hold up calls on other
    // threads.
    if (answer.delayMs > 0)
        usleep(static_cast<useconds_t>(answer.delayMs) * 1000);
    return true;
}

// Returns -1 while stopping, otherwise the scripted rc, which a script may also set to -1.
int Simple(unsigned code, const char *fn, const char *vm, const void *body = nullptr, int len = 0,
           const std::string &extra = "")
{
    Answer a;
    if (!Enter(code, fn, vm, body, len, extra, a))
        return -1;
    return a.rc;
}

int TextAnswer(unsigned code, const char *fn, const char *vm, const void *body, int len, wxString &answer,
               const std::string &extra = "")
{
    Answer a;
    if (!Enter(code, fn, vm, body, len, extra, a))
        return -1;
    // The scripted text is decoded from UTF-8 and stored in the out-string whatever rc is.
    answer = wxString::FromUTF8(a.text.data(), a.text.size());
    return a.rc;
}

// Returns a malloc'd copy of the scripted record for the caller to free, or nullptr when none is
// scripted. When the record holds 4 bytes at lenOffset, those bytes are overwritten in host order
// with len, or with the record size when len is -1. Example: a 16-byte record with offset 4 and no
// len gets 16 in bytes 4 to 7.
void *Record(const Answer &a, size_t lenOffset)
{
    if (a.record.empty())
        return nullptr;
    void *rec = malloc(a.record.size());
    memcpy(rec, a.record.data(), a.record.size());
    if (lenOffset + 4 <= a.record.size()) {
        uint32_t len = a.len >= 0 ? static_cast<uint32_t>(a.len) : static_cast<uint32_t>(a.record.size());
        memcpy(static_cast<char *>(rec) + lenOffset, &len, 4);
    }
    return rec;
}

// Returns a malloc'd string the caller owns, or nullptr when neither text nor hex is scripted. A
// record without text still yields an empty string.
void *TextOut(const Answer &a)
{
    if (a.text.empty() && a.record.empty())
        return nullptr;
    if (a.unterminated) {
        // No NUL anywhere in the block, its slack included.
        char *t = static_cast<char *>(malloc(a.text.size() + 1));
        // Fills the whole usable size of the allocation and not just the requested bytes, so
        // scanning for a NUL finds none even in the allocator's slack.
        memset(t, 'x', malloc_usable_size(t));
        memcpy(t, a.text.data(), a.text.size());
        return t;
    }
    char *t = static_cast<char *>(malloc(a.text.size() + 1));
    // Copies size()+1 bytes, taking the NUL that std::string keeps after its data.
    memcpy(t, a.text.data(), a.text.size() + 1);
    return t;
}

} // namespace

void fakebridge_fill_metrics(KzaPluginAm::CMetricsEvent &doc)
{
    // Fixed root times: 1 s and 4 s in microseconds, so the elapsed time of 3 s matches their
    // difference.
    doc.startTimeInUs = 1000000;
    doc.currentTimeInUs = 4000000;
    doc.elapsedTimeInSec = 3;
    doc.KzspState = 0;
    // Clears the null mark of each member set above, given by its address.
    for (const void *m : {(const void *)&doc.startTimeInUs, (const void *)&doc.currentTimeInUs,
                          (const void *)&doc.elapsedTimeInSec, (const void *)&doc.KzspState})
        doc.SetAttributeNull(m, false);
    doc.IM.evtPostClose = 11;
    doc.IM.SetAttributeNull(&doc.IM.evtPostClose, false);
    doc.Sensor.metricsReport = "sensor <report> \"x\"";
    doc.Sensor.SetAttributeNull(&doc.Sensor.metricsReport, false);
    // SetMetrics pairs for nested items: the file-scan failure counter and its local-deny child,
    // and the manual task counter.
    doc.AM.realtimeScan.ScanFileFail.SetMetrics(7, 70);
    doc.AM.realtimeScan.ScanFileFail.LocalAccessDeny.SetMetrics(3, 30);
    doc.AM.manualScan.ManualScanTaskCreate.SetMetrics(1, 5);
    doc.Platform.AM.OdsScan.numOfQueuedTask = 2;
    doc.Platform.AM.OdsScan.SetAttributeNull(&doc.Platform.AM.OdsScan.numOfQueuedTask, false);
    doc.Platform.ThreadPoolEvent.singleThreadPool.minAllowedThreads = 1;
    doc.Platform.ThreadPoolEvent.singleThreadPool.SetAttributeNull(
        &doc.Platform.ThreadPoolEvent.singleThreadPool.minAllowedThreads, false);
    // Every timing item, as a filler copies a dispatcher record: slot k of event n of each
    // group, through the module lookup.
    KzaPluginAm::CProviderCommonMetrics *groups[] = {
        &doc.Platform.EventProvider.Sync.FileEvents,     &doc.Platform.EventProvider.Sync.ProcessEvents,
        &doc.Platform.EventProvider.Sync.NetworkEvents,  &doc.Platform.EventProvider.Async.FileEvents,
        &doc.Platform.EventProvider.Async.ProcessEvents, &doc.Platform.EventProvider.Async.NetworkEvents};
    // One pass per entry of groups, six in all. Group g gets g*1000 and g*2000 as its own pair and
    // g and g*2 as its other-ns pair, so every group differs from the others.
    for (size_t g = 0; g < 6; ++g) {
        groups[g]->SetMetrics(static_cast<long long>(g) * 1000, static_cast<long long>(g) * 2000);
        groups[g]->SetOtherNsMetrics(static_cast<long long>(g), static_cast<long long>(g) * 2);
        for (size_t n = 0; n < groups[g]->EventCount(); ++n) {
            KzaPluginAm::CProviderLinuxPluginMetricsEvent *ev = groups[g]->Event(n);
            // Base of event n in group g: group 2, event 3 gives 20300. Its slot k then gets
            // base+10k and base+10k+1, so slot 4 holds 20340 and 20341, and any value traces back
            // to its group, event and slot.
            long long base = static_cast<long long>(g * 10000 + n * 100);
            ev->SetMetrics(base, base + 1);
            ev->SetOtherNsMetrics(base + 2, base + 3);
            for (size_t k = 0; k < 7; ++k) {
                ev->SlotChild(k)->SetMetrics(base + static_cast<long long>(k) * 10,
                                             base + static_cast<long long>(k) * 10 + 1);
                ev->SlotChild(k)->SetOtherNsMetrics(0, static_cast<long long>(k));
            }
        }
    }
}

// The size of -1 forces the next Enter to reparse the script even if the file is unchanged.
void fakebridge_reset()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_size = -1;
    g_script.clear();
}

int am_set_global_config(KzaPluginAm::CAmGlobalConfig &cfg, int *changed, int from_agent)
{
    Answer a;
    // Journals the pushed flag, whether the caller passed a changed pointer, and the policy text.
    std::string extra = ",\"pushed\":" + std::to_string(from_agent) + ",\"changed_arg\":" + (changed ? "1" : "0") +
                        ",\"policy\":" + JsonString(Utf8(cfg.toString()));
    if (!Enter(1, __func__, nullptr, nullptr, 0, extra, a))
        return -1;
    // Only ever set to 1. Without a scripted changed=1, the caller's value is left untouched.
    if (changed && a.changed)
        *changed = 1;
    return a.rc;
}

int am_set_vm_config(KzAm_VmId &vm, KzaPluginAm::CAmVmConfig &cfg, int from_agent)
{
    std::string extra = ",\"pushed\":" + std::to_string(from_agent) + ",\"policy\":" + JsonString(Utf8(cfg.toString()));
    // The VM id goes into the journal's "vm" field, and the policy is journaled as text.
    return Simple(2, __func__, vm, nullptr, 0, extra);
}

int am_scan_enqueue_scheduled(KzAm_VmId &vm) { return Simple(3, __func__, vm); }
int am_scan_enqueue_manual(KzAm_VmId &vm) { return Simple(4, __func__, vm); }

int am_scan_sync_manual(KzAm_VmId &vm, wxString &request, wxString &response)
{
    // The request is journaled; the response comes from the scripted text.
    return TextAnswer(5, __func__, vm, nullptr, 0, response, ",\"request\":" + JsonString(Utf8(request)));
}

int am_scan_cancel(KzAm_VmId &vm) { return Simple(6, __func__, vm); }

int am_scan_get_status(KzAm_VmId &vm, KzaPluginAm::CAmStatus &st)
{
    Answer a;
    if (!Enter(7, __func__, vm, nullptr, 0, "", a))
        return -1;
    // Fixed status values are written whenever the channel is not stopping, whatever rc is
    // scripted.
    st.scanFlag = true;
    st.scanStatus = 3;
    st.scanType = 1;
    st.imScanStatus = 2;
    st.imScanType = 1;
    st.rcScanStatus = 5;
    st.sapAdapterOutOfDate = true;
    st.driverOfflineReason = 7;
    st.driverFallback = true;
    for (const void *m : {(const void *)&st.scanFlag, (const void *)&st.scanStatus, (const void *)&st.scanType,
                          (const void *)&st.imScanStatus, (const void *)&st.imScanType, (const void *)&st.rcScanStatus,
                          (const void *)&st.sapAdapterOutOfDate, (const void *)&st.driverOfflineReason,
                          (const void *)&st.driverFallback})
        st.SetAttributeNull(m, false);
    return a.rc;
}

int am_update_engine() { return Simple(8, __func__, nullptr); }
int am_update_pattern() { return Simple(9, __func__, nullptr); }

int am_get_kzva_status(KzaPluginAm::CKzvaStatus &st)
{
    Answer a;
    if (!Enter(10, __func__, nullptr, nullptr, 0, "", a))
        return -1;
    // The modules-ready flag is set and marked present on every call that is not stopping,
    // whatever rc is.
    st.kzamModulesReady = true;
    st.SetAttributeNull(&st.kzamModulesReady, false);
    return a.rc;
}

int am_delete_vm(KzAm_VmId &vm) { return Simple(11, __func__, vm); }
int am_stop_vm(KzAm_VmId &vm) { return Simple(12, __func__, vm); }
int am_vmotion_save(KzAm_VmId &vm) { return Simple(13, __func__, vm); }
int am_vmotion_restore(KzAm_VmId &vm) { return Simple(14, __func__, vm); }
int im_scan_enqueue_baseline(KzAm_VmId &vm) { return Simple(15, __func__, vm); }
int im_scan_enqueue_incremental(KzAm_VmId &vm) { return Simple(16, __func__, vm); }

int am_quarantine_file_restore(KzAm_VmId &vm, char *id)
{
    return Simple(17, __func__, vm, nullptr, 0, ",\"id\":" + JsonString(id ? id : ""));
}

int am_recommendation_scan(KzAm_VmId &vm, int &timeout, wxString &request, wxString &response)
{
    return TextAnswer(18, __func__, vm, nullptr, 0, response,
                      ",\"timeout\":" + std::to_string(timeout) + ",\"request\":" + JsonString(Utf8(request)));
}

int am_notify(KzAm_VmId &vm, const char *text, int length) { return Simple(19, __func__, vm, text, length); }

int am_set_sapscan_ability(int enable)
{
    return Simple(20, __func__, nullptr, nullptr, 0, ",\"value\":" + std::to_string(enable));
}

int am_set_agent_activation(KzAm_VmId &vm, int activated)
{
    return Simple(21, __func__, vm, nullptr, 0, ",\"value\":" + std::to_string(activated));
}

int am_get_metrics(KzaPluginAm::CMetricsEvent &doc)
{
    Answer a;
    if (!Enter(22, __func__, nullptr, nullptr, 0, "", a))
        return -1;
    // The document is filled only when the scripted rc is 0, so a failing code leaves it
    // untouched.
    if (a.rc == 0)
        fakebridge_fill_metrics(doc);
    return a.rc;
}
int am_rts_schedule_check() { return Simple(23, __func__, nullptr); }
int ac_build_inventory(KzAm_VmId &vm, void *body, int length) { return Simple(24, __func__, vm, body, length); }

// Sets *text on every call that is not stopping: a fresh string, or nullptr when nothing is
// scripted.
int ac_get_inventory(KzAm_VmId &vm, void *body, int length, void **text)
{
    Answer a;
    if (!Enter(25, __func__, vm, body, length, "", a))
        return -1;
    *text = TextOut(a);
    return a.rc;
}

int ac_set_rulesets(KzAm_VmId &vm, void *body, int length) { return Simple(26, __func__, vm, body, length); }
int ac_set_config(KzAm_VmId &vm, void *body, int length) { return Simple(27, __func__, vm, body, length); }

// The status record comes from the scripted hex, with its length field patched at the bridge's
// offset; with no hex, *out is nullptr.
int ac_get_status(KzAm_VmId &vm, void *body, int length, ac_status **out)
{
    Answer a;
    if (!Enter(28, __func__, vm, body, length, "", a))
        return -1;
    *out = static_cast<ac_status *>(Record(a, KZAM_AC_STATUS_LEN_OFFSET));
    return a.rc;
}

int ac_get_metrics(KzAm_VmId &vm, void **data, int *length)
{
    Answer a;
    if (!Enter(29, __func__, vm, nullptr, 0, "", a))
        return -1;
    // With no scripted hex, *data and *length are left as the caller passed them. len overrides
    // the reported length without changing the bytes copied.
    if (!a.record.empty()) {
        *data = malloc(a.record.size());
        memcpy(*data, a.record.data(), a.record.size());
        *length = a.len >= 0 ? static_cast<int>(a.len) : static_cast<int>(a.record.size());
    }
    return a.rc;
}

int ac_check_running_process_status(KzAm_VmId &vm, void *body, int length, ac_running_process_status **out)
{
    Answer a;
    if (!Enter(30, __func__, vm, body, length, "", a))
        return -1;
    *out = static_cast<ac_running_process_status *>(Record(a, KZAM_AC_RUNNING_PROCESS_STATUS_LEN_OFFSET));
    return a.rc;
}

int am_get_sensor_indicator(wxString &answer, void *body, int length)
{
    return TextAnswer(31, __func__, nullptr, body, length, answer);
}

int am_get_sensor_activity(wxString &answer, void *body, int length)
{
    return TextAnswer(32, __func__, nullptr, body, length, answer);
}

int am_stop_process()
{
    int rc = Simple(33, __func__, nullptr);
    // Raises the stop flag after the call, except when the call returned -1 with the flag already
    // set. That case also covers a call refused because the channel was already stopping.
    if (rc != -1 || !kzam_stop_flag_get())
        kzam_stop_flag_set(1);
    return rc;
}

int rtim_set_config(KzAm_VmId &vm, void *body, int length) { return Simple(34, __func__, vm, body, length); }
int sensor_set_xdr_config(KzAm_VmId &vm, void *body, int length) { return Simple(35, __func__, vm, body, length); }

// The path buffer is read as exactly length bytes and journaled both as the hex body and as text;
// it need not be NUL-terminated.
static int TopN(unsigned code, const char *fn, char *path, int length)
{
    return Simple(code, fn, nullptr, path, length, ",\"path\":" + JsonString(std::string(path, length)));
}

int am_get_rts_topn_scanned_files(char *path, int length) { return TopN(36, __func__, path, length); }
int am_get_rts_topn_busy_process(char *path, int length) { return TopN(37, __func__, path, length); }
int am_get_rts_topn_dir_path(char *path, int length) { return TopN(38, __func__, path, length); }
int am_ipc_hang_test() { return Simple(39, __func__, nullptr); }

int sensor_handle_command(wxString &answer, void *body, int length)
{
    return TextAnswer(40, __func__, nullptr, body, length, answer);
}

int am_set_self_protection(int enable)
{
    return Simple(41, __func__, nullptr, nullptr, 0, ",\"value\":" + std::to_string(enable));
}

int im_build_baseline(KzAm_VmId &vm, void *body, int length) { return Simple(42, __func__, vm, body, length); }
int im_scan_for_changes(KzAm_VmId &vm, void *body, int length) { return Simple(43, __func__, vm, body, length); }
int im_set_ruleset(KzAm_VmId &vm, void *body, int length) { return Simple(44, __func__, vm, body, length); }

int im_get_status(KzAm_VmId &vm, void *body, int length, im_status **out)
{
    Answer a;
    if (!Enter(45, __func__, vm, body, length, "", a))
        return -1;
    *out = static_cast<im_status *>(Record(a, KZAM_IM_STATUS_LEN_OFFSET));
    return a.rc;
}

int im_migrate_baseline(KzAm_VmId &vm, void *body, int length) { return Simple(46, __func__, vm, body, length); }

int im_get_baseline(KzAm_VmId &vm, void *body, int length, void **text)
{
    Answer a;
    if (!Enter(47, __func__, vm, body, length, "", a))
        return -1;
    *text = TextOut(a);
    return a.rc;
}

int sap_get_status(std::string &json)
{
    // Cleared first, so a call refused while stopping leaves an empty string.
    json.clear();
    Answer a;
    if (!Enter(48, __func__, nullptr, nullptr, 0, "", a))
        return -1;
    json = a.text;
    return a.rc;
}
