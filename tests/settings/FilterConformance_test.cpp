// What every filter of the session policy must do, run over each of them, and the filter list.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "FilterFixture.h"
#include "infra/Logger.h"
#include "settings/DeleteNonePendingTodoInDeviceSetting.h"
#include "settings/FilterCalendarCleanDevice.h"
#include "settings/FilterSettingCalendar.h"
#include "settings/GeneralSyncBehaviourSettings.h"
#include "settings/NoUserDeletedToDeviceSetting.h"

namespace halyard::testing {
namespace {

// One row of the table the tests below run over. The factory receives the context because one of
// the filters needs it in its constructor, and it builds a new filter at each call, so no state
// passes from one test to another.
struct FilterKind {
    const char* runtimeName;
    std::function<std::unique_ptr<CFilterSetting>(CSyncSessionContext&)> make;
};

// A filter added here is put through all EveryFilter tests. The name is what GetRuntimeClassName
// returns, which need not be the name of the class being made.
const FilterKind kFilters[] = {
    {"CFilterSettingCalendar", [](auto&) { return std::make_unique<CFilterSettingCalendar>(); }},
    {"CFilterCalendarCleanDevice",
     [](auto&) { return std::make_unique<CFilterCalendarCleanDevice>(); }},
    {"CPimDateOutsideDeviceDateRangeSetting",
     [](CSyncSessionContext& context) {
         // The range holds the 2006 events used below and leaves out those of 1999, so this filter
         // has items to act on.
         return std::make_unique<CPimDateOutsideDeviceDateRangeSetting>(
             context, u"20000101T000000Z", u"20201231T235959Z");
     }},
    {"CRemoveUpdateFromPimIfUnchangedSetting",
     [](auto&) { return std::make_unique<CRemoveUpdateFromPimIfUnchangedSetting>(); }},
    // Its runtime class is that of the base.
    {"CFilterSetting", [](auto&) { return std::make_unique<CNoUserDeletedToDeviceSetting>(); }},
    {"CNoDeleteInPimSetting", [](auto&) { return std::make_unique<CNoDeleteInPimSetting>(); }},
    {"CFullSyncKeepInDeviceSetting",
     [](auto&) { return std::make_unique<CFullSyncKeepInDeviceSetting>(); }},
    {"CFullSyncKeepInPCSetting",
     [](auto&) { return std::make_unique<CFullSyncKeepInPCSetting>(); }},
    {"CFullSyncMergeSetting", [](auto&) { return std::make_unique<CFullSyncMergeSetting>(); }},
    {"CSetUidInAddToDeviceSetting",
     [](auto&) { return std::make_unique<CSetUidInAddToDeviceSetting>(); }},
    {"CDeleteNonePendingTodoInDeviceSetting",
     [](auto&) { return std::make_unique<CDeleteNonePendingTodoInDeviceSetting>(); }},
    {"CFilterSettingsComposite",
     [](auto&) { return std::make_unique<CFilterSettingsComposite>(); }},
};

class EveryFilter : public FilterTest, public ::testing::WithParamInterface<FilterKind> {
protected:
    // The inputs and outputs of a session. GetAllItems is left out because it owns the items,
    // while these containers only point to them; the tests check it separately.
    std::vector<CObjectContainer*> Containers() {
        CTransactionManager& t = m_transMgr;
        return {&t.GetRemovedFromDevice(),   &t.GetFailedFromDevice(), &t.GetUpdatedFromDevice(),
                &t.GetRemovedFromPim(),      &t.GetFailedFromPim(),    &t.GetUpdatedFromPim_Luid(),
                &t.GetUpdatedFromPim_Data(), &t.GetLastSyncItems(),    &t.GetUpdatesToDevice(),
                &t.GetRemovesToDevice(),     &t.GetUpdatesToPim(),     &t.GetRemovesToPim()};
    }
};

TEST_P(EveryFilter, HasItsRuntimeClassName) {
    EXPECT_STREQ(GetParam().runtimeName, GetParam().make(*m_context)->GetRuntimeClassName());
}

TEST_P(EveryFilter, LeavesAnEmptySessionAsItIs) {
    // The dump is compared after the run, so a row written for a session without items would show.
    const std::string before = m_db.Dump();
    EXPECT_TRUE(GetParam().make(*m_context)->ApplyFilter(m_transMgr, *m_context));
    for (CObjectContainer* container : Containers()) {
        EXPECT_EQ(0, container->GetCount());
    }
    EXPECT_EQ(0, m_transMgr.GetAllItems().GetCount());
    EXPECT_TRUE(m_device->Calls().empty());
    EXPECT_TRUE(m_pim->Calls().empty());
    EXPECT_EQ(before, m_db.Dump());
}

// The session is filled so that filters of different kinds find work: stored rows, changes from
// both sides and outputs in each direction.
TEST_P(EveryFilter, NeverDeletesAnItemOfTheTransactionManager) {
    SetCaps(XEVENT, {{4001, 1, 20}, {4002, 1, 20}});
    // With the clock at 10 March 2006, d1 of October 2005 lies before the default calendar window
    // and d2 lies inside it.
    AddDeviceRow(XEVENT, "d1", "g1", "20051001T080000Z", "20051001T090000Z");
    AddDeviceRow(XEVENT, "d2", "g2", "20060310T080000Z", "20060310T090000Z");
    // The update from the PIM and the last-sync item for d2 have the same summary and times, which
    // gives a filter that compares the two an unchanged event.
    m_transMgr.InsertUpdateFromPim(
        FromPim(Event(XORIGIN_PIM, u"20060310T080000Z", u"20060310T090000Z"), u"p2", u"d2"));
    m_transMgr.InsertItemFromLastSync(
        FromDevice(Event(XORIGIN_DEVICE, u"20060310T080000Z", u"20060310T090000Z"), u"d2"));
    m_transMgr.InsertRemoveFromPim(FromPim(Event(XORIGIN_PIM, u"", u""), u"p1", u"d1"));
    // The 1999 dates are before the calendar window and also before the date range that starts in
    // 2000.
    Output(m_transMgr.GetUpdatesToDevice(),
           FromPim(Event(XORIGIN_PIM, u"19990310T080000Z", u"19990310T090000Z"), u"p3", u"d3"),
           XOPERATION_ADDED);
    Output(m_transMgr.GetUpdatesToPim(),
           FromDevice(Event(XORIGIN_DEVICE, u"19990310T080000Z", u"19990310T090000Z"), u"d4"),
           XOPERATION_ADDED);
    Output(m_transMgr.GetRemovesToPim(), FromDevice(Event(XORIGIN_DEVICE, u"", u""), u"d5"),
           XOPERATION_REMOVED);
    // The set is taken before the run. Items that a filter creates are missing from it and are
    // checked by the second loop instead.
    std::set<CXObject*> items;
    for (int32_t i = 0; i < m_transMgr.GetAllItems().GetCount(); ++i) {
        items.insert(m_transMgr.GetAllItems().GetAt(i));
    }

    EXPECT_TRUE(GetParam().make(*m_context)->ApplyFilter(m_transMgr, *m_context));
    for (CXObject* item : items) {
        EXPECT_TRUE(m_transMgr.GetAllItems().Contains(item));
    }
    // What a filter puts into a container is an item of the transaction manager.
    for (CObjectContainer* container : Containers()) {
        // The containers hold plain pointers. An item that a filter put there without handing it
        // to GetAllItems would have no owner in the transaction manager.
        for (int32_t i = 0; i < container->GetCount(); ++i) {
            EXPECT_TRUE(m_transMgr.GetAllItems().Contains(container->GetAt(i)));
        }
    }
}

TEST_P(EveryFilter, IsNamedByTheListThatRunsIt) {
    CFilterSettingsComposite list;
    EXPECT_EQ(0, list.AddFilter(GetParam().make(*m_context)));
    EXPECT_TRUE(list.ApplyFilter(m_transMgr, *m_context));
    const std::string name = GetParam().runtimeName;
    EXPECT_EQ(1u, m_logs.Count("AddFilter " + name, "engine.FilterSettingComposite"));
    // Adding must log the name exactly once, while a run may log it more often.
    EXPECT_LE(1u, m_logs.Count("ApplyFilter " + name, "engine.FilterSettingComposite"));
}

INSTANTIATE_TEST_SUITE_P(All, EveryFilter, ::testing::ValuesIn(kFilters),
                         [](const ::testing::TestParamInfo<FilterKind>& info) {
                             // Test names must be unique within a suite, and the index keeps them
                             // so even if two filters report the same runtime class. The fifth
                             // entry becomes CFilterSetting_4.
                             return std::string(info.param.runtimeName) + "_" +
                                    std::to_string(info.index);
                         });

// --- The filter list ---

class ScriptedFilter : public CFilterSetting {
public:
    // The filter keeps references to the test's run record and counter, so both must outlive it.
    // The counter goes up here and down in the destructor, which shows when the list lets go of
    // its filters.
    ScriptedFilter(const char* name, bool result, std::vector<std::string>& runs, int& alive)
        : m_name(name), m_result(result), m_runs(runs), m_alive(alive) {
        ++m_alive;
    }
    ~ScriptedFilter() override { --m_alive; }
    const char* GetRuntimeClassName() const override { return m_name; }
    bool ApplyFilter(CTransactionManager&, CSyncSessionContext&) override {
        // The name is recorded before the scripted result is returned, so a failing filter counts
        // as run too.
        m_runs.push_back(m_name);
        return m_result;
    }

private:
    const char* m_name;
    bool m_result;
    std::vector<std::string>& m_runs;
    int& m_alive;
};

TEST_F(FilterTest, ListRunsInOrderPastAFailingFilterAndOwnsItsFilters) {
    std::vector<std::string> runs;
    int alive = 0;
    {
        // The list lives in an inner block so that its destruction can be checked afterwards.
        CFilterSettingsComposite list;
        EXPECT_EQ(0, list.AddFilter(std::make_unique<ScriptedFilter>("A", true, runs, alive)));
        EXPECT_EQ(1, list.AddFilter(std::make_unique<ScriptedFilter>("B", false, runs, alive)));
        EXPECT_EQ(2, list.AddFilter(std::make_unique<ScriptedFilter>("C", true, runs, alive)));
        // One failure decides the result, although C succeeds after B.
        EXPECT_FALSE(list.ApplyFilter(m_transMgr, *m_context));
        EXPECT_EQ((std::vector<std::string>{"A", "B", "C"}), runs);
        const auto failures = m_logs.Find("ApplyFilter failed!!", "engine.FilterSettingComposite");
        ASSERT_EQ(1u, failures.size());
        EXPECT_EQ(log::LEVEL_ERROR, failures[0].level);
        // The error has to stand between B and C in the log; one written at the end of the run
        // would not tell which filter failed.
        EXPECT_LT(m_logs.IndexOf("ApplyFilter B"), m_logs.IndexOf("ApplyFilter failed!!"));
        EXPECT_LT(m_logs.IndexOf("ApplyFilter failed!!"), m_logs.IndexOf("ApplyFilter C"));
        EXPECT_EQ(3, alive);
    }
    EXPECT_EQ(0, alive);
}

// With nothing to run there is no failure to report, so a policy without filters does not count as
// an error.
TEST_F(FilterTest, EmptyListSucceeds) {
    CFilterSettingsComposite list;
    EXPECT_TRUE(list.ApplyFilter(m_transMgr, *m_context));
}

}  // namespace
}  // namespace halyard::testing
