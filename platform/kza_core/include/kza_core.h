// Stand-in of the agent core library: reflective XML objects over tinyxml2, the agent-core
// element classes the policy documents contain, symmetric encryption of stored secrets and
// small helpers. Names the anti-malware plug-in relies on are fixed in ../README.md.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string>
#include <vector>

#include <wx/stream.h>
#include <wx/string.h>

namespace KzaCore {

// A reflective XML element. Members are registered by address at construction; the object
// remembers them as offsets from itself, so a copy reads and writes its own members.
// Every attribute carries a null mark (no value): it is set at registration when the
// object was built with nullable = true, cleared when a value is read or marked present.
// Attributes marked null are not written.
class XMLObject {
public:
    // sqlRecord: the object stands for a database record (kept for the plug-ins; no SQL
    // here). nullable: attributes start without a value.
    XMLObject(bool sqlRecord = false, bool nullable = true);
    XMLObject(const XMLObject &other);
    XMLObject &operator=(const XMLObject &other);
    virtual ~XMLObject();

    virtual const wchar_t *GetElementName() const { return L"XMLObject"; }

    // Reads one document whose root is this element. 0 on success; otherwise non-zero with
    // the reason in *error (when given). Unknown attributes and elements are skipped;
    // attributes the text does not hold get their defaults and null marks back.
    int FromXML(wxInputStream &in, wxString *error = nullptr);
    int FromXML(const char *text, size_t length, wxString *error = nullptr);
    // Writes the element at the given depth; indent: two blanks per level and line breaks.
    void ToXML(wxOutputStream &out, unsigned level = 0, bool indent = false) const;
    wxString toString(bool indent = false) const;
    // The same text as UTF-8 bytes, appended to out.
    void AppendXML(std::string &out, unsigned level = 0, bool indent = false) const;

    void SetAttributeNull(const void *member, bool isNull);
    bool IsAttributeNull(const void *member) const;
    // After FromXML: whether the text held the attribute.
    bool IsAttributeParsed(const void *member) const;
    // Marks every attribute of this element (not its children) null or present.
    void SetAllAttributesNull(bool isNull);

    // Introspection for tests and generic tools.
    enum AttrType { ATTR_BOOL, ATTR_INT, ATTR_INT64, ATTR_STRING };
    struct AttrInfo {
        const wchar_t *name;
        AttrType type;
        long long defaultValue;
        bool key;
    };
    size_t GetAttributeCount() const { return m_attrs.size(); }
    AttrInfo GetAttributeInfo(size_t i) const;
    const void *GetAttributeMember(size_t i) const;
    size_t GetChildCount() const { return m_children.size(); }
    const XMLObject *GetChild(size_t i) const;
    XMLObject *GetChild(size_t i);
    virtual bool IsList() const { return false; }

protected:
    void AddAttribute(const wchar_t *name, wxString *member, bool key = false);
    void AddAttribute(const wchar_t *name, bool *member);
    void AddAttribute(const wchar_t *name, bool *member, bool key);
    void AddAttribute(const wchar_t *name, int *member, int defaultValue = 0, bool key = false);
    void AddAttribute(const wchar_t *name, long long *member, long long defaultValue = 0, bool key = false);
    void AddChild(XMLObject *child);

    // Copies attribute values, marks, children and list items from an object of the same
    // class (used where the class of an item is only known at run time).
    virtual void AssignFrom(const XMLObject &other);
    virtual bool ReadElement(const void *element, wxString *error);
    virtual void WriteContent(std::string &out, unsigned level, bool indent) const;
    bool HasContent() const;

private:
    struct Attr {
        const wchar_t *name;
        uint64_t nameHash;
        ptrdiff_t offset;
        long long defaultValue;
        uint8_t type;
        bool key;
        bool isNull;
        bool parsed;
        bool repeatsEarlier; // same name as an earlier attribute: read, never written
    };
    Attr &Register(const wchar_t *name, const void *member, AttrType type, long long def, bool key);
    Attr *Find(const void *member);
    const Attr *Find(const void *member) const;
    void *MemberOf(const Attr &a) { return reinterpret_cast<char *>(this) + a.offset; }
    const void *MemberOf(const Attr &a) const { return reinterpret_cast<const char *>(this) + a.offset; }
    void ResetAttr(Attr &a);
    bool ReadAttrs(const void *element, wxString *error);
    void WriteAttrs(std::string &out) const;

    bool m_sqlRecord;
    bool m_nullable;
    std::vector<Attr> m_attrs;
    std::vector<ptrdiff_t> m_children;

    friend class XMLObjectList;
};

// A list element: no attributes of its own; items of one class, created by
// CreateListElement while reading and owned by the list.
class XMLObjectList : public XMLObject {
public:
    XMLObjectList(bool sqlRecord = false, bool nullable = true);
    XMLObjectList(const XMLObjectList &other);
    XMLObjectList &operator=(const XMLObjectList &other);
    ~XMLObjectList() override;

    virtual const wchar_t *ChildElementName() const = 0;
    virtual XMLObject *CreateListElement() const = 0;
    bool IsList() const override { return true; }

    // The items in document order; an entry may be null.
    std::vector<XMLObject *> *Children() { return &m_items; }
    const std::vector<XMLObject *> *Children() const { return &m_items; }
    // Takes ownership of item (appended).
    void AddListElement(XMLObject *item) { m_items.push_back(item); }
    void ClearList();

protected:
    void AssignFrom(const XMLObject &other) override;
    bool ReadElement(const void *element, wxString *error) override;
    void WriteContent(std::string &out, unsigned level, bool indent) const override;

private:
    void CopyItems(const XMLObjectList &other);
    std::vector<XMLObject *> m_items;

    friend class XMLObject;
};

// --- agent-core element classes ------------------------------------------------------

class CIdObject : public XMLObject {
public:
    explicit CIdObject(bool nullable = true);
    const wchar_t *GetElementName() const override { return L"IdObject"; }
    int id;
};

class CIdNameObject : public CIdObject {
public:
    explicit CIdNameObject(bool nullable = true);
    const wchar_t *GetElementName() const override { return L"IdNameObject"; }
    wxString name;
};

class CIdNameItemsObject : public CIdNameObject {
public:
    explicit CIdNameItemsObject(bool nullable = true);
    const wchar_t *GetElementName() const override { return L"IdNameItemsObject"; }
    wxString items;
};

class CScanStatus : public XMLObject {
public:
    CScanStatus();
    const wchar_t *GetElementName() const override { return L"ScanStatus"; }
    bool scanFlag;
    int scanStatus;
    int scanType;
};

class CNotificationConfiguration : public XMLObject {
public:
    CNotificationConfiguration();
    static const wchar_t *ElementName() { return L"NotificationConfiguration"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    bool enabled;
    wxString notificationTypes;
};

class CProxyConfiguration : public CIdObject {
public:
    CProxyConfiguration();
    static const wchar_t *ElementName() { return L"ProxyConfiguration"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    void SetPassword(const wxString &value);
    wxString host;
    int port;
    int type;
    wxString user;
    wxString password;
};

class CProxyConfigurations : public XMLObjectList {
public:
    CProxyConfigurations() : XMLObjectList(true, false) {}
    static const wchar_t *ElementName() { return L"ProxyConfigurations"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    const wchar_t *ChildElementName() const override { return CProxyConfiguration::ElementName(); }
    XMLObject *CreateListElement() const override { return new CProxyConfiguration(); }
};

class CFeature : public XMLObject {
public:
    CFeature();
    static const wchar_t *ElementName() { return L"Feature"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    wxString name;
    int state; // 1 = enabled
};

class CFeatures : public XMLObjectList {
public:
    CFeatures() : XMLObjectList(true, false) {}
    static const wchar_t *ElementName() { return L"Features"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    const wchar_t *ChildElementName() const override { return CFeature::ElementName(); }
    XMLObject *CreateListElement() const override { return new CFeature(); }
};

class CSchedule : public CIdNameObject {
public:
    CSchedule();
    static const wchar_t *ElementName() { return L"Schedule"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    // 168 characters, one per hour of the week from Sunday 00:00; '0' marks an hour off.
    wxString hours;
};

class CSchedules : public XMLObjectList {
public:
    CSchedules() : XMLObjectList(true, false) {}
    static const wchar_t *ElementName() { return L"Schedules"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    const wchar_t *ChildElementName() const override { return CSchedule::ElementName(); }
    XMLObject *CreateListElement() const override { return new CSchedule(); }
};

// --- secrets and helpers ---------------------------------------------------------------

// AES-256-GCM with the key of the selector (2: opt/kz_agent/kza_core.key under KZ_ROOT,
// a 0600 file holding "key=" and 64 hexadecimal digits). Encrypting writes a random 12-byte
// IV, the ciphertext and the 16-byte tag to out; decrypting takes the same layout and
// writes the plain bytes only when the tag checks. The second flag is unused.
bool Crypt_SymmKeyOp(const unsigned char *data, size_t length, wxOutputStream &out, bool encrypt, bool flag,
                     int keySelector);
// The same; the input is wiped afterwards, whatever the outcome.
bool Crypt_SymmKeyOp_and_Cleanse(unsigned char *data, size_t length, wxOutputStream &out, bool encrypt, bool flag,
                                 int keySelector);

// Two hexadecimal digits per byte (upper-case when upper is true).
wxString toHexString(const unsigned char *data, size_t length, bool upper = false);
// The bytes back; false (and out empty) for an odd length or a non-hexadecimal digit.
bool fromHexString(const wxString &text, std::vector<unsigned char> &out);

// fopen with the path as given; null on failure.
FILE *kzFopen(const char *path, const char *mode);

// KZ_ROOT (read once) in front of an absolute path; other paths unchanged.
std::string RootedPath(const char *path);

} // namespace KzaCore
