#include "sync/ContentMatchIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "SyncTestItems.h"
#include "infra/Logger.h"
#include "session/ComparerXObjectFullSync.h"
#include "session/ObjectContainer.h"
#include "support/ZoneAndClock.h"
#include "toolbox/XCalendar.h"
#include "toolbox/XCard.h"
#include "toolbox/XEvent.h"
#include "toolbox/XMail.h"
#include "toolbox/XNote.h"
#include "toolbox/XTodo.h"

namespace halyard {
namespace {

using testing::CapEntry;
using testing::MakeContext;
using testing::MakeItem;
using testing::Param;
using testing::Values;

// The index finds what the front-to-back scan finds, for every probe, also after entries left
// the container.
void ExpectSameAsScan(const std::vector<CapEntry>& caps, bool keyed) {
    auto context = MakeContext(XCARD, caps);
    // The lists hold near duplicates. "030 1" and "0301" are the same phone number after
    // filtering, so several entries can match one probe and only their order tells which is right.
    const Text given[] = {u"Ann", u" Ann", u"Bob", u"ann", u""};
    const Text family[] = {u"Lee", u"Lee ", u"", u"Kim"};
    const Text phones[] = {u"030 1", u"0301", u"030 2"};
    // Owns the items. The container gets raw pointers and is declared after this vector, so it is
    // destroyed first.
    std::vector<std::unique_ptr<CXObject>> pimItems;
    CObjectContainer container(1);
    // 5 * 4 * 3 = 60 entries, all added before the index is built.
    for (const Text& g : given) {
        for (const Text& f : family) {
            for (const Text& p : phones) {
                pimItems.push_back(MakeItem(XCARD, XORIGIN_PIM,
                                            {{CXCard::PARAM_NAME_GIVEN, {g}},
                                             {CXCard::PARAM_NAME_FAMILY, {f}},
                                             {CXCard::PARAM_HOME_PHONE, {p}}}));
                container.Add(pimItems.back().get());
            }
        }
    }
    container.SetComparer(std::make_unique<CComparerXObjectFullSync>(context.get()));
    // A second comparer on the same context, so that keys and comparisons follow the same
    // capabilities.
    const CComparerXObjectFullSync keyer(context.get());
    CContentMatchIndex index(container, keyer, XCARD);
    // Tells grouping by key from the fallback to scanning. The searches below would agree in
    // either case, so they could not show a lost key.
    EXPECT_EQ(keyed, index.IsKeyed());

    std::vector<std::unique_ptr<CXObject>> probes;
    for (const Text& g : given) {
        // "0301" can match entries, while "0309" equals none of the phones, so at least half of
        // the ten probes are misses.
        for (const Text& p : {Text(u"0301"), Text(u"0309")}) {
            probes.push_back(MakeItem(XCARD, XORIGIN_DEVICE,
                                      {{CXCard::PARAM_NAME_GIVEN, {g}},
                                       {CXCard::PARAM_NAME_FAMILY, {u"Lee"}},
                                       {CXCard::PARAM_HOME_PHONE, {p}}}));
        }
    }
    int matches = 0;
    // Round 0 removes nothing, so the index is first tried on the container it was built from.
    // Rounds 1 and 2 take out each match, and a repeated probe must move on to the next duplicate
    // or to null. Only the container is told about a removal.
    for (int round = 0; round < 3; ++round) {
        for (const auto& probe : probes) {
            CXObject* scanned = container.FindFirst(probe.get());
            // Compares pointers, so an equal but later entry is a failure.
            EXPECT_EQ(scanned, index.FindFirst(probe.get()));
            matches += scanned != nullptr ? 1 : 0;
            if (scanned != nullptr && round > 0) {
                container.Remove(scanned);  // later probes must skip what left
            }
        }
    }
    // Without a match both searches would agree on null and the test would prove nothing.
    EXPECT_GT(matches, 0);
}

TEST(ContentMatchIndexTest, FindsTheScansFirstMatchWithTheNameCheck) {
    ExpectSameAsScan({{CXCard::PARAM_NAME_GIVEN, 1, 50},
                      {CXCard::PARAM_NAME_FAMILY, 1, 50},
                      {CXCard::PARAM_HOME_PHONE, 1, 50}},
                     true);
}

TEST(ContentMatchIndexTest, KeysByTheValuesWithoutTheNameCheck) {
    // Access 2 on the given name is the one difference from the test before; the index must still
    // have keys.
    ExpectSameAsScan({{CXCard::PARAM_NAME_GIVEN, 1, 50, 2},
                      {CXCard::PARAM_NAME_FAMILY, 1, 50},
                      {CXCard::PARAM_HOME_PHONE, 1, 50}},
                     true);
}

TEST(ContentMatchIndexTest, ScansWhenACapabilityRecordListsNothing) {
    // With an empty capability list there is no key to group by, and the index still has to give
    // the scan's answer.
    ExpectSameAsScan({}, false);
}

TEST(ContentMatchIndexTest, NamesOnlyInTheNameCheckStillGroupTrimmedAndCut) {
    // Name values that the walk does not compare (the PIM keeps them 0 times): blanks at the ends
    // and characters after the 29th do not split a group.
    ExpectSameAsScan({{CXCard::PARAM_NAME_GIVEN, 0, 50},
                      {CXCard::PARAM_NAME_FAMILY, 0, 50},
                      {CXCard::PARAM_HOME_PHONE, 1, 50}},
                     true);
}

// Random items of one type, drawn from few values so that many pairs are alike: cut to the
// capabilities' lengths, differing in case, blanks and phone separators, URLs with and without
// their scheme, empty and missing values, the no-lookup marker, draft mails and completed tasks.
struct RandomTypeCase {
    const char* name;
    int32_t type;
    // Separate lists, so the PIM and the device can have different limits for one parameter.
    std::vector<CapEntry> pimCaps;
    std::vector<CapEntry> deviceCaps;
    // The ids that RandomItem fills. A parameter missing here gets no value, whatever the
    // capabilities say.
    std::vector<int32_t> params;
};

// Returns a reference to a static list, which stays valid after the call. Status and parent folder
// have lists of their own; other ids draw from the mixed one.
const std::vector<Text>& ValuePool(int32_t id) {
    // Many values are alike under one rule only. Without case and cut to 6 characters, "abcdef",
    // "ABCDEFx" and "abcdefy" are the same. As phone numbers "4930 1" becomes "49301", "+49 30-1"
    // keeps its '+', and "--" becomes empty.
    static const std::vector<Text> plain = {u"",
                                            u"Ab",
                                            u"ab",
                                            u"AB ",
                                            u"abcdef",
                                            u"ABCDEFx",
                                            u"abcdefy",
                                            u"+49 30-1",
                                            u"4930 1",
                                            u"--",
                                            u"http://a.org",
                                            u"HTTP://a.org",
                                            u"a.org",
                                            u"http://",
                                            Text(CXMail::NO_LOOKUP),
                                            u"20270101T100000Z",
                                            u"20270101T100000"};
    static const std::vector<Text> status = {u"COMPLETED", u"NEEDS-ACTION", u"completed"};
    static const std::vector<Text> folder = {u"draft", u"inbox"};
    if (id == CXCalendar::PARAM_STATUS) {
        return status;
    }
    if (id == CXMail::PARAM_PARENT_FOLDER) {
        return folder;
    }
    return plain;
}

// Draws from the caller's generator, so each call moves it on and the items depend on the order of
// the calls.
std::unique_ptr<CXObject> RandomItem(std::mt19937& random, const RandomTypeCase& c,
                                     int32_t origin) {
    std::vector<Param> params;
    for (int32_t id : c.params) {
        const std::vector<Text>& pool = ValuePool(id);
        // The C++ standard fixes the sequence of mt19937 but not the results of the library's
        // distributions, so a plain remainder gives the same counts with each standard library.
        const int count = static_cast<int>(random() % 3);  // 0, 1 or 2 values
        Param param{id, {}};
        for (int k = 0; k < count; ++k) {
            param.values.push_back(pool[random() % pool.size()]);
        }
        // A parameter that drew no values is passed on as well, with an empty list.
        params.push_back(param);
    }
    return MakeItem(c.type, origin, params);
}

class ContentMatchIndexRandomTest : public ::testing::TestWithParam<RandomTypeCase> {};

TEST_P(ContentMatchIndexRandomTest, FindsWhatTheScanFinds) {
    const RandomTypeCase& c = GetParam();
    // The 2027 times in the pool lie after this clock, so they stay in the future whenever the
    // test runs.
    testing::ScopedZoneAndClock zone(testing::UtcZone(), testing::UtcTimeT(2026, 6, 1, 12));
    auto context = MakeContext(c.type, c.pimCaps, c.deviceCaps);
    // Seeded once, outside the loop: the four rounds get different items, yet a failure comes back
    // at the same round and probe.
    std::mt19937 random(19);
    for (int round = 0; round < 4; ++round) {
        std::vector<std::unique_ptr<CXObject>> pimItems;
        CObjectContainer container(1);
        for (int i = 0; i < 120; ++i) {
            pimItems.push_back(RandomItem(random, c, XORIGIN_PIM));
            container.Add(pimItems.back().get());
        }
        container.SetComparer(std::make_unique<CComparerXObjectFullSync>(context.get()));
        const CComparerXObjectFullSync keyer(context.get());
        CContentMatchIndex index(container, keyer, c.type);
        // An index without keys would fall back to scanning and agree trivially, so the type must
        // be keyed. The next line also demands that at least one entry has a key.
        ASSERT_TRUE(index.IsKeyed());
        EXPECT_LT(index.GetUnkeyedCount(), static_cast<size_t>(container.GetCount()));

        int matches = 0;
        for (int i = 0; i < 150; ++i) {
            // Probes are fresh random items or copies of entries, which always have a match.
            auto probe = RandomItem(random, c, XORIGIN_DEVICE);
            // Every third probe, 50 of 150, becomes a copy. Matches shrink the container, and the
            // check for an empty one keeps the remainder below from dividing by zero.
            if (i % 3 == 0 && !container.IsEmpty()) {
                const CXObject* source = container.GetAt(
                    static_cast<int32_t>(random() % static_cast<uint32_t>(container.GetCount())));
                std::vector<Param> params;
                // Takes over the values of the listed parameters, while the new item gets the
                // device origin.
                for (int32_t id : c.params) {
                    params.push_back({id, Values(*source, id)});
                }
                probe = MakeItem(c.type, XORIGIN_DEVICE, params);
            }
            CXObject* scanned = container.FindFirst(probe.get());
            // Ends the test at the first disagreement; the message gives the round and probe
            // needed to find it again.
            ASSERT_EQ(scanned, index.FindFirst(probe.get())) << "round " << round << " probe " << i;
            if (scanned != nullptr) {
                ++matches;
                container.Remove(scanned);  // later probes must skip what left
            }
        }
        // Guards against a run of mere misses. The copies alone can supply up to 50 matches in a
        // round.
        EXPECT_GT(matches, 10);
    }
}

// The sort by content with identity keys leaves the items in the very order of the sort that
// compares every pair.
TEST_P(ContentMatchIndexRandomTest, SortsWithKeysAsTheFullComparisonDoes) {
    const RandomTypeCase& c = GetParam();
    testing::ScopedZoneAndClock zone(testing::UtcZone(), testing::UtcTimeT(2026, 6, 1, 12));
    auto context = MakeContext(c.type, c.pimCaps, c.deviceCaps);
    ASSERT_FALSE(log::IsLevelEnabled(log::LEVEL_DEBUG));  // keys are used only without debug lines
    std::mt19937 random(23);
    for (int round = 0; round < 4; ++round) {
        std::vector<std::unique_ptr<CXObject>> items;
        CObjectContainer compared(1);
        CObjectContainer keyed(1);
        for (int i = 0; i < 300; ++i) {
            items.push_back(RandomItem(random, c, XORIGIN_PIM));
            compared.Add(items.back().get());
            keyed.Add(items.back().get());
        }
        compared.SetComparer(std::make_unique<CComparerXObjectFullSync>(context.get()));
        auto comparer = std::make_unique<CComparerXObjectFullSync>(context.get());
        CComparerXObjectFullSync* sorting = comparer.get();
        sorting->UseIdentityKeys(c.type);
        keyed.SetComparer(std::move(comparer));
        sorting->DropIdentityKeys();
        for (int32_t i = 0; i < compared.GetCount(); ++i) {
            ASSERT_EQ(compared.GetAt(i), keyed.GetAt(i)) << "round " << round << " index " << i;
        }
    }
}

// Each row gives a name, a type, the PIM's limits, the device's limits and the ids to fill. Limits
// often differ between the sides, such as 5 and 9 characters for the home phone of the nameless
// contacts. Some are zero, as in the PIM's 0 family names or the device's length 0 for event
// categories. A new row needs values alike enough for more than 10 matches in each round.
INSTANTIATE_TEST_SUITE_P(
    EveryType, ContentMatchIndexRandomTest,
    ::testing::Values(
        RandomTypeCase{
            "NamelessContacts",
            XCARD,
            {{CXCard::PARAM_NAME_GIVEN, 1, 20, 1},
             {CXCard::PARAM_HOME_PHONE, 1, 5},
             {CXCard::PARAM_CELL_PHONE, 2, 8},
             {CXCard::PARAM_URL, 1, 6},
             {CXCard::PARAM_INTERNET_EMAIL, 2, 7},
             {CXCard::PARAM_COMMENT, 2, 6}},
            {{CXCard::PARAM_NAME_GIVEN, 1, 20},
             {CXCard::PARAM_HOME_PHONE, 1, 9},
             {CXCard::PARAM_CELL_PHONE, 1, 8},
             {CXCard::PARAM_URL, 1, 20},
             {CXCard::PARAM_INTERNET_EMAIL, 2, 9},
             {CXCard::PARAM_COMMENT, 2, 4}},
            {CXCard::PARAM_NAME_GIVEN, CXCard::PARAM_HOME_PHONE, CXCard::PARAM_CELL_PHONE,
             CXCard::PARAM_URL, CXCard::PARAM_INTERNET_EMAIL, CXCard::PARAM_COMMENT}},
        RandomTypeCase{
            "NamedContacts",
            XCARD,
            {{CXCard::PARAM_NAME_GIVEN, 1, 4},
             {CXCard::PARAM_NAME_FAMILY, 0, 4},
             {CXCard::PARAM_HOME_PHONE, 1, 6}},
            {{CXCard::PARAM_NAME_GIVEN, 1, 6},
             {CXCard::PARAM_NAME_FAMILY, 1, 4},
             {CXCard::PARAM_HOME_PHONE, 1, 6}},
            {CXCard::PARAM_NAME_GIVEN, CXCard::PARAM_NAME_FAMILY, CXCard::PARAM_HOME_PHONE}},
        RandomTypeCase{
            "Events",
            XEVENT,
            {{CXCalendar::PARAM_SUMMARY, 1, 5},
             {CXEvent::PARAM_TIME_START, 1, 15},
             {CXEvent::PARAM_LOCATION, 2, 6},
             {CXCalendar::PARAM_TIME_REMINDER, 1, 16},
             {CXCalendar::PARAM_CATEGORIES, 2, 3}},
            {{CXCalendar::PARAM_SUMMARY, 1, 7},
             {CXEvent::PARAM_TIME_START, 1, 16},
             {CXEvent::PARAM_LOCATION, 1, 6},
             {CXCalendar::PARAM_TIME_REMINDER, 1, 16},
             {CXCalendar::PARAM_CATEGORIES, 2, 0}},
            {CXCalendar::PARAM_SUMMARY, CXEvent::PARAM_TIME_START, CXEvent::PARAM_LOCATION,
             CXCalendar::PARAM_TIME_REMINDER, CXCalendar::PARAM_CATEGORIES}},
        RandomTypeCase{"Tasks",
                       XTODO,
                       {{CXCalendar::PARAM_SUMMARY, 1, 6},
                        {CXCalendar::PARAM_STATUS, 1, 12},
                        {CXTodo::PARAM_TIME_DUE, 1, 8},
                        {CXTodo::PARAM_TIME_COMPLETED, 1, 16},
                        {CXCalendar::PARAM_DESCRIPTION, 2, 4}},
                       {{CXCalendar::PARAM_SUMMARY, 1, 6},
                        {CXCalendar::PARAM_STATUS, 1, 12},
                        {CXTodo::PARAM_TIME_DUE, 1, 8},
                        {CXTodo::PARAM_TIME_COMPLETED, 1, 16},
                        {CXCalendar::PARAM_DESCRIPTION, 2, 6}},
                       {CXCalendar::PARAM_SUMMARY, CXCalendar::PARAM_STATUS, CXTodo::PARAM_TIME_DUE,
                        CXTodo::PARAM_TIME_COMPLETED, CXCalendar::PARAM_DESCRIPTION}},
        RandomTypeCase{"Notes",
                       XNOTE,
                       {{CXNote::PARAM_NOTE, 1, 6}, {CXNote::PARAM_CREATION_DATE, 1, 16}},
                       {{CXNote::PARAM_NOTE, 1, 4}, {CXNote::PARAM_CREATION_DATE, 1, 16}},
                       {CXNote::PARAM_NOTE, CXNote::PARAM_CREATION_DATE}},
        RandomTypeCase{
            "Mail",
            XMAIL,
            {{CXMail::PARAM_FROM_NAME, 1, 6},
             {CXMail::PARAM_FROM_ADDR, 1, 6},
             {CXMail::PARAM_PARENT_FOLDER, 1, 10},
             {CXMail::PARAM_SUBJECT, 1, 5},
             {CXMail::PARAM_TO_ADDR, 2, 6}},
            {{CXMail::PARAM_FROM_NAME, 1, 6},
             {CXMail::PARAM_FROM_ADDR, 1, 6},
             {CXMail::PARAM_PARENT_FOLDER, 1, 10},
             {CXMail::PARAM_SUBJECT, 1, 7},
             {CXMail::PARAM_TO_ADDR, 1, 6}},
            {CXMail::PARAM_FROM_NAME, CXMail::PARAM_FROM_ADDR, CXMail::PARAM_PARENT_FOLDER,
             CXMail::PARAM_SUBJECT, CXMail::PARAM_TO_ADDR}}),
    [](const ::testing::TestParamInfo<RandomTypeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace halyard
