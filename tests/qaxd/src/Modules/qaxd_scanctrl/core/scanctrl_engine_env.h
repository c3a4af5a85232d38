// Shared set-up of the scan-control tests that run the engine stand-in: a private agent
// root whose work folder holds generated pattern files, the engine's journal and script,
// and a module manager with fake modules as the executor and the bridge.
#pragma once

#include <string>
#include <vector>

#include "events_util.h"
#include "novk_writer.h"
#include "scanctrl.h"

struct ScanctrlEnv {
    // inv_journal: one line per metadata query of the inventory stand-in ("flags=N path=P").
    std::string work, journal, script, inv_journal;
    static const ScanctrlEnv &Get();
};

// Writes "<prefix><minor>" in the work folder.
void WritePattern(const char *prefix, int minor, long major, int build,
                  const std::vector<novk_writer::Sig> &sigs = {{"Test.Sig", "EVILSIGNATURE"}});
void SetScript(const std::string &text); // the engine's script ("" removes it)
// Journal lines of the engine since the mark.
std::vector<JournalLine> EngineCalls(const Journal &journal, const std::string &call);
// A manager as module init builds it (no cloud client), with max_objs slots.
_sctrl_manager *NewManager(int max_objs);
void DeleteManager(_sctrl_manager *m);
