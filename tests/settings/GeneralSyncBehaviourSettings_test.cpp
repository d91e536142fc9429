// The device's calendar range, unchanged PIM updates, user deletions on the device, the full-sync
// rules and the UID of outgoing items.

#include <gtest/gtest.h>

#include <functional>

#include "FilterFixture.h"
#include "infra/Logger.h"
#include "settings/GeneralSyncBehaviourSettings.h"
#include "settings/NoUserDeletedToDeviceSetting.h"

namespace halyard::testing {
namespace {

// --- The device's own calendar range ---

struct RangeCase {
    const char* name;
    const char16_t* rangeStart;
    const char16_t* rangeEnd;
    const char16_t* eventStart;
    // Drives both list counts (1 or 0) and, inverted, the expected log line, so an event that is
    // dropped silently, or logged but kept, fails the case.
    bool kept;
};

class DeviceDateRange : public FilterTest, public ::testing::WithParamInterface<RangeCase> {};

// Each case sends one PIM update through the filter and compares its start with the two limits.
// The end of the event is fixed at 2030, later than every range in the table, so the cases that
// are kept also show that only the start counts.
TEST_P(DeviceDateRange, DropsPimEventsStartingOnOrOutsideTheLimits) {
    const RangeCase& c = GetParam();
    m_transMgr.InsertUpdateFromPim(
        FromPim(Event(XORIGIN_PIM, c.eventStart, u"20300101T000000Z"), u"p1", u"d1"));
    CPimDateOutsideDeviceDateRangeSetting filter(*m_context, c.rangeStart, c.rangeEnd);
    // The result is true for kept and dropped events alike, so it says nothing about whether an
    // item was removed.
    EXPECT_TRUE(filter.ApplyFilter(m_transMgr, *m_context));
    // An update is held in two lists, and a drop has to shorten both; otherwise one list would
    // still offer an item that is gone from the other.
    EXPECT_EQ(c.kept ? 1 : 0, m_transMgr.GetUpdatedFromPim_Luid().GetCount());
    EXPECT_EQ(c.kept ? 1 : 0, m_transMgr.GetUpdatedFromPim_Data().GetCount());
    EXPECT_EQ(!c.kept, m_logs.Contains("from container from pim",
                                       "engine.pimdateoutsidedevicedaterangesetting"));
}

// Both limits are exclusive: with a start of 20060101T000000Z an event at that very second is
// dropped and one at 000001Z is kept, and the end works the same way from the other side. The
// limits are independent, so with an empty start an event of 1900 passes while one of 2007 still
// fails the end. Texts as short as "2006" and "1231" count as no limit at all, which is why even
// an event of 1800 is kept.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceDateRange,
    ::testing::Values(RangeCase{"ExactlyAtStart", u"20060101T000000Z", u"20061231T000000Z",
                                u"20060101T000000Z", false},
                      RangeCase{"SecondAfterStart", u"20060101T000000Z", u"20061231T000000Z",
                                u"20060101T000001Z", true},
                      RangeCase{"ExactlyAtEnd", u"20060101T000000Z", u"20061231T000000Z",
                                u"20061231T000000Z", false},
                      RangeCase{"SecondBeforeEnd", u"20060101T000000Z", u"20061231T000000Z",
                                u"20061230T235959Z", true},
                      RangeCase{"EmptyStartLimitsOnlyTheEnd", u"", u"20061231T000000Z",
                                u"19000101T000000Z", true},
                      RangeCase{"EmptyStartStillLimitsTheEnd", u"", u"20061231T000000Z",
                                u"20070101T000000Z", false},
                      RangeCase{"ShortTextsSetNoLimit", u"2006", u"1231", u"18000101T000000Z",
                                true}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return info.param.name; });

// The log shows only the date part of the start: 20050601T080000Z appears as 20050601.
TEST_F(FilterTest, DeviceDateRangeLogsTheDroppedEvent) {
    m_transMgr.InsertUpdateFromPim(
        FromPim(Event(XORIGIN_PIM, u"20050601T080000Z", u"20050601T090000Z"), u"p1", u"d1"));
    CPimDateOutsideDeviceDateRangeSetting filter(*m_context, u"20060101T000000Z",
                                                 u"20061231T000000Z");
    filter.ApplyFilter(m_transMgr, *m_context);
    const auto lines = m_logs.Find("Removing item '");
    // This has to be an ASSERT, because the next statement reads lines[0] and must not run on an
    // empty result.
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos,
              lines[0].message.find("' with date 20050601 from container from pim"));
}

// An entry whose start can't be compared stays in the sync. The three entries fail at different
// points: an empty start, a start with month 13 and day 40, and an object type that is not an
// event. Each has its own message, so the log tells which check gave up.
TEST_F(FilterTest, DeviceDateRangeKeepsEntriesItCannotJudge) {
    struct Entry {
        std::unique_ptr<CXObject> item;
        const char* message;
    };
    std::unique_ptr<CXObject> card = CreateXObject(XCARD);
    // CreateXObject takes only the type, so the PIM origin that Event receives as an argument is
    // set by hand here.
    card->SetOrigin(XORIGIN_PIM);
    Entry entries[] = {
        {Event(XORIGIN_PIM, u"", u"20060310T100000Z"), "Failed to retrieve start date."},
        {Event(XORIGIN_PIM, u"20061340T000000Z", u""), "Invalid start date in object"},
        {std::move(card), "Invalid data type"},
    };
    // The items move into the transaction manager, which leaves e.item null. The later loop may
    // therefore read only e.message.
    for (Entry& e : entries) {
        m_transMgr.InsertUpdateFromPim(std::move(e.item));
    }
    CPimDateOutsideDeviceDateRangeSetting filter(*m_context, u"20060101T000000Z",
                                                 u"20061231T000000Z");
    EXPECT_TRUE(filter.ApplyFilter(m_transMgr, *m_context));
    EXPECT_EQ(3, m_transMgr.GetUpdatedFromPim_Luid().GetCount());
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.message);
        const auto lines = m_logs.Find(e.message, "engine.pimdateoutsidedevicedaterangesetting");
        // Exactly one line per message shows that no entry was reported under two reasons. A
        // failure here ends the whole test, so the remaining entries are not checked.
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(log::LEVEL_DEBUG, lines[0].level);
        EXPECT_NE(std::string::npos, lines[0].message.find("GeneralSyncBehaviourSettings"));
        EXPECT_NE(std::string::npos,
                  lines[0].message.find(
                      "CPimDateOutsideDeviceDateRangeSetting::FilterAwayIfOutsideTimeWindow"));
    }
}

// --- Unchanged PIM updates ---

class UnchangedUpdate : public FilterTest {
protected:
    // Field 1004 is the one that Card fills, so the only content that tells the cards of these
    // tests apart is in a field the capabilities list.
    UnchangedUpdate() { SetCaps(XCARD, {{1004, 1, 50}}); }
    static std::unique_ptr<CXObject> Card(const char16_t* name) {
        std::unique_ptr<CXObject> card = CreateXObject(XCARD);
        card->SetValue(1004, name);
        return card;
    }
};

// Three pairs separate the possible outcomes. Ann is equal on both sides, so the update and the
// stored copy d1 both go. Bob differs from the stored Bobby, so d2 stays in both lists. Cleo is
// equal too but arrives as an add, and d3 stays because only updates are compared away.
TEST_F(UnchangedUpdate, IsIgnoredTogetherWithItsLastSynchronisedCopy) {
    m_transMgr.InsertItemFromLastSync(FromDevice(Card(u"Ann"), u"d1"));
    m_transMgr.InsertItemFromLastSync(FromDevice(Card(u"Bobby"), u"d2"));
    m_transMgr.InsertItemFromLastSync(FromDevice(Card(u"Cleo"), u"d3"));
    m_transMgr.InsertUpdateFromPim(FromPim(Card(u"Ann"), u"p1", u"d1"));
    m_transMgr.InsertUpdateFromPim(FromPim(Card(u"Bob"), u"p2", u"d2"));
    m_transMgr.InsertAddFromPim(FromPim(Card(u"Cleo"), u"p3", u"d3"));

    CRemoveUpdateFromPimIfUnchangedSetting filter;
    EXPECT_TRUE(filter.ApplyFilter(m_transMgr, *m_context));
    // The d3 in this list shows that InsertAddFromPim fills the same lists as InsertUpdateFromPim.
    // The filter therefore has to tell adds from updates by something other than the list they are
    // in.
    EXPECT_EQ((std::vector<std::string>{"d2", "d3"}),
              DeviceLuids(m_transMgr.GetUpdatedFromPim_Luid()));
    EXPECT_EQ(2, m_transMgr.GetUpdatedFromPim_Data().GetCount());
    // The stored copy d1 has to leave together with its update; d2 and d3 keep theirs.
    EXPECT_EQ((std::vector<std::string>{"d2", "d3"}), DeviceLuids(m_transMgr.GetLastSyncItems()));
    EXPECT_EQ(1u, m_logs.Count("RemoveUpdateFromPimIfUnchanged: Update from Pim has not changed "
                               "since last sync. The update is not an real update. Ignoring the "
                               "update. Removed object = ",
                               "engine.removeupdatefrompimifunchangedsetting"));
}

// With no stored copy to compare against, an update counts as a real change and is kept.
TEST_F(UnchangedUpdate, WithoutLastSynchronisedItemsNothingChanges) {
    m_transMgr.InsertUpdateFromPim(FromPim(Card(u"Ann"), u"p1", u"d1"));
    CRemoveUpdateFromPimIfUnchangedSetting filter;
    EXPECT_TRUE(filter.ApplyFilter(m_transMgr, *m_context));
    EXPECT_EQ(1, m_transMgr.GetUpdatedFromPim_Luid().GetCount());
    EXPECT_FALSE(m_logs.Contains("Removed object"));
}

// --- User deletions on the device ---

TEST_F(FilterTest, PimChangesToItemsUserDeletedOnTheDeviceAreDropped) {
    // The last argument is the row's status: 800 marks an item the user deleted on the device, 200
    // an ordinary one. The four items cover an update with each status, an update without a row,
    // and a removal whose row has 800.
    AddDeviceRow(XCARD, "d1", "g1", "", "", 800);
    AddDeviceRow(XCARD, "d2", "g2", "", "", 200);
    AddDeviceRow(XCARD, "d4", "g4", "", "", 800);
    m_transMgr.InsertUpdateFromPim(FromPim(CreateXObject(XCARD), u"p1", u"d1"));
    m_transMgr.InsertUpdateFromPim(FromPim(CreateXObject(XCARD), u"p2", u"d2"));
    m_transMgr.InsertUpdateFromPim(FromPim(CreateXObject(XCARD), u"p3", u"d3"));  // no row: 200
    m_transMgr.InsertRemoveFromPim(FromPim(CreateXObject(XCARD), u"p4", u"d4"));

    CNoUserDeletedToDeviceSetting filter;
    // The class reports the name CFilterSetting, not its own, so code or tests that identify
    // filters by runtime name have to look for that.
    EXPECT_STREQ("CFilterSetting", filter.GetRuntimeClassName());
    EXPECT_TRUE(filter.ApplyFilter(m_transMgr, *m_context));
    EXPECT_EQ((std::vector<std::string>{"d2", "d3"}),
              DeviceLuids(m_transMgr.GetUpdatedFromPim_Luid()));
    // Removals are filtered like updates: d4 is already gone from the device, so nothing is left
    // to delete there.
    EXPECT_EQ(0, m_transMgr.GetRemovedFromPim().GetCount());
    EXPECT_TRUE(m_logs.Contains("Item 'd1' is user deleted in device. Exclude from sync.",
                                "engine.filter.nouserdeletedtodevice"));
    EXPECT_TRUE(m_logs.Contains("Item 'd4' is user deleted in device. Exclude from sync."));
}

TEST_F(FilterTest, FailedStatusLookupLeavesTheEntry) {
    // Dropping the table makes the status query itself fail, which differs from a query that finds
    // no row.
    m_db.Exec("DROP TABLE PIMDATARECORD");
    m_transMgr.InsertUpdateFromPim(FromPim(CreateXObject(XCARD), u"p1", u"d1"));
    CNoUserDeletedToDeviceSetting filter;
    EXPECT_TRUE(filter.ApplyFilter(m_transMgr, *m_context));
    // A failed lookup must not be read as "user deleted"; the entry stays and the filter still
    // reports success.
    EXPECT_EQ(1, m_transMgr.GetUpdatedFromPim_Luid().GetCount());
    const auto lines =
        m_logs.Find("Failed to get luid status", "engine.filter.nouserdeletedtodevice");
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos,
              lines[0].message.find("CNoUserDeletedToDeviceSetting::ApplyFilter"));
    EXPECT_NE(std::string::npos, lines[0].message.find("| NoUserDeletedToDeviceSetting |"));
}

// The filter splits the removals by origin: the one from the device is withheld, the one from the
// PIM stays. The withheld deletion is recorded as status 800 in the item's row, the status by
// which CNoUserDeletedToDeviceSetting later holds back PIM changes to it.
TEST_F(FilterTest, DeviceDeletionsStayOutOfThePimAndMarkTheRow) {
    AddDeviceRow(XCARD, "d1", "g1");
    CXObject* fromDevice = Output(m_transMgr.GetRemovesToPim(),
                                  FromDevice(CreateXObject(XCARD), u"d1"), XOPERATION_REMOVED);
    CXObject* other = Output(m_transMgr.GetRemovesToPim(), FromPim(CreateXObject(XCARD), u"p2"),
                             XOPERATION_REMOVED);
    CNoDeleteInPimSetting filter;
    EXPECT_TRUE(filter.ApplyFilter(m_transMgr, *m_context));
    ASSERT_EQ(1, m_transMgr.GetRemovesToPim().GetCount());
    EXPECT_EQ(other, m_transMgr.GetRemovesToPim().GetAt(0));
    // The item leaves only the list of removals. It is still among all items, so the pointer
    // obtained before filtering remains known to the manager.
    EXPECT_TRUE(m_transMgr.GetAllItems().Contains(fromDevice));
    EXPECT_EQ(1, m_db.Count("SELECT COUNT(*) FROM PIMDATARECORD WHERE LUID = 'd1' AND Status = "
                            "800 AND ItemGUID = 'g1'"));
}

// --- Full-sync rules ---

struct FullSyncCase {
    const char* name;
    // A factory instead of a filter, because the test framework copies its parameters and a
    // unique_ptr can't be copied. It also gives each run a new filter.
    std::function<std::unique_ptr<CFilterSetting>()> make;
    // Expected device LUIDs per output list, in list order; the initialisers in the table follow
    // this order.
    std::vector<std::string> updatesToDevice, removesToPim, updatesToPim, removesToDevice;
};

class FullSyncRule : public FilterTest, public ::testing::WithParamInterface<FullSyncCase> {};

// Every rule gets the same three items: two for the device (a new one with the LUID 60000000 and
// an update of d2) and one new item for the PIM (d3). The rule decides which of them change
// direction and become removals.
TEST_P(FullSyncRule, DecidesItemsFoundOnOneSideOnly) {
    const FullSyncCase& c = GetParam();
    Output(m_transMgr.GetUpdatesToDevice(), FromPim(CreateXObject(XCARD), u"p1", u"60000000"),
           XOPERATION_ADDED);
    Output(m_transMgr.GetUpdatesToDevice(), FromPim(CreateXObject(XCARD), u"p2", u"d2"),
           XOPERATION_UPDATED);
    Output(m_transMgr.GetUpdatesToPim(), FromDevice(CreateXObject(XCARD), u"d3"), XOPERATION_ADDED);
    EXPECT_TRUE(c.make()->ApplyFilter(m_transMgr, *m_context));
    EXPECT_EQ(c.updatesToDevice, DeviceLuids(m_transMgr.GetUpdatesToDevice()));
    EXPECT_EQ(c.removesToPim, DeviceLuids(m_transMgr.GetRemovesToPim()));
    EXPECT_EQ(c.updatesToPim, DeviceLuids(m_transMgr.GetUpdatesToPim()));
    EXPECT_EQ(c.removesToDevice, DeviceLuids(m_transMgr.GetRemovesToDevice()));
    for (CObjectContainer* removes :
         {&m_transMgr.GetRemovesToPim(), &m_transMgr.GetRemovesToDevice()}) {
        for (int32_t i = 0; i < removes->GetCount(); ++i) {
            // A moved item still had its old operation, added or updated, so moving it to a
            // removal list is not enough: the rule must rewrite the operation too. For the merge
            // rule both lists are empty and the loop checks nothing.
            EXPECT_EQ(XOPERATION_REMOVED, removes->GetAt(i)->GetOperation());
        }
    }
}

// Keeping the device turns both items bound for it into removals in the PIM. Their order is
// reversed, d2 before 60000000, and the comparison is order-sensitive, so a change in the
// direction of the move shows up here. Keeping the PC turns d3 into a removal on the device.
// Merging moves nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, FullSyncRule,
    ::testing::Values(FullSyncCase{"KeepInDevice",
                                   [] { return std::make_unique<CFullSyncKeepInDeviceSetting>(); },
                                   {},
                                   {"d2", "60000000"},
                                   {"d3"},
                                   {}},
                      FullSyncCase{"KeepInPC",
                                   [] { return std::make_unique<CFullSyncKeepInPCSetting>(); },
                                   {"60000000", "d2"},
                                   {},
                                   {},
                                   {"d3"}},
                      FullSyncCase{"Merge",
                                   [] { return std::make_unique<CFullSyncMergeSetting>(); },
                                   {"60000000", "d2"},
                                   {},
                                   {"d3"},
                                   {}}),
    [](const ::testing::TestParamInfo<FullSyncCase>& info) { return info.param.name; });

// --- UIDs of outgoing items ---

TEST_F(FilterTest, OutgoingItemsCarryTheTargetSidesLuidAsTheirOnlyUid) {
    CXObject* toDevice =
        Output(m_transMgr.GetUpdatesToDevice(), FromPim(CreateXObject(XCARD), u"p1", u"60000000"),
               XOPERATION_ADDED);
    // A second value makes the check below stronger: the filter must replace the whole list of
    // UIDs, not just overwrite the first.
    toDevice->AddValue(CXObject::PARAM_UID, u"second-pim-uid");
    CXObject* removeOnDevice =
        Output(m_transMgr.GetRemovesToDevice(), FromPim(CreateXObject(XCARD), u"p2", u"d2"),
               XOPERATION_REMOVED);
    CXObject* toPim = Output(m_transMgr.GetUpdatesToPim(), FromDevice(CreateXObject(XCARD), u"d3"),
                             XOPERATION_UPDATED);
    // FromDevice is given only a device LUID here, so the PIM LUID that the filter should copy is
    // set separately.
    toPim->SetPimLuid(u"p3");
    CXObject* removeInPim = Output(m_transMgr.GetRemovesToPim(),
                                   FromDevice(CreateXObject(XCARD), u"d4"), XOPERATION_REMOVED);
    removeInPim->SetPimLuid(u"p4");

    CSetUidInAddToDeviceSetting filter;
    EXPECT_TRUE(filter.ApplyFilter(m_transMgr, *m_context));
    // The receiving side decides which LUID is used: the device's for updates and removals sent to
    // the device, the PIM's for those sent to the PIM.
    EXPECT_EQ((std::vector<Text>{u"60000000"}), Values(*toDevice, CXObject::PARAM_UID));
    EXPECT_EQ((std::vector<Text>{u"d2"}), Values(*removeOnDevice, CXObject::PARAM_UID));
    EXPECT_EQ((std::vector<Text>{u"p3"}), Values(*toPim, CXObject::PARAM_UID));
    EXPECT_EQ((std::vector<Text>{u"p4"}), Values(*removeInPim, CXObject::PARAM_UID));
}

}  // namespace
}  // namespace halyard::testing
