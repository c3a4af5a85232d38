// The feature manager: which modules implement which feature.
//
// An encrypted feature-set mapping file names, per platform, the features and for each
// feature the modules (shared-object file name, argument string, module ID). Decrypted it
// reads
//     <anyroot>
//       <anyname platform="1">
//         <feature name="CORE">
//           <module name="qaxd_evdispatcher.so" args="" id="119000"/>
//         </feature>
//       </anyname>
//     </anyroot>
// The daemon's ini file may replace a module's argument string with a line
// "<full module path>=<args>". The features CORE and TEST are always active.
// Filled on the main thread at start-up, read-only afterwards.
#pragma once
#include "qaxd_program.h"
#include <map>
#include <stdint.h>
#include <string>
#include <vector>

struct QAXDModuleInfo_t {
    uint32_t module_id = 0;
    std::string path; // library directory + the module's file name
    std::string args;
};

class FeatureMgr {
public:
    static FeatureMgr *GetInstance();
    static const char *FeatureCfg; // "feature_set_mapping.cfg", relative to the working directory

    virtual ~FeatureMgr();

    bool Init(uint32_t platform, bool hook_override);
    bool LoadFeatureSetMappingFile();
    bool ParseArgumentFile(const char *path);
    void UpdateModuleArgs(const std::string &path, const std::string &args);
    bool GetModuleInfoList(std::vector<QAXDModuleInfo_t> &list);
    bool GetModuleInfoByModuleID(uint32_t module_id, QAXDModuleInfo_t &info);
    // Appends CORE and TEST to features, then collects the sorted, duplicate-free IDs of
    // the known features' modules.
    bool GetModuleIDByActiveFeatures(std::vector<std::string> &features, std::vector<uint32_t> &ids);
    uint32_t CovertModuleID(const char *text);
    void Dump();
    void DumpFeatureSetMap();
    void DumpModuleInfoMap();

    // A module name from the mapping must be a plain file name: it becomes part of a path.
    static bool IsPlainModuleName(const char *name);

private:
    FeatureMgr();
    FeatureMgr(const FeatureMgr &) = delete;
    FeatureMgr &operator=(const FeatureMgr &) = delete;

    bool m_hook_override = false;
    uint32_t m_platform = 0;
    std::map<uint32_t, QAXDModuleInfo_t> m_moduleInfoMap;
    std::map<std::string, std::vector<uint32_t>> m_featureSetMap;
};
