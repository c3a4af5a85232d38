// The Lua archive search list: core archives, the -z pieces and the extension folders.
#include "kza.h"

#include <wx/config.h>
#include <wx/filename.h>
#include <wx/utils.h>

namespace {

// Joins with ';' and adds no separator to an empty list: "" and "a" give "a", then "a" and "b"
// give "a;b".
void Append(wxString &list, const wxString &item)
{
    if (!list.empty())
        list += ";";
    list += item;
}

} // namespace

// The search list keeps this order: the application's own core archive, the shared kza.kze, then
// every matched file of each m_zipList piece. It is stored in app.lua.zippath only when non-empty.
void CAgentApp::ExpandZippath()
{
    wxString app = m_dom->Get("app.path.bin");
    wxString name = GetAppName();
    wxString search;

    // 1. Core archives.
    wxString own = app + "/kza_core/" + name + ".kze";
    wxString shared = app + "/kza_core/kza.kze";
    if (wxFileExists(own))
        search = own;
    // The shared archive is skipped for the application named "kza", whose own archive is that
    // same file.
    if (name != "kza" && wxFileExists(shared))
        Append(search, shared);

    // 2. The extension folder and its "p" twin.
    if (!m_extDir.empty()) {
        wxString ext = NoTrailingSeparator(m_extDir);
        // Both folders join m_zipList as "*.kze" patterns, so step 3 expands them with the -z
        // pieces.
        for (const wxString &folder : {ext, ext + "p"}) {
            wxString abs = AbsolutePath(folder, app, true);
            if (wxDirExists(abs))
                Append(m_zipList, abs + "/*.kze");
        }
    }

    // 3., 4.
    KZA_TRACE("Appl", "zipFilespec: %s", m_zipList);
    wxArrayString pieces;
    Tokenize(pieces, m_zipList, ";");
    // m_zipList is emptied here; its pieces are consumed into search.
    m_zipList.clear();
    for (const wxString &piece : pieces) {
        wxString expanded = wxExpandEnvVars(piece);
        wxFileName fn(expanded);
        // Relative pieces are resolved against the bin folder.
        if (!fn.IsAbsolute())
            fn.MakeAbsolute(app);
        wxString folder = fn.GetPath(wxPATH_GET_VOLUME);
        wxString pattern = fn.GetFullName();
        wxArrayString found;
        if (wxFileName::IsDirReadable(folder))
            found = ListFiles(folder, pattern);
        if (!found.empty()) {
            for (const wxString &file : found) {
                wxString full = folder + "/" + file;
                if (wxFileName::IsFileReadable(full)) {
                    Append(search, full);
                    KZA_TRACE("Appl", "Adding extension file '%s' to the search path.", full);
                } else {
                    wxLogWarning("Extension file '%s' isn't readable", full);
                }
            }
        } else if (pattern.find_first_of("*?") == wxString::npos) {
            wxLogWarning("%s: no matches", piece);
        }
    }

    // 5.
    if (!search.empty()) {
        m_dom->Set("app.lua.zippath", search);
        KZA_TRACE("Appl", "app.lua.zippath '%s' ", search);
    } else {
        KZA_TRACE("Appl", "app.lua.zippath empty ");
    }
}
