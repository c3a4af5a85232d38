// System settings: the SystemSetting element, the defaults of the settings block and
// the compiler parameters applied after the document.
#pragma once

#include <cstdint>
#include <expat.h>

struct pinfo;

void parse_system_setting(pinfo *p, const char *name, const XML_Char **attrs);
void settings_defaults(uint32_t *settings);
void override_system_settings(pinfo *p);
