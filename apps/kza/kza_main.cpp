// The launcher program: the framework makes the application object and runs it.
#include "kza.h"

wxIMPLEMENT_APP_CONSOLE(CAgentApp);
