// The session policy in whole synchronisation runs: what each side receives.

#include <gtest/gtest.h>

#include <algorithm>

#include "FilterFixture.h"

namespace halyard::testing {
namespace {

using Strings = std::vector<std::string>;

// Runs whole sessions against two scripted sinks and checks what arrived there and which mapping
// rows remain. A test first prepares settings, capabilities and behaviours, then runs the sync,
// and only then reads the sinks.
class PolicyScenario : public FilterTest {
protected:
    // The next session of the same device: a new context and new behaviours; the database and
    // the sinks stay (their calls are forgotten).
    void NextSession(bool fullSync = false) {
        // The behaviours go with the old map and the settings with the old context, so a test has
        // to set up whatever it needs again after this call.
        m_map = std::make_unique<CBehaviourMap>();
        m_context = std::make_unique<CSyncSessionContext>(8);
        // The same device and PIM names as before let the new session find the mapping rows that
        // the last one left.
        m_context->SetDeviceId(kDeviceDid);
        m_context->SetPimName(kPimDid);
        for (int32_t type : {XCARD, XTODO, XEVENT, XNOTE, XMAIL}) {
            m_context->SetFullSync(type, fullSync);
        }
        m_device->ClearCalls();
        m_pim->ClearCalls();
    }
    void Configure(const Text& name, const Text& value) {
        m_context->GetSettings().SetValue(name, value);
    }
    // The adds, updates and removes a side received, sorted (the send phase's fetches of the
    // last copies left out).
    static Strings Changes(const ScriptedSink& sink) {
        Strings s;
        for (const std::string& send : Sends(sink)) {
            // rfind with position 0 matches only at the start of the text, so this leaves out the
            // sends that begin with "Get".
            if (send.rfind("Get", 0) != 0) {
                s.push_back(send);
            }
        }
        std::sort(s.begin(), s.end());
        return s;
    }
};

// In the first session the deletion of d1 is withheld from the PIM and leaves status 800 in the
// device's row. That status is all the second session has to go on, and it is enough to stop the
// PIM's change from recreating or updating the contact on the device.
TEST_F(PolicyScenario, ContactDeletedOnTheDeviceStaysInThePimAcrossSessions) {
    AddMapping(XCARD, "g1", "d1", "p1");
    Configure(u"DeleteContactInPim", u"0");
    SetCaps(XCARD, {{1004, 1, 50}});
    Behaviour(XCARD).RemoveFromDevice(DeviceItem(XCARD, "d1"));
    ASSERT_TRUE(RunSyncDone());
    // Sends is used instead of Changes, so even a fetch from the PIM would fail the test.
    EXPECT_EQ(Strings{}, Sends(*m_pim));
    // Both rows share the GUID g1, but only the device's row gets 800; the PIM's copy stays at
    // 200.
    EXPECT_EQ((Rows{"DEV-1|1|d1|g1|800", "PIM-DID|1|p1|g1|200"}), MappingRows());

    // A later change in the PIM is not sent to the device.
    NextSession();
    Configure(u"DeleteContactInPim", u"0");
    SetCaps(XCARD, {{1004, 1, 50}});
    Behaviour(XCARD).UpdateFromPim(PimItem(XCARD, "p1", {{1004, {u"Ann Changed"}}}));
    ASSERT_TRUE(RunSyncDone());
    EXPECT_EQ(Strings{}, Sends(*m_device));
    EXPECT_EQ((Rows{"DEV-1|1|d1|g1|800", "PIM-DID|1|p1|g1|200"}), MappingRows());
    EXPECT_TRUE(m_logs.Contains("Item 'd1' is user deleted in device. Exclude from sync."));
}

TEST_F(PolicyScenario, NewPimItemCarriesItsProvisionalDeviceLuidAsUid) {
    SetCaps(XCARD, {{CXObject::PARAM_UID, 1, 50}, {1004, 1, 50}});
    std::unique_ptr<CXObject> item = PimItem(XCARD, "p1", {{1004, {u"Ann"}}});
    // A UID from the PIM is set first, so the check below shows that it was replaced and not
    // merely filled in.
    item->SetUID(u"uid-given-by-the-pim");
    Behaviour(XCARD).AddFromPim(std::move(item));
    ASSERT_TRUE(RunSyncDone());
    std::unique_ptr<CXObject> sent = SentItem(*m_device, "Add");
    ASSERT_NE(nullptr, sent);
    EXPECT_EQ((std::vector<Text>{u"60000000"}), Values(*sent, CXObject::PARAM_UID));
}

TEST_F(PolicyScenario, TaskCompletedOnTheDeviceReachesThePimAndLeavesTheDevice) {
    AddMapping(XTODO, "g1", "d1", "p1");
    SetCaps(XTODO, {{CXCalendar::PARAM_SUMMARY, 1, 50}, {CXCalendar::PARAM_STATUS, 1, 20}});
    Behaviour(XTODO).UpdateFromDevice(DeviceItem(
        XTODO, "d1",
        {{CXCalendar::PARAM_SUMMARY, {u"Task"}}, {CXCalendar::PARAM_STATUS, {u"COMPLETED"}}}));
    ASSERT_TRUE(RunSyncDone());
    EXPECT_EQ(Strings{"Update"}, Changes(*m_pim));
    EXPECT_EQ(Strings{"Remove d1"}, Changes(*m_device));
    // The device's own change is not fetched again as a task it holds unchanged.
    EXPECT_TRUE(m_logs.Contains("0 items (that has not been updated) are in the device."));
    EXPECT_TRUE(m_logs.Contains("Removed 1 tasks in device because they were not pending"));
}

struct FullSyncRun {
    const char16_t* fullSyncType;
    Strings device;
    Strings pim;
};

class FullSyncScenario : public PolicyScenario,
                         public ::testing::WithParamInterface<FullSyncRun> {};

TEST_P(FullSyncScenario, DecidesItemsFoundOnOneSideOnly) {
    // This must come first, since it replaces the context and the behaviours that the following
    // calls fill.
    NextSession(true);
    Configure(u"FullSyncType", GetParam().fullSyncType);
    SetCaps(XCARD, {{1004, 1, 50}});
    Behaviour(XCARD).AddFromPim(PimItem(XCARD, "p1", {{1004, {u"Only In Pim"}}}));
    Behaviour(XCARD).AddFromDevice(DeviceItem(XCARD, "d2", {{1004, {u"Only On Device"}}}));
    RunSyncDone();
    EXPECT_EQ(GetParam().device, Changes(*m_device));
    EXPECT_EQ(GetParam().pim, Changes(*m_pim));
}

// Type 0 merges, so each side receives the other's item. With 1 the PIM wins: its item is added to
// the device and d2 is removed there. With 2 the device wins, and p1 is removed from the PIM.
INSTANTIATE_TEST_SUITE_P(Rules, FullSyncScenario,
                         ::testing::Values(FullSyncRun{u"0", {"Add"}, {"Add"}},
                                           FullSyncRun{u"1", {"Add", "Remove d2"}, {}},
                                           FullSyncRun{u"2", {}, {"Add", "Remove p1"}}));

}  // namespace
}  // namespace halyard::testing
