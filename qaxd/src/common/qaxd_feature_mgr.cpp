/*
 * Maps features to the modules that implement them, from an encrypted XML mapping that is
 * decrypted, parsed and filtered to the platform given to Init. LoadFeatureSetMappingFile fills
 * two maps: module ID to module info (path and argument string) and feature name to module IDs.
 * ParseArgumentFile and the Linux hook override then change argument strings through
 * UpdateModuleArgs, which matches modules by full path. Callers turn the active feature names into
 * sorted module IDs and look up each module's info. Init must run before the load, because the
 * load keeps only the platform element whose attribute equals the stored platform.
 */
#include "qaxd_feature_mgr.h"
#include "qaxd_content_mgr.h"
#include "qaxd_log.h"
#include "qaxd_prefix.h"
#include "qaxd_safe_file.h"
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <tinyxml2.h>

const char *FeatureMgr::FeatureCfg = "feature_set_mapping.cfg";

// A function-local static: built on the first call, and the same object every time after.
FeatureMgr *FeatureMgr::GetInstance()
{
    static FeatureMgr instance;
    return &instance;
}

FeatureMgr::FeatureMgr() = default;

// Erases both maps entry by entry so that each removed feature and module ID shows in the debug
// log.
FeatureMgr::~FeatureMgr()
{
    QAXD_LOG(QAXD_LOG_DEBUG, "m_featureSetMap.size()=%lu", static_cast<unsigned long>(m_featureSetMap.size()));
    for (auto it = m_featureSetMap.begin(); it != m_featureSetMap.end();) {
        QAXD_LOG(QAXD_LOG_DEBUG, "Erasing feature %s", it->first.c_str());
        it = m_featureSetMap.erase(it);
    }
    QAXD_LOG(QAXD_LOG_DEBUG, "m_moduleInfoMap.size()=%lu", static_cast<unsigned long>(m_moduleInfoMap.size()));
    for (auto it = m_moduleInfoMap.begin(); it != m_moduleInfoMap.end();) {
        QAXD_LOG(QAXD_LOG_DEBUG, "Erasing module info key=0x%08x", it->first);
        it = m_moduleInfoMap.erase(it);
    }
}

// Only stores its arguments and always returns true. It must run before LoadFeatureSetMappingFile,
// which filters by m_platform and checks m_hook_override.
bool FeatureMgr::Init(uint32_t platform, bool hook_override)
{
    m_platform = platform;
    m_hook_override = hook_override;
    return true;
}

// Rejects null, an empty name, ".", any name containing '/' and any name containing "..". That
// includes a file name such as "a..so".
bool FeatureMgr::IsPlainModuleName(const char *name)
{
    if (!name || !*name || strcmp(name, ".") == 0)
        return false;
    return strchr(name, '/') == nullptr && strstr(name, "..") == nullptr;
}

// The text is read as hexadecimal, so "119000" gives 0x119000 (1150976). On trailing non-hex text
// the error is logged but the value of the leading digits is still returned: "12xz" gives 0x12.
// Null parses as an empty text and gives 0.
uint32_t FeatureMgr::CovertModuleID(const char *text)
{
    char *end = nullptr;
    errno = 0;
    unsigned long value = strtoul(text ? text : "", &end, 16);
    if (end && *end)
        QAXD_LOG(QAXD_LOG_ERR, "Covert plugin ID failed: moduleIDString=%s", text);
    else
        QAXD_LOG(QAXD_LOG_DEBUG, "Covert module ID from %s to %u", text, static_cast<uint32_t>(value));
    return static_cast<uint32_t>(value);
}

bool FeatureMgr::LoadFeatureSetMappingFile()
{
    unsigned char *buffer = nullptr;
    size_t length = 0;
    if (!ContentMgr::GetInstance()->DecryptFileToBuffer(FeatureCfg, buffer, length)) {
        QAXD_LOG(QAXD_LOG_ERR, "Decrypt file %s failed", FeatureCfg);
        return false;
    }
    QAXD_LOG(QAXD_LOG_INFO, "Decrypt file %s successfully, xmlBufferLen=%d", FeatureCfg, static_cast<int>(length));
    if (!buffer) {
        QAXD_LOG(QAXD_LOG_ERR, "Invalid XML buffer");
        return false;
    }

    tinyxml2::XMLDocument doc;
    // Parse reads the decrypted bytes with their length, so the buffer is freed straight after,
    // whatever the result.
    tinyxml2::XMLError rc = doc.Parse(reinterpret_cast<const char *>(buffer), length);
    free(buffer);
    if (rc != tinyxml2::XML_SUCCESS) {
        QAXD_LOG(QAXD_LOG_ERR, "Parse XML buffer failed: rc=%d", static_cast<int>(rc));
        return false;
    }

    // Read into fresh maps: a load replaces what an earlier one read (paths and arguments
    // included), and a failed load leaves it as it was.
    std::map<uint32_t, QAXDModuleInfo_t> modules;
    std::map<std::string, std::vector<uint32_t>> features;
    const std::string lib_dir = QAXDPrefix::GetInstance()->GetLibDir();
    const tinyxml2::XMLElement *root = doc.RootElement();
    // The root's children are matched by their "platform" attribute only; their element names are
    // never checked. A missing attribute reads as 0.
    for (const tinyxml2::XMLElement *platform = root ? root->FirstChildElement() : nullptr; platform;
         platform = platform->NextSiblingElement()) {
        if (static_cast<uint32_t>(platform->IntAttribute("platform", 0)) != m_platform)
            continue;
        for (const tinyxml2::XMLElement *feature = platform->FirstChildElement(); feature;
             feature = feature->NextSiblingElement()) {
            const char *feature_name = feature->Attribute("name");
            // A feature without a name fails the whole load, and the previous maps stay in use.
            if (!feature_name) {
                QAXD_LOG(QAXD_LOG_CRIT, "product platform %d, can not find feature name", static_cast<int>(m_platform));
                return false;
            }
            for (const tinyxml2::XMLElement *module = feature->FirstChildElement(); module;
                 module = module->NextSiblingElement()) {
                const char *id_text = module->Attribute("id");
                const char *name = module->Attribute("name");
                if (!id_text || !name) {
                    QAXD_LOG(QAXD_LOG_CRIT, "Invalid feature attributes");
                    return false;
                }
                // The name is joined to the library directory and opened: only a plain
                // file name may come from the mapping.
                if (!IsPlainModuleName(name)) {
                    QAXD_LOG(QAXD_LOG_CRIT, "Module name \"%s\" of feature %s is not a plain file name, refused", name,
                             feature_name);
                    // An unsafe module name skips only that module; the rest of the feature still
                    // loads.
                    continue;
                }
                uint32_t id = CovertModuleID(id_text);
                // The first occurrence of an ID sets its path and arguments. A later module with
                // the same ID only adds the ID to its feature.
                if (modules.find(id) == modules.end()) {
                    QAXDModuleInfo_t info;
                    info.module_id = id;
                    info.path = lib_dir + name;
                    const char *args = module->Attribute("args");
                    info.args = args ? args : ""; // a missing argument string reads as empty
                    modules.emplace(id, info);
                }
                // A feature that lists an ID twice holds it twice here;
                // GetModuleIDByActiveFeatures removes the repeat.
                features[feature_name].push_back(id);
            }
        }
    }

    // A mapping with no entry for this platform counts as a failure, and the old maps are kept.
    if (features.empty()) {
        QAXD_LOG(QAXD_LOG_CRIT, "No features found from the XML content");
        return false;
    }
    m_moduleInfoMap.swap(modules);
    m_featureSetMap.swap(features);

    // After the swap, the Linux hook override sets the argument strings of three modules, matched
    // by full path under the library directory. A module that is missing from the mapping is left
    // alone.
    if (m_platform == KZA_RUNNING_PLATFORM_LINUX && m_hook_override) {
        UpdateModuleArgs(lib_dir + "libqaxd_kza_rtscan.so", "rtscan_hook_enable=0");
        UpdateModuleArgs(lib_dir + "libqaxd_bmadapter.so", "bm_hook_enable=1");
        UpdateModuleArgs(lib_dir + "libqaxd_nhadapter.so", "nh_hook_enable=1");
    }
    return true;
}

// A file that cannot be read means there is nothing to apply, and the call still succeeds. Each
// line is split at its first '=': "/lib/x.so=a=1" gives the key "/lib/x.so" and the value "a=1".
// Lines with no '=' or an empty value are logged and skipped.
bool FeatureMgr::ParseArgumentFile(const char *path)
{
    std::string content;
    if (!qaxd_read_regular(path, QAXD_INI_READ_MAX, content))
        return true;
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq + 1 >= line.size()) {
            QAXD_LOG(QAXD_LOG_WARNING, "Parse argument line failed: \"%s\"", line.c_str());
            continue;
        }
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        QAXD_LOG(QAXD_LOG_DEBUG, "pluginName=%s, pluginArgs=%s", key.c_str(), value.c_str());
        UpdateModuleArgs(key, value);
    }
    return true;
}

// Looks through the modules in ascending ID order and changes only the first one whose path
// matches. A path that matches nothing changes nothing.
void FeatureMgr::UpdateModuleArgs(const std::string &path, const std::string &args)
{
    for (auto &entry : m_moduleInfoMap) {
        if (entry.second.path == path) {
            entry.second.args = args;
            return;
        }
    }
}

// Appends to the list without clearing it first.
bool FeatureMgr::GetModuleInfoList(std::vector<QAXDModuleInfo_t> &list)
{
    for (const auto &entry : m_moduleInfoMap)
        list.push_back(entry.second);
    return true;
}

bool FeatureMgr::GetModuleInfoByModuleID(uint32_t module_id, QAXDModuleInfo_t &info)
{
    auto it = m_moduleInfoMap.find(module_id);
    if (it == m_moduleInfoMap.end())
        return false;
    info = it->second;
    return true;
}

// The caller's features vector grows by two entries on every call. IDs already in ids count for
// the duplicate check, and the whole vector is sorted at the end.
bool FeatureMgr::GetModuleIDByActiveFeatures(std::vector<std::string> &features, std::vector<uint32_t> &ids)
{
    features.push_back("CORE");
    features.push_back("TEST");
    for (const auto &name : features) {
        auto it = m_featureSetMap.find(name);
        if (it == m_featureSetMap.end())
            continue;
        for (uint32_t id : it->second)
            if (std::find(ids.begin(), ids.end(), id) == ids.end())
                ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return true;
}

void FeatureMgr::Dump()
{
    DumpFeatureSetMap();
    DumpModuleInfoMap();
}

void FeatureMgr::DumpFeatureSetMap()
{
    QAXD_LOG(QAXD_LOG_DEBUG, ">>> %s(), m_featureSetMap.size()=%lu", __func__,
             static_cast<unsigned long>(m_featureSetMap.size()));
    for (const auto &feature : m_featureSetMap) {
        QAXD_LOG(QAXD_LOG_DEBUG, "  Feature %s contains modules:", feature.first.c_str());
        for (uint32_t id : feature.second)
            QAXD_LOG(QAXD_LOG_DEBUG, "    Module ID: 0x%08x", id);
    }
    QAXD_LOG(QAXD_LOG_DEBUG, "<<< %s()", __func__);
}

void FeatureMgr::DumpModuleInfoMap()
{
    QAXD_LOG(QAXD_LOG_DEBUG, ">>> %s(), m_ModuleInfoMap.size()=%lu", __func__,
             static_cast<unsigned long>(m_moduleInfoMap.size()));
    for (const auto &entry : m_moduleInfoMap)
        QAXD_LOG(QAXD_LOG_DEBUG, "  Module ID=0x%08x, Name=%s, Args=%s", entry.first, entry.second.path.c_str(),
                 entry.second.args.c_str());
    QAXD_LOG(QAXD_LOG_DEBUG, "<<< %s()", __func__);
}
