// The agent-core element classes that policy documents contain.
#include "kza_core.h"

namespace KzaCore {

// Base constructors run first, so a CIdNameItemsObject registers id, then name, then items on the
// same object.
CIdObject::CIdObject(bool nullable) : XMLObject(false, nullable) { AddAttribute(L"id", &id, 0, false); }

CIdNameObject::CIdNameObject(bool nullable) : CIdObject(nullable) { AddAttribute(L"name", &name, false); }

CIdNameItemsObject::CIdNameItemsObject(bool nullable) : CIdNameObject(nullable)
{
    AddAttribute(L"items", &items, false);
}

// Each AddAttribute binds an attribute name to the address of a member of this object, so a copied
// object's bindings are not covered here.
CScanStatus::CScanStatus() : XMLObject(false, true)
{
    AddAttribute(L"scanFlag", &scanFlag, false);
    AddAttribute(L"scanStatus", &scanStatus, 0, false);
    AddAttribute(L"scanType", &scanType, 0, false);
}

CNotificationConfiguration::CNotificationConfiguration() : XMLObject(false, true)
{
    AddAttribute(L"enabled", &enabled, false);
    AddAttribute(L"notificationTypes", &notificationTypes, false);
}

// CIdObject(true) gives the proxy an id attribute before host, port, type, user and password.
CProxyConfiguration::CProxyConfiguration() : CIdObject(true)
{
    AddAttribute(L"host", &host, false);
    AddAttribute(L"port", &port, 0, false);
    AddAttribute(L"type", &type, 0, false);
    AddAttribute(L"user", &user, false);
    AddAttribute(L"password", &password, false);
}

// The address test skips the copy when the argument is the member itself. The null flag is then
// cleared, so the password counts as present even when the value is empty.
void CProxyConfiguration::SetPassword(const wxString &value)
{
    if (&value != &password)
        password = value;
    SetAttributeNull(&password, false);
}

CFeature::CFeature() : XMLObject(false, true)
{
    AddAttribute(L"name", &name, false);
    AddAttribute(L"state", &state, 0, false);
}

// A schedule carries id, name and hours.
CSchedule::CSchedule() : CIdNameObject(true) { AddAttribute(L"hours", &hours, false); }

} // namespace KzaCore
