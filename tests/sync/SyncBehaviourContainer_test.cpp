/*
 * Tests one type's behaviour and the map that holds the behaviours of a session, with no client
 * attached. Items enter through the entry points and are counted in the containers of the
 * transaction manager, while phases and filters are observed through captured log lines and a
 * counting filter. A behaviour takes its flags and settings from the context when it is
 * constructed, so tests that change them do so first.
 */
#include "sync/SyncBehaviourContainer.h"

#include <gtest/gtest.h>

#include "session/SyncSessionContext.h"
#include "settings/FilterSetting.h"
#include "settings/SyncSessionSettings.h"
#include "support/LogCapture.h"
#include "support/TestDatabase.h"
#include "toolbox/XObject.h"

namespace halyard::testing {
namespace {

// A filter that leaves the items alone, returns a fixed result and counts its calls. The counter
// belongs to the test, so several filters can share one, and it must exist whenever the filters
// are applied.
class CountingFilter : public CFilterSetting {
public:
    CountingFilter(bool result, int* calls) : m_result(result), m_calls(calls) {}
    const char* GetRuntimeClassName() const override { return "CountingFilter"; }
    bool ApplyFilter(CTransactionManager&, CSyncSessionContext&) override {
        ++*m_calls;
        return m_result;
    }

private:
    bool m_result;
    int* m_calls;
};

class BehaviourTest : public ::testing::Test {
protected:
    std::unique_ptr<CXObject> Item(int32_t type) { return CreateXObject(type); }

    TestDatabase db;
    LogCapture logs;
    // Members are built in this order and destroyed in reverse, so the database and the log
    // capture exist for the context's whole life.
    CSyncSessionContext context{1};
};

TEST_F(BehaviourTest, ConstructionReadsFlagAndSettings) {
    // All three values are set before the construction below, which copies them. Values set
    // afterwards would not be what this test checks.
    context.SetFullSync(XNOTE, false);
    context.GetSettings().SetValue(u"FullSyncType", u"2");
    context.GetSettings().SetValue(u"ConflictRes", u"4");
    CSyncBehaviour behaviour(&context, XNOTE);
    EXPECT_EQ(XNOTE, behaviour.GetObjectType());
    EXPECT_FALSE(behaviour.IsFullSync());
    EXPECT_EQ(2, behaviour.GetFullSyncType());
    EXPECT_EQ(4, behaviour.GetConflictRes());
    EXPECT_NE(nullptr, behaviour.GetSessionSettings());
    behaviour.SetPIMName(u"PIM-7");
    EXPECT_EQ(Text(u"PIM-7"), behaviour.GetPIMName());
    EXPECT_TRUE(logs.Contains("SetPIMName(PIM-7)", "engine.syncsession.syncbehaviourcontainer"));
    EXPECT_TRUE(logs.Contains("SetPIMName invoked.", "engine.syncsession.syncbehaviourcontainer"));
    EXPECT_TRUE(logs.Contains("CSyncBehaviour invoked."));
}

TEST_F(BehaviourTest, EntryPointsFileTheirItems) {
    CSyncBehaviour behaviour(&context, XCARD);
    CTransactionManager& tm = behaviour.GetTransactionManager();
    behaviour.AddFromPim(Item(XCARD));
    behaviour.UpdateFromPim(Item(XCARD));
    behaviour.RemoveFromPim(Item(XCARD));
    behaviour.FailedItemFromPim(Item(XCARD));
    behaviour.AddFromDevice(Item(XCARD));
    behaviour.UpdateFromDevice(Item(XCARD));
    behaviour.RemoveFromDevice(Item(XCARD));
    behaviour.FailedItemFromDevice(Item(XCARD));
    behaviour.ItemFromLastSync(Item(XCARD));
    // Each item is owned once, even if it is listed twice: 4 from the PIM, 4 from the device and 1
    // from the last sync make 9.
    EXPECT_EQ(9, tm.GetAllItems().GetCount());
    // Adds and updates of the PIM share their containers and are entered in two of them, the LUID
    // list and the data list. One add and one update therefore give 2 in both.
    EXPECT_EQ(2, tm.GetUpdatedFromPim_Luid().GetCount());
    EXPECT_EQ(2, tm.GetUpdatedFromPim_Data().GetCount());
    EXPECT_EQ(1, tm.GetRemovedFromPim().GetCount());
    EXPECT_EQ(1, tm.GetFailedFromPim().GetCount());
    EXPECT_EQ(2, tm.GetUpdatedFromDevice().GetCount());
    EXPECT_EQ(1, tm.GetRemovedFromDevice().GetCount());
    EXPECT_EQ(1, tm.GetFailedFromDevice().GetCount());
    EXPECT_EQ(1, tm.GetLastSyncItems().GetCount());
}

TEST_F(BehaviourTest, MapHoldsOneBehaviourPerTypeInAscendingOrder) {
    CBehaviourMap map;
    // The types are added out of order on purpose, so that the ascending order checked below
    // cannot come from the order of insertion.
    for (int32_t type : {XMAIL, XEVENT, XCARD, XTODO}) {
        EXPECT_TRUE(map.Add(std::make_unique<CSyncBehaviour>(&context, type)));
    }
    // A second behaviour for a type is refused, and the map still counts 4.
    EXPECT_FALSE(map.Add(std::make_unique<CSyncBehaviour>(&context, XCARD)));
    EXPECT_EQ(4, map.GetCount());
    std::vector<int32_t> order;
    for (CSyncBehaviour* b : map.GetBehaviours()) {
        order.push_back(b->GetObjectType());
    }
    EXPECT_EQ((std::vector<int32_t>{XCARD, XTODO, XEVENT, XMAIL}), order);
    EXPECT_EQ(nullptr, map.Lookup(XNOTE));

    logs.Clear();
    map.LogInternalStatus(3);
    const long card = logs.IndexOf("Will synchronise 0 add/updates from device for XCARD");
    const long todo = logs.IndexOf("Will synchronise 0 add/updates from device for XTODO");
    const long mail = logs.IndexOf("Will synchronise 0 add/updates from device for XMAIL");
    // Checking the first index is enough. A missing later line would give a negative index and
    // fail one of the comparisons that follow.
    ASSERT_GE(card, 0);
    EXPECT_LT(card, todo);
    EXPECT_LT(todo, mail);

    // The change reaches the settings of the types that have a behaviour. XNOTE has none in this
    // map and keeps its forced full sync.
    map.ChangeFullSyncStatus(false);
    EXPECT_FALSE(context.GetSettings().ShouldForceFullSync(XCARD));
    EXPECT_FALSE(context.GetSettings().ShouldForceFullSync(XMAIL));
    EXPECT_TRUE(context.GetSettings().ShouldForceFullSync(XNOTE));  // no behaviour
}

TEST_F(BehaviourTest, InternalStatusLinesPerPhase) {
    CSyncBehaviour behaviour(&context, XNOTE);
    behaviour.AddFromDevice(Item(XNOTE));
    behaviour.AddFromPim(Item(XNOTE));
    behaviour.AddFromPim(Item(XNOTE));
    struct Case {
        int32_t phase;
        std::vector<std::string> lines;
    };
    // Phase 3 counts the inputs, 1 the outputs before the filters, 2 after them, 0 before the
    // send, and 4 what is left after it. Nothing is synchronised here, so the outputs stay at 0
    // and the inputs at 1 and 2. The last two lines of phase 4 are equal because they stand for
    // two output containers.
    const Case cases[] = {
        {3,
         {"Will synchronise 1 add/updates from device for XNOTE",
          "Will synchronise 0 removes from device for XNOTE",
          "Will synchronise 2 add/updates from pim for XNOTE",
          "Will synchronise 0 removes from pim for XNOTE"}},
        {1,
         {"Will filter 0 add/updates to device for XNOTE",
          "Will filter 0 removes to device for XNOTE", "Will filter 0 add/updates to pim for XNOTE",
          "Will filter 0 removes to pim for XNOTE"}},
        {2,
         {"After filter 0 add/updates to device for XNOTE",
          "After filter 0 removes to device for XNOTE",
          "After filter 0 add/updates to pim for XNOTE",
          "After filter 0 removes to pim for XNOTE"}},
        {0,
         {"Will send 0 add/updates to device for XNOTE", "Will send 0 removes to device for XNOTE",
          "Will send 0 add/updates to pim for XNOTE", "Will send 0 removes to pim for XNOTE"}},
        {4,
         {"Input list for type XNOTE from device contains 1 entries after send.",
          "Input list for type XNOTE from pim contains 2 entries in luid list and 2 entries in "
          "datacompare after send.",
          "Output list for type XNOTE contains 0 entries after send.",
          "Output list for type XNOTE contains 0 entries after send."}},
        {5, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase);
        logs.Clear();
        behaviour.LogInternalStatus(c.phase);
        // The whole list is compared, so an extra line or a changed order fails as well. Phase 5
        // must log nothing.
        EXPECT_EQ(c.lines, logs.Messages("engine.syncsession.syncbehaviourcontainer"));
    }
}

TEST_F(BehaviourTest, FilterPhasesVisitEveryBehaviourAndReportAnyFailure) {
    CBehaviourMap map;
    map.Add(std::make_unique<CSyncBehaviour>(&context, XCARD));
    map.Add(std::make_unique<CSyncBehaviour>(&context, XNOTE));
    int calls = 0;
    auto failing = std::make_unique<CFilterSettingsComposite>();
    failing->AddFilter(std::make_unique<CountingFilter>(false, &calls));
    auto passing = std::make_unique<CFilterSettingsComposite>();
    passing->AddFilter(std::make_unique<CountingFilter>(true, &calls));
    map.Lookup(XCARD)->GetSessionSettings()->SetPreSynchronisationFilters(std::move(failing));
    map.Lookup(XNOTE)->GetSessionSettings()->SetPreSynchronisationFilters(std::move(passing));
    EXPECT_FALSE(map.ApplyPreSynchronisationFilters());
    // XCARD comes first in the map and its filter fails. A count of 2 shows that XNOTE was
    // filtered all the same: the results are combined without stopping at the first failure.
    EXPECT_EQ(2, calls);
    // The test sets filters for the earlier phase alone, so the failing one must have no effect
    // here.
    EXPECT_TRUE(map.ApplyPostSynchronisationFilters());
}

}  // namespace
}  // namespace halyard::testing
