/*
 * Drives the full-sync comparer with small in-memory items and checks what a zero result, its sign
 * and its log lines mean. Capabilities and the full-sync flag reach the comparer through a session
 * context, so a test shapes the context, builds a PIM and a device item and compares them.
 * Capability records limit which parameters count; without them everything held counts. Zero means
 * same content, and the identity keys of such a pair have to agree. The last test covers a second
 * comparer, which orders items by device LUID.
 */
#include "session/ComparerXObjectFullSync.h"

#include <gtest/gtest.h>

#include "ComparerCases.h"
#include "SyncTestItems.h"
#include "session/ComparerXObjectLuid.h"
#include "support/LogCapture.h"
#include "support/ZoneAndClock.h"
#include "toolbox/XCalendar.h"
#include "toolbox/XCard.h"
#include "toolbox/XMail.h"
#include "toolbox/XTodo.h"

namespace halyard {
namespace {

using testing::CapEntry;
using testing::CompareCase;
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
        // The filter rewrites its argument in place, so it gets a copy and the table stays const.
        Text value = c.in;
        CComparerXObjectFullSync::FilterParameterValue(c.id, value);
        EXPECT_EQ(ToUtf8(c.out), ToUtf8(value));
    }
}

class CompareObjectsTest : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareObjectsTest, DecidesSameContent) {
    const CompareCase& c = GetParam();
    // A fixed zone and clock keep the outcome of cases with dates from changing with the machine
    // or the day.
    testing::ScopedZoneAndClock zone(testing::UtcZone(), testing::UtcTimeT(2026, 6, 1, 12));
    auto context = MakeContext(c.type, c.caps);
    auto pim = MakeItem(c.type, XORIGIN_PIM, c.pim);
    auto device = MakeItem(c.type, XORIGIN_DEVICE, c.device);
    CComparerXObjectFullSync comparer(context.get());
    const int result = comparer.CompareObjects(pim.get(), device.get());
    EXPECT_EQ(c.equal, result == 0);
    // Equal content requires equal identity keys (the content index relies on it).
    Text pimKey;
    Text deviceKey;
    // GetIdentityKey can return false; the keys are compared only when both calls succeed.
    if (c.equal && comparer.GetIdentityKey(c.type, *pim, pimKey) &&
        comparer.GetIdentityKey(c.type, *device, deviceKey)) {
        EXPECT_EQ(pimKey, deviceKey);
    }
    // The swapped call has to give the exact negative, so the magnitude must match as well as the
    // sign.
    if (!c.equal) {
        // Differing items are ordered by identity, antisymmetrically.
        EXPECT_EQ(result, -comparer.CompareObjects(device.get(), pim.get()));
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, CompareObjectsTest, ::testing::ValuesIn(testing::CompareCases()),
                         [](const ::testing::TestParamInfo<CompareCase>& info) {
                             // The test name is built from this string, so case names must be
                             // unique and valid in a GoogleTest name.
                             return info.param.name;
                         });

TEST(CompareObjectsTest, GeoIsReadWithADecimalPointInAnyLocale) {
    auto context = MakeContext(XCARD, {{CXCard::PARAM_GEO, 1, 40}});
    auto pim = MakeItem(XCARD, XORIGIN_PIM, {{CXCard::PARAM_GEO, {u" 52.5200,-13.4050"}}});
    auto near = MakeItem(XCARD, XORIGIN_DEVICE, {{CXCard::PARAM_GEO, {u"+52.5201,-13.4059"}}});
    auto far = MakeItem(XCARD, XORIGIN_DEVICE, {{CXCard::PARAM_GEO, {u"52.5200,13.4050"}}});
    CComparerXObjectFullSync comparer(context.get());
    // The latitudes differ by 0.0001 and the longitudes by 0.0009, and the leading blank and '+'
    // make the texts unlike. The pair is still equal, so the values are compared as numbers with
    // some tolerance.
    EXPECT_EQ(0, comparer.CompareObjects(pim.get(), near.get()));
    // Only the sign of the longitude differs here, which puts the points almost 27 degrees apart.
    EXPECT_NE(0, comparer.CompareObjects(pim.get(), far.get()));
}

TEST(CompareObjectsTest, DueTimeIsSkippedWhenTasksRunFullSync) {
    auto context = MakeContext(XTODO, {{CXTodo::PARAM_TIME_DUE, 1, 20}});
    auto pim = MakeItem(XTODO, XORIGIN_PIM, {{CXTodo::PARAM_TIME_DUE, {u"20260101T000000Z"}}});
    auto device =
        MakeItem(XTODO, XORIGIN_DEVICE, {{CXTodo::PARAM_TIME_DUE, {u"20260102T000000Z"}}});
    CComparerXObjectFullSync comparer(context.get());
    // The comparer already exists when the flag changes, so it has to read the flag from the
    // context at each comparison. A copy taken in the constructor would make both comparisons
    // agree and fail one expectation.
    context->SetFullSync(XTODO, true);
    EXPECT_EQ(0, comparer.CompareObjects(pim.get(), device.get()));
    context->SetFullSync(XTODO, false);
    EXPECT_NE(0, comparer.CompareObjects(pim.get(), device.get()));
}

// Without both sides' capabilities (a missing or an empty record) every parameter that either
// item holds is compared, value for value and uncut.
TEST(CompareObjectsTest, MissingOrEmptyCapabilitiesCompareEveryParameter) {
    // The long values differ at character 301, so a cut at 300 or fewer would make them look
    // equal.
    const Text longText(300, u'x');
    struct Case {
        const char* name;
        std::vector<Param> pim;
        std::vector<Param> device;
        bool equal;
    };
    // Uncut does not mean unfiltered: "0171 123" and "0171-123" both reduce to "0171123" and
    // match. An e-mail list with one value more on one side differs, while different UIDs do not.
    const Case cases[] = {
        {"NothingHeld", {}, {}, true},
        {"SameValues",
         {{CXCard::PARAM_NAME_GIVEN, {u"Ann"}}, {CXCard::PARAM_HOME_PHONE, {u"0171 123"}}},
         {{CXCard::PARAM_NAME_GIVEN, {u"Ann"}}, {CXCard::PARAM_HOME_PHONE, {u"0171-123"}}},
         true},
        {"OtherName",
         {{CXCard::PARAM_NAME_GIVEN, {u"Ann"}}},
         {{CXCard::PARAM_NAME_GIVEN, {u"Carl"}}},
         false},
        {"OnlyOneSide", {{CXCard::PARAM_COMMENT, {u"note"}}}, {}, false},
        {"CommentCaseIgnored",
         {{CXCard::PARAM_COMMENT, {u"Note"}}},
         {{CXCard::PARAM_COMMENT, {u"note"}}},
         true},
        {"SecondValueDiffers",
         {{CXCard::PARAM_INTERNET_EMAIL, {u"a@x.org", u"b@x.org"}}},
         {{CXCard::PARAM_INTERNET_EMAIL, {u"a@x.org"}}},
         false},
        {"LongValuesUncut",
         {{CXCard::PARAM_COMMENT, {longText + u"a"}}},
         {{CXCard::PARAM_COMMENT, {longText + u"b"}}},
         false},
        {"IdentitiesAreNotContent",
         {{CXObject::PARAM_UID, {u"p1"}}},
         {{CXObject::PARAM_UID, {u"d1"}}},
         true},
    };
    struct Record {
        const char* name;
        bool pimCaps;
        bool deviceCaps;
    };
    // Three ways to have no usable capabilities: one record missing, both missing, or both present
    // but empty. The whole case table runs against each and must give the same answers.
    const Record records[] = {
        {"NoDeviceRecord", true, false}, {"NoRecords", false, false}, {"EmptyRecords", true, true}};
    for (const Record& r : records) {
        CSyncSessionContext context(1);
        if (r.pimCaps) {
            context.SetPimCapabilities(XCARD, testing::MakeCaps({}));
        }
        if (r.deviceCaps) {
            context.SetDeviceCapabilities(XCARD, testing::MakeCaps({}));
        }
        CComparerXObjectFullSync comparer(&context);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(r.name) + "/" + c.name);
            auto pim = MakeItem(XCARD, XORIGIN_PIM, c.pim);
            auto device = MakeItem(XCARD, XORIGIN_DEVICE, c.device);
            const int result = comparer.CompareObjects(pim.get(), device.get());
            EXPECT_EQ(c.equal, result == 0);
            if (!c.equal) {
                // Without capabilities the sign of a difference follows the addresses of the two
                // items, so it holds only while both objects live.
                EXPECT_EQ(result < 0, pim.get() < device.get());
            }
        }
    }
}

TEST(CompareObjectsTest, ItemsOfAnotherTypeDiffer) {
    testing::LogCapture logs;
    auto context = MakeContext(XCARD, {});
    auto card = MakeItem(XCARD, XORIGIN_PIM, {});
    auto note = MakeItem(XNOTE, XORIGIN_DEVICE, {});
    CComparerXObjectFullSync comparer(context.get());
    EXPECT_NE(0, comparer.CompareObjects(card.get(), note.get()));
    // An item compared with itself is equal even with an empty capability record.
    EXPECT_EQ(0, comparer.CompareObjects(card.get(), card.get()));
    // The items carry no UID, hence the empty place after the equals sign.
    EXPECT_TRUE(logs.Contains("CompareObjects No Capabilities (UID = )"));
}

TEST(CompareObjectsTest, LogsLengthDiagnosticsOfDifferingValues) {
    testing::LogCapture logs;
    // The limit of 100 is well above both lengths, so no value is cut and 12 - 5 = 7 is the real
    // difference.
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
    // The log capture has to exist before the comparer, or the "Create" message checked at the end
    // would be missed. The comparer works without a context.
    CComparerXObjectLuid comparer(nullptr);
    auto a = MakeItem(XCARD, XORIGIN_PIM, {});
    auto b = MakeItem(XCARD, XORIGIN_PIM, {});
    // As text "10" sorts before "9", because '1' is less than '9'.
    a->SetDeviceLuid(u"10");
    b->SetDeviceLuid(u"9");
    EXPECT_LT(comparer.Compare(a.get(), b.get()), 0);  // ordinal, not numeric
    EXPECT_GT(comparer.Compare(b.get(), a.get()), 0);
    b->SetDeviceLuid(u"10");
    a->SetGuid(u"g1");
    b->SetGuid(u"g2");
    // GUIDs take no part in the order: with equal LUIDs the result is zero and the mismatch is
    // only logged.
    EXPECT_EQ(0, comparer.Compare(a.get(), b.get()));
    EXPECT_TRUE(logs.Contains(" EQUAL LUIDs but Different GUIDs in xObjects!!! guids:  g1 <-> g2"));
    EXPECT_TRUE(logs.Contains("Create", "engine.CComparerXObjectLuid"));
}

}  // namespace
}  // namespace halyard
