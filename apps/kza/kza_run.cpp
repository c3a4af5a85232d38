// Run modes of the launcher.
#include "kza.h"

int CAgentApp::OnRun() { return 0; }
