// The launcher's script thread (runs all Lua code of the agent application).
#pragma once

#include <wx/arrstr.h>
#include <wx/stream.h>

#include "kza.h"

struct lua_State;

class CScriptThread : public KzaCore::CRunnable {
public:
    CScriptThread();
    ~CScriptThread() override;
    wxString GetThreadName() const override { return "CScriptThread"; }

    static int OnRunScript(CAgentApp *app);
    static int InitLuaApp(CAgentApp *app);
    static int SetupLua(lua_State *L);
    static int RunAppMethod(CAgentApp *app, const wxString &name);
    // Runs source with args as the chunk's arguments ("..."); on failure the error text
    // goes to standard error. The chunk is named chunkName, or the application when empty.
    static int RunLuaString(CAgentApp *app, const wxString &source, const wxArrayString &args = wxArrayString(),
                            const wxString &chunkName = wxString());
    static int RunChunk(CAgentApp *app, wxInputStream &in, wxOutputStream &out, const wxString &chunkName,
                        const wxArrayString &args = wxArrayString());
    static int RunUnitTests(CAgentApp *app);
    static void AppSignalHandler(int sig);

protected:
    void Run() override;
};
