/*
 * Checks how a sync conflict is decided, how an item is rebuilt for the other side, and how
 * summary lines are worded. The conflict tests run one table of rule classes, then the merge
 * rule's time comparison and the choice of a rule from a session's settings. The transformation
 * tests share a session context and a manager built on it: a test stores capability records in the
 * context, asks the manager to create or merge an item, and compares the values that come out. Log
 * text is checked as well, so a LogCapture has to be in place before the calls whose messages a
 * test looks for.
 */
#include <gtest/gtest.h>

#include "SyncTestItems.h"
#include "settings/ConflictResolutionSettings.h"
#include "settings/SyncSessionSettings.h"
#include "support/LogCapture.h"
#include "sync/SummaryItem.h"
#include "sync/TransformationManager.h"
#include "toolbox/XCalendar.h"
#include "toolbox/XCard.h"
#include "toolbox/XEvent.h"
#include "toolbox/XMail.h"

namespace halyard {
namespace {

using testing::MakeCaps;
using testing::MakeItem;
using testing::Values;

// --- Conflict rules ---

struct RuleCase {
    // A plain function pointer, so that rows for different classes share one type and each run
    // gets a new object.
    std::unique_ptr<CConflictResolutionSettings> (*make)();
    const char* name;
    const char* category;
    int32_t fixedOutcome;  // -1: decided by modification time
};

// Every instantiation has the same signature, because the derived object is returned as a base
// pointer; that is what lets its address go into the table.
template <class T>
std::unique_ptr<CConflictResolutionSettings> Make() {
    return std::make_unique<T>();
}

// The name does double duty: it must equal GetRuntimeClassName, and with " invoked." added it is
// the expected trace. A new rule class needs its own log category in its row.
const RuleCase kRules[] = {
    {&Make<CSettingsAddToBoth>, "CSettingsAddToBoth", "engine.syncsession.settings.addtoboth",
     CONFLICT_BOTH_WIN},
    {&Make<CSettingsNone>, "CSettingsNone", "engine.syncsession.settings.none",
     CONFLICT_NO_ONE_WINS},
    {&Make<CSettingsKeepInDevice>, "CSettingsKeepInDevice",
     "engine.syncsession.settings.keepindevice", CONFLICT_DEVICE_WINS},
    {&Make<CSettingsKeepInPC>, "CSettingsKeepInPC", "engine.syncsession.settings.keepinpc",
     CONFLICT_PIM_WINS},
    {&Make<CSettingsMerge>, "CSettingsMerge", "engine.syncsession.settings.merge", -1},
};

// Sets the time held by the item itself, not the Last Modified parameter, which is a separate
// source. The day is fixed, so cases differ in the time of day alone.
void SetModified(CXObject& item, int hour, int minute, int second) {
    item.SetLastModified(CDateTime(2026, 3, 1, hour, minute, second));
}

TEST(ConflictRulesTest, EveryRuleTracesAndAnswersItsOutcome) {
    for (const RuleCase& rule : kRules) {
        SCOPED_TRACE(rule.name);
        // One capture per rule, opened before the object is made, so that a trace written during
        // construction is caught too.
        testing::LogCapture logs;
        auto settings = rule.make();
        EXPECT_STREQ(rule.name, settings->GetRuntimeClassName());
        auto pim = MakeItem(XCARD, XORIGIN_PIM, {});
        auto device = MakeItem(XCARD, XORIGIN_DEVICE, {});
        // Equal times on both items make the outcome of the time-based row a tie, while the fixed
        // rows must not be influenced by them.
        SetModified(*pim, 10, 0, 0);
        SetModified(*device, 10, 0, 0);
        const int32_t outcome =
            settings->ApplyConflictResolutionRule(nullptr, pim.get(), device.get());
        // The row with -1 has no outcome of its own: 10:00:00 against 10:00:00 is a tie, and a tie
        // goes to the PIM.
        EXPECT_EQ(rule.fixedOutcome < 0 ? CONFLICT_PIM_WINS : rule.fixedOutcome, outcome);
        EXPECT_TRUE(logs.Contains(std::string(rule.name) + " invoked.", rule.category));
        EXPECT_TRUE(logs.Contains("ApplyConflictResolutionRule invoked.", rule.category));
    }
}

// The device item stays at 10:00:01 for as long as it is used; the PIM side is varied around it,
// by one second either way, then with no time, then with a parameter.
TEST(ConflictRulesTest, MergeTakesTheLaterChangeAndGivesTiesToThePim) {
    CSettingsMerge merge;
    auto pim = MakeItem(XCARD, XORIGIN_PIM, {});
    auto device = MakeItem(XCARD, XORIGIN_DEVICE, {});
    SetModified(*pim, 10, 0, 0);
    SetModified(*device, 10, 0, 1);
    EXPECT_EQ(CONFLICT_DEVICE_WINS,
              merge.ApplyConflictResolutionRule(nullptr, pim.get(), device.get()));
    SetModified(*pim, 10, 0, 2);
    EXPECT_EQ(CONFLICT_PIM_WINS,
              merge.ApplyConflictResolutionRule(nullptr, pim.get(), device.get()));
    // A missing time is the zero date: the item with a time wins, two missing times tie.
    auto undated = MakeItem(XCARD, XORIGIN_PIM, {});
    // The zero date lies before 10:00:01, so the undated PIM item loses although ties would favour
    // it.
    EXPECT_EQ(CONFLICT_DEVICE_WINS,
              merge.ApplyConflictResolutionRule(nullptr, undated.get(), device.get()));
    auto undatedDevice = MakeItem(XCARD, XORIGIN_DEVICE, {});
    EXPECT_EQ(CONFLICT_PIM_WINS,
              merge.ApplyConflictResolutionRule(nullptr, undated.get(), undatedDevice.get()));
    // The Last Modified parameter counts when the item carries no cached time.
    auto byParam =
        MakeItem(XCARD, XORIGIN_PIM, {{CXObject::PARAM_LAST_MODIFIED, {u"20260301T100003Z"}}});
    // 10:00:03 from the parameter beats the device's 10:00:01. Were the parameter ignored, the
    // item would count as undated and the device would win, as it did above.
    EXPECT_EQ(CONFLICT_PIM_WINS,
              merge.ApplyConflictResolutionRule(nullptr, byParam.get(), device.get()));
}

TEST(SyncSessionSettingsTest, RuleByConflictResAndFullSyncType) {
    struct Case {
        const char* conflictRes;
        const char* fullSyncType;
        bool fullSync;
        const char* rule;
    };
    // The fullSync flag picks which setting counts. Without it ConflictRes decides and
    // FullSyncType has no say; with it FullSyncType decides, 1 keeping the PC's item, 2 the
    // device's and the other values merging. The row "4", "0", true proves the switch: ConflictRes
    // 4 alone would keep the device's item, yet merge is expected.
    const Case cases[] = {
        {"0", "0", false, "CSettingsMerge"},
        {"1", "0", false, "CSettingsAddToBoth"},
        {"2", "0", false, "CSettingsNone"},
        {"3", "0", false, "CSettingsKeepInPC"},
        {"4", "0", false, "CSettingsKeepInDevice"},
        // Undefined values count as missing ones: the default 0 (merge).
        {"5", "0", false, "CSettingsMerge"},
        {"5", "1", true, "CSettingsKeepInPC"},
        {"1", "1", true, "CSettingsKeepInPC"},
        {"0", "2", true, "CSettingsKeepInDevice"},
        {"4", "0", true, "CSettingsMerge"},
        {"0", "3", true, "CSettingsMerge"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.conflictRes) + "/" + c.fullSyncType);
        testing::LogCapture logs;
        // A new context for each row keeps one row's settings and full sync flag out of the next.
        // Both must be set before CreateSyncSettings, which chooses the rule from them.
        CSyncSessionContext context(1);
        context.GetSettings().SetValue(u"ConflictRes", FromUtf8(c.conflictRes));
        context.GetSettings().SetValue(u"FullSyncType", FromUtf8(c.fullSyncType));
        // The flag is kept per object type, so this type must match the one given to
        // CreateSyncSettings.
        context.SetFullSync(XCARD, c.fullSync);
        auto settings = CreateSyncSettings(XCARD, &context);
        ASSERT_NE(nullptr, settings);
        EXPECT_STREQ(c.rule, settings->GetConflictSettings()->GetRuntimeClassName());
        EXPECT_TRUE(logs.Contains(std::string("SetConflictSettings ") + c.rule));
    }
}

// --- Transformation ---

class TransformationTest : public ::testing::Test {
protected:
    // Must stay declared before m_transform: members are initialised in declaration order and
    // destroyed in reverse, and the manager is handed a raw pointer to this context.
    std::unique_ptr<CSyncSessionContext> m_context = std::make_unique<CSyncSessionContext>(1);
    CTransformationManager m_transform{m_context.get()};
};

TEST_F(TransformationTest, AddIsCopiedWithinTheTargetsLimits) {
    // An entry gives the parameter, the most values and the greatest length; a fourth number, used
    // in later tests, is the access. The title is left out on purpose, so the copy must drop it.
    m_context->SetDeviceCapabilities(XCARD, MakeCaps({{CXCard::PARAM_HOME_PHONE, 1, 20},
                                                      {CXCard::PARAM_NAME_FAMILY, 1, 3},
                                                      {CXCard::PARAM_INTERNET_EMAIL, 3, 40},
                                                      {CXCard::PARAM_URL, 2, 40},
                                                      {CXCard::PARAM_COMMENT, 1, 10}}));
    // Each parameter tries one limit. The family name is five UTF-16 units, a, b, the two halves
    // of the emoji and x, so a plain cut at 3 would end on half a character; two units remain
    // instead.
    auto source = MakeItem(XCARD, XORIGIN_PIM,
                           {{CXCard::PARAM_HOME_PHONE, {u"111", u"222", u"333"}},
                            {CXCard::PARAM_NAME_FAMILY, {u"ab\U0001F600x"}},
                            {CXCard::PARAM_INTERNET_EMAIL, {u"", Text(CXMail::NO_LOOKUP), u"c@d"}},
                            {CXCard::PARAM_URL, {u"", u"x.org"}},
                            {CXCard::PARAM_COMMENT, {Text(CXMail::NO_LOOKUP)}},
                            {CXCard::PARAM_TITLE, {u"Dr"}}});
    source->SetDeviceLuid(u"60000001");
    source->SetPimLuid(u"p1");
    source->SetGuid(u"g");
    source->SetOperation(XOPERATION_ADDED);
    auto item = m_transform.CreateNewXObjectFrom(SYNC_SIDE_DEVICE, source.get());
    ASSERT_NE(nullptr, item);
    EXPECT_EQ(std::vector<Text>{u"111"}, Values(*item, CXCard::PARAM_HOME_PHONE));
    // The cut never splits the surrogate pair.
    EXPECT_EQ(std::vector<Text>{u"ab"}, Values(*item, CXCard::PARAM_NAME_FAMILY));
    // An empty address keeps its place; the marker never goes out; its cut form neither.
    EXPECT_EQ((std::vector<Text>{u"", u"c@d"}), Values(*item, CXCard::PARAM_INTERNET_EMAIL));
    // Unlike an e-mail address, an empty URL is skipped and the next one moves up, even though the
    // limit of 2 had room for both.
    EXPECT_EQ(std::vector<Text>{u"x.org"}, Values(*item, CXCard::PARAM_URL));
    // The parameter ends up with no value at all, not with an empty one or the marker's first 10
    // units.
    EXPECT_EQ(0, item->GetValueCount(CXCard::PARAM_COMMENT));
    EXPECT_EQ(0, item->GetValueCount(CXCard::PARAM_TITLE));
    EXPECT_EQ(u"60000001", item->GetDeviceLuid());
    EXPECT_EQ(u"p1", item->GetPimLuid());
    EXPECT_EQ(u"g", item->GetGuid());
    EXPECT_EQ(XOPERATION_ADDED, item->GetOperation());
    // The origin still names the side the change came from, not the side the item was built for.
    EXPECT_EQ(XORIGIN_PIM, item->GetOrigin());
}

// A null result means that nothing was built, so a caller has to test it before use. Both causes
// are covered: no device record in the context, and no source item.
TEST_F(TransformationTest, AddWithoutTargetCapabilitiesIsNotRebuilt) {
    testing::LogCapture logs;
    auto source = MakeItem(XCARD, XORIGIN_PIM, {{CXCard::PARAM_HOME_PHONE, {u"1"}}});
    EXPECT_EQ(nullptr, m_transform.CreateNewXObjectFrom(SYNC_SIDE_DEVICE, source.get()));
    EXPECT_EQ(nullptr, m_transform.CreateNewXObjectFrom(SYNC_SIDE_DEVICE, nullptr));
    EXPECT_TRUE(logs.Contains("No valid source object. Aborting."));
}

// The text has 30 units and the device takes 20, so "abcdefghijklmnopqrst" goes out. The PIM's own
// limit of 255 must not be the one applied.
TEST_F(TransformationTest, UpdateTooLongForTheDeviceIsCut) {
    m_context->SetDeviceCapabilities(XCARD, MakeCaps({{CXCard::PARAM_COMMENT, 1, 20}}));
    m_context->SetPimCapabilities(XCARD, MakeCaps({{CXCard::PARAM_COMMENT, 1, 255}}));
    const Text longText = u"abcdefghijklmnopqrstuvwxyz0123";
    auto updated = MakeItem(XCARD, XORIGIN_PIM, {{CXCard::PARAM_COMMENT, {longText}}});
    auto lastSync = MakeItem(XCARD, XORIGIN_DEVICE, {{CXCard::PARAM_COMMENT, {u"old"}}});
    auto merged =
        m_transform.MergeToNewXObjectFrom(SYNC_SIDE_DEVICE, updated.get(), lastSync.get());
    ASSERT_NE(nullptr, merged);
    EXPECT_EQ(std::vector<Text>{longText.substr(0, 20)}, Values(*merged, CXCard::PARAM_COMMENT));
}

// The way back from the previous case. The device returns 20 units, exactly its limit, and they
// equal the start of the PIM's 30. Taking that for an edit would lose "uvwxyz0123" from the PIM.
TEST_F(TransformationTest, DeviceCutValueKeepsThePimsLongerText) {
    testing::LogCapture logs;
    m_context->SetDeviceCapabilities(XCARD, MakeCaps({{CXCard::PARAM_COMMENT, 1, 20}}));
    m_context->SetPimCapabilities(XCARD, MakeCaps({{CXCard::PARAM_COMMENT, 1, 255}}));
    const Text longText = u"abcdefghijklmnopqrstuvwxyz0123";
    auto updated =
        MakeItem(XCARD, XORIGIN_DEVICE, {{CXCard::PARAM_COMMENT, {longText.substr(0, 20)}}});
    auto lastSync = MakeItem(XCARD, XORIGIN_PIM, {{CXCard::PARAM_COMMENT, {longText}}});
    auto merged = m_transform.MergeToNewXObjectFrom(SYNC_SIDE_PIM, updated.get(), lastSync.get());
    ASSERT_NE(nullptr, merged);
    EXPECT_EQ(std::vector<Text>{longText}, Values(*merged, CXCard::PARAM_COMMENT));
    EXPECT_TRUE(logs.Contains(
        "The updated value is shorter than the last synchronised value but equal to its "
        "maxlength and the common substring is equal."));
    EXPECT_TRUE(
        logs.Contains("Not updating parameter value to preserve content. Updated field "
                      "content: abcdefghijklmnopqrst Last synchronised field content: " +
                      ToUtf8(longText)));
    // A really shorter value replaces the text.
    auto shorter = MakeItem(XCARD, XORIGIN_DEVICE, {{CXCard::PARAM_COMMENT, {u"abc"}}});
    // "abc" also begins the long text, but its 3 units are below the device's limit of 20. The
    // device could have held more, so the shortening is a real edit and must be carried over.
    merged = m_transform.MergeToNewXObjectFrom(SYNC_SIDE_PIM, shorter.get(), lastSync.get());
    EXPECT_EQ(std::vector<Text>{u"abc"}, Values(*merged, CXCard::PARAM_COMMENT));
}

TEST_F(TransformationTest, MergeKeepsOnlyDeclaredParametersAndEmptiesDroppedValues) {
    // The fourth number sets the title's access to 0, which bars writing. Last Modified is
    // declared on the device side alone, and the comment on neither side.
    m_context->SetDeviceCapabilities(XCARD, MakeCaps({{CXCard::PARAM_INTERNET_EMAIL, 3, 40},
                                                      {CXCard::PARAM_TITLE, 1, 40, 0},
                                                      {CXObject::PARAM_LAST_MODIFIED, 1, 20}}));
    m_context->SetPimCapabilities(
        XCARD, MakeCaps({{CXCard::PARAM_INTERNET_EMAIL, 3, 40}, {CXCard::PARAM_TITLE, 1, 40}}));
    auto updated = MakeItem(XCARD, XORIGIN_PIM,
                            {{CXCard::PARAM_INTERNET_EMAIL, {u"a@x", u"b@x"}},
                             {CXCard::PARAM_TITLE, {u"new"}},
                             {CXCard::PARAM_COMMENT, {u"not declared"}},
                             {CXObject::PARAM_LAST_MODIFIED, {u"20260301T100000Z"}}});
    auto lastSync = MakeItem(XCARD, XORIGIN_DEVICE,
                             {{CXCard::PARAM_INTERNET_EMAIL, {u"a@x", u"c@x", u"d@x"}},
                              {CXCard::PARAM_TITLE, {u"old"}},
                              {CXObject::PARAM_LAST_MODIFIED, {u"20250101T000000Z"}}});
    // The LUID and the operation are set on the update only, so finding them on the merged item
    // shows which of the two it takes them from.
    updated->SetDeviceLuid(u"17");
    updated->SetOperation(XOPERATION_UPDATED);
    auto merged =
        m_transform.MergeToNewXObjectFrom(SYNC_SIDE_DEVICE, updated.get(), lastSync.get());
    ASSERT_NE(nullptr, merged);
    // The first address is unchanged, the second goes from c@x to b@x, and the third has no
    // successor. It comes out as an empty value rather than being left off, so the device is told
    // to clear d@x instead of keeping it.
    EXPECT_EQ((std::vector<Text>{u"a@x", u"b@x", u""}),
              Values(*merged, CXCard::PARAM_INTERNET_EMAIL));
    // The device cannot write the title: it keeps its own; Last Modified comes from the update.
    EXPECT_EQ(std::vector<Text>{u"old"}, Values(*merged, CXCard::PARAM_TITLE));
    EXPECT_EQ(std::vector<Text>{u"20260301T100000Z"},
              Values(*merged, CXObject::PARAM_LAST_MODIFIED));
    EXPECT_EQ(0, merged->GetValueCount(CXCard::PARAM_COMMENT));
    EXPECT_EQ(u"17", merged->GetDeviceLuid());
    EXPECT_EQ(XOPERATION_UPDATED, merged->GetOperation());
}

// Calls MergeParameter directly with both records passed in, so the context's capabilities play no
// part. The result is written into the item supplied, which starts without values.
TEST_F(TransformationTest, MergeAddsNewValuesButNeverTheMarker) {
    CXObjectCapabilities caps;
    caps.SetMaxValueCount(CXCard::PARAM_INTERNET_EMAIL, 3);
    caps.SetMaxLength(CXCard::PARAM_INTERNET_EMAIL, 40);
    caps.SetAccess(CXCard::PARAM_INTERNET_EMAIL, 2);
    auto source = MakeCaps({{CXCard::PARAM_INTERNET_EMAIL, 3, 40}});
    auto item = CreateXObject(XCARD);
    auto updated =
        MakeItem(XCARD, XORIGIN_PIM,
                 {{CXCard::PARAM_INTERNET_EMAIL, {u"a@x", Text(CXMail::NO_LOOKUP), u"c@x"}}});
    auto lastSync = MakeItem(XCARD, XORIGIN_DEVICE, {{CXCard::PARAM_INTERNET_EMAIL, {u"z@x"}}});
    // Access 2 on the target merges when the source can write.
    m_transform.MergeParameter(CXCard::PARAM_INTERNET_EMAIL, item.get(), updated.get(),
                               lastSync.get(), source.get(), &caps);
    // The marker leaves no gap: c@x moves from third to second place, where a dropped old value
    // would have left an empty one.
    EXPECT_EQ((std::vector<Text>{u"a@x", u"c@x"}), Values(*item, CXCard::PARAM_INTERNET_EMAIL));
}

// A time keeps its attribute on the way to the other side: an all-day event stays on dates and
// a zoned time in its zone, for a new item and for a merged update.
TEST_F(TransformationTest, ValuesKeepTheirAttributesWhenAddedAndWhenMerged) {
    // Both sides share these limits. A time such as 20270110T000000Z is exactly 16 units long, so
    // a smaller limit would cut it. The location has access 0 and cannot be written.
    const std::vector<testing::CapEntry> caps = {{CXEvent::PARAM_TIME_START, 1, 16},
                                                 {CXEvent::PARAM_TIME_END, 1, 16},
                                                 {CXCalendar::PARAM_SUMMARY, 1, 200},
                                                 {CXEvent::PARAM_LOCATION, 1, 100, 0}};
    m_context->SetDeviceCapabilities(XEVENT, MakeCaps(caps));
    m_context->SetPimCapabilities(XEVENT, MakeCaps(caps));
    auto event = [](const Text& start, const Text& startAttr, const Text& end, const Text& endAttr,
                    const Text& location, const Text& locationAttr) {
        auto item = CreateXObject(XEVENT);
        item->SetValue(CXEvent::PARAM_TIME_START, start, startAttr);
        item->SetValue(CXEvent::PARAM_TIME_END, end, endAttr);
        item->SetValue(CXCalendar::PARAM_SUMMARY, u"Holiday");
        item->SetValue(CXEvent::PARAM_LOCATION, location, locationAttr);
        item->SetOrigin(XORIGIN_DEVICE);
        return item;
    };
    // Joins the first value and its attribute with a space, so one comparison covers both. A value
    // without an attribute ends in that space, hence "Holiday " below.
    auto attribute = [](const CXObject& item, int32_t id) {
        Text value, attr;
        item.GetValue(id, value, attr, 0);
        return ToUtf8(value) + " " + ToUtf8(attr);
    };
    auto allDay = event(u"20270110T000000Z", u"VALUE=DATE", u"20270111T000000Z", u"VALUE=DATE",
                        u"Home", u"LANGUAGE=en");
    auto added = m_transform.CreateNewXObjectFrom(SYNC_SIDE_PIM, allDay.get());
    ASSERT_NE(nullptr, added);
    EXPECT_EQ(attribute(*added, CXEvent::PARAM_TIME_START), "20270110T000000Z VALUE=DATE");
    EXPECT_EQ(attribute(*added, CXEvent::PARAM_TIME_END), "20270111T000000Z VALUE=DATE");
    EXPECT_EQ(attribute(*added, CXCalendar::PARAM_SUMMARY), "Holiday ");

    // The update moves the start (its new value and attribute), names another zone for the
    // same end (the update's attribute), and may not write the location (the last one stays,
    // with its attribute).
    auto lastSync = event(u"20270110T080000Z", u"TZID=Europe/Berlin", u"20270110T090000Z",
                          u"TZID=Europe/Berlin", u"Home", u"LANGUAGE=en");
    auto updated = event(u"20270111T000000Z", u"VALUE=DATE", u"20270110T090000Z",
                         u"TZID=America/New_York", u"Away", u"");
    auto merged = m_transform.MergeToNewXObjectFrom(SYNC_SIDE_PIM, updated.get(), lastSync.get());
    ASSERT_NE(nullptr, merged);
    EXPECT_EQ(attribute(*merged, CXEvent::PARAM_TIME_START), "20270111T000000Z VALUE=DATE");
    // The end has the same text in both items and differs only in its zone. A merge that compared
    // values alone and kept the old attribute would still answer Europe/Berlin.
    EXPECT_EQ(attribute(*merged, CXEvent::PARAM_TIME_END),
              "20270110T090000Z TZID=America/New_York");
    // Value and attribute are held back together: the old location must not be paired with the
    // update's empty attribute.
    EXPECT_EQ(attribute(*merged, CXEvent::PARAM_LOCATION), "Home LANGUAGE=en");
}

// Only the device record is stored. It is the target's record in the first call and the source's
// in the second, so either one missing is enough to get null.
TEST_F(TransformationTest, MergeNeedsBothSidesCapabilities) {
    m_context->SetDeviceCapabilities(XCARD, MakeCaps({{CXCard::PARAM_COMMENT, 1, 20}}));
    auto updated = MakeItem(XCARD, XORIGIN_PIM, {{CXCard::PARAM_COMMENT, {u"new"}}});
    auto lastSync = MakeItem(XCARD, XORIGIN_DEVICE, {{CXCard::PARAM_COMMENT, {u"old"}}});
    EXPECT_EQ(nullptr,
              m_transform.MergeToNewXObjectFrom(SYNC_SIDE_DEVICE, updated.get(), lastSync.get()));
    EXPECT_EQ(nullptr,
              m_transform.MergeToNewXObjectFrom(SYNC_SIDE_PIM, updated.get(), lastSync.get()));
}

// --- Summary records ---

TEST(SummaryItemTest, LineFormatsCarryTheTypeNameTwice) {
    testing::LogCapture logs;
    auto card =
        MakeItem(XCARD, XORIGIN_PIM,
                 {{CXCard::PARAM_NAME_FAMILY, {u"Smith"}}, {CXCard::PARAM_NAME_GIVEN, {u"Ann"}}});
    // The factory fills in the type name and the display name, family name first. The caller
    // supplies fields 1 to 3; field 0 is the record word, and the empty field after the first
    // XCARD stays in the line as "||", keeping later positions fixed.
    auto data = CreateDataItem(card.get());
    data->SetField(1, GetOperationWord(XOPERATION_UPDATED));
    data->SetField(2, u"DEVICE");
    data->SetField(3, u"17");
    EXPECT_EQ("DATA|UPDATE|DEVICE|17|XCARD||XCARD|Smith Ann", ToUtf8(data->ToLine()));

    // An error record has one more field for the caller, 4, so its type names stand in fields 5
    // and 6 with no empty field between them.
    auto error = CreateSyncMLErrorItem(card.get());
    error->SetField(1, u"FROM_PIM");
    error->SetField(2, u"FAILED");
    error->SetField(3, u"FAILEDITEMPIM");
    error->SetField(4, u"9");
    EXPECT_EQ("SYNCMLERROR|FROM_PIM|FAILED|FAILEDITEMPIM|9|XCARD|XCARD|Smith Ann",
              ToUtf8(error->ToLine()));
    EXPECT_TRUE(logs.Contains("CreateSyncMLErrorItem pXObject", "util.factory.summaryitem"));

    // The operations are written as numbers rather than constants, so renumbering them would show
    // up here. 4 belongs to no operation and must give the fallback word.
    const std::pair<int32_t, const char*> words[] = {{0, "NONE"},    {1, "ADD"},    {2, "REMOVE"},
                                                     {3, "UPDATE"},  {5, "FAILED"}, {6, "IGNORED"},
                                                     {4, "(UNKNOWN"}};
    for (const auto& [operation, word] : words) {
        EXPECT_EQ(word, ToUtf8(GetOperationWord(operation)));
    }
}

}  // namespace
}  // namespace halyard
