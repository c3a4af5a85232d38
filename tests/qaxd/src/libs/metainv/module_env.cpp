/*
 * Builds a feature-set mapping XML that lists each test module under its feature, copies each
 * built module into the library folder, and encrypts the mapping into the feature configuration
 * file. It then drives the feature manager and module manager through load, init and start, in
 * that order. Any failed step prints a message to standard error and returns false, and whatever
 * was already copied or initialised stays in place. StopTestModules stops every module and then
 * releases them.
 */
#include "module_env.h"
#include "kz_test_env.h"
#include "qaxd_content_mgr.h"
#include "qaxd_event.h"
#include "qaxd_feature_mgr.h"
#include "qaxd_module_mgr.h"
#include "qaxd_prefix.h"
#include <cstdio>
#include <unistd.h>

namespace {

std::string xml_escape(const std::string &s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

bool fail(const char *what)
{
    fprintf(stderr, "module set-up failed: %s\n", what);
    return false;
}

} // namespace

bool StartTestModules(const std::vector<TestModule> &modules)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FeatureSetMapping>\n<Product platform=\"1\">\n";
    for (const TestModule &m : modules) {
        char id[16];
        // The id is written as hex with no prefix: 0x1A2B becomes 1a2b. Sixteen bytes hold any
        // 32-bit value's eight digits plus the terminator.
        snprintf(id, sizeof(id), "%x", m.id);
        xml += "<Feature name=\"" + xml_escape(m.feature) + "\"><Module name=\"" + xml_escape(m.file) + "\" args=\"" +
               xml_escape(m.args) + "\" id=\"" + id + "\"/></Feature>\n";
        std::string dest = QAXDPrefix::GetInstance()->GetLibDir() + m.file;
        try {
            KzWriteFile(dest, KzReadFile(m.source), 0755);
        } catch (...) {
            return fail(("copy " + m.source).c_str());
        }
    }
    xml += "</Product>\n</FeatureSetMapping>\n";
    KzWriteFile("feature_set_mapping.plain", xml, 0600);
    bool ok = ContentMgr::GetInstance()->EncryptFile("feature_set_mapping.plain", FeatureMgr::FeatureCfg);
    unlink("feature_set_mapping.plain");
    if (!ok)
        return fail("encrypt the feature mapping");

    FeatureMgr::GetInstance()->Init(1, false);
    if (!FeatureMgr::GetInstance()->LoadFeatureSetMappingFile())
        return fail("load the feature mapping");
    ModuleMgr *mgr = ModuleMgr::GetInstance();
    if (!mgr->Init())
        return fail("module records");
    // The event thread is paused only around module init. It is resumed before the result is
    // checked, so a failed init still resumes it.
    qaxd_event_thread_stop();
    ok = mgr->InitAllModules();
    qaxd_event_thread_resume();
    if (!ok)
        return fail("module init");
    if (!mgr->StartAllModules())
        return fail("module start");
    return true;
}

void StopTestModules()
{
    ModuleMgr::GetInstance()->StopAllModules();
    ModuleMgr::GetInstance()->ReleaseAllModules();
}
