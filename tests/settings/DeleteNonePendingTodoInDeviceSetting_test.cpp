// Completed tasks stay off the device and are deleted from it.

#include <gtest/gtest.h>

#include <algorithm>

#include "FilterFixture.h"
#include "infra/Logger.h"
#include "settings/DeleteNonePendingTodoInDeviceSetting.h"

namespace halyard::testing {
namespace {

using Luids = std::vector<std::string>;

TEST_F(FilterTest, CompletedPimTasksAreNotSentToTheDevice) {
    AddDeviceRow(XTODO, "d2", "g2");
    AddPimRow(XTODO, "p2", "g2");
    // New and completed: only dropped.
    Output(m_transMgr.GetUpdatesToDevice(),
           FromPim(Task(XORIGIN_PIM, u"COMPLETED"), u"p1", u"60000000"), XOPERATION_ADDED);
    // Completed in the PIM, known on both sides: dropped and deleted on the device.
    Output(m_transMgr.GetUpdatesToDevice(), FromPim(Task(XORIGIN_PIM, u"COMPLETED"), u"p2", u"d2"),
           XOPERATION_UPDATED);
    // Recurring, another case of the word, pending: passed unchanged.
    Output(m_transMgr.GetUpdatesToDevice(),
           FromPim(Task(XORIGIN_PIM, u"COMPLETED", u"W1 #0"), u"p3", u"d3"), XOPERATION_UPDATED);
    Output(m_transMgr.GetUpdatesToDevice(), FromPim(Task(XORIGIN_PIM, u"Completed"), u"p4", u"d4"),
           XOPERATION_UPDATED);
    Output(m_transMgr.GetUpdatesToDevice(),
           FromPim(Task(XORIGIN_PIM, u"NEEDS ACTION"), u"p5", u"d5"), XOPERATION_UPDATED);

    CDeleteNonePendingTodoInDeviceSetting filter;
    EXPECT_TRUE(filter.DeleteNonePendingTasksFromPim(m_transMgr, *m_context));
    EXPECT_EQ((Luids{"d3", "d4", "d5"}), DeviceLuids(m_transMgr.GetUpdatesToDevice()));
    ASSERT_EQ((Luids{"d2"}), DeviceLuids(m_transMgr.GetRemovesToDevice()));
    CXObject* deletion = m_transMgr.GetRemovesToDevice().GetAt(0);
    EXPECT_EQ(805, deletion->GetStatus());
    EXPECT_EQ(u"g2", deletion->GetGuid());
    EXPECT_EQ(u"p2", deletion->GetPimLuid());
    EXPECT_EQ(XOPERATION_REMOVED, deletion->GetOperation());
    const char* category = "engine.syncsession.settings.filter";
    EXPECT_EQ(1u, m_logs.Count("is newly added plus set to completed and will therefore be ignored",
                               category));
    EXPECT_EQ(1u, m_logs.Count("exists in both the PIM and device and is set to completed in the "
                               "PIM and will therefore be removed from device",
                               category));
}

TEST_F(FilterTest, CompletedTasksOnTheDeviceAreDeletedThere) {
    // d1: completed on the device in this session. d2: deleted by the device. d3: unchanged on
    // the device and completed there. d4: unchanged and pending. d5: the device cannot deliver
    // it. d6: already user deleted on the device.
    for (const char* luid : {"d1", "d2", "d3", "d4", "d5"}) {
        AddDeviceRow(XTODO, luid, std::string("g-") + luid);
    }
    AddDeviceRow(XTODO, "d6", "g-d6", "", "", 800);
    CXObject* changed =
        Output(m_transMgr.GetUpdatesToPim(), FromDevice(Task(XORIGIN_DEVICE, u"COMPLETED"), u"d1"),
               XOPERATION_UPDATED);
    Output(m_transMgr.GetRemovesToPim(), FromDevice(Task(XORIGIN_DEVICE, nullptr), u"d2"),
           XOPERATION_REMOVED);
    m_device->SetItem(u"d3", *FromDevice(Task(XORIGIN_DEVICE, u"COMPLETED"), u"d3"));
    m_device->SetItem(u"d4", *FromDevice(Task(XORIGIN_DEVICE, u"IN PROGRESS"), u"d4"));

    CDeleteNonePendingTodoInDeviceSetting filter;
    EXPECT_TRUE(filter.DeleteNonePendingTasksInDevice(m_transMgr, *m_context));

    Luids gets = Gets();
    std::sort(gets.begin(), gets.end());
    EXPECT_EQ((Luids{"d3", "d4", "d5"}), gets);
    EXPECT_EQ((Luids{"d1", "d3"}), DeviceLuids(m_transMgr.GetRemovesToDevice()));
    // The device's change still goes to the PIM; its deletion is a copy.
    ASSERT_EQ(1, m_transMgr.GetUpdatesToPim().GetCount());
    EXPECT_EQ(changed, m_transMgr.GetUpdatesToPim().GetAt(0));
    EXPECT_NE(changed, m_transMgr.GetRemovesToDevice().GetAt(0));
    EXPECT_EQ(u"g-d3", m_transMgr.GetRemovesToDevice().GetAt(1)->GetGuid());

    ExpectOneLine("Todo with Luid d5 could not be fetched from device (database)",
                  log::LEVEL_WARNING);
    EXPECT_TRUE(m_logs.Contains("RemovedFromDevice size 1"));
    EXPECT_TRUE(m_logs.Contains("3 items (that has not been updated) are in the device."));
    EXPECT_TRUE(m_logs.Contains("Removed 2 tasks in device because they were not pending"));
}

TEST_F(FilterTest, TaskFilterRunsBothStepsUnderItsOwnTraces) {
    CDeleteNonePendingTodoInDeviceSetting filter;
    EXPECT_TRUE(filter.ApplyFilter(m_transMgr, *m_context));
    EXPECT_TRUE(m_logs.Contains("ApplyFilter invoked.", "engine.NonePendingTodoInDeviceSetting"));
    EXPECT_TRUE(m_logs.Contains("DeleteNonePendingTasksFromPim invoked.",
                                "engine.deletenonependingtodosetting"));
    EXPECT_TRUE(m_logs.Contains("DeleteNonePendingTasksInDevice invoked.",
                                "engine.deletenonependingtodosetting"));
}

}  // namespace
}  // namespace halyard::testing

namespace halyard::testing {
namespace {

TEST_F(FilterTest, FetchedTaskWithoutLuidIsDeletedUnderTheLuidItWasFetchedBy) {
    AddDeviceRow(XTODO, "d1", "g-d1");
    // The device delivers the task without any UID, so the item names no device LUID itself.
    m_device->SetItem(u"d1", *Task(XORIGIN_DEVICE, u"COMPLETED"));
    CDeleteNonePendingTodoInDeviceSetting filter;
    EXPECT_TRUE(filter.DeleteNonePendingTasksInDevice(m_transMgr, *m_context));
    ASSERT_EQ((Luids{"d1"}), DeviceLuids(m_transMgr.GetRemovesToDevice()));
    EXPECT_EQ(u"g-d1", m_transMgr.GetRemovesToDevice().GetAt(0)->GetGuid());
}

}  // namespace
}  // namespace halyard::testing
