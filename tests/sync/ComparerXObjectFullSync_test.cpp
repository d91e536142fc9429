#include "sync/ComparerXObjectFullSync.h"

#include <gtest/gtest.h>

#include "SyncTestItems.h"
#include "support/LogCapture.h"
#include "support/ZoneAndClock.h"
#include "sync/ComparerXObjectLuid.h"
#include "toolbox/XCalendar.h"
#include "toolbox/XCard.h"
#include "toolbox/XMail.h"
#include "toolbox/XTodo.h"

namespace halyard {
namespace {

using testing::CapEntry;
using testing::MakeContext;
using testing::MakeItem;
using testing::Param;

TEST(FilterParameterValueTest, NormalisesPhonesAndUrls) {
    struct Case {
        int32_t id;
        Text in;
        Text out;
    };
    const Case cases[] = {
        {CXCard::PARAM_CELL_PHONE, u"+49 (171) 123-45 67", u"+491711234567"},
        {CXCard::PARAM_HOME_PHONE, u"0049 171+12*3", u"004917112*3"},
        {CXCard::PARAM_WORK_FAX, u"abc", u""},
        {CXCard::PARAM_URL, u"HTTP://www.example.org/a//b", u"www.example.org/a//b"},
        {CXCard::PARAM_URL, u"https://x.org", u"x.org"},
        {CXCard::PARAM_URL, u"ftp://x.org", u"ftp://x.org"},
        {CXCard::PARAM_URL, u"http:x.org", u"http:x.org"},
        {CXMail::PARAM_SUBJECT, u"+49 (0) 1", u"+49 (0) 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ToUtf8(c.in));
        Text value = c.in;
        CComparerXObjectFullSync::FilterParameterValue(c.id, value);
        EXPECT_EQ(ToUtf8(c.out), ToUtf8(value));
    }
}

struct CompareCase {
    const char* name;
    int32_t type;
    std::vector<CapEntry> caps;
    std::vector<Param> pim;
    std::vector<Param> device;
    bool equal;
};

// Names that only the name check compares (the parameter walk skips ids the PIM keeps 0 times).
const std::vector<CapEntry> kNameCheckCaps = {{CXCard::PARAM_NAME_GIVEN, 0, 50},
                                              {CXCard::PARAM_NAME_FAMILY, 0, 50}};

const std::vector<CapEntry> kCardCaps = {
    {CXCard::PARAM_NAME_GIVEN, 1, 50},     {CXCard::PARAM_NAME_FAMILY, 1, 50},
    {CXCard::PARAM_CELL_PHONE, 1, 30},     {CXCard::PARAM_HOME_PHONE, 1, 30},
    {CXCard::PARAM_URL, 1, 100},           {CXCard::PARAM_GEO, 1, 40},
    {CXCard::PARAM_INTERNET_EMAIL, 2, 60},
};

class CompareObjectsTest : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareObjectsTest, DecidesSameContent) {
    const CompareCase& c = GetParam();
    testing::ScopedZoneAndClock zone(testing::UtcZone(), testing::UtcTimeT(2026, 6, 1, 12));
    auto context = MakeContext(c.type, c.caps);
    auto pim = MakeItem(c.type, XORIGIN_PIM, c.pim);
    auto device = MakeItem(c.type, XORIGIN_DEVICE, c.device);
    CComparerXObjectFullSync comparer(context.get());
    const int result = comparer.CompareObjects(pim.get(), device.get());
    EXPECT_EQ(c.equal, result == 0);
    if (!c.equal) {
        // Differing items are ordered by identity, antisymmetrically.
        EXPECT_EQ(result, -comparer.CompareObjects(device.get(), pim.get()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, CompareObjectsTest,
    ::testing::Values(
        CompareCase{"PlusAgainstDoubleZeroDiffers",
                    XCARD,
                    kCardCaps,
                    {{CXCard::PARAM_CELL_PHONE, {u"+49 171 12345"}}},
                    {{CXCard::PARAM_CELL_PHONE, {u"0049 171 12345"}}},
                    false},
        CompareCase{"BlanksAndHyphensInPhonesAreSame",
                    XCARD,
                    kCardCaps,
                    {{CXCard::PARAM_HOME_PHONE, {u"0171 123 45"}}},
                    {{CXCard::PARAM_HOME_PHONE, {u"0171-12345"}}},
                    true},
        CompareCase{"UrlSchemeInCapitalsIsSame",
                    XCARD,
                    kCardCaps,
                    {{CXCard::PARAM_URL, {u"HTTP://www.example.org"}}},
                    {{CXCard::PARAM_URL, {u"www.example.org"}}},
                    true},
        CompareCase{"OtherUrlBeginningDiffers",
                    XCARD,
                    kCardCaps,
                    {{CXCard::PARAM_URL, {u"ftp://www.example.org"}}},
                    {{CXCard::PARAM_URL, {u"www.example.org"}}},
                    false},
        CompareCase{
            "SecondInnerBlankInNameDiffers",
            XCARD,
            kNameCheckCaps,
            {{CXCard::PARAM_NAME_GIVEN, {u"John "}}, {CXCard::PARAM_NAME_FAMILY, {u"Smith"}}},
            {{CXCard::PARAM_NAME_GIVEN, {u"John"}}, {CXCard::PARAM_NAME_FAMILY, {u"Smith"}}},
            false},
        CompareCase{
            "BlanksAtNameEndsAreSame",
            XCARD,
            kNameCheckCaps,
            {{CXCard::PARAM_NAME_GIVEN, {u" John"}}, {CXCard::PARAM_NAME_FAMILY, {u"Smith\t "}}},
            {{CXCard::PARAM_NAME_GIVEN, {u"John"}}, {CXCard::PARAM_NAME_FAMILY, {u"Smith"}}},
            true},
        CompareCase{"NameCaseDiffers",
                    XCARD,
                    kNameCheckCaps,
                    {{CXCard::PARAM_NAME_GIVEN, {u"john"}}},
                    {{CXCard::PARAM_NAME_GIVEN, {u"John"}}},
                    false},
        CompareCase{"NamesDifferingAfter29CharactersAreSame",
                    XCARD,
                    kNameCheckCaps,
                    {{CXCard::PARAM_NAME_GIVEN, {u"Maximilian-Alexander Ferdinand"}},
                     {CXCard::PARAM_NAME_FAMILY, {u"X"}}},
                    {{CXCard::PARAM_NAME_GIVEN, {u"Maximilian-Alexander Ferdinand"}},
                     {CXCard::PARAM_NAME_FAMILY, {u"Y"}}},
                    true},
        CompareCase{"YomiNamesCompared",
                    XCARD,
                    {{CXCard::PARAM_YOMI_FIRST_NAME, 0, 50}, {CXCard::PARAM_YOMI_LAST_NAME, 0, 50}},
                    {{CXCard::PARAM_YOMI_LAST_NAME, {u"Tanaka"}}},
                    {{CXCard::PARAM_YOMI_LAST_NAME, {u"Suzuki"}}},
                    false},
        CompareCase{"NameCheckNeedsReadWrite",
                    XCARD,
                    {{CXCard::PARAM_NAME_GIVEN, 1, 50, 2}, {CXCard::PARAM_NAME_FAMILY, 1, 50, 2}},
                    {{CXCard::PARAM_NAME_GIVEN, {u"Anna"}}},
                    {{CXCard::PARAM_NAME_GIVEN, {u"Berta"}}},
                    true},
        CompareCase{"GeoWithinToleranceIsSame",
                    XCARD,
                    kCardCaps,
                    {{CXCard::PARAM_GEO, {u"52.5200,13.4050"}}},
                    {{CXCard::PARAM_GEO, {u"52.5203,13.4047"}}},
                    true},
        CompareCase{"GeoBeyondToleranceDiffers",
                    XCARD,
                    kCardCaps,
                    {{CXCard::PARAM_GEO, {u"52.5200,13.4050"}}},
                    {{CXCard::PARAM_GEO, {u"52.5220,13.4050"}}},
                    false},
        CompareCase{"GeoWithoutCommaIsSameAsAnything",
                    XCARD,
                    kCardCaps,
                    {{CXCard::PARAM_GEO, {u"52.52;13.40"}}},
                    {{CXCard::PARAM_GEO, {u"10,10"}}},
                    true},
        CompareCase{"MaxLengthZeroComparesSame",
                    XCARD,
                    {{CXCard::PARAM_HOME_PHONE, 1, 0}},
                    {{CXCard::PARAM_HOME_PHONE, {u"111"}}},
                    {{CXCard::PARAM_HOME_PHONE, {u"222"}}},
                    true},
        CompareCase{"ValuesCutToCommonLength",
                    XCARD,
                    {{CXCard::PARAM_URL, 1, 5}},
                    {{CXCard::PARAM_URL, {u"abcdeXYZ"}}},
                    {{CXCard::PARAM_URL, {u"ABCDE"}}},
                    true},
        CompareCase{"ValueOnlyInPimDiffers",
                    XCARD,
                    kCardCaps,
                    {{CXCard::PARAM_URL, {u"x.org"}}},
                    {},
                    false},
        CompareCase{"EmptyOrMarkerOnlyOnOneSideIsSame",
                    XCARD,
                    kCardCaps,
                    {{CXCard::PARAM_INTERNET_EMAIL, {Text(CXMail::NO_LOOKUP)}}},
                    {{CXCard::PARAM_URL, {u""}}},
                    true},
        CompareCase{"NoLookupMarkerOnDeviceEmailIsSame",
                    XCARD,
                    kCardCaps,
                    {{CXCard::PARAM_INTERNET_EMAIL, {u"a@b.c"}}},
                    {{CXCard::PARAM_INTERNET_EMAIL, {Text(CXMail::NO_LOOKUP)}}},
                    true},
        CompareCase{"SecondEmailCompared",
                    XCARD,
                    kCardCaps,
                    {{CXCard::PARAM_INTERNET_EMAIL, {u"a@b.c", u"x@y.z"}}},
                    {{CXCard::PARAM_INTERNET_EMAIL, {u"A@B.C", u"q@y.z"}}},
                    false},
        CompareCase{"ParameterWithoutReadWriteIsSkipped",
                    XCARD,
                    {{CXCard::PARAM_URL, 1, 100, 2}},
                    {{CXCard::PARAM_URL, {u"a"}}},
                    {{CXCard::PARAM_URL, {u"b"}}},
                    true},
        CompareCase{"CompletionOnSameDateIsSame",
                    XTODO,
                    {{CXCalendar::PARAM_STATUS, 1, 20}, {CXTodo::PARAM_TIME_COMPLETED, 1, 20}},
                    {{CXCalendar::PARAM_STATUS, {u"COMPLETED"}},
                     {CXTodo::PARAM_TIME_COMPLETED, {u"20260510T080000Z"}}},
                    {{CXCalendar::PARAM_STATUS, {u"completed"}},
                     {CXTodo::PARAM_TIME_COMPLETED, {u"20260510T173000Z"}}},
                    true},
        CompareCase{"CompletionOnOtherDateDiffers",
                    XTODO,
                    {{CXCalendar::PARAM_STATUS, 1, 20}, {CXTodo::PARAM_TIME_COMPLETED, 1, 20}},
                    {{CXCalendar::PARAM_STATUS, {u"COMPLETED"}},
                     {CXTodo::PARAM_TIME_COMPLETED, {u"20260510T080000Z"}}},
                    {{CXCalendar::PARAM_STATUS, {u"COMPLETED"}},
                     {CXTodo::PARAM_TIME_COMPLETED, {u"20260511T080000Z"}}},
                    false},
        CompareCase{"CompletedDeviceTaskWithoutTimesNeverDiffers",
                    XTODO,
                    {{CXCalendar::PARAM_STATUS, 1, 20},
                     {CXTodo::PARAM_TIME_COMPLETED, 1, 20},
                     {CXCalendar::PARAM_TIME_REMINDER, 1, 20}},
                    {{CXCalendar::PARAM_STATUS, {u"COMPLETED"}},
                     {CXTodo::PARAM_TIME_COMPLETED, {u"20260510T080000Z"}},
                     {CXCalendar::PARAM_TIME_REMINDER, {u"20260509T080000Z"}}},
                    {{CXCalendar::PARAM_STATUS, {u"COMPLETED"}}},
                    true},
        CompareCase{"PastDeviceReminderWithoutPimReminderIsSame",
                    XEVENT,
                    {{CXCalendar::PARAM_TIME_REMINDER, 1, 20}},
                    {},
                    {{CXCalendar::PARAM_TIME_REMINDER, {u"20260601T115959Z"}}},
                    true},
        CompareCase{"FutureDeviceReminderWithoutPimReminderDiffers",
                    XEVENT,
                    {{CXCalendar::PARAM_TIME_REMINDER, 1, 20}},
                    {},
                    {{CXCalendar::PARAM_TIME_REMINDER, {u"20260601T120001Z"}}},
                    false},
        CompareCase{
            "DraftMailSenderNeverDiffers",
            XMAIL,
            {{CXMail::PARAM_FROM_NAME, 1, 50}, {CXMail::PARAM_FROM_ADDR, 1, 50}},
            {{CXMail::PARAM_PARENT_FOLDER, {u"draft"}},
             {CXMail::PARAM_FROM_NAME, {u"Me"}},
             {CXMail::PARAM_FROM_ADDR, {u"me@x.org"}}},
            {{CXMail::PARAM_FROM_NAME, {u"Someone"}}, {CXMail::PARAM_FROM_ADDR, {u"other@x.org"}}},
            true},
        CompareCase{
            "InboxMailSenderDiffers",
            XMAIL,
            {{CXMail::PARAM_FROM_ADDR, 1, 50}},
            {{CXMail::PARAM_PARENT_FOLDER, {u"inbox"}}, {CXMail::PARAM_FROM_ADDR, {u"me@x.org"}}},
            {{CXMail::PARAM_FROM_ADDR, {u"ME@X.ORG "}}},
            false},
        CompareCase{"ExcludedParametersAreNotCompared",
                    XMAIL,
                    {{CXMail::PARAM_DATE, 1, 50}, {CXObject::PARAM_UID, 1, 50}},
                    {{CXMail::PARAM_DATE, {u"a"}}, {CXObject::PARAM_UID, {u"1"}}},
                    {{CXMail::PARAM_DATE, {u"b"}}, {CXObject::PARAM_UID, {u"2"}}},
                    true}),
    [](const ::testing::TestParamInfo<CompareCase>& info) { return info.param.name; });

TEST(CompareObjectsTest, DueTimeIsSkippedWhenTasksRunFullSync) {
    auto context = MakeContext(XTODO, {{CXTodo::PARAM_TIME_DUE, 1, 20}});
    auto pim = MakeItem(XTODO, XORIGIN_PIM, {{CXTodo::PARAM_TIME_DUE, {u"20260101T000000Z"}}});
    auto device =
        MakeItem(XTODO, XORIGIN_DEVICE, {{CXTodo::PARAM_TIME_DUE, {u"20260102T000000Z"}}});
    CComparerXObjectFullSync comparer(context.get());
    context->SetFullSync(XTODO, true);
    EXPECT_EQ(0, comparer.CompareObjects(pim.get(), device.get()));
    context->SetFullSync(XTODO, false);
    EXPECT_NE(0, comparer.CompareObjects(pim.get(), device.get()));
}

TEST(CompareObjectsTest, MissingCapabilitiesOrTypesReportDifferentByIdentity) {
    testing::LogCapture logs;
    CSyncSessionContext context(1);
    context.SetPimCapabilities(XCARD, testing::MakeCaps({}));
    auto a = MakeItem(XCARD, XORIGIN_PIM, {});
    auto b = MakeItem(XCARD, XORIGIN_DEVICE, {});
    CComparerXObjectFullSync comparer(&context);
    const int ab = comparer.CompareObjects(a.get(), b.get());
    EXPECT_NE(0, ab);
    EXPECT_EQ(ab < 0, a.get() < b.get());
    EXPECT_EQ(0, comparer.CompareObjects(a.get(), a.get()));
    EXPECT_TRUE(logs.Contains("CompareObjects No Capabilities (UID = )"));

    auto context2 = MakeContext(XCARD, {});
    auto note = MakeItem(XNOTE, XORIGIN_DEVICE, {});
    CComparerXObjectFullSync comparer2(context2.get());
    EXPECT_NE(0, comparer2.CompareObjects(a.get(), note.get()));
    EXPECT_EQ(0, comparer2.CompareObjects(a.get(), b.get()));
}

TEST(CompareObjectsTest, LogsLengthDiagnosticsOfDifferingValues) {
    testing::LogCapture logs;
    auto context = MakeContext(XCARD, {{CXCard::PARAM_COMMENT, 1, 100}});
    auto pim = MakeItem(XCARD, XORIGIN_PIM, {{CXCard::PARAM_COMMENT, {u"hello world!"}}});
    auto device = MakeItem(XCARD, XORIGIN_DEVICE, {{CXCard::PARAM_COMMENT, {u"hello"}}});
    CComparerXObjectFullSync comparer(context.get());
    EXPECT_NE(0, comparer.CompareObjects(pim.get(), device.get()));
    EXPECT_TRUE(logs.Contains(
        "FindEqualObjectFullSync: Comparing Comment (1035), Pim = hello world!, Device = hello"));
    EXPECT_TRUE(logs.Contains("FindEqualObjectFullSync: Pim Length = 12, Device Length = 5"));
    // 7 characters longer: the last 12 (all) characters with their codes.
    EXPECT_TRUE(logs.Contains(
        "FindEqualObjectFullSync: szValue is 7 characters longer,  szValue.Right() = [hello "
        "world!] =  0068 0065 006C 006C 006F 0020 0077 006F 0072 006C 0064 0021"));
    EXPECT_TRUE(logs.Contains("CompareObjects: No match for UID = "));
}

TEST(ComparerXObjectLuidTest, OrdersByDeviceLuidAndFlagsGuidMismatch) {
    testing::LogCapture logs;
    CComparerXObjectLuid comparer(nullptr);
    auto a = MakeItem(XCARD, XORIGIN_PIM, {});
    auto b = MakeItem(XCARD, XORIGIN_PIM, {});
    a->SetDeviceLuid(u"10");
    b->SetDeviceLuid(u"9");
    EXPECT_LT(comparer.Compare(a.get(), b.get()), 0);  // ordinal, not numeric
    EXPECT_GT(comparer.Compare(b.get(), a.get()), 0);
    b->SetDeviceLuid(u"10");
    a->SetGuid(u"g1");
    b->SetGuid(u"g2");
    EXPECT_EQ(0, comparer.Compare(a.get(), b.get()));
    EXPECT_TRUE(logs.Contains(" EQUAL LUIDs but Different GUIDs in xObjects!!! guids:  g1 <-> g2"));
    EXPECT_TRUE(logs.Contains("Create", "engine.CComparerXObjectLuid"));
}

}  // namespace
}  // namespace halyard
