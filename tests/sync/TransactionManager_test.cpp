/*
 * Drives CTransactionManager through its inserts, transfers, ignores and moves, and checks after
 * each step which containers hold the item. The fixture keeps one manager; Insert hands it an item
 * and returns a raw pointer, and Where turns that pointer into the list of container names the
 * tests compare. An item is filed by an insert first, since transfers and ignores then act on
 * where it lies. AllItems holds an item through each of these steps, which is what keeps the raw
 * pointers usable. The last two tests build their own managers to check item lifetime and the
 * comparers set at construction.
 */
#include "session/TransactionManager.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/LogCapture.h"
#include "toolbox/XObject.h"

namespace halyard {
namespace {

std::unique_ptr<CXObject> MakeCard(const char16_t* uid) {
    auto item = CreateXObject(XCARD);
    item->SetUID(uid);
    return item;
}

class TransactionManagerTest : public ::testing::Test {
protected:
    // No comparers: the manager's moves do not depend on them.
    CTransactionManager tm{nullptr, nullptr, nullptr};

    // Takes the insert method as a member pointer so that a table of cases can drive it. The raw
    // pointer is read before the move, because the unique_ptr is null afterwards; it stays good
    // for as long as the manager keeps the item.
    CXObject* Insert(void (CTransactionManager::*insert)(std::unique_ptr<CXObject>),
                     const char16_t* uid) {
        auto item = MakeCard(uid);
        CXObject* raw = item.get();
        (tm.*insert)(std::move(item));
        return raw;
    }

    // The containers that hold `item`, by name.
    std::vector<std::string> Where(const CXObject* item) {
        // Row order fixes the order of the returned names, so an expected list must follow it:
        // UpdatedFromPim_Luid comes before UpdatedFromPim_Data. AllItems is left out and checked
        // separately below, so an item in no working container yields an empty list.
        const std::pair<const char*, CObjectContainer*> all[] = {
            {"RemovedFromDevice", &tm.GetRemovedFromDevice()},
            {"FailedFromDevice", &tm.GetFailedFromDevice()},
            {"UpdatedFromDevice", &tm.GetUpdatedFromDevice()},
            {"RemovedFromPim", &tm.GetRemovedFromPim()},
            {"FailedFromPim", &tm.GetFailedFromPim()},
            {"UpdatedFromPim_Luid", &tm.GetUpdatedFromPim_Luid()},
            {"UpdatedFromPim_Data", &tm.GetUpdatedFromPim_Data()},
            {"LastSyncItems", &tm.GetLastSyncItems()},
            {"UpdatesToDevice", &tm.GetUpdatesToDevice()},
            {"RemovesToDevice", &tm.GetRemovesToDevice()},
            {"UpdatesToPim", &tm.GetUpdatesToPim()},
            {"RemovesToPim", &tm.GetRemovesToPim()},
        };
        std::vector<std::string> names;
        for (const auto& [name, container] : all) {
            if (container->Contains(item)) {
                names.push_back(name);
            }
        }
        EXPECT_TRUE(tm.GetAllItems().Contains(item)) << "every item stays in AllItems";
        return names;
    }
    using V = std::vector<std::string>;
};

// Each row gives an insert method, the operation it must stamp on the item and the full list of
// containers expected. Comparing the full list also proves that the item is in none of the others.
TEST_F(TransactionManagerTest, InsertionsSetOperationAndFileByContainer) {
    struct Case {
        void (CTransactionManager::*insert)(std::unique_ptr<CXObject>);
        int32_t operation;
        std::vector<std::string> where;
    };
    const Case cases[] = {
        {&CTransactionManager::InsertAddFromPim,
         XOPERATION_ADDED,
         {"UpdatedFromPim_Luid", "UpdatedFromPim_Data"}},
        {&CTransactionManager::InsertUpdateFromPim,
         XOPERATION_UPDATED,
         {"UpdatedFromPim_Luid", "UpdatedFromPim_Data"}},
        {&CTransactionManager::InsertRemoveFromPim, XOPERATION_REMOVED, {"RemovedFromPim"}},
        {&CTransactionManager::InsertFailedItemFromPim, XOPERATION_FAILED, {"FailedFromPim"}},
        {&CTransactionManager::InsertAddFromDevice, XOPERATION_ADDED, {"UpdatedFromDevice"}},
        {&CTransactionManager::InsertUpdateFromDevice, XOPERATION_UPDATED, {"UpdatedFromDevice"}},
        {&CTransactionManager::InsertRemoveFromDevice, XOPERATION_REMOVED, {"RemovedFromDevice"}},
        {&CTransactionManager::InsertFailedItemFromDevice, XOPERATION_FAILED, {"FailedFromDevice"}},
        {&CTransactionManager::InserRemoveToDevice, XOPERATION_REMOVED, {"RemovesToDevice"}},
    };
    int index = 0;
    for (const Case& c : cases) {
        // A failure reports the zero-based row: 0 is InsertAddFromPim, 8 is InserRemoveToDevice.
        SCOPED_TRACE(index++);
        // Each row uses the same UID on the same manager, so the final count also shows that equal
        // UIDs do not replace one another.
        CXObject* item = Insert(c.insert, u"1");
        EXPECT_EQ(c.operation, item->GetOperation());
        EXPECT_EQ(c.where, Where(item));
    }
    // The operation is set beforehand because this insert, unlike those in the table, must leave
    // it alone.
    auto last = MakeCard(u"2");
    last->SetOperation(XOPERATION_IGNORED);
    CXObject* raw = last.get();
    tm.InsertItemFromLastSync(std::move(last));
    EXPECT_EQ(XOPERATION_IGNORED, raw->GetOperation());  // kept
    EXPECT_EQ(V{"LastSyncItems"}, Where(raw));
    // Nine table rows plus the last-sync item.
    EXPECT_EQ(10, tm.GetAllItems().GetCount());
}

TEST_F(TransactionManagerTest, TraceNamesAreTheOperationNames) {
    testing::LogCapture logs;
    Insert(&CTransactionManager::InserRemoveToDevice, u"1");
    EXPECT_TRUE(
        logs.Contains("InserRemoveToDevice invoked.", "engine.syncsession.transactionmanager"))
        << logs.Dump();
}

// The target depends on both direction and operation: adds and updates go to the other side's
// Updates container, removes to its Removes container.
TEST_F(TransactionManagerTest, TransfersMoveToTheOtherSidesOutput) {
    CXObject* pimUpdate = Insert(&CTransactionManager::InsertUpdateFromPim, u"1");
    CXObject* pimRemove = Insert(&CTransactionManager::InsertRemoveFromPim, u"2");
    CXObject* devAdd = Insert(&CTransactionManager::InsertAddFromDevice, u"3");
    CXObject* devRemove = Insert(&CTransactionManager::InsertRemoveFromDevice, u"4");

    EXPECT_TRUE(tm.TransferItem(pimUpdate, TRANSFER_PIM_TO_DEVICE));
    EXPECT_EQ(V{"UpdatesToDevice"}, Where(pimUpdate));  // left both PIM add/update lists
    EXPECT_TRUE(tm.GetUpdatedFromPim_Data().IsEmpty());
    EXPECT_TRUE(tm.TransferItem(pimRemove, TRANSFER_PIM_TO_DEVICE));
    EXPECT_EQ(V{"RemovesToDevice"}, Where(pimRemove));
    EXPECT_TRUE(tm.TransferItem(devAdd, TRANSFER_DEVICE_TO_PIM));
    EXPECT_EQ(V{"UpdatesToPim"}, Where(devAdd));
    EXPECT_TRUE(tm.TransferItem(devRemove, TRANSFER_DEVICE_TO_PIM));
    EXPECT_EQ(V{"RemovesToPim"}, Where(devRemove));
}

TEST_F(TransactionManagerTest, TransferFailures) {
    testing::LogCapture logs;
    CXObject* pimUpdate = Insert(&CTransactionManager::InsertUpdateFromPim, u"1");
    // An update can be transferred, so here it is the direction value 2 that is refused. A refused
    // transfer must leave the item in both PIM lists.
    EXPECT_FALSE(tm.TransferItem(pimUpdate, 2));
    // The inner parentheses keep the comma between the two names from splitting the macro's
    // arguments.
    EXPECT_EQ((V{"UpdatedFromPim_Luid", "UpdatedFromPim_Data"}), Where(pimUpdate));
    EXPECT_TRUE(logs.Contains("Unhandled operation. Aborting."));

    // Here the directions are valid and the failed operation is what is refused, both ways.
    CXObject* failed = Insert(&CTransactionManager::InsertFailedItemFromPim, u"2");
    EXPECT_FALSE(tm.TransferItem(failed, TRANSFER_PIM_TO_DEVICE));
    EXPECT_FALSE(tm.TransferItem(failed, TRANSFER_DEVICE_TO_PIM));
    EXPECT_EQ(V{"FailedFromPim"}, Where(failed));
}

TEST_F(TransactionManagerTest, IgnoresLeaveOnlyAllItems) {
    testing::LogCapture logs;
    CXObject* pimAdd = Insert(&CTransactionManager::InsertAddFromPim, u"1");
    tm.IgnoreItemFromPim(pimAdd);
    EXPECT_EQ(V{}, Where(pimAdd));
    EXPECT_TRUE(logs.Contains("Ignoring xobject from pim. Content = "));

    CXObject* devUpdate = Insert(&CTransactionManager::InsertUpdateFromDevice, u"2");
    CXObject* devRemove = Insert(&CTransactionManager::InsertRemoveFromDevice, u"3");
    tm.IgnoreItemFromDevice(devUpdate);
    tm.IgnoreItemFromDevice(devRemove);
    EXPECT_EQ(V{}, Where(devUpdate));
    EXPECT_EQ(V{}, Where(devRemove));
    // Counted rather than merely found, since one message would satisfy Contains even if the
    // second ignore logged nothing.
    EXPECT_EQ(2u, logs.Count("Ignoring xobject from device. Content = "));

    auto last = MakeCard(u"4");
    CXObject* lastRaw = last.get();
    tm.InsertItemFromLastSync(std::move(last));
    tm.IgnoreItemFromLastSync(lastRaw);
    EXPECT_EQ(V{}, Where(lastRaw));
    EXPECT_TRUE(logs.Contains("Ignoring xobject from last sync. Content = "));
}

TEST_F(TransactionManagerTest, IgnoringAFailedPimItemChangesNothingAndLogsNothing) {
    CXObject* failed = Insert(&CTransactionManager::InsertFailedItemFromPim, u"1");
    // Capture starts after the insertion, so only the two ignore calls are observed.
    testing::LogCapture logs;
    tm.IgnoreItemFromPim(failed);
    tm.IgnoreItemFromDevice(failed);
    EXPECT_EQ(V{"FailedFromPim"}, Where(failed));
    EXPECT_FALSE(logs.Contains("Ignoring xobject"));
}

TEST_F(TransactionManagerTest, MoveItemAppendsEvenWhenNotInSource) {
    auto item = MakeCard(u"1");
    CXObject* raw = item.get();
    // Adding straight to AllItems gives the item an owner without filing it anywhere else, so
    // RemovedFromPim does not hold it when the move names that as the source.
    tm.GetAllItems().Add(std::move(item));
    EXPECT_TRUE(tm.MoveItem(tm.GetRemovedFromPim(), tm.GetUpdatesToPim(), raw));
    EXPECT_EQ(V{"UpdatesToPim"}, Where(raw));
}

TEST(TransactionManagerOwnership, InsertedAndIgnoredItemIsDeletedOnceWithTheManager) {
    // Under the sanitizer build a double delete or a leak fails this test.
    auto tm = std::make_unique<CTransactionManager>(nullptr, nullptr, nullptr);
    auto item = CreateXObject(XTODO);
    CXObject* raw = item.get();
    tm->InsertAddFromPim(std::move(item));
    tm->IgnoreItemFromPim(raw);
    // Ignoring takes the item out of the working lists but does not free it; it is still counted
    // here and goes with the manager at reset.
    EXPECT_EQ(1, tm->GetAllItems().GetCount());
    tm.reset();
}

TEST(TransactionManagerComparers, InstalledAtConstruction) {
    // Only the identity of the comparers is checked, so the result of Compare does not matter.
    struct Fixed : CXObjectComparer {
        int Compare(CXObject*, CXObject*) override { return 0; }
    };
    auto luid = std::make_unique<Fixed>();
    auto data = std::make_unique<Fixed>();
    CXObjectComparer* luidRaw = luid.get();
    CXObjectComparer* dataRaw = data.get();
    CTransactionManager tm(nullptr, std::move(luid), std::move(data));
    EXPECT_EQ(luidRaw, tm.GetUpdatedFromPim_Luid().GetComparer());
    EXPECT_EQ(dataRaw, tm.GetUpdatedFromPim_Data().GetComparer());
    EXPECT_EQ(nullptr, tm.GetUpdatedFromDevice().GetComparer());
    // With the comparer arguments omitted, the manager supplies its own for both PIM lists;
    // passing nullptr explicitly, as the fixture does, is a different call.
    CTransactionManager withSessionComparers(nullptr);
    EXPECT_NE(nullptr, withSessionComparers.GetUpdatedFromPim_Luid().GetComparer());
    EXPECT_NE(nullptr, withSessionComparers.GetUpdatedFromPim_Data().GetComparer());
}

}  // namespace
}  // namespace halyard
