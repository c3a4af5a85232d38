// Plug-in packages beside the executable: uninstall packages (*.kzu) remove what they list,
// install packages (*.kzp) are extracted into the application folder.
#include "kza.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/filename.h>

namespace {

wxString PackageName(const wxString &file) { return wxFileName(file).GetName(); }

bool RemoveQuietly(const wxString &path) { return !path.empty() && unlink(path.utf8_str()) == 0; }

} // namespace

wxString CAgentApp::PluginNameFromPackage(const wxString &packageName)
{
    int first = packageName.Find('-');
    if (first == wxNOT_FOUND)
        return packageName;
    wxString rest = packageName.Mid(static_cast<size_t>(first) + 1);
    int second = rest.Find('-');
    return second == wxNOT_FOUND ? rest : rest.Left(static_cast<size_t>(second));
}

// A package is used only when it is a regular file owned by the effective user and
// writable by no one else: whoever can write it chooses what the launcher installs.
bool CAgentApp::CheckPackage(const wxString &path) const
{
    struct stat st;
    wxString why;
    if (lstat(path.utf8_str(), &st) != 0)
        why = KzaCore::ErrorText(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_uid != geteuid())
        why = wxString::Format("owned by uid %u, not by uid %u", static_cast<unsigned>(st.st_uid),
                               static_cast<unsigned>(geteuid()));
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        why = wxString::Format("writable by others (mode %04o)", static_cast<unsigned>(st.st_mode & 07777));
    else if (access(path.utf8_str(), R_OK) != 0)
        why = "cannot be read: " + KzaCore::ErrorText(errno);
    if (why.empty())
        return true;
    wxLogWarning("Plugin file '%s' isn't readable", path);
    wxLogWarning("Plugin file '%s' refused: %s", path, why);
    return false;
}

void CAgentApp::FillEvent(KzaCore::CAgentEvent &event, const wxString &path) const
{
    wxString package = PackageName(path);
    event.text = wxString::Format("%s|%s|%s", PluginNameFromPackage(package), package, path);
    event.timeMillis = KzaCore::TimeNowMillis();
    event.timeSeconds = event.timeMillis / 1000;
    event.SetAttributeNull(&event.text, false);
    event.SetAttributeNull(&event.timeMillis, false);
    event.SetAttributeNull(&event.timeSeconds, false);
}

void CAgentApp::SetEvent(KzaCore::CAgentEvent &event, int number, int severity)
{
    event.eventNumber = number;
    event.severity = severity;
    event.SetAttributeNull(&event.eventNumber, false);
    event.SetAttributeNull(&event.severity, false);
}

// Unzip always hands on an entry and the application as context; other callers may not:
// without a context nothing is done (false), without an entry there is nothing to do (true).
bool CAgentApp::UninstallPluginZipCB(void *context, const KzaCore::ZipEntry *entry, const wxString &)
{
    if (!context)
        return false;
    if (!entry)
        return true;
    KZA_TRACE("Appl", "  removing: %s (%lu bytes)", entry->name, static_cast<unsigned long>(entry->size));
    // Through the same checked folders as extraction: no link on the way is followed.
    if (!entry->isDir)
        (void)KzaCore::RemoveBelow(entry->root, entry->relative);
    return false;
}

bool CAgentApp::InstallPluginZipCB(void *context, const KzaCore::ZipEntry *entry, const wxString &)
{
    if (!context)
        return false;
    if (!entry)
        return true;
    KZA_TRACE("Appl", "  extracting: %s (%lu bytes)", entry->name, static_cast<unsigned long>(entry->size));
    return true;
}

// Install packages (events 5101/5102) are kept as "<package>.done" once extracted;
// uninstall packages (5105/5106) are deleted once their files are removed.
void CAgentApp::HandlePackage(const wxString &path, bool install)
{
    KzaCore::CAgentEvent event;
    FillEvent(event, path);
    const int failed = install ? 5102 : 5106;
    if (!CheckPackage(path)) {
        SetEvent(event, failed, KzaCore::ToSeverity(wxLOG_Warning));
    } else {
        KZA_TRACE("Appl", install ? "Extracting files from %s" : "Removing files from %s", path);
        if (!KzaCore::Unzip(path, m_dom->Get("app.path.bin"), install ? InstallPluginZipCB : UninstallPluginZipCB,
                            this)) {
            SetEvent(event, failed, KzaCore::ToSeverity(wxLOG_Warning));
        } else {
            KZA_TRACE("Appl", "Successfully %s files for plugin '%s'. Deleting '%s'", install ? "extracted" : "removed",
                      PackageName(path), path);
            int rc = install ? rename(path.utf8_str(), (path + ".done").utf8_str()) : unlink(path.utf8_str());
            if (rc != 0)
                wxLogError("Unable to delete %s: %s", path, KzaCore::ErrorText(errno));
            SetEvent(event, install ? 5101 : 5105, KzaCore::ToSeverity(wxLOG_Info));
        }
    }
    m_dom->AgentEventWrite(event);
}

void CAgentApp::UninstallOldPlugins()
{
    wxString app = m_dom->Get("app.path.bin");
    wxArrayString packages = ListFiles(app, "*.kzu");
    for (const wxString &file : packages)
        HandlePackage(app + "/" + file, false);
    if (!packages.empty())
        m_dom->Set("kza.HeartbeatNow", true);
}

void CAgentApp::InstallNewPlugins()
{
    wxString app = m_dom->Get("app.path.bin");

    // 1. Agent-core packages are never installed by the launcher.
    for (const wxString &file : ListFiles(app, "Agent-Core*"))
        RemoveQuietly(app + "/" + file);

    // 2. Relay and tarnlink packages exclude each other.
    wxString relay, tarnlink;
    for (const wxString &file : ListFiles(app, "*.kzp")) {
        wxString plugin = PluginNameFromPackage(PackageName(file));
        if (plugin.IsSameAs("relay", false))
            relay = app + "/" + file;
        else if (plugin.IsSameAs("tarnlink", false))
            tarnlink = app + "/" + file;
    }
    // 3.
    if (!relay.empty() && !tarnlink.empty()) {
        wxLogWarning("Deleting %s and %s", tarnlink, relay);
        RemoveQuietly(tarnlink);
        RemoveQuietly(relay);
    }
    // 4. An agent that already knows its new version takes neither.
    wxString version;
    if (wxFileExists(m_dom->GetPluginFile("kza_core", "kz_agent.db")) &&
        m_dom->SettingRetrieve("kza_version_new", version)) {
        RemoveQuietly(relay);
        RemoveQuietly(tarnlink);
    }
    // 5. Extension files of the other kind.
    if (!m_extDir.empty()) {
        wxString ext = AbsolutePath(m_extDir, app, true);
        for (const wxString &file : ListFiles(ext, "*relay.kze*")) {
            wxString stem = wxFileName(file).GetName();
            bool drop = (stem.StartsWith("relay") && !tarnlink.empty() && relay.empty()) ||
                        (stem.StartsWith("tarnrelay") && !relay.empty() && tarnlink.empty());
            if (drop) {
                wxString path = ext + "/" + file;
                wxLogWarning("Deleting %s", path);
                RemoveQuietly(path);
            }
        }
    }

    // 6.
    bool handled = false;
    bool vmwareHost = wxFileExists(wxString::FromUTF8(KzaCore::RootedPath("/etc/kzva-bld").c_str()));
    for (const wxString &file : ListFiles(app, "*.kzp")) {
        wxString path = app + "/" + file;
        wxString package = PackageName(file);
        if (PluginNameFromPackage(package) == "VMWARE" && !vmwareHost) {
            wxLogVerbose("Skip to install vmware plugin in agent mode.");
            RemoveQuietly(path);
            continue;
        }
        handled = true;
        HandlePackage(path, true);
    }
    // 7.
    if (handled)
        m_dom->Set("kza.HeartbeatNow", true);
}
