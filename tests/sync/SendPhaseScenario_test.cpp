// Scenarios of the transformation and the send phase: what each client receives, the mapping rows
// written, the summary lines, and MapLUID.

#include "SyncScenario.h"

#include "toolbox/XCard.h"
#include "toolbox/XMail.h"
#include "toolbox/XNote.h"

namespace halyard {
namespace {

using testing::CapEntry;
using testing::MakeCaps;
using testing::Param;
using testing::Rows;
using testing::SyncScenario;
using testing::Values;
using Strings = std::vector<std::string>;

// 26 letters and 4 digits make 30 characters: too long for the device's limit of 20 used below,
// but well within the PIM's 255.
const Text kThirty = u"abcdefghijklmnopqrstuvwxyz0123";

// An update is not sent as the PIM reported it. The device's copy is fetched first, the PIM's
// values are laid over it within the device's limits, and the merged item replaces the output
// item.
TEST_F(SyncScenario, UpdateToTheDeviceIsMergedWithItsLastSynchronisedCopy) {
    m_context->SetDeviceCapabilities(
        XCARD, MakeCaps({{CXCard::PARAM_COMMENT, 1, 20}, {CXCard::PARAM_TITLE, 1, 20}}));
    m_context->SetPimCapabilities(XCARD, MakeCaps({{CXCard::PARAM_COMMENT, 1, 255}}));
    AddMapping(XCARD, "g1", "d1", "p1");
    // This is the copy the device returns for "Get d1". Its title is absent from the PIM's item,
    // so a title in the sent item can only come from here.
    auto lastSync = DeviceItem(
        XCARD, "d1",
        {{CXCard::PARAM_COMMENT, {u"old"}}, {CXCard::PARAM_TITLE, {u"kept on the device"}}});
    m_device->SetItem(u"d1", *lastSync);
    Behaviour(XCARD).UpdateFromPim(PimItem(XCARD, "p1", {{CXCard::PARAM_COMMENT, {kThirty}}}));
    ASSERT_TRUE(RunSyncDone());
    EXPECT_EQ((Strings{"Get d1", "Update"}), Sends(*m_device));
    auto sent = SentItem(*m_device, "Update");
    ASSERT_NE(nullptr, sent);
    // The comment is taken from the PIM and cut to the device's 20 characters, which leaves the
    // letters a to t.
    EXPECT_EQ(std::vector<Text>{kThirty.substr(0, 20)}, Values(*sent, CXCard::PARAM_COMMENT));
    // The PIM cannot hold the title: the device's stays.
    EXPECT_EQ(std::vector<Text>{u"kept on the device"}, Values(*sent, CXCard::PARAM_TITLE));
    EXPECT_EQ(u"d1", sent->GetDeviceLuid());
    EXPECT_TRUE(m_logs.Contains("Found a last synchronised item for XObject with luid=d1."));
    EXPECT_TRUE(m_logs.Contains("Replacing output item."));
}

// The cut to the device's limit belongs to the merge. When the Get fails there is nothing to merge
// with, so all 30 characters go out although the device declares 20.
TEST_F(SyncScenario, UpdateWhoseLastCopyCannotBeFetchedGoesOutUnchanged) {
    SetCaps(XCARD, {{CXCard::PARAM_COMMENT, 1, 20}});
    AddMapping(XCARD, "g1", "d1", "p1");
    // A failed Get is not a failed send: the update still goes out and the run still reports
    // success.
    m_device->SetAnswer("Get", {E_FAIL, 500});
    Behaviour(XCARD).UpdateFromPim(PimItem(XCARD, "p1", {{CXCard::PARAM_COMMENT, {kThirty}}}));
    ASSERT_TRUE(RunSyncDone());
    auto sent = SentItem(*m_device, "Update");
    ASSERT_NE(nullptr, sent);
    EXPECT_EQ(std::vector<Text>{kThirty}, Values(*sent, CXCard::PARAM_COMMENT));
}

// The device declares one home phone and the PIM three. Of 111, 222 and 333 the first value is
// kept, and the others are dropped before the Add.
TEST_F(SyncScenario, AddToTheDeviceKeepsWhatTheDeviceHolds) {
    m_context->SetDeviceCapabilities(XCARD, MakeCaps({{CXCard::PARAM_HOME_PHONE, 1, 30}}));
    m_context->SetPimCapabilities(XCARD, MakeCaps({{CXCard::PARAM_HOME_PHONE, 3, 30}}));
    Behaviour(XCARD).AddFromPim(
        PimItem(XCARD, "p1", {{CXCard::PARAM_HOME_PHONE, {u"111", u"222", u"333"}}}));
    ASSERT_TRUE(RunSyncDone());
    auto sent = SentItem(*m_device, "Add");
    ASSERT_NE(nullptr, sent);
    EXPECT_EQ(std::vector<Text>{u"111"}, Values(*sent, CXCard::PARAM_HOME_PHONE));
}

// The same three phone numbers as above, but with no device capabilities there is no limit to cut
// them to, so the item keeps all its values.
TEST_F(SyncScenario, AddToADeviceWithoutCapabilitiesGoesOutUnchanged) {
    m_context->SetPimCapabilities(XCARD, MakeCaps({{CXCard::PARAM_HOME_PHONE, 3, 30}}));
    Behaviour(XCARD).AddFromPim(
        PimItem(XCARD, "p1", {{CXCard::PARAM_HOME_PHONE, {u"111", u"222", u"333"}}}));
    ASSERT_TRUE(RunSyncDone());
    auto sent = SentItem(*m_device, "Add");
    ASSERT_NE(nullptr, sent);
    EXPECT_EQ((std::vector<Text>{u"111", u"222", u"333"}), Values(*sent, CXCard::PARAM_HOME_PHONE));
}

TEST_F(SyncScenario, AddsGoOutFromTheBackOfTheContainer) {
    // Without PIM capabilities the adds are not rebuilt, so UpdatesToPim keeps the run's order.
    Behaviour(XCARD).AddFromDevice(DeviceItem(XCARD, "d1", {{CXCard::PARAM_COMMENT, {u"one"}}}));
    Behaviour(XCARD).AddFromDevice(DeviceItem(XCARD, "d2", {{CXCard::PARAM_COMMENT, {u"two"}}}));
    ASSERT_TRUE(RunSyncDone());
    ASSERT_EQ(2u, m_pim->Count("Add"));
    // An item that is new to the PIM travels with its device LUID in the PIM LUID, which is why d1
    // and d2 can be told apart here.
    const Text first = SentItem(*m_pim, "Add", 0)->GetPimLuid();
    const Text second = SentItem(*m_pim, "Add", 1)->GetPimLuid();
    // The run moved d2 (the last input) first, d1 behind it; the send takes the last first.
    EXPECT_EQ(u"d1", first);
    EXPECT_EQ(u"d2", second);
    // An announcement reads type:kind=count. The adds are counted under kind 1, here 2 for type 1
    // (XCARD).
    EXPECT_EQ((Strings{"1:3=0", "1:1=2", "1:2=0"}), Announcements(*m_pim));
}

TEST_F(SyncScenario, UserDeletedRemovalKeepsItsRowsWithStatus805) {
    SetCaps(XCARD, {});
    AddMapping(XCARD, "g1", "d1", "p1");
    auto removal = DeviceItem(XCARD, "d1");
    // The removal is put straight into the output container and so skips the matching that would
    // look up its identifiers. All three are set by hand, because the send needs them to address
    // the device and the mapping rows.
    removal->SetDeviceLuid(u"d1");
    removal->SetPimLuid(u"p1");
    removal->SetGuid(u"g1");
    removal->SetStatus(805);
    Behaviour(XCARD).GetTransactionManager().InserRemoveToDevice(std::move(removal));
    ASSERT_TRUE(RunSyncDone());
    EXPECT_EQ((Strings{"Get d1", "Remove d1"}), Sends(*m_device));
    // A sent removal normally deletes both rows of its pair. With status 805 the two rows stay and
    // change from 200 to 805.
    EXPECT_EQ((Rows{"DEV-1|1|d1|g1|805", "PIM-DID|1|p1|g1|805"}), MappingRows());
}

TEST_F(SyncScenario, FailedPimItemIsReportedToTheController) {
    auto controller = InstallController();
    SetCaps(XCARD, {});
    auto failed = PimItem(XCARD, "p4", {{CXCard::PARAM_NAME_FAMILY, {u"Smith"}}});
    // No mapping exists for p4, so the d4 in the error line below comes from this call.
    failed->SetDeviceLuid(u"d4");
    Behaviour(XCARD).FailedItemFromPim(std::move(failed));
    ASSERT_TRUE(RunSyncDone());
    // A failed item takes no part in the synchronisation: neither side receives it and no mapping
    // row is written. The error line is its one visible result for the controller.
    EXPECT_EQ(Strings{}, Sends(*m_device));
    EXPECT_EQ(Strings{}, Sends(*m_pim));
    EXPECT_EQ(Strings{"SYNCMLERROR|FROM_PIM|FAILED|FAILEDITEMPIM|d4|XCARD|XCARD|Smith "},
              controller->errorLines);
    EXPECT_EQ(Rows{}, MappingRows());
}

TEST_F(SyncScenario, SentItemsAreReportedAsDataLines) {
    auto controller = InstallController();
    SetCaps(XCARD, {{CXCard::PARAM_NAME_FAMILY, 1, 20}});
    AddMapping(XCARD, "g1", "17", "p1");
    AddMapping(XCARD, "g2", "18", "p2");
    Behaviour(XCARD).UpdateFromPim(PimItem(XCARD, "p1", {{CXCard::PARAM_NAME_FAMILY, {u"Smith"}}}));
    // The removal reported by the PIM carries no content. The name in its data line comes from
    // this copy, which the device returns to the Get that precedes the Remove.
    m_device->SetItem(u"18", *DeviceItem(XCARD, "18", {{CXCard::PARAM_NAME_FAMILY, {u"Gone"}}}));
    Behaviour(XCARD).RemoveFromPim(PimItem(XCARD, "p2"));
    ASSERT_TRUE(RunSyncDone());
    // A contact's short description is the family name, a blank and the given name.
    EXPECT_EQ((Strings{"DATA|REMOVE|DEVICE|18|XCARD||XCARD|Gone ",
                       "DATA|UPDATE|DEVICE|17|XCARD||XCARD|Smith "}),
              controller->dataLines);
}

// No locator is installed here, so building the error item would be wasted work. The failure
// itself must still reach the log.
TEST_F(SyncScenario, WithoutAControllerNoSummaryIsBuilt) {
    SetCaps(XCARD, {});
    Behaviour(XCARD).FailedItemFromPim(PimItem(XCARD, "p4"));
    ASSERT_TRUE(RunSyncDone());
    EXPECT_FALSE(m_logs.Contains("CreateSyncMLErrorItem pXObject"));
    EXPECT_TRUE(m_logs.Contains("object is a failure"));
}

TEST_F(SyncScenario, NonZeroSuccessCodeStopsTheSendAfterWritingTheRows) {
    SetCaps(XCARD, {});
    SetCaps(XNOTE, {});
    // S_FALSE passes a SUCCEEDED test but is not S_OK. The send treats everything but S_OK as a
    // failure, even with a status of 200.
    m_device->SetAnswer("Add", {S_FALSE, 200});
    Behaviour(XCARD).AddFromPim(PimItem(XCARD, "p1"));
    Behaviour(XCARD).AddFromPim(PimItem(XCARD, "p2"));
    Behaviour(XNOTE).AddFromPim(PimItem(XNOTE, "n1"));
    int32_t status = 0;
    EXPECT_FALSE(RunSyncDone(&status));
    // The failure ends the whole send, not just the current type: of two contacts and one note a
    // single Add was tried. The status of 2 is what ProcessSendOperations hands back.
    EXPECT_EQ(2, status);
    EXPECT_EQ(1u, m_device->Count("Add"));
    EXPECT_EQ(0u, m_pim->Count("Add"));
    // Two rows are one pair, one row for each side. The item that was handed over is recorded in
    // spite of the answer, while the other two have no rows.
    EXPECT_EQ(2u, MappingRows().size());
    EXPECT_TRUE(m_logs.Contains("Failed to send add/update items to device."));
    EXPECT_TRUE(m_logs.Contains("Failed to send item. Content: "));

    // SendItems itself reports status 1.
    int32_t itemStatus = 0;
    // The device still answers S_FALSE, and the stopped run left at least one contact in the
    // container, so this direct call has an item to fail on. 101 is the type number of XCARD.
    CSyncBehaviour& behaviour = Behaviour(XCARD);
    EXPECT_FALSE(behaviour.SendItems(m_deviceProxy.get(),
                                     &behaviour.GetTransactionManager().GetUpdatesToDevice(), 101,
                                     &itemStatus));
    EXPECT_EQ(1, itemStatus);
}

TEST_F(SyncScenario, MailIsGatheredAndMatchedButNotSent) {
    SetCaps(XMAIL, {});
    Behaviour(XMAIL).AddFromPim(PimItem(XMAIL, "m1"));
    ASSERT_TRUE(RunSyncDone());
    EXPECT_EQ(Strings{}, Sends(*m_device));
    EXPECT_EQ(Strings{}, Announcements(*m_device));
    // The mail went through the matching and reached the output container, where it stays because
    // the send passes over this type. Not even an announcement is made for it.
    EXPECT_EQ(1, Behaviour(XMAIL).GetTransactionManager().GetUpdatesToDevice().GetCount());
    // The unsent change keeps the type's anchors from being written.
    EXPECT_TRUE(Behaviour(XMAIL).HasUnfinishedChanges());
    EXPECT_EQ(std::vector<int32_t>{XMAIL}, m_map->GetTypesWithUnfinishedChanges());
    EXPECT_TRUE(m_logs.Contains("Changes of type XMAIL were neither sent nor recorded"));
}

// An undefined "ConflictRes" counts as the default (merge): the type's changes are still sent.
TEST_F(SyncScenario, UndefinedConflictResSynchronisesWithTheDefaultRule) {
    SetCaps(XCARD, {});
    AddMapping(XCARD, "g1", "d1", "p1");
    // The setting must be in place before the first call of Behaviour, because a behaviour reads
    // its conflict rule when it is constructed.
    m_context->GetSettings().SetValue(u"ConflictRes", u"9");
    Behaviour(XCARD).AddFromPim(PimItem(XCARD, "p2", {{CXCard::PARAM_NAME_GIVEN, {u"Bob"}}}));
    Behaviour(XCARD).AddFromDevice(
        DeviceItem(XCARD, "d3", {{CXCard::PARAM_NAME_GIVEN, {u"Carl"}}}));
    Behaviour(XCARD).RemoveFromDevice(DeviceItem(XCARD, "d1"));
    ASSERT_TRUE(RunSyncDone());
    EXPECT_EQ(Strings{"Add"}, Sends(*m_device));
    // The removal of d1 reaches the PIM as p1, after a fetch of the copy, and is sent before the
    // add of d3.
    EXPECT_EQ((Strings{"Get p1", "Remove p1", "Add"}), Sends(*m_pim));
    EXPECT_EQ(0u, m_logs.Count("No session settings for type XCARD."));
    EXPECT_EQ(1u, m_logs.Count("Undefined conflict settings! ConflictRes 9 is not defined"));
    EXPECT_FALSE(Behaviour(XCARD).HasUnfinishedChanges());
}

// --- MapLUID ---

TEST_F(SyncScenario, MapLuidReplacesTheProvisionalLuid) {
    SetCaps(XCARD, {});
    Behaviour(XCARD).AddFromPim(PimItem(XCARD, "p1"));
    ASSERT_TRUE(RunSyncDone());
    int32_t status = 200;
    // 60000000 is the first provisional LUID of a session, which the Add carried. The device now
    // reports the LUID it really gave. The device's row changes to d77, and both rows go to 200,
    // up from 2 on the device's side and 1 on the PIM's.
    EXPECT_EQ(S_OK,
              Behaviour(XCARD).MapLUID(testing::kDeviceDid, XCARD, &status, u"60000000", u"d77"));
    EXPECT_EQ((Rows{"DEV-1|1|d77|A|200", "PIM-DID|1|p1|A|200"}), MappingRowsWithGuidLetters());
}

TEST_F(SyncScenario, MapLuidOntoALuidWithARowReplacesThatRow) {
    // The device gave the PIM's new contact a LUID that an older pair still holds.
    SetCaps(XCARD, {});
    AddMapping(XCARD, "g-old", "d77", "p-old");
    Behaviour(XCARD).AddFromPim(PimItem(XCARD, "p1"));
    ASSERT_TRUE(RunSyncDone());
    int32_t status = 200;
    EXPECT_EQ(S_OK,
              Behaviour(XCARD).MapLUID(testing::kDeviceDid, XCARD, &status, u"60000000", u"d77"));
    EXPECT_EQ(200, status);
    // Letters follow the order of the rows, so A is the new GUID and B is g-old. The old pair
    // loses its device row but keeps the PIM's row of p-old, which now stands alone.
    EXPECT_EQ((Rows{"DEV-1|1|d77|A|200", "PIM-DID|1|p-old|B|200", "PIM-DID|1|p1|A|200"}),
              MappingRowsWithGuidLetters());
    EXPECT_EQ(1u, m_logs.Count("MapLuid: Luid d77 of DEV-1 (data type 1) was already mapped to "
                               "g-old. The new mapping of 60000000 replaces it."));
    // The key is unique again: later sessions can write the row of d77.
    Text guid;
    ASSERT_EQ(S_OK, m_context->GetDatabase().GetGuid(testing::kDeviceDid, XCARD, u"d77", guid));
    EXPECT_EQ(S_OK, m_context->GetDatabase().UpdatePimData(testing::kDeviceDid, XCARD, 200, u"",
                                                           u"", guid, u"d77", u""));
    Text pimLuid;
    // The way from d77 to the PIM must lead to p1, the new partner, and no longer to p-old.
    EXPECT_EQ(S_OK, m_context->GetDatabase().GetMappedLuid(testing::kDeviceDid, XCARD, u"d77",
                                                           testing::kPimDid, pimLuid));
    EXPECT_EQ(u"p1", pimLuid);
}

TEST_F(SyncScenario, MapLuidWithoutAMappingLeavesTheDatabase) {
    AddMapping(XCARD, "g1", "d1", "p1");
    const std::string before = m_db.Dump();
    int32_t status = 200;
    // No row holds 60000005. The call reports the bad argument, and the comparison of full dumps
    // shows that no table was touched, not just the mapping rows.
    EXPECT_EQ(E_INVALIDARG,
              Behaviour(XCARD).MapLUID(testing::kDeviceDid, XCARD, &status, u"60000005", u"d9"));
    EXPECT_EQ(before, m_db.Dump());
    EXPECT_TRUE(m_logs.Contains(
        "No item found in MapLUID. This might be a calendar item. Don't do mapping and continue"));
}

// --- Mapping rows of calendar items ---

TEST_F(SyncScenario, RowsCarryTheEventsDatesOrTheLastModification) {
    // Parameter 4001 ends up in the StartDate column and 4002 in EndDate, in the rows of both
    // sides.
    SetCaps(XEVENT, {{4001, 1, 20}, {4002, 1, 20}});
    SetCaps(XNOTE, {{CXObject::PARAM_LAST_MODIFIED, 1, 20}});
    Behaviour(XEVENT).AddFromPim(
        PimItem(XEVENT, "e1", {{4001, {u"20260310T090000Z"}}, {4002, {u"20260310T100000Z"}}}));
    Behaviour(XNOTE).AddFromPim(
        PimItem(XNOTE, "n1", {{CXObject::PARAM_LAST_MODIFIED, {u"20260301T080000Z"}}}));
    ASSERT_TRUE(RunSyncDone());
    const auto rows = m_db.Rows(
        "SELECT DID, DataType, StartDate, EndDate, Data FROM PIMDATARECORD ORDER BY DataType, DID");
    ASSERT_EQ(4u, rows.size());
    // Sorting by DataType puts the two event rows (type 4) before the two note rows (type 8), so
    // indexes 0 and 1 are events, 2 and 3 notes.
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ("4", rows[i][1]);
        EXPECT_EQ("20260310T090000Z", rows[i][2]);
        EXPECT_EQ("20260310T100000Z", rows[i][3]);
    }
    for (size_t i = 2; i < 4; ++i) {
        EXPECT_EQ("8", rows[i][1]);
        // A note has no start or end of its own, so its last modification is stored in the EndDate
        // column instead.
        EXPECT_EQ("20260301T080000Z", rows[i][3]);
    }
}

}  // namespace
}  // namespace halyard
