// Suspicious-object list files: scan control loads the policy's suspicious objects from two
// binary files of the working folder. Each is replaced in one step, and only when its
// content changed, so scan control reloads them only after a real change.
#include "cmd_handler_convert.h"
#include "kzam_proto.h"
#include "qaxd_hex.h"
#include "qaxd_io.h"
#include "qaxd_log.h"
#include "qaxd_prefix.h"
#include "qaxd_safe_file.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kCdfTmp[] = "KavelinListCDF.tmp", kCdf[] = "KavelinListCDF.dat";
const char kUdfTmp[] = "KavelinListUDF.tmp", kUdf[] = "KavelinListUDF.dat";

// Any character that is no hexadecimal digit counts as 0.
int HexDigit(char c)
{
    int v = hash_hex_digit_value(c);
    return v < 0 ? 0 : v;
}

std::string Text(const wxString &text)
{
    wxCharBuffer mb = text.mb_str();
    if (!mb.data() || (mb.length() == 0 && !text.empty()))
        return std::string();
    return std::string(mb.data(), mb.length());
}

kavelin_entry_t MakeEntry(const KzaPluginAm::CAmSuspiciousObject &o, std::string &crc, std::string &sha1)
{
    kavelin_entry_t e;
    memset(&e, 0, sizeof(e));
    crc = Text(o.filterCRC);
    sha1 = Text(o.sha1);
    e.filter_crc = static_cast<uint32_t>(strtoul(crc.c_str(), nullptr, 16));
    e.source_type = static_cast<uint32_t>(o.sourceType);
    e.detected_action = map_agent_action(o.detectedAction);
    e.expire_time = o.expireTime;
    for (size_t i = 0; i < sizeof(e.sha1); i++) {
        int hi = 2 * i < sha1.size() ? HexDigit(sha1[2 * i]) : 0;
        int lo = 2 * i + 1 < sha1.size() ? HexDigit(sha1[2 * i + 1]) : 0;
        e.sha1[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    std::string name = Text(o.ruleName);
    strncpy(e.rule_name, name.c_str(), sizeof(e.rule_name) - 1);
    return e;
}

// Writes the list's bytes (the 4-byte count, then the entries) to a new file at tmp_path
// (a leftover there is removed, never followed), synced so that the rename leaves the old
// or the new list after a crash. 0, or -errno with the failed step logged.
int WriteTemporary(const char *tmp_path, const std::string &data)
{
    const char *const fn = "write_kavelin_list_data";
    unlink(tmp_path);
    int fd = open(tmp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        int err = errno;
        QAXD_LOG_ERR("[%s] Open file %s failed: %s(%d)", fn, tmp_path, qaxd_strerror(err), err);
        return -err;
    }
    const size_t head = sizeof(uint32_t);
    int err = 0;
    if (!qaxd_write_all(fd, data.data(), head)) {
        err = errno;
        QAXD_LOG_ERR("[%s] Write count to file %s failed: %s(%d)", fn, tmp_path, qaxd_strerror(err), err);
    } else if (!qaxd_write_all(fd, data.data() + head, data.size() - head)) {
        err = errno;
        QAXD_LOG_ERR("[%s] Write entry to file %s failed: %s(%d)", fn, tmp_path, qaxd_strerror(err), err);
    } else if (fsync(fd) != 0) {
        err = errno;
    }
    if (close(fd) != 0 && !err)
        err = errno;
    return -err;
}

} // namespace

// "name.ext" is written as "name.tmp" beside it; a name without extension gets ".tmp".
std::string cmd_handler_temporary_of(const std::string &path)
{
    size_t slash = path.rfind('/'), dot = path.rfind('.');
    bool ext = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (ext ? path.substr(0, dot) : path) + ".tmp";
}

void cmd_handler_remove_stale_temporaries()
{
    std::string version = QAXDPrefix::GetInstance()->GetAgentVersionFilePath();
    for (const std::string &tmp : {cmd_handler_temporary_of(version), std::string(kCdfTmp), std::string(kUdfTmp)})
        if (unlink(tmp.c_str()) == 0)
            QAXD_LOG_NOTICE("cmd_handler - stale %s removed", tmp.c_str());
    // The command socket of a worker that was cut: the server replaces it when it starts
    // listening, but a stop that comes first would leave it to outlive this worker.
    struct stat st;
    if (lstat(KZAM_CMD_SOCKET_NAME, &st) == 0 && S_ISSOCK(st.st_mode) && unlink(KZAM_CMD_SOCKET_NAME) == 0)
        QAXD_LOG_NOTICE("cmd_handler - stale %s removed", KZAM_CMD_SOCKET_NAME);
}

int cmd_handler_replace_file(const std::string &path, const std::string &data)
{
    std::string tmp = cmd_handler_temporary_of(path);
    int rc = qaxd_write_replace(path.c_str(), data.data(), data.size(), 0600, tmp.c_str());
    if (rc != 0) {
        int err = errno;
        if (rc == QAXD_REPLACE_OPEN_FAILED)
            QAXD_LOG_ERR("[%s] Open file %s failed: %s(%d)", __func__, tmp.c_str(), qaxd_strerror(err), err);
        else
            QAXD_LOG_ERR("[%s] Write %s failed, delete it: %s(%d)", __func__, tmp.c_str(), qaxd_strerror(err), err);
        return -err;
    }
    return 0;
}

int write_kavelin_list_data(const char *tmp_path, const char *list_path, const std::vector<kavelin_entry_t> &entries,
                            int &lists_changed)
{
    // Conversions of two policies may overlap; both would write the same temporary file.
    static std::mutex writing;
    std::lock_guard<std::mutex> lock(writing);
    uint32_t count = static_cast<uint32_t>(entries.size());
    std::string data;
    if (count > 0) {
        data.assign(reinterpret_cast<const char *>(&count), sizeof(count));
        data.append(reinterpret_cast<const char *>(entries.data()), entries.size() * sizeof(kavelin_entry_t));
        int rc = WriteTemporary(tmp_path, data);
        if (rc != 0) {
            QAXD_LOG_ERR("[%s] Write %s failed, delete it.", __func__, tmp_path);
            unlink(tmp_path);
            return rc;
        }
    }
    std::string old;
    bool had_old = qaxd_read_regular(list_path, 64u << 20, old);
    if (count == 0 ? !had_old : had_old && old == data) {
        QAXD_LOG_NOTICE("[%s] Write %d entries successfully, but no update", __func__, static_cast<int>(count));
        unlink(tmp_path);
        return 0;
    }
    QAXD_LOG_NOTICE("[%s] Write %d entries successfully, move %s to %s", __func__, static_cast<int>(count), tmp_path,
                    list_path);
    if (count == 0) {
        if (unlink(list_path) != 0 && errno != ENOENT) {
            int err = errno;
            QAXD_LOG_ERR("[%s] Delete %s failed: %s(%d)", __func__, list_path, qaxd_strerror(err), err);
            return -err;
        }
        unlink(tmp_path);
        lists_changed = 1;
        return 0;
    }
    if (rename(tmp_path, list_path) != 0) {
        int err = errno;
        unlink(tmp_path);
        return -err;
    }
    lists_changed = 1;
    return 0;
}

void convert_kavelin_list_config(const KzaPluginAm::CAmSuspiciousObjects &objects, int &lists_changed)
{
    const char *const fn = "convert_kavelin_list_config";
    QAXD_LOG_NOTICE("[%s] Total SuspiciousObjects entries is %d", fn, static_cast<int>(objects.Children()->size()));
    std::vector<kavelin_entry_t> cdf, udf;
    for (const KzaCore::XMLObject *item : *objects.Children()) {
        const auto *o = dynamic_cast<const KzaPluginAm::CAmSuspiciousObject *>(item);
        if (!o)
            continue;
        std::string crc, sha1;
        kavelin_entry_t e = MakeEntry(*o, crc, sha1);
        (o->sourceType == 0 ? cdf : udf).push_back(e);
        QAXD_LOG_DEBUG("[%s] RuleName=%s FilterCRC=%s, SHA1=%s, DetectedAction=%d, SourceType=%d, ExpireTime=%lld", fn,
                       e.rule_name, crc.c_str(), sha1.c_str(), static_cast<int>(e.detected_action), o->sourceType,
                       static_cast<long long>(o->expireTime));
    }
    write_kavelin_list_data(kCdfTmp, kCdf, cdf, lists_changed);
    write_kavelin_list_data(kUdfTmp, kUdf, udf, lists_changed);
}
