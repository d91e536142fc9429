#include "sync/ContentMatchIndex.h"

#include <gtest/gtest.h>

#include "SyncTestItems.h"
#include "session/ComparerXObjectFullSync.h"
#include "session/ObjectContainer.h"
#include "toolbox/XCard.h"

namespace halyard {
namespace {

using testing::CapEntry;
using testing::MakeContext;
using testing::MakeItem;

// The index finds what the front-to-back scan finds, for every probe, also after entries left
// the container.
void ExpectSameAsScan(const std::vector<CapEntry>& caps, bool keyed) {
    auto context = MakeContext(XCARD, caps);
    const Text given[] = {u"Ann", u" Ann", u"Bob", u"ann", u""};
    const Text family[] = {u"Lee", u"Lee ", u"", u"Kim"};
    const Text phones[] = {u"030 1", u"0301", u"030 2"};
    std::vector<std::unique_ptr<CXObject>> pimItems;
    CObjectContainer container(1);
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
    const CComparerXObjectFullSync keyer(context.get());
    CContentMatchIndex index(container, keyer, XCARD);
    EXPECT_EQ(keyed, index.IsKeyed());

    std::vector<std::unique_ptr<CXObject>> probes;
    for (const Text& g : given) {
        for (const Text& p : {Text(u"0301"), Text(u"0309")}) {
            probes.push_back(MakeItem(XCARD, XORIGIN_DEVICE,
                                      {{CXCard::PARAM_NAME_GIVEN, {g}},
                                       {CXCard::PARAM_NAME_FAMILY, {u"Lee"}},
                                       {CXCard::PARAM_HOME_PHONE, {p}}}));
        }
    }
    int matches = 0;
    for (int round = 0; round < 3; ++round) {
        for (const auto& probe : probes) {
            CXObject* scanned = container.FindFirst(probe.get());
            EXPECT_EQ(scanned, index.FindFirst(probe.get()));
            matches += scanned != nullptr ? 1 : 0;
            if (scanned != nullptr && round > 0) {
                container.Remove(scanned);  // later probes must skip what left
            }
        }
    }
    EXPECT_GT(matches, 0);
}

TEST(ContentMatchIndexTest, FindsTheScansFirstMatchWithTheNameCheck) {
    ExpectSameAsScan({{CXCard::PARAM_NAME_GIVEN, 1, 50},
                      {CXCard::PARAM_NAME_FAMILY, 1, 50},
                      {CXCard::PARAM_HOME_PHONE, 1, 50}},
                     true);
}

TEST(ContentMatchIndexTest, ScansWithoutTheNameCheck) {
    ExpectSameAsScan({{CXCard::PARAM_NAME_GIVEN, 1, 50, 2},
                      {CXCard::PARAM_NAME_FAMILY, 1, 50},
                      {CXCard::PARAM_HOME_PHONE, 1, 50}},
                     false);
}

TEST(ContentMatchIndexTest, NamesOnlyInTheNameCheckStillGroupTrimmedAndCut) {
    // Name values that the walk does not compare (the PIM keeps them 0 times): blanks at the ends
    // and characters after the 29th do not split a group.
    ExpectSameAsScan({{CXCard::PARAM_NAME_GIVEN, 0, 50},
                      {CXCard::PARAM_NAME_FAMILY, 0, 50},
                      {CXCard::PARAM_HOME_PHONE, 1, 50}},
                     true);
}

}  // namespace
}  // namespace halyard
