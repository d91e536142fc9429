// The session policy per object type: conflict rule and filter lists by sync type, settings and
// the device's calendar range in the capability manager.

#include "settings/SyncSessionSettings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "infra/Logger.h"
#include "session/SyncSessionContext.h"
#include "settings/GeneralSyncBehaviourSettings.h"
#include "support/CapabilityDocumentFixture.h"
#include "support/LogCapture.h"
#include "support/TempEnvironment.h"
#include "toolbox/XObject.h"

namespace halyard {
namespace {

using Names = std::vector<std::string>;

// A sync controller that knows the device under a capability id.
class Controller : public ISyncControllerDevice {
public:
    explicit Controller(Text id) : m_id(std::move(id)) {}
    HRESULT GetCapabilityId(Text* id) override {
        *id = m_id;
        return S_OK;
    }
    HRESULT AddDataLine(const Text&) override { return S_OK; }
    HRESULT AddErrorLine(const Text&) override { return S_OK; }

private:
    Text m_id;
};

class Locator : public ISyncControllerLocator {
public:
    explicit Locator(Text id) : m_id(std::move(id)) {}
    // The requested device id is ignored: every lookup yields a new controller with the same
    // capability id, so the id given to Context alone decides which capabilities are found.
    std::shared_ptr<ISyncControllerDevice> GetDevice(const Text&) override {
        return std::make_shared<Controller>(m_id);
    }

private:
    Text m_id;
};

// A missing list gives the same result as an empty one, so comparisons built on this can't tell
// the two apart.
Names FilterNames(const CFilterSettingsComposite* list) {
    Names names;
    for (int32_t i = 0; list != nullptr && i < list->GetCount(); ++i) {
        names.push_back(list->GetAt(i)->GetRuntimeClassName());
    }
    return names;
}

struct PolicyCase {
    const char* name;
    int32_t type;
    bool fullSync;
    // Only the keys listed here are set; for the others the policy works with their defaults.
    std::vector<std::pair<const char16_t*, const char16_t*>> settings;
    const char16_t* capabilityId;
    // The filter names are compared in order, because the filters run one after another on the
    // same lists.
    Names pre;
    const char* rule;
    Names post;
};

class Policy : public CapabilityManagerTest {
protected:
    void TearDown() override {
        // The locator is set through a free function and outlives the test object, so it has to be
        // cleared, or the next test would still find this one's device.
        SetSyncControllerLocator(nullptr);
        CapabilityManagerTest::TearDown();
    }
    // A context of a session for the device known to the capability manager as `capabilityId`.
    std::unique_ptr<CSyncSessionContext> Context(const Text& capabilityId, int32_t type,
                                                 bool fullSync) {
        SetSyncControllerLocator(std::make_shared<Locator>(capabilityId));
        auto context = std::make_unique<CSyncSessionContext>(1);
        context->SetDeviceId(u"DEV-1");
        context->SetFullSync(type, fullSync);
        return context;
    }

    testing::TempEnvironment m_env;
    testing::LogCapture m_logs;
};

class PolicyTable : public Policy, public ::testing::WithParamInterface<PolicyCase> {};

// The policy reads its settings while it is being created, so they must be in the context before
// CreateSyncSettings runs.
TEST_P(PolicyTable, ChoosesRuleAndFilters) {
    const PolicyCase& c = GetParam();
    auto context = Context(c.capabilityId, c.type, c.fullSync);
    for (const auto& [name, value] : c.settings) {
        context->GetSettings().SetValue(name, value);
    }
    std::unique_ptr<CSyncSessionSettings> policy = CreateSyncSettings(c.type, context.get());
    // A null policy ends the test here, as everything after it uses the pointer; the captured log
    // is printed to show why creation failed.
    ASSERT_NE(nullptr, policy) << m_logs.Dump();
    EXPECT_EQ(c.pre, FilterNames(policy->GetPreSynchronisationFilters()));
    ASSERT_NE(nullptr, policy->GetConflictSettings());
    EXPECT_STREQ(c.rule, policy->GetConflictSettings()->GetRuntimeClassName());
    EXPECT_EQ(c.post, FilterNames(policy->GetPostSynchronisationFilters()));
    // The rule is also logged when it is set, which ties the object found above to the line a
    // reader of the log would see.
    EXPECT_TRUE(m_logs.Contains(std::string("SetConflictSettings ") + c.rule,
                                "engine.syncsession.syncsessionsettings"));
}

// These are the names that GetRuntimeClassName returns, not always the class names.
// CNoUserDeletedToDeviceSetting reports CFilterSetting, so that is the text to expect for it.
const char* const kRange = "CPimDateOutsideDeviceDateRangeSetting";
const char* const kUnchanged = "CRemoveUpdateFromPimIfUnchangedSetting";
const char* const kNoUserDeleted = "CFilterSetting";
const char* const kSetUid = "CSetUidInAddToDeviceSetting";
const char* const kCalendar = "CFilterSettingCalendar";
const char* const kClean = "CFilterCalendarCleanDevice";

// ConflictRes selects the rule in a fast sync: 0 merge, 1 add to both, 2 none, 3 keep the PC, 4
// keep the device. In a full sync FullSyncType decides instead (0 merge, 1 PC, 2 device), adds its
// own filter and leaves out the one for user deletions. That filter stands before
// CSetUidInAddToDeviceSetting for a reason: it can turn an update for the device into a removal in
// the PIM, and the UID must be that of the final target. The range filter appears only for events
// whose device has a calendar range.
INSTANTIATE_TEST_SUITE_P(
    Table, PolicyTable,
    ::testing::Values(
        PolicyCase{"EventFullSyncKeepInPc",
                   XEVENT,
                   true,
                   {{u"FullSyncType", u"1"}, {u"ConflictRes", u"4"}},
                   u"nokia-6630",
                   {kRange, kUnchanged},
                   "CSettingsKeepInPC",
                   {"CFullSyncKeepInPCSetting", kSetUid, kCalendar, kClean}},
        PolicyCase{"EventFastSyncWithDeviceRange",
                   XEVENT,
                   false,
                   {{u"ConflictRes", u"2"}},
                   u"nokia-6630",
                   {kRange, kUnchanged, kNoUserDeleted},
                   "CSettingsNone",
                   {kSetUid, kCalendar, kClean}},
        PolicyCase{"EventOfADeviceWithoutCalendarRange",
                   XEVENT,
                   false,
                   {{u"ConflictRes", u"3"}},
                   u"no-calendar",
                   {kUnchanged, kNoUserDeleted},
                   "CSettingsKeepInPC",
                   {kSetUid, kCalendar, kClean}},
        // Ids that would change the query if spliced into it find nothing.
        PolicyCase{"QuotesInTheCapabilityId",
                   XEVENT,
                   false,
                   {},
                   u"\"] | //device[@uid=\"nokia-6630",
                   {kUnchanged, kNoUserDeleted},
                   "CSettingsMerge",
                   {kSetUid, kCalendar, kClean}},
        PolicyCase{"XPathSyntaxInTheCapabilityId",
                   XEVENT,
                   true,
                   {},
                   u"nokia-6630' or '1'='1",
                   {kUnchanged},
                   "CSettingsMerge",
                   {"CFullSyncMergeSetting", kSetUid, kCalendar, kClean}},
        PolicyCase{"TaskFastSyncAllTodos",
                   XTODO,
                   false,
                   {{u"ToDoSyncAll", u"1"}, {u"DeleteTodoInPim", u"1"}, {u"ConflictRes", u"1"}},
                   u"nokia-6630",
                   {kUnchanged, kNoUserDeleted},
                   "CSettingsAddToBoth",
                   {kSetUid}},
        PolicyCase{"TaskFastSyncPendingOnly",
                   XTODO,
                   false,
                   {},
                   u"nokia-6630",
                   {kUnchanged, kNoUserDeleted},
                   "CSettingsMerge",
                   {kSetUid, "CDeleteNonePendingTodoInDeviceSetting"}},
        PolicyCase{
            "TaskFullSyncKeepInDevice",
            XTODO,
            true,
            {{u"FullSyncType", u"2"}, {u"DeleteTodoInPim", u"0"}},
            u"",
            {kUnchanged},
            "CSettingsKeepInDevice",
            {"CFullSyncKeepInDeviceSetting", kSetUid, "CDeleteNonePendingTodoInDeviceSetting"}},
        PolicyCase{"ContactFastSyncNoDeleteInPim",
                   XCARD,
                   false,
                   {{u"DeleteContactInPim", u"0"}, {u"ConflictRes", u"4"}},
                   u"",
                   {kUnchanged, kNoUserDeleted},
                   "CSettingsKeepInDevice",
                   {"CNoDeleteInPimSetting", kSetUid}},
        PolicyCase{"ContactFullSyncIgnoresDeleteInPim",
                   XCARD,
                   true,
                   {{u"DeleteContactInPim", u"0"}},
                   u"",
                   {kUnchanged},
                   "CSettingsMerge",
                   {"CFullSyncMergeSetting", kSetUid}},
        PolicyCase{"NoteFastSyncUndefinedFullSyncTypeIsNotRead",
                   XNOTE,
                   false,
                   {{u"FullSyncType", u"7"}},
                   u"",
                   {kUnchanged, kNoUserDeleted},
                   "CSettingsMerge",
                   {kSetUid}}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return info.param.name; });

// Goes through all defined ConflictRes values with FullSyncType 1. Without the override, 0 would
// give merge and 4 would keep the device; in a full sync each must end up keeping the PC.
TEST_F(Policy, FullSyncRuleWhateverConflictResSays) {
    for (const char16_t* conflictRes : {u"0", u"1", u"2", u"3", u"4"}) {
        // Names the value in a failure message, as all five rounds share the same checks.
        SCOPED_TRACE(ToUtf8(conflictRes));
        // A new context per round keeps the settings of one value from reaching the next.
        auto context = Context(u"nokia-6630", XEVENT, true);
        context->GetSettings().SetValue(u"FullSyncType", u"1");
        context->GetSettings().SetValue(u"ConflictRes", conflictRes);
        std::unique_ptr<CSyncSessionSettings> policy = CreateSyncSettings(XEVENT, context.get());
        ASSERT_NE(nullptr, policy);
        EXPECT_STREQ("CSettingsKeepInPC", policy->GetConflictSettings()->GetRuntimeClassName());
    }
}

struct UndefinedCase {
    const char* name;
    bool fullSync;
    const char16_t* conflictRes;
    const char16_t* fullSyncType;
    // Part of the expected warning, searched as a substring, so a case may give just the portion
    // that matters to it.
    const char* line;
    const char* rule;            // the rule of the default value
    // Null in a fast sync, where no such filter is added; the test then skips the comparison of
    // the later filters.
    const char* fullSyncFilter;  // the full-sync filter, in a full sync
};

class UndefinedPolicy : public Policy, public ::testing::WithParamInterface<UndefinedCase> {};

// An undefined value counts as a missing one: the key's default (merge) with a warning line.
TEST_P(UndefinedPolicy, FallsBackToTheDefault) {
    const UndefinedCase& c = GetParam();
    auto context = Context(u"", XCARD, c.fullSync);
    // Both keys are set in every case, so the warning can be traced to the one that is out of
    // range.
    context->GetSettings().SetValue(u"ConflictRes", c.conflictRes);
    context->GetSettings().SetValue(u"FullSyncType", c.fullSyncType);
    std::unique_ptr<CSyncSessionSettings> policy = CreateSyncSettings(XCARD, context.get());
    ASSERT_NE(nullptr, policy);
    EXPECT_STREQ(c.rule, policy->GetConflictSettings()->GetRuntimeClassName());
    if (c.fullSyncFilter != nullptr) {
        EXPECT_EQ((Names{c.fullSyncFilter, kSetUid}),
                  FilterNames(policy->GetPostSynchronisationFilters()));
    }
    const auto lines = m_logs.Find(c.line, "engine.syncsession.syncsessionsettings");
    // The warning must appear exactly once, even in a full sync, where the rule is chosen in two
    // steps.
    ASSERT_EQ(1u, lines.size()) << m_logs.Dump();
    EXPECT_EQ(log::LEVEL_WARNING, lines[0].level);
    // Checks every line that mentions an undefined value, not just the expected one, so none may
    // be logged at another level.
    for (const auto& line : m_logs.Find("Undefined")) {
        EXPECT_EQ(log::LEVEL_WARNING, line.level);
    }
}

// Values outside the range on either side, such as 5 and -1, lead to merge. The second case shows
// that the fallback is not always the final rule: ConflictRes 5 is reported, but the valid
// FullSyncType 1 then chooses to keep the PC. In the last case it is FullSyncType 3 that falls
// back, so both the rule and the full-sync filter are those of merge.
INSTANTIATE_TEST_SUITE_P(
    Table, UndefinedPolicy,
    ::testing::Values(
        UndefinedCase{"ConflictResFiveFastSync", false, u"5", u"0",
                      "Undefined conflict settings! ConflictRes 5 is not defined; the default 0 "
                      "(merge) is used.",
                      "CSettingsMerge", nullptr},
        // The fast-sync rule is chosen before the full-sync branch, which then decides.
        UndefinedCase{"ConflictResFiveFullSync", true, u"5", u"1", "Undefined conflict settings!",
                      "CSettingsKeepInPC", "CFullSyncKeepInPCSetting"},
        UndefinedCase{"NegativeConflictRes", false, u"-1", u"0", "ConflictRes -1 is not defined",
                      "CSettingsMerge", nullptr},
        UndefinedCase{"FullSyncTypeThree", true, u"0", u"3",
                      "Undefined fullsync settings! FullSyncType 3 is not defined; the default 0 "
                      "(merge) is used.",
                      "CSettingsMerge", "CFullSyncMergeSetting"}),
    [](const ::testing::TestParamInfo<UndefinedCase>& info) { return info.param.name; });

// The device id is one that gets a range filter elsewhere, so its absence here comes from the
// failing factory alone. The policy is still created with its other two filters, and the failure
// is only logged.
TEST_F(Policy, CapabilityManagerThatCannotBeCreatedOnlyLeavesOutTheRangeFilter) {
    SetCapabilityManagerFactoryForTests(
        [](std::unique_ptr<ICapabilityManager>*) { return static_cast<HRESULT>(E_FAIL); });
    auto context = Context(u"nokia-6630", XEVENT, false);
    std::unique_ptr<CSyncSessionSettings> policy = CreateSyncSettings(XEVENT, context.get());
    ASSERT_NE(nullptr, policy);
    EXPECT_EQ((Names{kUnchanged, kNoUserDeleted}),
              FilterNames(policy->GetPreSynchronisationFilters()));
    EXPECT_TRUE(m_logs.Contains("Exception: ", "capman.syncengine"));
}

// The table only checks that the range filter is present; this test checks that the limits in it
// are those the capability manager holds for the device.
TEST_F(Policy, RangeFilterCarriesTheDevicesDates) {
    auto context = Context(u"nokia-6630", XEVENT, false);
    std::unique_ptr<CSyncSessionSettings> policy = CreateSyncSettings(XEVENT, context.get());
    ASSERT_NE(nullptr, policy);
    // Index 0 relies on the range filter being added before the others. If another filter came
    // first, the cast would give null and the next check would stop the test before the dates are
    // read.
    const auto* range = dynamic_cast<const CPimDateOutsideDeviceDateRangeSetting*>(
        policy->GetPreSynchronisationFilters()->GetAt(0));
    ASSERT_NE(nullptr, range);
    EXPECT_EQ(u"20000101T000000Z", range->GetDeviceStartDate());
    EXPECT_EQ(u"20201231T235959Z", range->GetDeviceEndDate());
}

// The returned policy is dropped at once because the lines are written while the filters are being
// added, before any of them is applied.
TEST_F(Policy, FiltersAreAnnouncedAsTheyAreAdded) {
    auto context = Context(u"", XCARD, false);
    CreateSyncSettings(XCARD, context.get());
    const char* category = "engine.FilterSettingComposite";
    // One sequence covers both lists: the two filters that run before synchronisation are added
    // first, then the one that runs after it. The comparison is exact, so an additional filter or
    // another order fails.
    EXPECT_EQ((std::vector<std::string>{"AddFilter CRemoveUpdateFromPimIfUnchangedSetting",
                                        "AddFilter CFilterSetting",
                                        "AddFilter CSetUidInAddToDeviceSetting"}),
              m_logs.Messages(category));
    EXPECT_TRUE(m_logs.Contains("CreateSyncSettings: Fast sync"));
}

}  // namespace
}  // namespace halyard
