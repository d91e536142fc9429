/*
 * Checks how an object container orders, finds, removes and owns its entries, using contacts whose
 * UID is a number so that an expected order reads as a list of integers. The fixture creates the
 * contacts and keeps ownership, while the containers under test hold plain pointers to them.
 * Sorting, sorted insertion and both searches go through a comparer that the container takes over,
 * so tests swap in comparers that count calls, match everything or record their arguments.
 * Bisection relies on sorted entries, which is why a comparer is installed after plain adds and
 * before a sorted lookup.
 */
#include "session/ObjectContainer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "toolbox/XObject.h"

namespace halyard {
namespace {

// Orders items by the number in their UID; counts its calls.
class UidComparer : public CXObjectComparer {
public:
    explicit UidComparer(int* calls = nullptr) : m_calls(calls) {}
    int Compare(CXObject* first, CXObject* second) override {
        if (m_calls) {
            ++*m_calls;
        }
        // The sign carries the order: 3 against 5 gives -2, so 3 comes first. The small numbers
        // used here keep the subtraction from overflowing.
        return Number(first) - Number(second);
    }
    static int Number(const CXObject* item) {
        Text uid;
        item->GetUID(uid);
        return static_cast<int>(TextToInt(uid));
    }

private:
    // Borrowed and may be null, which turns counting off; the counter must outlive every
    // comparison made through the container.
    int* m_calls;
};

// Every pair compares equal.
class EqualComparer : public CXObjectComparer {
public:
    int Compare(CXObject*, CXObject*) override { return 0; }
};

class ObjectContainerTest : public ::testing::Test {
protected:
    // The returned pointer stays valid when the vector grows, because only the unique_ptr moves
    // and not the item. Items live until the fixture is destroyed, after the containers local to a
    // test body.
    CXObject* Item(int number) {
        auto item = CreateXObject(XCARD);
        item->SetUID(ToText(number));
        m_owned.push_back(std::move(item));
        return m_owned.back().get();
    }
    static std::vector<int> Numbers(const CObjectContainer& c) {
        std::vector<int> numbers;
        for (int32_t i = 0; i < c.GetCount(); ++i) {
            numbers.push_back(UidComparer::Number(c.GetAt(i)));
        }
        return numbers;
    }

    std::vector<std::unique_ptr<CXObject>> m_owned;
};

TEST_F(ObjectContainerTest, AddAppendsAndReturnsIndex) {
    CObjectContainer c;
    EXPECT_STREQ("CObjectContainer", c.GetRuntimeClassName());
    EXPECT_EQ(0, c.Add(Item(5)));
    EXPECT_EQ(1, c.Add(Item(3)));
    EXPECT_EQ((std::vector<int>{5, 3}), Numbers(c));
}

TEST_F(ObjectContainerTest, InsertSortedKeepsAscendingOrder) {
    CObjectContainer c;
    c.SetComparer(std::make_unique<UidComparer>());
    EXPECT_EQ(0, c.InsertSorted(Item(5)));  // empty: appends
    // The values land at the front (1, 0), in the middle (3, 7) and at the end (9, 10). The 10
    // also shows that the order is numeric, since as text it would come before 3.
    for (int n : {1, 9, 3, 7, 0, 10}) {
        c.InsertSorted(Item(n));
    }
    EXPECT_EQ((std::vector<int>{0, 1, 3, 5, 7, 9, 10}), Numbers(c));
}

TEST_F(ObjectContainerTest, InsertSortedAmongEqualEntriesTakesFirstMiddle) {
    CObjectContainer c;
    c.SetComparer(std::make_unique<EqualComparer>());  // installed while empty: nothing sorted
    for (int n : {1, 2, 3, 4}) {
        c.Add(Item(n));
    }
    // The first probe is (0 + 3) / 2 = 1 and matches.
    EXPECT_EQ(1, c.InsertSorted(Item(99)));
    EXPECT_EQ((std::vector<int>{1, 99, 2, 3, 4}), Numbers(c));
}

TEST_F(ObjectContainerTest, SetComparerSortsAndNullKeepsTheOldOne) {
    CObjectContainer c;
    for (int n : {4, 2, 8, 6, 1}) {
        c.Add(Item(n));
    }
    c.SetComparer(nullptr);  // no comparer at all: the order stays
    EXPECT_EQ((std::vector<int>{4, 2, 8, 6, 1}), Numbers(c));
    int calls = 0;
    c.SetComparer(std::make_unique<UidComparer>(&calls));
    EXPECT_EQ((std::vector<int>{1, 2, 4, 6, 8}), Numbers(c));
    EXPECT_GT(calls, 0);
    c.Add(Item(0));  // Add does not keep the order
    EXPECT_EQ(0, UidComparer::Number(c.GetAt(5)));
    // Reset so that the next check counts the second sort alone.
    calls = 0;
    c.SetComparer(nullptr);  // re-sorts with the installed comparer
    EXPECT_GT(calls, 0);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 4, 6, 8}), Numbers(c));
}

TEST_F(ObjectContainerTest, SortHandlesDuplicatesAndLargeInputs) {
    CObjectContainer c;
    std::vector<int> expected;
    for (int i = 0; i < 500; ++i) {
        // 7919 % 97 is 62, so the sequence starts 0, 62, 27. As 97 is prime, each run of 97 steps
        // visits every remainder once, and 500 items hold each number five or six times in
        // scattered order.
        const int n = (i * 7919) % 97;
        c.Add(Item(n));
        expected.push_back(n);
    }
    std::sort(expected.begin(), expected.end());
    c.SetComparer(std::make_unique<UidComparer>());
    EXPECT_EQ(expected, Numbers(c));
}

TEST_F(ObjectContainerTest, FindSortedAndFindFirst) {
    CObjectContainer c;
    for (int n : {9, 3, 5, 1, 7}) {
        c.Add(Item(n));
    }
    c.SetComparer(std::make_unique<UidComparer>());
    for (int n : {1, 3, 5, 7, 9}) {
        SCOPED_TRACE(n);
        // A separate object with the same UID, so a hit proves that the lookup matches through the
        // comparer and not by address.
        CXObject* probe = Item(n);
        ASSERT_NE(nullptr, c.FindSorted(probe));
        EXPECT_EQ(n, UidComparer::Number(c.FindSorted(probe)));
        EXPECT_EQ(n, UidComparer::Number(c.FindFirst(probe)));
    }
    EXPECT_EQ(nullptr, c.FindSorted(Item(4)));
    EXPECT_EQ(nullptr, c.FindFirst(Item(4)));
    EXPECT_EQ(nullptr, c.FindFirst(Item(1), 1));  // 1 sits at index 0
    CObjectContainer empty;
    EXPECT_EQ(nullptr, empty.FindSorted(Item(1)));
}

TEST_F(ObjectContainerTest, ScanPassesSearchedItemSecondAndBisectionFirst) {
    struct Recorder : CXObjectComparer {
        std::vector<std::pair<CXObject*, CXObject*>> calls;
        int Compare(CXObject* a, CXObject* b) override {
            calls.emplace_back(a, b);
            // Never reporting a match makes each search run to its end, which with one entry is a
            // single comparison.
            return 1;
        }
    };
    CObjectContainer c;
    CXObject* entry = Item(1);
    c.Add(entry);
    auto recorder = std::make_unique<Recorder>();
    // The container takes the comparer over, so this pointer is good only while that comparer
    // stays installed.
    Recorder* r = recorder.get();
    c.SetComparer(std::move(recorder));
    CXObject* probe = Item(2);
    c.FindFirst(probe);
    c.FindSorted(probe);
    // Two calls in total also show that installing the comparer on a single entry compared
    // nothing. The argument order matters to a comparer that treats its two sides differently.
    ASSERT_EQ(2u, r->calls.size());
    EXPECT_EQ(std::make_pair(entry, probe), r->calls[0]);
    EXPECT_EQ(std::make_pair(probe, entry), r->calls[1]);
}

TEST_F(ObjectContainerTest, RemoveTakesFirstOccurrenceOnly) {
    CObjectContainer c;
    CXObject* a = Item(1);
    CXObject* b = Item(2);
    c.Add(a);
    c.Add(b);
    c.Add(a);
    EXPECT_EQ(a, c.Remove(a));
    ASSERT_EQ(2, c.GetCount());
    EXPECT_EQ(b, c.GetAt(0));
    // The second a has moved from index 2 to 1.
    EXPECT_EQ(a, c.GetAt(1));
    EXPECT_EQ(nullptr, c.Remove(Item(3)));
    // Taking the last entry first leaves index 0 valid for the next call.
    EXPECT_EQ(a, c.RemoveAt(1));
    EXPECT_EQ(b, c.RemoveAt(0));
    EXPECT_EQ(nullptr, c.RemoveAt(0));  // empty
}

TEST(ObjectContainerOwnership, OwningContainerDeletesItsItemsReferenceOnlyDoesNot) {
    auto item = CreateXObject(XNOTE);
    CXObject* raw = item.get();
    {
        CObjectContainer refs(1);
        refs.Add(raw);
        refs.DeleteAll();  // refers only: nothing deleted
        EXPECT_TRUE(refs.IsEmpty());
    }
    CObjectContainer owner(0, 0, 0);  // capacity and growth below 1 use the defaults
    // Ownership passes here and item becomes null; raw is kept to check that the same object is
    // stored.
    owner.Add(std::move(item));
    EXPECT_EQ(raw, owner.GetAt(0));
    // The owner deletes the item when destroyed; the sanitizer build reports a leak or a
    // double delete otherwise.
}

}  // namespace
}  // namespace halyard
