// The VM and quarantine identifier validators: what may become part of a path.
#include "qaxd_vmid.h"

#include <gtest/gtest.h>
#include <string>

// Accepted IDs are up to 47 characters of letters, digits, '.', '_' and '-'. Empty IDs, a leading
// dot, slashes, backslashes, blanks and non-ASCII bytes are refused. An inner ".." is still
// allowed.
TEST(IdValidators, VmIdentifiers)
{
    struct Case {
        std::string id;
        int ok;
    } cases[] = {
        {"0000-0000-0000", 1},
        {"vm_01.a-B", 1},
        {std::string(47, 'a'), 1},
        {std::string(48, 'a'), 0},
        {"", 0},
        {".hidden", 0},
        {"..", 0},
        {"a/b", 0},
        {"a b", 0},
        {"a\\b", 0},
        {"\xc3\xa9", 0},
        {"a..b", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qaxd_vmid_valid(c.id.c_str()), c.ok) << c.id;
    EXPECT_EQ(qaxd_vmid_valid(nullptr), 0);
}

TEST(IdValidators, VmIdentifierInFixedField)
{
    char field[48];
    memset(field, 'a', sizeof field); // unterminated
    // With no NUL inside the 48 bytes, the ID is refused rather than read past the field.
    EXPECT_EQ(qaxd_vmid_valid_n(field, sizeof field), 0);
    field[47] = 0;
    EXPECT_EQ(qaxd_vmid_valid_n(field, sizeof field), 1);
    // The NUL is at index 47, beyond the 10 bytes given, so the ID has no terminator inside the
    // length and is refused.
    EXPECT_EQ(qaxd_vmid_valid_n(field, 10), 0); // the payload ends before the NUL
}

// Quarantine IDs are up to 63 characters. Unlike VM IDs, a ".." anywhere is refused, along with a
// leading dot; an inner single dot is accepted.
TEST(IdValidators, QuarantineIdentifiers)
{
    struct Case {
        std::string id;
        int ok;
    } cases[] = {
        {"1700000000_abc", 1},
        {std::string(63, 'x'), 1},
        {std::string(64, 'x'), 0},
        {"a..b", 0},
        {"..", 0},
        {"../etc/passwd", 0},
        {".x", 0},
        {"", 0},
        {"x.qtn", 1},
        {"x/y", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qaxd_qtn_id_valid(c.id.c_str()), c.ok) << c.id;
}
