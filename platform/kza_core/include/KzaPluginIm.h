// The integrity plug-in's entity record, as far as the anti-malware plug-in needs it: an
// XML object the event channel can write (event code 3). Nothing in this system sends one.
#pragma once

#include "kza_core.h"

namespace KzaPluginIm {

class CSqlEntity : public KzaCore::XMLObject {
public:
    CSqlEntity() : KzaCore::XMLObject(false, true)
    {
        AddAttribute(L"entityId", &entityId, 0, true);
        AddAttribute(L"path", &path, false);
        AddAttribute(L"type", &type, 0, false);
        AddAttribute(L"hash", &hash, false);
    }
    static const wchar_t *ElementName() { return L"Entity"; }
    const wchar_t *GetElementName() const override { return ElementName(); }

    long long entityId;
    wxString path;
    int type;
    wxString hash;
};

} // namespace KzaPluginIm
