// Reflective XML objects: registration by offset, reading through tinyxml2, writing
// straight into a byte string.
#include "kza_core.h"

#include <charconv>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <tinyxml2.h>
#include <wx/sstream.h>

namespace KzaCore {

namespace {

// Hashes a registered name so Register and ReadAttrs can rule out most unequal names before
// calling wcscmp; equal names always hash equal, and a matching hash is still confirmed with
// wcscmp.
uint64_t HashName(const wchar_t *name)
{
    uint64_t h = 1469598103934665603ull;
    for (; *name; ++name)
        h = (h ^ static_cast<uint64_t>(*name)) * 1099511628211ull;
    return h;
}

// Element and attribute names are ASCII; the text side is UTF-8.
bool SameName(const wchar_t *w, const char *s)
{
    // Each wide character is compared with the byte's unsigned value, so a byte above 0x7F never
    // matches through sign extension; the loop stops when either string ends.
    for (; *w && *s; ++w, ++s)
        // NOLINTNEXTLINE(bugprone-signed-char-misuse): the byte is compared by its unsigned value
        if (static_cast<unsigned long>(*w) != static_cast<unsigned char>(*s))
            return false;
    // Both strings must end together: "ab" against "abc" leaves *s at 'c' and returns false.
    return *w == 0 && *s == 0;
}

void AppendName(std::string &out, const wchar_t *name)
{
    // Each wide character is cut to its low byte, which keeps the text only for ASCII names.
    for (; *name; ++name)
        out.push_back(static_cast<char>(*name));
}

std::string Narrow(const wchar_t *name)
{
    std::string s;
    AppendName(s, name);
    return s;
}

// Encodes one code point as UTF-8 in one to four bytes, chosen by range; U+00E9 gives 0xC3
// (0xC0|3) then 0xA9 (0x80|0x29).
void AppendUtf8(std::string &out, unsigned long c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// An attribute value: markup characters and the white space that attribute-value
// normalisation would fold are written as references, so every text reads back as it was.
void AppendEscaped(std::string &out, const wxString &value)
{
    for (wxString::const_iterator it = value.begin(); it != value.end(); ++it) {
        // Iterating a wxString yields whole characters, so c is the code point and not a UTF-16
        // unit.
        unsigned long c = static_cast<unsigned long>((*it).GetValue());
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        // Written raw, a newline, return or tab would be folded to a space when the value is read
        // back, so each goes out as a numeric reference.
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        case '\t': out += "&#9;"; break;
        default:
            // Characters XML 1.0 cannot carry, not even as references, become U+FFFD: a
            // file name holding one must not make the whole document unreadable.
            if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF || c > 0x10FFFF) {
                AppendUtf8(out, 0xFFFD);
            } else {
                AppendUtf8(out, c);
            }
        }
    }
}

// Two spaces per level: level 3 gives six spaces.
void AppendIndent(std::string &out, unsigned level) { out.append(static_cast<size_t>(level) * 2, ' '); }

// Accepts a whole decimal string with an optional sign. std::from_chars rejects a leading '+', so
// it is skipped first. Overflow fails through ec, and trailing text fails because ptr stops short
// of end: "12x" stops at 'x'.
template <typename T>
bool ParseInteger(const char *text, T &value)
{
    const char *end = text + strlen(text);
    if (text == end)
        return false;
    if (*text == '+')
        ++text;
    auto r = std::from_chars(text, end, value);
    return r.ec == std::errc() && r.ptr == end;
}

// Used only to name the expected type in ReadAttrs' error message.
const char *TypeName(int type)
{
    switch (type) {
    case XMLObject::ATTR_BOOL: return "boolean";
    case XMLObject::ATTR_INT: return "32-bit integer";
    case XMLObject::ATTR_INT64: return "64-bit integer";
    default: return "UTF-8 text";
    }
}

} // namespace

// --- registration and marks ------------------------------------------------------------

XMLObject::XMLObject(bool sqlRecord, bool nullable) : m_sqlRecord(sqlRecord), m_nullable(nullable) {}

// Attributes and children are stored as offsets from this, so copying the vectors gives the copy
// entries that point at its own members without rebasing.
XMLObject::XMLObject(const XMLObject &other)
    : m_sqlRecord(other.m_sqlRecord), m_nullable(other.m_nullable), m_attrs(other.m_attrs), m_children(other.m_children)
{}

XMLObject &XMLObject::operator=(const XMLObject &other)
{
    // Same class on both sides: the offsets agree, only the marks are taken over; the
    // members themselves are assigned by the derived class's assignment.
    if (this != &other && m_attrs.size() == other.m_attrs.size()) {
        for (size_t i = 0; i < m_attrs.size(); ++i) {
            m_attrs[i].isNull = other.m_attrs[i].isNull;
            m_attrs[i].parsed = other.m_attrs[i].parsed;
        }
    }
    return *this;
}

XMLObject::~XMLObject() = default;

// Records a member by its byte offset from this, so one Attr describes the member in any object of
// the same class; the member must lie inside this object. isNull starts as the nullable setting,
// so a non-nullable object writes every attribute even if none was read.
XMLObject::Attr &XMLObject::Register(const wchar_t *name, const void *member, AttrType type, long long def, bool key)
{
    Attr a;
    a.name = name;
    a.nameHash = HashName(name);
    a.offset = reinterpret_cast<const char *>(member) - reinterpret_cast<const char *>(this);
    a.defaultValue = def;
    a.type = static_cast<uint8_t>(type);
    a.key = key;
    a.isNull = m_nullable;
    a.parsed = false;
    a.repeatsEarlier = false;
    // A name registered twice is marked on its later entries: reading fills every entry of the
    // name from one XML attribute, and writing emits only the first.
    for (const Attr &e : m_attrs)
        if (e.nameHash == a.nameHash && wcscmp(e.name, name) == 0)
            a.repeatsEarlier = true;
    m_attrs.push_back(a);
    // The reference points into m_attrs and may be invalidated by the next Register, because
    // push_back can reallocate.
    return m_attrs.back();
}

void XMLObject::AddAttribute(const wchar_t *name, wxString *member, bool key)
{
    // Each overload sets the member to its default before registering, so an unread member holds
    // what ResetAttr would give it.
    member->clear();
    Register(name, member, ATTR_STRING, 0, key);
}

void XMLObject::AddAttribute(const wchar_t *name, bool *member)
{
    *member = false;
    Register(name, member, ATTR_BOOL, 0, false);
}

void XMLObject::AddAttribute(const wchar_t *name, bool *member, bool key)
{
    *member = false;
    Register(name, member, ATTR_BOOL, 0, key);
}

void XMLObject::AddAttribute(const wchar_t *name, int *member, int defaultValue, bool key)
{
    *member = defaultValue;
    Register(name, member, ATTR_INT, defaultValue, key);
}

void XMLObject::AddAttribute(const wchar_t *name, long long *member, long long defaultValue, bool key)
{
    *member = defaultValue;
    Register(name, member, ATTR_INT64, defaultValue, key);
}

void XMLObject::AddChild(XMLObject *child)
{
    // Children are kept as offsets too, so the child must be a member of this object.
    m_children.push_back(reinterpret_cast<char *>(child) - reinterpret_cast<char *>(this));
}

XMLObject::Attr *XMLObject::Find(const void *member)
{
    // Linear search by offset; a member that was never registered gives nullptr.
    ptrdiff_t off = reinterpret_cast<const char *>(member) - reinterpret_cast<const char *>(this);
    for (Attr &a : m_attrs)
        if (a.offset == off)
            return &a;
    return nullptr;
}

const XMLObject::Attr *XMLObject::Find(const void *member) const { return const_cast<XMLObject *>(this)->Find(member); }

void XMLObject::SetAttributeNull(const void *member, bool isNull)
{
    if (Attr *a = Find(member))
        a->isNull = isNull;
}

bool XMLObject::IsAttributeNull(const void *member) const
{
    // An unregistered member counts as null here, while IsAttributeParsed counts it as not parsed.
    const Attr *a = Find(member);
    return !a || a->isNull;
}

bool XMLObject::IsAttributeParsed(const void *member) const
{
    const Attr *a = Find(member);
    return a && a->parsed;
}

void XMLObject::SetAllAttributesNull(bool isNull)
{
    for (Attr &a : m_attrs)
        a.isNull = isNull;
}

XMLObject::AttrInfo XMLObject::GetAttributeInfo(size_t i) const
{
    // at() throws std::out_of_range for an index past the registered count.
    const Attr &a = m_attrs.at(i);
    return AttrInfo {a.name, static_cast<AttrType>(a.type), a.defaultValue, a.key};
}

const void *XMLObject::GetAttributeMember(size_t i) const { return MemberOf(m_attrs.at(i)); }

const XMLObject *XMLObject::GetChild(size_t i) const
{
    return reinterpret_cast<const XMLObject *>(reinterpret_cast<const char *>(this) + m_children.at(i));
}

XMLObject *XMLObject::GetChild(size_t i)
{
    return reinterpret_cast<XMLObject *>(reinterpret_cast<char *>(this) + m_children.at(i));
}

void XMLObject::ResetAttr(Attr &a)
{
    // Returns one attribute to its registration state: false, the int default or empty text, with
    // the null mark set to the nullable setting and parsed cleared.
    void *m = MemberOf(a);
    switch (a.type) {
    case ATTR_BOOL: *static_cast<bool *>(m) = false; break;
    case ATTR_INT: *static_cast<int *>(m) = static_cast<int>(a.defaultValue); break;
    case ATTR_INT64: *static_cast<long long *>(m) = a.defaultValue; break;
    default: static_cast<wxString *>(m)->clear();
    }
    a.isNull = m_nullable;
    a.parsed = false;
}

void XMLObject::AssignFrom(const XMLObject &other)
{
    // Values and marks are copied position by position, so both objects must have registered the
    // same types in the same order; a mismatch in attribute or child count leaves this object
    // unchanged.
    if (&other == this || other.m_attrs.size() != m_attrs.size() || other.m_children.size() != m_children.size())
        return;
    for (size_t i = 0; i < m_attrs.size(); ++i) {
        Attr &a = m_attrs[i];
        const void *src = other.MemberOf(other.m_attrs[i]);
        void *dst = MemberOf(a);
        switch (a.type) {
        case ATTR_BOOL: *static_cast<bool *>(dst) = *static_cast<const bool *>(src); break;
        case ATTR_INT: *static_cast<int *>(dst) = *static_cast<const int *>(src); break;
        case ATTR_INT64: *static_cast<long long *>(dst) = *static_cast<const long long *>(src); break;
        default: *static_cast<wxString *>(dst) = *static_cast<const wxString *>(src);
        }
        a.isNull = other.m_attrs[i].isNull;
        a.parsed = other.m_attrs[i].parsed;
    }
    // Registered children are assigned recursively, each pair under the same count check.
    for (size_t i = 0; i < m_children.size(); ++i)
        GetChild(i)->AssignFrom(*other.GetChild(i));
}

// --- reading ---------------------------------------------------------------------------

int XMLObject::FromXML(wxInputStream &in, wxString *error)
{
    // The whole stream is read into memory in 64 KiB blocks before parsing.
    std::string text;
    char buf[65536];
    while (in.IsOk() && !in.Eof()) {
        in.Read(buf, sizeof buf);
        size_t n = in.LastRead();
        // A read of zero bytes ends the loop even if the stream reports no end, so a stalled
        // stream cannot loop forever.
        if (n == 0)
            break;
        text.append(buf, n);
    }
    return FromXML(text.data(), text.size(), error);
}

// Returns 0 on success, 1 when the text is null or not well-formed, 2 when the root element's name
// differs from GetElementName(), and 3 when an attribute value or nested element fails. On 2 and 3
// the object is reset again, so no half-read values stay.
int XMLObject::FromXML(const char *text, size_t length, wxString *error)
{
    // Start from defaults, so an object read twice holds only the second text.
    struct Reset {
        // Resets this object's attributes, empties a list's items and recurses into registered
        // children, so every nested object drops what an earlier read left.
        static void Run(XMLObject *o)
        {
            for (Attr &a : o->m_attrs)
                o->ResetAttr(a);
            if (o->IsList())
                static_cast<XMLObjectList *>(o)->ClearList();
            for (size_t i = 0; i < o->m_children.size(); ++i)
                Run(o->GetChild(i));
        }
    };
    Reset::Run(this);

    tinyxml2::XMLDocument doc;
    // Parsing uses the explicit length, so the text needs no trailing NUL; code 1 needs no reset
    // because nothing was read yet.
    if (!text || doc.Parse(text, length) != tinyxml2::XML_SUCCESS) {
        if (error)
            *error = wxString::Format("not well-formed XML: %s", text ? doc.ErrorStr() : "no text");
        return 1;
    }
    // RootElement is null when the document holds no element at all.
    const tinyxml2::XMLElement *root = doc.RootElement();
    if (!root || !SameName(GetElementName(), root->Name())) {
        if (error)
            *error = wxString::Format("root element is <%s>, expected <%s>", root ? root->Name() : "",
                                      Narrow(GetElementName()));
        Reset::Run(this);
        return 2;
    }
    if (!ReadElement(root, error)) {
        Reset::Run(this);
        return 3;
    }
    return 0;
}

bool XMLObject::ReadAttrs(const void *element, wxString *error)
{
    // Fills registered members from the element's attributes. Attributes with unregistered names
    // are ignored, and registered names missing from the element keep their reset values and stay
    // unparsed.
    const auto *el = static_cast<const tinyxml2::XMLElement *>(element);
    // Worked out once, so the loop below can stop at the first match when no name is registered
    // twice.
    bool repeats = false;
    for (const Attr &a : m_attrs)
        repeats = repeats || a.repeatsEarlier;
    size_t cursor = 0;
    for (const tinyxml2::XMLAttribute *xa = el->FirstAttribute(); xa; xa = xa->Next()) {
        // Documents usually list attributes in registration order: try the next one first.
        size_t idx = m_attrs.size();
        // When attributes come in registration order each lookup costs one comparison; otherwise
        // the full scan finds the first registration of the name.
        if (cursor < m_attrs.size() && SameName(m_attrs[cursor].name, xa->Name())) {
            idx = cursor;
        } else {
            for (size_t i = 0; i < m_attrs.size(); ++i)
                if (SameName(m_attrs[i].name, xa->Name())) {
                    idx = i;
                    break;
                }
        }
        if (idx == m_attrs.size())
            continue; // unknown attribute: skipped
        cursor = idx + 1;
        // Starts at the first match and, only when duplicates exist, goes on to every later
        // registration of the same name, so one XML attribute sets them all.
        for (size_t i = idx; i < m_attrs.size(); ++i) {
            Attr &a = m_attrs[i];
            if (i != idx && !(repeats && a.repeatsEarlier && a.nameHash == m_attrs[idx].nameHash &&
                              wcscmp(a.name, m_attrs[idx].name) == 0))
                continue;
            const char *v = xa->Value();
            void *m = MemberOf(a);
            bool ok = true;
            switch (a.type) {
            case ATTR_BOOL:
                // Only true, 1, false and 0 are accepted; "TRUE" or "yes" fails the read.
                if (!strcmp(v, "true") || !strcmp(v, "1"))
                    *static_cast<bool *>(m) = true;
                else if (!strcmp(v, "false") || !strcmp(v, "0"))
                    *static_cast<bool *>(m) = false;
                else
                    ok = false;
                break;
            case ATTR_INT: ok = ParseInteger(v, *static_cast<int *>(m)); break;
            case ATTR_INT64: ok = ParseInteger(v, *static_cast<long long *>(m)); break;
            default: {
                // FromUTF8 gives an empty string for invalid UTF-8, so an empty result from
                // non-empty input marks a bad encoding; the member is replaced only on success.
                wxString s = wxString::FromUTF8(v);
                ok = s.length() > 0 || *v == 0;
                if (ok)
                    static_cast<wxString *>(m)->swap(s);
            }
            }
            // The first bad value stops the whole read; FromXML then resets the object and returns
            // 3.
            if (!ok) {
                if (error)
                    *error = wxString::Format("attribute \"%s\" of <%s>: \"%s\" is not a %s", xa->Name(), el->Name(), v,
                                              TypeName(a.type));
                return false;
            }
            // A value read clears the null mark, so WriteAttrs writes the attribute back.
            a.isNull = false;
            a.parsed = true;
            if (!repeats)
                break;
        }
    }
    return true;
}

bool XMLObject::ReadElement(const void *element, wxString *error)
{
    // Attributes first, then child elements matched to registered children by name. Each
    // registered child takes at most one element; later elements with the same name are skipped.
    if (!ReadAttrs(element, error))
        return false;
    if (m_children.empty())
        return true;
    const auto *el = static_cast<const tinyxml2::XMLElement *>(element);
    std::vector<bool> seen(m_children.size(), false);
    size_t cursor = 0;
    for (const tinyxml2::XMLElement *c = el->FirstChildElement(); c; c = c->NextSiblingElement()) {
        size_t idx = m_children.size();
        for (size_t n = 0; n < m_children.size(); ++n) {
            // The search starts after the last matched child and wraps, so children in
            // registration order match on the first try; with three children and cursor 2 the
            // order checked is 2, 0, 1.
            size_t i = (cursor + n) % m_children.size();
            if (!seen[i] && SameName(GetChild(i)->GetElementName(), c->Name())) {
                idx = i;
                break;
            }
        }
        if (idx == m_children.size())
            continue; // unknown or repeated element: skipped
        seen[idx] = true;
        cursor = idx + 1;
        // An error in any nested element stops the read and passes false up.
        if (!GetChild(idx)->ReadElement(c, error))
            return false;
    }
    return true;
}

// --- writing ---------------------------------------------------------------------------

void XMLObject::WriteAttrs(std::string &out) const
{
    // 32 bytes hold any 64-bit integer in decimal, which needs at most 20 characters.
    char num[32];
    for (const Attr &a : m_attrs) {
        // Null attributes are left out, and a name registered twice is written once, with the
        // value of its first registration.
        if (a.isNull || a.repeatsEarlier)
            continue;
        out.push_back(' ');
        AppendName(out, a.name);
        out += "=\"";
        const void *m = MemberOf(a);
        switch (a.type) {
        // The spellings written are ones ReadAttrs accepts back.
        case ATTR_BOOL: out += *static_cast<const bool *>(m) ? "true" : "false"; break;
        case ATTR_INT: {
            auto r = std::to_chars(num, num + sizeof num, *static_cast<const int *>(m));
            out.append(num, r.ptr);
            break;
        }
        case ATTR_INT64: {
            auto r = std::to_chars(num, num + sizeof num, *static_cast<const long long *>(m));
            out.append(num, r.ptr);
            break;
        }
        default: AppendEscaped(out, *static_cast<const wxString *>(m));
        }
        out.push_back('"');
    }
}

bool XMLObject::HasContent() const
{
    // A list has content when it holds items, any other object when it has registered children;
    // the answer chooses between a self-closing tag and an open and close pair.
    if (IsList())
        return !static_cast<const XMLObjectList *>(this)->m_items.empty();
    return !m_children.empty();
}

void XMLObject::WriteContent(std::string &out, unsigned level, bool indent) const
{
    // Each registered child is written one level deeper.
    for (size_t i = 0; i < m_children.size(); ++i)
        GetChild(i)->AppendXML(out, level + 1, indent);
}

void XMLObject::AppendXML(std::string &out, unsigned level, bool indent) const
{
    // With indent each element starts on its own line at two spaces per level and ends with a
    // newline; an empty element at level 1 gives two spaces, then <name a="1"/>, then a newline.
    // Without indent no white space is written between elements.
    if (indent)
        AppendIndent(out, level);
    out.push_back('<');
    AppendName(out, GetElementName());
    WriteAttrs(out);
    if (!HasContent()) {
        out += "/>";
    } else {
        out.push_back('>');
        if (indent)
            out.push_back('\n');
        WriteContent(out, level, indent);
        if (indent)
            AppendIndent(out, level);
        out += "</";
        AppendName(out, GetElementName());
        out.push_back('>');
    }
    if (indent)
        out.push_back('\n');
}

void XMLObject::ToXML(wxOutputStream &out, unsigned level, bool indent) const
{
    // The whole text is built in memory, then written with one Write.
    std::string text;
    AppendXML(text, level, indent);
    out.Write(text.data(), text.size());
}

wxString XMLObject::toString(bool indent) const
{
    std::string text;
    AppendXML(text, 0, indent);
    // The bytes are UTF-8, because AppendEscaped encodes all text that way.
    return wxString::FromUTF8(text.data(), text.size());
}

// --- lists -----------------------------------------------------------------------------

XMLObjectList::XMLObjectList(bool sqlRecord, bool nullable) : XMLObject(sqlRecord, nullable) {}

// The base copies the registration; the items are then rebuilt from the source.
XMLObjectList::XMLObjectList(const XMLObjectList &other) : XMLObject(other) { CopyItems(other); }

XMLObjectList &XMLObjectList::operator=(const XMLObjectList &other)
{
    if (this != &other) {
        // The base takes over the marks, then the old items are deleted and replaced by copies.
        XMLObject::operator=(other);
        ClearList();
        CopyItems(other);
    }
    return *this;
}

// The list owns its items and deletes them.
XMLObjectList::~XMLObjectList() { ClearList(); }

void XMLObjectList::ClearList()
{
    // Null entries may occur; deleting a null pointer does nothing.
    for (XMLObject *item : m_items)
        delete item;
    m_items.clear();
}

void XMLObjectList::CopyItems(const XMLObjectList &other)
{
    // The source is complete, so its CreateListElement gives items of the right class even
    // while this list is still being constructed.
    m_items.reserve(other.m_items.size());
    // A null source item, or a null from CreateListElement, becomes a null entry, so the copy
    // keeps the source's length and positions.
    for (const XMLObject *item : other.m_items) {
        XMLObject *copy = nullptr;
        if (item) {
            copy = other.CreateListElement();
            if (copy)
                copy->AssignFrom(*item);
        }
        m_items.push_back(copy);
    }
}

void XMLObjectList::AssignFrom(const XMLObject &other)
{
    // Only a list is taken as source. The base copies attributes and registered children, then the
    // items are replaced by copies.
    if (&other == this || !other.IsList())
        return;
    XMLObject::AssignFrom(other);
    ClearList();
    CopyItems(static_cast<const XMLObjectList &>(other));
}

bool XMLObjectList::ReadElement(const void *element, wxString *error)
{
    // The base reads attributes and registered children; then every child element named
    // ChildElementName() becomes a new item, in document order.
    if (!XMLObject::ReadElement(element, error))
        return false;
    const auto *el = static_cast<const tinyxml2::XMLElement *>(element);
    const wchar_t *itemName = ChildElementName();
    for (const tinyxml2::XMLElement *c = el->FirstChildElement(); c; c = c->NextSiblingElement()) {
        if (!SameName(itemName, c->Name()))
            continue;
        XMLObject *item = CreateListElement();
        // The item is added before it is read, so on failure the list still owns it, and the reset
        // in FromXML deletes it.
        m_items.push_back(item);
        if (item && !item->ReadElement(c, error))
            return false;
    }
    return true;
}

void XMLObjectList::WriteContent(std::string &out, unsigned level, bool indent) const
{
    // Only the items are written, each one level deeper; null entries are skipped.
    for (const XMLObject *item : m_items)
        if (item)
            item->AppendXML(out, level + 1, indent);
}

} // namespace KzaCore
