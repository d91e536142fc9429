// Scenarios of one session's synchronisation: database state, the items each side reports,
// settings and capabilities; expected calls on each sink and PIMDATARECORD rows.

#include "SyncScenario.h"

#include "ComparerCases.h"
#include "support/ZoneAndClock.h"

#include "toolbox/XCard.h"
#include "toolbox/XTodo.h"

namespace halyard {
namespace {

using testing::CapEntry;
using testing::Param;
using testing::Rows;
using testing::SyncScenario;
using testing::Values;

// Each entry holds a parameter, how many values it may have and how long a value may be. SetCaps
// gives both sides the same list, so the short values of these scenarios are not cut on either
// way.
const std::vector<CapEntry> kContactCaps = {{CXCard::PARAM_NAME_GIVEN, 1, 50},
                                            {CXCard::PARAM_NAME_FAMILY, 1, 50},
                                            {CXCard::PARAM_HOME_PHONE, 1, 30},
                                            {CXCard::PARAM_COMMENT, 1, 255}};

using Strings = std::vector<std::string>;

TEST_F(SyncScenario, OneContactAddToTheDevice) {
    SetCaps(XCARD, kContactCaps);
    Behaviour(XCARD).AddFromPim(PimItem(XCARD, "p1", {{CXCard::PARAM_NAME_FAMILY, {u"Smith"}}}));
    ASSERT_TRUE(RunSyncDone());

    EXPECT_EQ((Strings{"1:3=0", "1:1=1", "1:2=0"}), Announcements(*m_device));
    // The PIM has nothing to receive but still gets its three announcements, with counts of 0.
    EXPECT_EQ((Strings{"1:3=0", "1:1=0", "1:2=0"}), Announcements(*m_pim));
    EXPECT_EQ(Strings{"Add"}, Sends(*m_device));
    EXPECT_EQ(Strings{}, Sends(*m_pim));
    auto sent = SentItem(*m_device, "Add");
    ASSERT_NE(nullptr, sent);
    // The device has not named the new contact yet. The session gives it the first provisional
    // LUID, which MapLUID later replaces.
    EXPECT_EQ(u"60000000", sent->GetDeviceLuid());
    EXPECT_EQ(std::vector<Text>{u"Smith"}, Values(*sent, CXCard::PARAM_NAME_FAMILY));
    // The device's row keeps the provisional status (2) until the device confirms its LUID.
    EXPECT_EQ((Rows{"DEV-1|1|60000000|A|2", "PIM-DID|1|p1|A|1"}), MappingRowsWithGuidLetters());
}

TEST_F(SyncScenario, DeviceDeleteWinsOverPimUpdate) {
    SetCaps(XCARD, kContactCaps);
    AddMapping(XCARD, "g1", "d1", "p1");
    auto remove = DeviceItem(XCARD, "d1");
    Behaviour(XCARD).RemoveFromDevice(std::move(remove));
    Behaviour(XCARD).UpdateFromPim(PimItem(XCARD, "p1", {{CXCard::PARAM_NAME_FAMILY, {u"New"}}}));
    ASSERT_TRUE(RunSyncDone());
    // The PIM's new content is given up: the device does not get the contact back as an add.
    EXPECT_EQ(Strings{}, Sends(*m_device));
    // The PIM's copy is fetched for the summary, then removed; the pair is forgotten.
    EXPECT_EQ((Strings{"Get p1", "Remove p1"}), Sends(*m_pim));
    EXPECT_EQ(Rows{}, MappingRows());
}

TEST_F(SyncScenario, DeleteOnBothSidesSendsNothingAndForgetsThePair) {
    SetCaps(XCARD, kContactCaps);
    AddMapping(XCARD, "g1", "d1", "p1");
    // The second pair is not reported by either side. It must survive, which shows that the
    // removal is limited to the GUID of the first pair.
    AddMapping(XCARD, "g2", "d2", "p2");
    Behaviour(XCARD).RemoveFromDevice(DeviceItem(XCARD, "d1"));
    Behaviour(XCARD).RemoveFromPim(PimItem(XCARD, "p1"));
    ASSERT_TRUE(RunSyncDone());
    EXPECT_EQ(Strings{}, Sends(*m_device));
    // Both copies are already gone, so there is nothing to fetch or remove on either side. Just
    // the mapping rows are left to clear.
    EXPECT_EQ(Strings{}, Sends(*m_pim));
    EXPECT_EQ((Rows{"DEV-1|1|d2|g2|200", "PIM-DID|1|p2|g2|200"}), MappingRows());
    EXPECT_TRUE(
        m_logs.Contains("Item removed both in PIM and device. Remove all mappings for this GUID"));
}

TEST_F(SyncScenario, PimDeleteWinsOverDeviceUpdate) {
    SetCaps(XCARD, kContactCaps);
    AddMapping(XCARD, "g1", "d1", "p1");
    Behaviour(XCARD).UpdateFromDevice(
        DeviceItem(XCARD, "d1", {{CXCard::PARAM_NAME_FAMILY, {u"X"}}}));
    Behaviour(XCARD).RemoveFromPim(PimItem(XCARD, "p1"));
    ASSERT_TRUE(RunSyncDone());
    EXPECT_EQ((Strings{"Get d1", "Remove d1"}), Sends(*m_device));
    EXPECT_EQ(Strings{}, Sends(*m_pim));
    // The pair stays, its device row marked, until the device's next session shows whether the
    // device stored the removal.
    EXPECT_EQ((Rows{"DEV-1|1|d1|g1|4", "PIM-DID|1|p1|g1|200"}), MappingRows());
}

TEST_F(SyncScenario, DeviceAddMatchingAPimAddByContentIsPairedNotSent) {
    SetCaps(XCARD, kContactCaps);
    const std::vector<Param> content = {{CXCard::PARAM_NAME_GIVEN, {u"Ann"}},
                                        {CXCard::PARAM_NAME_FAMILY, {u"Smith"}},
                                        {CXCard::PARAM_HOME_PHONE, {u"+49 30 1234"}}};
    Behaviour(XCARD).AddFromDevice(DeviceItem(XCARD, "d7", content));
    // The phone number differs from the device's "+49 30 1234" in its blanks alone, so the match
    // must compare the numbers without them.
    Behaviour(XCARD).AddFromPim(PimItem(XCARD, "p9",
                                        {{CXCard::PARAM_NAME_GIVEN, {u"Ann"}},
                                         {CXCard::PARAM_NAME_FAMILY, {u"Smith"}},
                                         {CXCard::PARAM_HOME_PHONE, {u"+49301234"}}}));
    ASSERT_TRUE(RunSyncDone());
    EXPECT_EQ(Strings{}, Sends(*m_device));
    EXPECT_EQ(Strings{}, Sends(*m_pim));
    EXPECT_EQ((Strings{"1:3=0", "1:1=0", "1:2=0"}), Announcements(*m_device));
    // The new pair joins the LUIDs both sides already use. No provisional LUID is needed, because
    // neither side receives a new item.
    EXPECT_EQ((Rows{"DEV-1|1|d7|A|200", "PIM-DID|1|p9|A|1"}), MappingRowsWithGuidLetters());
}

TEST_F(SyncScenario, EqualUpdatesOnBothSidesAreSentNowhere) {
    SetCaps(XCARD, kContactCaps);
    AddMapping(XCARD, "g1", "d1", "p1");
    // The two comments differ in upper and lower case alone. They count as equal, so no conflict
    // arises and the existing pair keeps its GUID and status.
    Behaviour(XCARD).UpdateFromDevice(
        DeviceItem(XCARD, "d1", {{CXCard::PARAM_COMMENT, {u"Same text"}}}));
    Behaviour(XCARD).UpdateFromPim(PimItem(XCARD, "p1", {{CXCard::PARAM_COMMENT, {u"same TEXT"}}}));
    ASSERT_TRUE(RunSyncDone());
    EXPECT_EQ(Strings{}, Sends(*m_device));
    EXPECT_EQ(Strings{}, Sends(*m_pim));
    EXPECT_EQ((Rows{"DEV-1|1|d1|g1|200", "PIM-DID|1|p1|g1|200"}), MappingRows());
    EXPECT_TRUE(
        m_logs.Contains("PerformSynchronisationForAddUpdates: data is equal no updates needed"));
}

TEST_F(SyncScenario, EmptyInputsChangeNothing) {
    SetCaps(XCARD, kContactCaps);
    AddMapping(XCARD, "g1", "d1", "p1");
    // The bare call has an effect: it creates the behaviour. Without it the map would be empty and
    // the run would have no type to work on.
    Behaviour(XCARD);
    ASSERT_TRUE(RunSyncDone());
    EXPECT_EQ(Strings{}, Sends(*m_device));
    EXPECT_EQ(Strings{}, Sends(*m_pim));
    EXPECT_EQ((Rows{"DEV-1|1|d1|g1|200", "PIM-DID|1|p1|g1|200"}), MappingRows());
    // Phase 5 does not exist.
    m_logs.Clear();
    Behaviour(XCARD).LogInternalStatus(5);
    EXPECT_EQ(0u, m_logs.Count("Will"));
}

TEST_F(SyncScenario, InternalStatusCountsTheContainersOfEachPhase) {
    SetCaps(XCARD, kContactCaps);
    Behaviour(XCARD).AddFromDevice(DeviceItem(XCARD, "d1"));
    Behaviour(XCARD).AddFromPim(PimItem(XCARD, "p1", {{CXCard::PARAM_COMMENT, {u"a"}}}));
    Behaviour(XCARD).AddFromPim(PimItem(XCARD, "p2", {{CXCard::PARAM_COMMENT, {u"b"}}}));
    // p3 has no mapping row, yet its removal is still counted as one remove to the device before
    // the filters.
    Behaviour(XCARD).RemoveFromPim(PimItem(XCARD, "p3"));
    ASSERT_TRUE(RunSyncDone());
    for (const char* line :
         {"Will synchronise 1 add/updates from device for XCARD",
          "Will synchronise 0 removes from device for XCARD",
          "Will synchronise 2 add/updates from pim for XCARD",
          "Will synchronise 1 removes from pim for XCARD",
          "Will filter 2 add/updates to device for XCARD",
          "Will filter 1 removes to device for XCARD",
          "After filter 1 add/updates to pim for XCARD", "Will send 0 removes to pim for XCARD",
          "Input list for type XCARD from device contains 0 entries after send.",
          "Input list for type XCARD from pim contains 0 entries in luid list "
          "and 0 entries in datacompare after send."}) {
        EXPECT_TRUE(m_logs.Contains(line)) << line;
    }
    // The line does not say which output it means. It appears once for the device's and once for
    // the PIM's, hence 2.
    EXPECT_EQ(2u, m_logs.Count("Output list for type XCARD contains 0 entries after send."));
}

// --- Conflicts ---

struct ConflictCase {
    // The name becomes part of the test's name, so it is limited to letters, digits and the
    // underscore.
    const char* name;
    const char* conflictRes;
    // The two seconds are set on the same date and minute, so they alone decide which version is
    // later.
    int pimSecond;     // modification second of the PIM's version
    int deviceSecond;  // modification second of the device's version
    // The expected calls are listed in full and in order, the Get before an Update included. An
    // empty list means that the side must not be called with an item.
    Strings deviceSends;
    Strings pimSends;
    Rows rows;
};

class ConflictScenario : public SyncScenario, public ::testing::WithParamInterface<ConflictCase> {};

TEST_P(ConflictScenario, RuleDecidesWhoReceivesWhat) {
    const ConflictCase& c = GetParam();
    // Set before the first use of Behaviour, which reads the rule on construction. It overrides
    // the "0" of the fixture.
    m_context->GetSettings().SetValue(u"ConflictRes", FromUtf8(c.conflictRes));
    SetCaps(XCARD, kContactCaps);
    AddMapping(XCARD, "g1", "d1", "p1");
    auto device = DeviceItem(XCARD, "d1", {{CXCard::PARAM_COMMENT, {u"device version"}}});
    device->SetLastModified(CDateTime(2026, 3, 1, 10, 0, c.deviceSecond));
    auto pim = PimItem(XCARD, "p1", {{CXCard::PARAM_COMMENT, {u"pim version"}}});
    pim->SetLastModified(CDateTime(2026, 3, 1, 10, 0, c.pimSecond));
    Behaviour(XCARD).UpdateFromDevice(std::move(device));
    Behaviour(XCARD).UpdateFromPim(std::move(pim));
    ASSERT_TRUE(RunSyncDone());
    EXPECT_EQ(c.deviceSends, Sends(*m_device));
    EXPECT_EQ(c.pimSends, Sends(*m_pim));
    // Letters stand for GUIDs because AddToBoth creates new ones. There, row 60000000 shares A
    // with p1, and the device's d1 shares B with the PIM's new d1.
    EXPECT_EQ(c.rows, MappingRowsWithGuidLetters());
    // The last call is the one that delivers, as a Get may precede it. The content is checked for
    // an Update, so the two Adds of AddToBoth are compared by their calls and rows alone.
    if (!c.deviceSends.empty() && c.deviceSends.back().rfind("Update", 0) == 0) {
        EXPECT_EQ(std::vector<Text>{u"pim version"},
                  Values(*SentItem(*m_device, "Update"), CXCard::PARAM_COMMENT));
    }
    if (!c.pimSends.empty() && c.pimSends.back().rfind("Update", 0) == 0) {
        EXPECT_EQ(std::vector<Text>{u"device version"},
                  Values(*SentItem(*m_pim, "Update"), CXCard::PARAM_COMMENT));
    }
}

// Rule 0 lets the later version win and gives a tie to the PIM. Rules 3 and 4 ignore the times:
// KeepInPC sends the PIM's version although the device's is 9 seconds later, and KeepInDevice does
// the reverse. Rule 2 sends nothing and leaves both versions different, and rule 1 keeps both as
// separate contacts.
INSTANTIATE_TEST_SUITE_P(
    Rules, ConflictScenario,
    ::testing::Values(
        // Updates fetch the target's last-synchronised copy first (an empty answer: unmerged).
        ConflictCase{"MergeTieGoesToThePim",
                     "0",
                     0,
                     0,
                     {"Get d1", "Update"},
                     {},
                     {"DEV-1|1|d1|A|200", "PIM-DID|1|p1|A|200"}},
        ConflictCase{"MergeLaterDeviceWins",
                     "0",
                     0,
                     1,
                     {},
                     {"Get p1", "Update"},
                     {"DEV-1|1|d1|A|200", "PIM-DID|1|p1|A|200"}},
        ConflictCase{"KeepInPC",
                     "3",
                     0,
                     9,
                     {"Get d1", "Update"},
                     {},
                     {"DEV-1|1|d1|A|200", "PIM-DID|1|p1|A|200"}},
        ConflictCase{"KeepInDevice",
                     "4",
                     9,
                     0,
                     {},
                     {"Get p1", "Update"},
                     {"DEV-1|1|d1|A|200", "PIM-DID|1|p1|A|200"}},
        ConflictCase{"NoOneWins", "2", 0, 0, {}, {}, {"DEV-1|1|d1|A|200", "PIM-DID|1|p1|A|200"}},
        // Both win: the PIM's version goes to the device under the first provisional LUID, the
        // device's to the PIM under its own LUID; the old GUID is gone, two new pairs exist.
        ConflictCase{
            "AddToBoth",
            "1",
            0,
            0,
            {"Add"},
            {"Add"},
            // Each side's row of its new copy is provisional (2) until MapLUID.
            {"DEV-1|1|60000000|A|2", "DEV-1|1|d1|B|200", "PIM-DID|1|d1|B|2", "PIM-DID|1|p1|A|1"}}),
    [](const ::testing::TestParamInfo<ConflictCase>& info) { return info.param.name; });

TEST_F(SyncScenario, AddToBothSendsTheProvisionalLuidAndDropsTheOldGuidFirst) {
    m_context->GetSettings().SetValue(u"ConflictRes", u"1");
    SetCaps(XCARD, kContactCaps);
    AddMapping(XCARD, "g1", "d1", "p1");
    Behaviour(XCARD).UpdateFromDevice(DeviceItem(XCARD, "d1", {{CXCard::PARAM_COMMENT, {u"a"}}}));
    Behaviour(XCARD).UpdateFromPim(PimItem(XCARD, "p1", {{CXCard::PARAM_COMMENT, {u"b"}}}));
    // The hook looks into the database at the moment of the Add. A check after the run could not
    // tell whether the rows of g1 went before the send or after it.
    m_device->SetHook([this](const testing::SinkCall& call) {
        if (call.method == "Add") {
            EXPECT_EQ(0, m_db.Count("SELECT COUNT(*) FROM PIMDATARECORD WHERE ItemGUID = 'g1'"));
        }
    });
    ASSERT_TRUE(RunSyncDone());
    auto toDevice = SentItem(*m_device, "Add");
    ASSERT_NE(nullptr, toDevice);
    EXPECT_EQ(u"60000000", toDevice->GetDeviceLuid());
    // The item was reported as an update, but the device does not hold this version under a LUID
    // of its own, so the operation is changed to an add.
    EXPECT_EQ(XOPERATION_ADDED, toDevice->GetOperation());
    auto toPim = SentItem(*m_pim, "Add");
    ASSERT_NE(nullptr, toPim);
    // The PIM's own version still occupies p1, so the device's version comes with d1 as its
    // provisional PIM LUID.
    EXPECT_EQ(u"d1", toPim->GetPimLuid());
}

// --- Identifier preparation ---

TEST_F(SyncScenario, PimAddMappedToAUserDeletedDeviceRowGetsAProvisionalLuid) {
    // Just the preparation of identifiers runs here, without matching or sending, so the assigned
    // LUIDs can be read directly from the container.
    SetCaps(XCARD, kContactCaps);
    // The device's row has status 805 and the PIM's 200: the contact was deleted on the device but
    // still exists in the PIM.
    AddMapping(XCARD, "g1", "d1", "p1", 805, 200);
    Behaviour(XCARD).AddFromPim(PimItem(XCARD, "p1"));
    Behaviour(XCARD).AddFromPim(PimItem(XCARD, "p2"));
    Behaviour(XCARD).SetGuidLuidsForXObjectsFromPim();
    auto& pimItems = Behaviour(XCARD).GetTransactionManager().GetUpdatedFromPim_Luid();
    ASSERT_EQ(2, pimItems.GetCount());
    // The old LUID d1 is not reused. Provisional LUIDs are counted up within the session, so p1
    // gets 60000000 and p2, which has no mapping, gets 60000001.
    EXPECT_EQ(u"60000000", pimItems.GetAt(0)->GetDeviceLuid());
    EXPECT_EQ(u"60000001", pimItems.GetAt(1)->GetDeviceLuid());
    // The pair of g1 is dropped during the preparation, and no rows are written for the new LUIDs
    // yet.
    EXPECT_EQ(Rows{}, MappingRows());
}

TEST_F(SyncScenario, UnknownDeviceUpdateIsSynchronisedAsAnAdd) {
    SetCaps(XCARD, kContactCaps);
    // No row exists for d5, so there is no PIM item that this update could change.
    Behaviour(XCARD).UpdateFromDevice(DeviceItem(XCARD, "d5", {{CXCard::PARAM_COMMENT, {u"x"}}}));
    ASSERT_TRUE(RunSyncDone());
    // An add has no earlier copy in the PIM to merge with, which is why no Get comes before it.
    EXPECT_EQ(Strings{"Add"}, Sends(*m_pim));
    auto sent = SentItem(*m_pim, "Add");
    EXPECT_EQ(u"d5", sent->GetPimLuid());
    // The PIM's row keeps the provisional status (2) until the PIM confirms its LUID.
    EXPECT_EQ((Rows{"DEV-1|1|d5|A|200", "PIM-DID|1|d5|A|2"}), MappingRowsWithGuidLetters());
}

TEST_F(SyncScenario, SlowSyncKeepsKnownPairsAsAddsAndForgetsVanishedPimItems) {
    // The flag must be set before the behaviour is created, because it is read on construction.
    m_context->SetFullSync(XCARD, true);
    SetCaps(XCARD, kContactCaps);
    AddMapping(XCARD, "g1", "d1", "p1");
    AddMapping(XCARD, "g2", "d2", "p2");  // the PIM no longer has p2, the device not d2
    CSyncBehaviour& behaviour = Behaviour(XCARD);
    behaviour.UpdateFromDevice(DeviceItem(XCARD, "d1", {{CXCard::PARAM_COMMENT, {u"x"}}}));
    // No pair is known for d9 and nothing is sent for it: the removal leaves no trace in the
    // expected calls and rows.
    behaviour.RemoveFromDevice(DeviceItem(XCARD, "d9"));
    // "X" equals the device's "x" when case is ignored, so the pair needs no update in either
    // direction.
    behaviour.AddFromPim(PimItem(XCARD, "p1", {{CXCard::PARAM_COMMENT, {u"X"}}}));
    int32_t status = 200;
    m_pim->SetHook([](const testing::SinkCall& call) {
        // A slow sync hands over no LUIDs, in contrast to the fast sync tested below.
        if (call.method == "GetData") {
            EXPECT_TRUE(call.luids.empty());  // the PIM reports everything
        }
    });
    ASSERT_TRUE(behaviour.GetXObjectsFromPim(u"", u"", u"", &status));
    // The GetData call belongs to the gathering. It is cleared here so that the list of sends
    // below covers the run alone.
    m_pim->ClearCalls();
    ASSERT_TRUE(RunSyncDone());
    // The device's item was filed first, so it is item 0. The transaction manager still owns it
    // after the run.
    CXObject* device = behaviour.GetTransactionManager().GetAt(0);
    // The update was turned into an add, as the slow sync treats each reported item as new, but
    // the known pair is looked up so that g1 and p1 are not lost.
    EXPECT_EQ(XOPERATION_ADDED, device->GetOperation());
    EXPECT_EQ(u"g1", device->GetGuid());
    EXPECT_EQ(u"p1", device->GetPimLuid());
    EXPECT_EQ(Strings{}, Sends(*m_device));
    EXPECT_EQ(Strings{}, Sends(*m_pim));
    EXPECT_EQ((Rows{"DEV-1|1|d1|g1|200", "PIM-DID|1|p1|g1|200"}), MappingRows());
    // The PIM did not report p2, so the pair of g2 is taken as outdated and deleted before it can
    // match anything.
    EXPECT_TRUE(m_logs.Contains("RemoveOldMappingsDB Removing guid g2"));
}

TEST_F(SyncScenario, FastSyncHandsThePimItsLuidsOfTheLastSync) {
    SetCaps(XCARD, kContactCaps);
    AddMapping(XCARD, "g1", "d1", "p1");
    // The PIM's row of the second pair has status 802. Such a row is left out of the LUIDs handed
    // to the PIM, so p1 is the one entry expected below.
    AddMapping(XCARD, "g2", "d2", "p2", 200, 802);
    int32_t status = 0;
    ASSERT_TRUE(Behaviour(XCARD).GetXObjectsFromPim(u"s", u"e", u"f", &status));
    ASSERT_EQ(1u, m_pim->Count("GetData"));
    const auto call = m_pim->CallsOf("GetData")[0];
    EXPECT_EQ(std::vector<Text>{u"p1"}, call.luids);
    EXPECT_EQ(u"s", call.text2);
    EXPECT_EQ(200, status);
    // The array is built once per behaviour.
    EXPECT_FALSE(Behaviour(XCARD).GetXObjectsFromPim(u"s", u"e", u"f", &status));
    EXPECT_TRUE(m_logs.Contains("LoadPIMLuidListFromDB m_pblLuid already allocated!"));
}

TEST_F(SyncScenario, FailingPimDataRequestFails) {
    // The call itself succeeds with S_OK and just the status is bad. Both must be checked, as
    // either one can report the failure.
    m_pim->SetAnswer("GetData", {S_OK, 500});
    int32_t status = 0;
    EXPECT_FALSE(Behaviour(XCARD).GetXObjectsFromPim(u"", u"", u"", &status));
    EXPECT_TRUE(m_logs.Contains("m_pPIM->Fire_GetData failed. Result = 0x00000000, Status = 500"));
}

TEST_F(SyncScenario, PimAnchorIsTheLatestModificationPlusOneSecond) {
    m_context->GetSyncAnchor(XCARD, u"next");
    CSyncBehaviour& behaviour = Behaviour(XCARD);
    auto early = PimItem(XCARD, "p1");
    early->SetLastModified(CDateTime(2026, 3, 15, 8, 0, 0));
    auto late = PimItem(XCARD, "p2");
    late->SetLastModified(CDateTime(2026, 3, 15, 9, 30, 15));
    // The undated item is filed between the two others. It is logged by its UID and skipped,
    // without disturbing the search for the latest time.
    auto undated = PimItem(XCARD, "p3");
    undated->SetUID(u"u3");
    behaviour.AddFromPim(std::move(early));
    behaviour.AddFromPim(std::move(undated));
    behaviour.UpdateFromPim(std::move(late));
    behaviour.UpdateSyncAnchorsFromPim();
    CSyncAnchor* anchor = m_context->FindSyncAnchor(XCARD);
    ASSERT_NE(nullptr, anchor);
    // The latest time is 09:30:15, and one second more gives 09:30:16. It comes from the update,
    // so adds and updates are both searched.
    EXPECT_EQ(u"20260315T093016Z", anchor->GetPcModificationTime());
    EXPECT_TRUE(m_logs.Contains("New Pc Modification time = 20260315T093016Z for XCARD"));
    EXPECT_TRUE(m_logs.Contains("Item #1: "));
    EXPECT_TRUE(m_logs.Contains("Item with UID u3 has no last modified time"));
}

TEST_F(SyncScenario, WithoutPimModificationTimesTheAnchorStays) {
    CSyncAnchor* anchor = m_context->GetSyncAnchor(XCARD, u"next");
    // With no dated item there is no new time to compute. The stored value has to remain, since
    // clearing it would lose the point reached earlier.
    anchor->SetPcModificationTime(u"20250101T000000Z");
    Behaviour(XCARD).AddFromPim(PimItem(XCARD, "p1"));
    Behaviour(XCARD).UpdateSyncAnchorsFromPim();
    EXPECT_EQ(u"20250101T000000Z", anchor->GetPcModificationTime());
    EXPECT_TRUE(m_logs.Contains("No Last Modified found. Leave PC Modification time as is."));
}

// --- Content matching of a slow sync ---

class ContentMatchScenario : public SyncScenario,
                             public ::testing::WithParamInterface<testing::CompareCase> {};

// A device add and a PIM add of a slow sync: the same content pairs them without sending either;
// different content sends each to the other side.
TEST_P(ContentMatchScenario, SameContentPairsTheItems) {
    const testing::CompareCase& c = GetParam();
    // A fixed zone and clock keep cases with dates independent of the machine and the day on which
    // the test runs.
    testing::ScopedZoneAndClock zone(testing::UtcZone(), testing::UtcTimeT(2026, 6, 1, 12));
    // Set before the first use of Behaviour, so that the items are handled as those of a slow
    // sync.
    m_context->SetFullSync(c.type, true);
    SetCaps(c.type, c.caps);
    Behaviour(c.type).AddFromDevice(DeviceItem(c.type, "d1", c.device));
    Behaviour(c.type).AddFromPim(PimItem(c.type, "p1", c.pim));
    ASSERT_TRUE(RunSyncDone());
    const std::string t = std::to_string(c.type);
    // These are the rows of a match by content: both LUIDs are the sides' own under one GUID, with
    // 200 for the device and 1 for the PIM.
    const Rows paired = {"DEV-1|" + t + "|d1|A|200", "PIM-DID|" + t + "|p1|A|1"};
    // Comparing the two truth values covers both directions: equal items must give exactly these
    // rows, and different items must not. On failure the actual rows are printed.
    EXPECT_EQ(c.equal, MappingRowsWithGuidLetters() == paired) << testing::Join(MappingRows());
    if (c.equal) {
        EXPECT_EQ(Strings{}, Sends(*m_device));
        EXPECT_EQ(Strings{}, Sends(*m_pim));
    } else if (c.type != XMAIL) {
        // Different items cross over, one Add to each side. Mails are excluded from this check
        // because they are matched but not sent.
        EXPECT_EQ(Strings{"Add"}, Sends(*m_device));
        EXPECT_EQ(Strings{"Add"}, Sends(*m_pim));
    }
}

INSTANTIATE_TEST_SUITE_P(Comparer, ContentMatchScenario,
                         ::testing::ValuesIn(testing::CompareCases()),
                         [](const ::testing::TestParamInfo<testing::CompareCase>& info) {
                             // The case's name becomes the end of the test's name. The test
                             // framework requires it to be unique within the suite and made of
                             // letters, digits and underscores.
                             return info.param.name;
                         });

// Written without the scenario fixture, which would attach a PIM sink. Here the context has no PIM
// client at all.
TEST(PimDataRequestTest, WithoutAPimClientTheRequestSucceeds) {
    testing::TestDatabase db;
    testing::LogCapture logs;
    CSyncSessionContext context(3);
    context.GetSettings().SetValue(u"ConflictRes", u"0");
    CSyncBehaviour behaviour(&context, XCARD);
    int32_t status = 0;
    // A missing client is not an error: the request has nobody to ask and returns true, unlike the
    // failing answer with status 500 tested above.
    EXPECT_TRUE(behaviour.GetXObjectsFromPim(u"", u"", u"", &status));
    EXPECT_TRUE(logs.Contains("No valid VKX Pim connection"));
}

}  // namespace
}  // namespace halyard
