#include "scanctrl_engine_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "kz_test_env.h"
#include "qaxd_log.h"
#include "qaxd_module_mgr.h"

namespace {

// The log capture's lines are gone once static destructors ran, while libraries still log
// from their unload hooks: the capture ends with the tests.
class EndCapture : public ::testing::Environment {
public:
    // Runs after the last test, before static destructors: the log mask is zeroed and GLib's
    // default handler is restored, so logging from unload hooks no longer reaches the capture.
    void TearDown() override
    {
        qaxd_log_mask = 0;
        g_log_set_default_handler(g_log_default_handler, nullptr);
    }
};

::testing::Environment *const g_end_capture = ::testing::AddGlobalTestEnvironment(new EndCapture);

} // namespace

const ScanctrlEnv &ScanctrlEnv::Get()
{
    // The function-local static makes this lambda run once; the variables are set before
    // ModuleEnv::SetUp so the modules it loads can read them.
    static ScanctrlEnv *env = [] {
        auto *e = new ScanctrlEnv();
        std::string root = KzTestRoot();
        e->journal = root + "/novk.journal";
        e->script = root + "/novk.script";
        setenv("NOVK_STANDIN_JOURNAL", e->journal.c_str(), 1);
        setenv("NOVK_STANDIN_SCRIPT", e->script.c_str(), 1);
        e->inv_journal = root + "/inv.journal";
        setenv("FAKEINV_CALLER_IS_RECORD", "1", 1);
        setenv("FAKEINV_JOURNAL", e->inv_journal.c_str(), 1);
        const ModuleEnv &menv = ModuleEnv::SetUp({{"CORE", "sc_exec", 0x319000, 0, ""},
                                                  {"CORE", "sc_bridge", 0x132000, 0, ""},
                                                  {"CORE", "sc_inv", 0x419000, 0, ""}});
        // The sc_inv module file is overwritten with the fakeinv library, mode 0755.
        KzWriteFile(menv.ModulePath("sc_inv"), KzReadFile(KzToolPath("metainv_fakeinv.so")), 0755);
        std::vector<std::string> none;
        ModuleMgr::GetInstance()->ReactToActiveFeatures(none);
        e->work = menv.work_dir;
        return e;
    }();
    return *env;
}

void WritePattern(const char *prefix, int minor, long major, int build, const std::vector<novk_writer::Sig> &sigs)
{
    novk_writer::WritePattern(ScanctrlEnv::Get().work, prefix, minor, major, build, sigs);
}

void SetScript(const std::string &text)
{
    const std::string &path = ScanctrlEnv::Get().script;
    if (text.empty())
        unlink(path.c_str());
    else
        KzWriteFile(path, text);
    // 150 ms exceeds the engine's 100 ms look at its script, so the next call sees the change.
    usleep(150000); // the engine looks at its script at most every 100 ms
}

std::vector<JournalLine> EngineCalls(const Journal &journal, const std::string &call)
{
    return journal.Find({{"call", call}});
}

_sctrl_manager *NewManager(int max_objs)
{
    // calloc zeroes every slot; both sub-managers get a back pointer to this manager.
    auto *m = static_cast<_sctrl_manager *>(calloc(1, sizeof(_sctrl_manager)));
    m->max_objs = (uint16_t)max_objs;
    m->active = SCTRL_NO_ACTIVE;
    m->m_pconfig_manager = scanctrl_am_config_manager_new();
    m->m_pvm_manager = scanctrl_am_vm_manager_new();
    m->m_pconfig_manager->m_sctrl_manager = m;
    m->m_pvm_manager->m_sctrl_manager = m;
    return m;
}

void DeleteManager(_sctrl_manager *m)
{
    // Each object slot is ended and set to null before the two sub-managers and the manager itself
    // are freed.
    for (auto &obj : m->objs) {
        sctrl_do_end(obj);
        obj = nullptr;
    }
    scanctrl_am_vm_manager_delete(m->m_pvm_manager);
    scanctrl_am_config_manager_delete(m->m_pconfig_manager);
    free(m);
}
