// CQaxdLog: the worker's wxWidgets log target. Components that log through wxWidgets
// (the command server and the command bridge) end up in the daemon log.
#include "qaxd_daemon.h"
#include "qaxd_log.h"
#include <wx/init.h>
#include <wx/log.h>

namespace {

class CQaxdLog : public wxLog {
protected:
    // wxBase 3.2 hands every formatted message of an enabled level to this one operation.
    void DoLogTextAtLevel(wxLogLevel, const wxString &message) override
    {
        wxScopedCharBuffer text = message.utf8_str();
        QAXD_LOG(QAXD_LOG_CRIT, "%s", text.data() ? text.data() : "");
    }
};

bool g_wx_initialized = false;

} // namespace

void qaxd_wx_init(void)
{
    // wxBase threads, which the components above use, need the library initialised.
    g_wx_initialized = wxInitialize();
    if (!g_wx_initialized)
        QAXD_LOG(QAXD_LOG_ERR, "wxInitialize failed");
}

void qaxd_wx_log_start(void)
{
    CQaxdLog *log = new CQaxdLog;
    delete log->SetFormatter(new wxLogFormatter);
    delete wxLog::SetActiveTarget(log);
    wxLog::SetVerbose(true);
    wxLog::EnableLogging(true);
    wxLog::SetLogLevel(wxLOG_Info);
    wxLogInfo("wxLogging has been initialized entering main loop");
}

void qaxd_wx_log_flush(void) { wxLog::FlushActive(); }

void qaxd_wx_fini(void)
{
    wxLog::FlushActive();
    delete wxLog::SetActiveTarget(nullptr);
    if (g_wx_initialized)
        wxUninitialize();
    g_wx_initialized = false;
}
