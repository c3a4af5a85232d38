#include <gtest/gtest.h>
#include <string.h>

#include "kzam_bridge.h"
#include "kzam_event.h"

// The flag word's bit 0 is the global flag on both headers, as the agent writes it.
TEST(KzamProto, GlobalFlagIsBitZeroOfTheLastWord)
{
    KzAmRqHdr rq;
    memset(&rq, 0, sizeof rq);
    rq.is_global = 1;
    uint32_t word;
    memcpy(&word, reinterpret_cast<char *>(&rq) + 64, 4);
    EXPECT_EQ(word, 1u);

    KzAmEvtHdr ev;
    memset(&ev, 0, sizeof ev);
    ev.is_global = 1;
    memcpy(&word, reinterpret_cast<char *>(&ev) + 64, 4);
    EXPECT_EQ(word, 1u);
}
