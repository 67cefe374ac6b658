// The host library's inference of a module's pin counts, which the validator and vorlanix-host share:
// announcements first, each count on its own, else the defaults record's first two words where they are
// plausible counts, else one pin of each.
#include <gtest/gtest.h>

#include <optional>

#include "host/HostMessage.h"
#include "hosting/PinLayout.h"

namespace vorlanix::hosting {
namespace {

// Feeds announcements to a PinAnnouncements object, hands it to inferPinCounts with a defaults
// record or null, and compares both counts and their source. The second test exercises see alone:
// its result says whether the message was a pin count, and a later count replaces an earlier one.
TEST(PinCountInference, AnnouncementsThenTheDefaultsRecordThenOneOfEach)
{
    // The words -1 and 70 must be refused as counts, while two zeros are accepted: they give 0 and
    // 0 from the record, not one pin of each.
    const std::int32_t gainRecord[2] = {2, 2}, panRecord[2] = {1, 2}, noCounts[2] = {-1, 70}, zeros[2] = {0, 0};
    struct Case {
        const char* what;
        std::optional<int> inputs, outputs;  // announced
        const std::int32_t* record;
        PinCounts expected;
    };
    // A single announced count makes the source Announced, even if the other is taken from the
    // record or assumed: 4 outputs with panRecord give 1 input and 4 outputs.
    const Case cases[] = {
        {"the record alone", {}, {}, panRecord, {1, 2, PinCountSource::DefaultsRecord}},
        {"a record of no pins", {}, {}, zeros, {0, 0, PinCountSource::DefaultsRecord}},
        {"both announced", 3, 6, gainRecord, {3, 6, PinCountSource::Announced}},
        {"outputs announced, inputs from the record", {}, 4, panRecord, {1, 4, PinCountSource::Announced}},
        {"inputs announced, outputs assumed", 3, {}, noCounts, {3, 1, PinCountSource::Announced}},
        {"a negative announcement is none", -2, {}, gainRecord, {2, 2, PinCountSource::DefaultsRecord}},
        {"implausible words", {}, {}, noCounts, {1, 1, PinCountSource::Assumed}},
        {"no record written", {}, {}, nullptr, {1, 1, PinCountSource::Assumed}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PinAnnouncements announced;
        if (c.inputs) {
            // The answer is true for -2 as well: the message is recognised, but its value is then
            // passed over for the record's 2.
            EXPECT_TRUE(announced.see(static_cast<std::int32_t>(HostMessage::SetInputCount), *c.inputs));
        }
        if (c.outputs) {
            EXPECT_TRUE(announced.see(static_cast<std::int32_t>(HostMessage::SetOutputCount), *c.outputs));
        }
        const PinCounts counts = inferPinCounts(announced, c.record);
        EXPECT_EQ(counts.inputs, c.expected.inputs);
        EXPECT_EQ(counts.outputs, c.expected.outputs);
        EXPECT_EQ(counts.source, c.expected.source);
    }
}

TEST(PinCountInference, TheLastAnnouncementCountsAndOtherMessagesAreNone)
{
    PinAnnouncements announced;
    EXPECT_FALSE(announced.see(static_cast<std::int32_t>(HostMessage::SetInputFormat), 5));
    EXPECT_FALSE(announced.see(static_cast<std::int32_t>(HostMessage::PropertyChanged), 4));
    // 5 and 4 would pass as counts, so the message code alone must rule them out.
    EXPECT_FALSE(announced.inputs || announced.outputs);
    announced.see(static_cast<std::int32_t>(HostMessage::SetOutputCount), 6);
    announced.see(static_cast<std::int32_t>(HostMessage::SetOutputCount), 2);
    EXPECT_EQ(announced.outputs, 2);
}

}  // namespace
}  // namespace vorlanix::hosting
