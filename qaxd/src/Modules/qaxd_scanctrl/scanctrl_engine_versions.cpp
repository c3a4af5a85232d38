// Engine-version file: "engines.xml" lists the engine libraries by shared-object name;
// scan control fills in the versions it knows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include <tinyxml2.h>

#include "PluvexUtil.h"
#include "qaxd_log.h"
#include "qaxd_safe_file.h"
#include "scanctrl.h"

namespace {

const char kEnginesFile[] = "engines.xml";

// Constant texts of the prevalence interface, kept beside the map.
const char *const kPrevalenceTexts[] = {"health_state", "Result", "Signer",   "Prevalence", "Debut", "Maturity",
                                        "Lastseen",     "Rating", "Feedback", "RCA",        "TTL",   "Filename"};

// Lives from the module's load to its unload; no static destructor may run before the
// unload hook does.
std::map<std::string, std::string> *g_versions;

std::map<std::string, std::string> &version_map()
{
    if (!g_versions)
        g_versions = new std::map<std::string, std::string>();
    return *g_versions;
}

// Writes the document to a new file beside the old one and renames it into place, so a
// crash leaves the old or the new file, never a torn one.
bool save_replacing(tinyxml2::XMLDocument &doc, const char *path)
{
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    std::string tmp = std::string(path) + ".new";
    return qaxd_write_replace(path, printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1), 0644, tmp.c_str()) ==
           0;
}

} // namespace

void sctrl_engine_versions_reset(void)
{
    (void)kPrevalenceTexts;
    delete g_versions;
    g_versions = nullptr;
}

void SetScanEngineVersion(const char *version)
{
    if (version)
        version_map()["libnovk.so"] = version;
}

void WriteEngineVersions(void)
{
    std::string prevalence;
    if (PluvexUtil::GetInstance()->GetVersion(prevalence))
        version_map()["libqvufe.so"] = prevalence;

    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    tinyxml2::XMLError rc = doc.LoadFile(kEnginesFile);
    if (rc != tinyxml2::XML_SUCCESS) {
        QAXD_LOG_ERR("Parse engines.xml failed, rc=%d", (int)rc);
        return;
    }
    tinyxml2::XMLElement *root = doc.FirstChildElement();
    if (!root || std::string(root->Name()) != "Engines") {
        QAXD_LOG_ERR("Invalid root element");
        return;
    }
    const auto &versions = version_map();
    for (tinyxml2::XMLElement *child = root->FirstChildElement(); child; child = child->NextSiblingElement()) {
        for (const tinyxml2::XMLAttribute *attr = child->FirstAttribute(); attr; attr = attr->Next()) {
            if (std::string(attr->Name()) != "soname")
                continue;
            auto it = versions.find(attr->Value());
            if (it != versions.end())
                child->SetAttribute("version", it->second.c_str());
            break;
        }
    }
    if (!save_replacing(doc, kEnginesFile))
        QAXD_LOG_ERR("Save engines.xml failed");
}
