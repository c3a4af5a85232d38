// Generic helpers over reflective XML objects: describe their shape, fill every attribute
// with awkward values, compare two objects value for value and mark for mark.
#pragma once

#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "kza_core.h"

// Converts through wxString with the UTF-8 converter, so names and values outside ASCII come out
// as multi-byte UTF-8 rather than being dropped or narrowed.
inline std::string AsUtf8(const wchar_t *w) { return wxString(w).ToStdString(wxConvUTF8); }

// "name:type[:default]" per attribute, joined by blanks.
inline std::string DescribeAttributes(const KzaCore::XMLObject &o)
{
    // Example: an int attribute "port" with default 80 followed by a bool "on" gives "port:i:80
    // on:b"; every type other than the three named falls to ":s" and shows no default.
    std::string s;
    for (size_t i = 0; i < o.GetAttributeCount(); ++i) {
        auto a = o.GetAttributeInfo(i);
        if (!s.empty())
            s += ' ';
        s += AsUtf8(a.name);
        switch (a.type) {
        case KzaCore::XMLObject::ATTR_BOOL: s += ":b"; break;
        case KzaCore::XMLObject::ATTR_INT: s += ":i:" + std::to_string(a.defaultValue); break;
        case KzaCore::XMLObject::ATTR_INT64: s += ":l:" + std::to_string(a.defaultValue); break;
        default: s += ":s";
        }
    }
    return s;
}

// A list object is described by its item element name alone, e.g. "*item", and its fixed children
// are not listed; any other object gives its children's element names joined by blanks.
inline std::string DescribeChildren(const KzaCore::XMLObject &o)
{
    if (o.IsList())
        return "*" + AsUtf8(static_cast<const KzaCore::XMLObjectList &>(o).ChildElementName());
    std::string s;
    for (size_t i = 0; i < o.GetChildCount(); ++i) {
        if (!s.empty())
            s += ' ';
        s += AsUtf8(o.GetChild(i)->GetElementName());
    }
    return s;
}

// Every attribute gets a value derived from seed and is marked present; lists get two items.
inline void FillObject(KzaCore::XMLObject &o, int seed, int depth = 0)
{
    for (size_t i = 0; i < o.GetAttributeCount(); ++i) {
        // GetAttributeMember hands out a const pointer; the cast lets the fill write the value
        // straight into the object's member.
        void *m = const_cast<void *>(o.GetAttributeMember(i));
        // Derived from the name, so members that share one attribute get one value.
        int v =
            seed * 131 + static_cast<int>(std::hash<std::string>()(AsUtf8(o.GetAttributeInfo(i).name)) % 100000) + 1;
        switch (o.GetAttributeInfo(i).type) {
        case KzaCore::XMLObject::ATTR_BOOL: *static_cast<bool *>(m) = (v & 1) != 0; break;
        // Multiples of 3 turn negative, so filled ints cover both signs.
        case KzaCore::XMLObject::ATTR_INT: *static_cast<int *>(m) = (v % 3 == 0) ? -v : v; break;
        case KzaCore::XMLObject::ATTR_INT64: *static_cast<long long *>(m) = 0x123456789ALL * v; break;
        // Strings carry markup, an entity-like text, quotes, tab, CR and LF, a Latin accent, a CJK
        // character and one outside the Basic Multilingual Plane, so any serializer must escape
        // and encode them all.
        default:
            *static_cast<wxString *>(m) =
                wxString::Format(L"v%d <a href=\"x\">&amp; 'q'\n\ttab\r\u00e9\u4e2d\U0001F600 %d", v, seed);
        }
        // Marking present after writing is needed: SameObject skips the value of any attribute
        // marked null.
        o.SetAttributeNull(m, false);
    }
    // Child i gets seed + 1 + i, so sibling subtrees of the same type still get different values.
    for (size_t i = 0; i < o.GetChildCount(); ++i)
        FillObject(*o.GetChild(i), seed + 1 + static_cast<int>(i), depth + 1);
    // The depth limit of 4 keeps list types that contain lists finite; a list at depth 0 with seed
    // 5 gets two items seeded 15 and 16, filled at depth 1.
    if (o.IsList() && depth < 4) {
        auto &list = static_cast<KzaCore::XMLObjectList &>(o);
        for (int k = 0; k < 2; ++k) {
            // Each item is filled before it is added, so the list only ever holds filled items.
            KzaCore::XMLObject *item = list.CreateListElement();
            FillObject(*item, seed * 3 + k, depth + 1);
            list.AddListElement(item);
        }
    }
}

// Values and null marks of every attribute, children and list items.
inline ::testing::AssertionResult SameObject(const KzaCore::XMLObject &a, const KzaCore::XMLObject &b,
                                             const std::string &path = "")
{
    // Paths read like "/root/child@attr" or "/root/list[1]", naming the first point of difference.
    std::string here = path + "/" + AsUtf8(a.GetElementName());
    // Checking the shapes first keeps the index-wise reads on b below in range.
    if (a.GetAttributeCount() != b.GetAttributeCount() || a.GetChildCount() != b.GetChildCount())
        return ::testing::AssertionFailure() << here << ": shapes differ";
    for (size_t i = 0; i < a.GetAttributeCount(); ++i) {
        const void *ma = a.GetAttributeMember(i), *mb = b.GetAttributeMember(i);
        std::string name = here + "@" + AsUtf8(a.GetAttributeInfo(i).name);
        if (a.IsAttributeNull(ma) != b.IsAttributeNull(mb))
            return ::testing::AssertionFailure() << name << ": null marks differ";
        // Both sides are null here, so the stale member values are not compared.
        if (a.IsAttributeNull(ma))
            continue; // no value on either side
        bool same = true;
        switch (a.GetAttributeInfo(i).type) {
        case KzaCore::XMLObject::ATTR_BOOL:
            same = *static_cast<const bool *>(ma) == *static_cast<const bool *>(mb);
            break;
        case KzaCore::XMLObject::ATTR_INT: same = *static_cast<const int *>(ma) == *static_cast<const int *>(mb); break;
        case KzaCore::XMLObject::ATTR_INT64:
            same = *static_cast<const long long *>(ma) == *static_cast<const long long *>(mb);
            break;
        default: same = *static_cast<const wxString *>(ma) == *static_cast<const wxString *>(mb);
        }
        if (!same)
            return ::testing::AssertionFailure() << name << ": values differ";
    }
    for (size_t i = 0; i < a.GetChildCount(); ++i) {
        auto r = SameObject(*a.GetChild(i), *b.GetChild(i), here);
        if (!r)
            return r;
    }
    // Only a's kind is tested; b is cast the same way because the shapes already matched.
    if (a.IsList()) {
        auto *la = static_cast<const KzaCore::XMLObjectList &>(a).Children();
        auto *lb = static_cast<const KzaCore::XMLObjectList &>(b).Children();
        if (la->size() != lb->size())
            return ::testing::AssertionFailure() << here << ": item counts differ";
        for (size_t i = 0; i < la->size(); ++i) {
            // Two null items at one place count as equal; a null against a real item fails.
            if (!(*la)[i] || !(*lb)[i]) {
                if ((*la)[i] != (*lb)[i])
                    return ::testing::AssertionFailure() << here << ": null item";
                continue;
            }
            auto r = SameObject(*(*la)[i], *(*lb)[i], here + "[" + std::to_string(i) + "]");
            if (!r)
                return r;
        }
    }
    return ::testing::AssertionSuccess();
}

// Serializes from level 0 into a fresh string; indent is passed through to AppendXML unchanged.
inline std::string ToUtf8Xml(const KzaCore::XMLObject &o, bool indent = false)
{
    std::string s;
    o.AppendXML(s, 0, indent);
    return s;
}
