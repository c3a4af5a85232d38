// Policy persistence: pushed policies are stored (the global one with its secrets
// enciphered) and applied through the bridge; the reload applies what is stored.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/log.h>
#include <wx/mstream.h>

#include "kzam_bridge.h"
#include "kzam_internal.h"
#include "kzam_policy.h"

int timeoutEpsecScanRequest = 570;

namespace {

const char kGlobalFile[] = "amgblcfg.xml";
const char kGuestsDir[] = "../guests";
const char kCryptoPrefix[] = "$crypto$";
const int kDefaultEpsecTimeout = 570;

// Serialises the reload and the two policy pushes; taken before the bridge's own lock.
std::mutex g_policyMutex;

void SetEpsecTimeout(const KzaPluginAm::CAmGlobalConfig &cfg)
{
    int v = cfg.timeoutEpsecScanRequest > 0 ? cfg.timeoutEpsecScanRequest : kDefaultEpsecTimeout;
    __atomic_store_n(&timeoutEpsecScanRequest, v, __ATOMIC_SEQ_CST);
}

// "$crypto$" and the hexadecimal ciphertext; the empty text when enciphering fails, so a
// secret never reaches the disk in the clear.
wxString Encipher(const wxString &plain)
{
    const wxScopedCharBuffer utf8 = plain.utf8_str();
    std::vector<unsigned char> buf(utf8.data(), utf8.data() + utf8.length());
    explicit_bzero(const_cast<char *>(utf8.data()), utf8.length());
    wxMemoryOutputStream out;
    if (!KzaCore::Crypt_SymmKeyOp_and_Cleanse(buf.data(), buf.size(), out, true, false, 2)) {
        kzam_log_error("[KZAM] a secret of the global policy could not be enciphered; stored empty");
        return wxString();
    }
    const wxStreamBuffer *sb = out.GetOutputStreamBuffer();
    return kCryptoPrefix + KzaCore::toHexString(static_cast<const unsigned char *>(sb->GetBufferStart()),
                                                static_cast<size_t>(out.GetLength()), false);
}

// Stored form back to the plain text. A value without the prefix is a plain value; one with
// the prefix that does not decipher is applied empty (its stored text is not the secret).
wxString Decipher(const wxString &stored, const char *what)
{
    if (!stored.StartsWith(kCryptoPrefix))
        return stored;
    std::vector<unsigned char> bytes;
    wxMemoryOutputStream out;
    if (!KzaCore::fromHexString(stored.Mid(strlen(kCryptoPrefix)), bytes) ||
        !KzaCore::Crypt_SymmKeyOp(bytes.data(), bytes.size(), out, false, false, 2)) {
        kzam_log_error("[KZAM] stored secret %s of the global policy does not decipher; applied empty", what);
        return wxString();
    }
    size_t n = static_cast<size_t>(out.GetLength());
    if (n == 0)
        return wxString();
    const wxStreamBuffer *sb = out.GetOutputStreamBuffer();
    wxString plain = wxString::FromUTF8(static_cast<const char *>(sb->GetBufferStart()), n);
    explicit_bzero(sb->GetBufferStart(), n);
    return plain;
}

void EncipherSecrets(KzaPluginAm::CAmGlobalConfig &cfg)
{
    for (KzaCore::XMLObject *o : *cfg.ProxyConfigurations.Children()) {
        auto *proxy = static_cast<KzaCore::CProxyConfiguration *>(o);
        if (proxy && !proxy->password.empty())
            proxy->SetPassword(Encipher(proxy->password));
    }
    cfg.SetDatabaseKey(Encipher(cfg.databaseKey));
    cfg.SetQLKHardcodeDeviceKey(Encipher(cfg.qlkHardcodeDeviceKey));
    cfg.SetQLKDeviceKey(Encipher(cfg.qlkDeviceKey));
    cfg.SetQLKServerKey(Encipher(cfg.qlkServerKey));
    if (!cfg.agentHardenPassword.empty())
        cfg.SetAgentHardenPassword(Encipher(cfg.agentHardenPassword));
    if (!cfg.TuvoSetting.proxyPasswd.empty()) {
        cfg.TuvoSetting.proxyPasswd = Encipher(cfg.TuvoSetting.proxyPasswd);
        cfg.TuvoSetting.SetAttributeNull(&cfg.TuvoSetting.proxyPasswd, false);
    }
}

void DecipherSecrets(KzaPluginAm::CAmGlobalConfig &cfg)
{
    for (KzaCore::XMLObject *o : *cfg.ProxyConfigurations.Children()) {
        auto *proxy = static_cast<KzaCore::CProxyConfiguration *>(o);
        if (proxy)
            proxy->SetPassword(Decipher(proxy->password, "proxy password"));
    }
    cfg.SetDatabaseKey(Decipher(cfg.databaseKey, "databaseKey"));
    cfg.SetQLKHardcodeDeviceKey(Decipher(cfg.qlkHardcodeDeviceKey, "qlkHardcodeDeviceKey"));
    cfg.SetQLKDeviceKey(Decipher(cfg.qlkDeviceKey, "qlkDeviceKey"));
    cfg.SetQLKServerKey(Decipher(cfg.qlkServerKey, "qlkServerKey"));
    cfg.SetAgentHardenPassword(Decipher(cfg.agentHardenPassword, "agentHardenPassword"));
    cfg.TuvoSetting.proxyPasswd = Decipher(cfg.TuvoSetting.proxyPasswd, "proxyPasswd");
    cfg.TuvoSetting.SetAttributeNull(&cfg.TuvoSetting.proxyPasswd, false);
}

// Whole file into memory; false when it cannot be opened or read (links not followed).
bool ReadFile(const std::string &path, std::string &out)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[65536];
    ssize_t n;
    out.clear();
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

// A push cut short leaves the temporary its file was being written to; it is the store's
// own and goes at the next reload (the policy lock is held: no push is writing it).
void RemoveStaleTemporary(const std::string &file)
{
    std::string tmp = file + ".tmp";
    if (unlink(tmp.c_str()) == 0)
        kzam_log_warning("[KZAM] stale %s removed", tmp.c_str());
}

} // namespace

int kzam_push_global_policy(const char *body, int length, wxOutputStream &text)
{
    std::lock_guard<std::mutex> lock(g_policyMutex);
    KzaPluginAm::CAmGlobalConfig stored;
    wxString err;
    if (stored.FromXML(body, static_cast<size_t>(length), &err) != 0) {
        kzam_log_error("[KZAM] pushed global policy refused: %s", static_cast<const char *>(err.utf8_str()));
        return -1;
    }
    // The bridge gets the secrets as sent; the stored copy gets them enciphered.
    KzaPluginAm::CAmGlobalConfig applied(stored);
    EncipherSecrets(stored);
    std::string xml;
    stored.AppendXML(xml, 0, false);
    kzam_replace_file(kGlobalFile, xml.data(), xml.size());

    int changed = 0;
    int rc = am_set_global_config(applied, &changed, 1);
    if (changed) {
        static const char kUpdate[] = "UpdateComponent";
        text.Write(kUpdate, sizeof kUpdate - 1);
    }
    SetEpsecTimeout(applied);
    return rc;
}

int kzam_push_vm_policy(KzAm_VmId &vm, const char *body, int length)
{
    std::lock_guard<std::mutex> lock(g_policyMutex);
    KzaPluginAm::CAmVmConfig cfg;
    wxString err;
    if (cfg.FromXML(body, static_cast<size_t>(length), &err) != 0) {
        kzam_log_error("[KZAM] pushed policy of VM %s refused: %s", vm, static_cast<const char *>(err.utf8_str()));
        return -1;
    }
    std::string path = std::string(kGuestsDir) + "/" + vm + "/amvmcfg.xml";
    kzam_replace_file(path, body, static_cast<size_t>(length));
    return am_set_vm_config(vm, cfg, 1);
}

int kzam_reload()
{
    std::lock_guard<std::mutex> lock(g_policyMutex);
    wxLogNull noLog;

    std::string xml;
    RemoveStaleTemporary(kGlobalFile);
    if (ReadFile(kGlobalFile, xml)) {
        KzaPluginAm::CAmGlobalConfig cfg;
        wxString err;
        if (cfg.FromXML(xml.data(), xml.size(), &err) == 0) {
            DecipherSecrets(cfg);
            am_set_global_config(cfg, nullptr, 0);
            SetEpsecTimeout(cfg);
        } else {
            kzam_log_error("[KZAM] stored global policy %s skipped: %s", kGlobalFile,
                           static_cast<const char *>(err.utf8_str()));
        }
    }

    DIR *dir = opendir(kGuestsDir);
    if (!dir)
        return 0;
    for (struct dirent *e; (e = readdir(dir)) != nullptr;) {
        if (e->d_name[0] == '.')
            continue;
        std::string vmDir = std::string(kGuestsDir) + "/" + e->d_name;
        struct stat st;
        if (stat((vmDir + "/").c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        // A folder name that is no VM identifier (too long, odd characters) names no VM.
        if (!qaxd_vmid_valid(e->d_name)) {
            kzam_log_warning("[KZAM] folder %s is no VM identifier; its policy is not applied", vmDir.c_str());
            continue;
        }
        RemoveStaleTemporary(vmDir + "/amvmcfg.xml");
        if (!ReadFile(vmDir + "/amvmcfg.xml", xml))
            continue;
        KzaPluginAm::CAmVmConfig cfg;
        wxString err;
        if (cfg.FromXML(xml.data(), xml.size(), &err) != 0) {
            kzam_log_error("[KZAM] stored policy of VM %s skipped: %s", e->d_name,
                           static_cast<const char *>(err.utf8_str()));
            continue;
        }
        KzAm_VmId vm;
        memset(vm, 0, sizeof vm);
        memcpy(vm, e->d_name, strlen(e->d_name)); // at most 47 characters once valid
        am_set_vm_config(vm, cfg, 0);
    }
    closedir(dir);
    return 0;
}
