/*
 * Answers a conflict between a PIM item and a device item with an outcome code. Four of the rules
 * return a constant through a shared helper and never look at the items; the merge rule compares
 * the two modification times. No rule changes an item or keeps state, so acting on the code is
 * left to the caller.
 */
#include "settings/ConflictResolutionSettings.h"

#include "infra/Logger.h"
#include "toolbox/XObject.h"

namespace halyard {

namespace {

constexpr const char* kAddToBoth = "engine.syncsession.settings.addtoboth";
constexpr const char* kNone = "engine.syncsession.settings.none";
constexpr const char* kKeepInDevice = "engine.syncsession.settings.keepindevice";
constexpr const char* kKeepInPC = "engine.syncsession.settings.keepinpc";
constexpr const char* kMerge = "engine.syncsession.settings.merge";
constexpr const char* kApply = "ApplyConflictResolutionRule";

// The item's last modification time in UTC; a missing time is the zero date.
CDateTime LastModifiedUtc(const CXObject& item) {
    CDateTime modified;
    // Both a failed read and an invalid date fall back to a fresh zero date, so a half-filled
    // value never reaches the comparison.
    if (!item.GetLastModified(modified, true) || !modified.IsValid()) {
        return CDateTime();
    }
    return modified;
}

// The outcome of a rule that always answers the same, with its entry and exit trace.
int32_t FixedOutcome(const char* category, int32_t outcome) {
    FunctionTracer trace(category, kApply);
    return outcome;
}

}  // namespace

CSettingsAddToBoth::CSettingsAddToBoth() {
    FunctionTracer trace(kAddToBoth, "CSettingsAddToBoth");
}

int32_t CSettingsAddToBoth::ApplyConflictResolutionRule(CSyncSessionContext*, CXObject*,
                                                        CXObject*) {
    // The arguments are unnamed because a fixed rule reads neither the context nor the items.
    return FixedOutcome(kAddToBoth, CONFLICT_BOTH_WIN);
}

CSettingsNone::CSettingsNone() {
    FunctionTracer trace(kNone, "CSettingsNone");
}

int32_t CSettingsNone::ApplyConflictResolutionRule(CSyncSessionContext*, CXObject*, CXObject*) {
    return FixedOutcome(kNone, CONFLICT_NO_ONE_WINS);
}

CSettingsKeepInDevice::CSettingsKeepInDevice() {
    FunctionTracer trace(kKeepInDevice, "CSettingsKeepInDevice");
}

int32_t CSettingsKeepInDevice::ApplyConflictResolutionRule(CSyncSessionContext*, CXObject*,
                                                           CXObject*) {
    return FixedOutcome(kKeepInDevice, CONFLICT_DEVICE_WINS);
}

CSettingsKeepInPC::CSettingsKeepInPC() {
    FunctionTracer trace(kKeepInPC, "CSettingsKeepInPC");
}

int32_t CSettingsKeepInPC::ApplyConflictResolutionRule(CSyncSessionContext*, CXObject*, CXObject*) {
    return FixedOutcome(kKeepInPC, CONFLICT_PIM_WINS);
}

CSettingsMerge::CSettingsMerge() {
    FunctionTracer trace(kMerge, "CSettingsMerge");
}

// Unlike the fixed rules this one dereferences both items, so neither may be null.
int32_t CSettingsMerge::ApplyConflictResolutionRule(CSyncSessionContext*, CXObject* pimItem,
                                                    CXObject* deviceItem) {
    FunctionTracer trace(kMerge, kApply);
    // With PIM at 10:00 and device at 09:59 UTC the PIM wins; with the times swapped the device
    // wins. If both times are missing, two zero dates compare equal and `>=` gives the PIM the
    // tie.
    return LastModifiedUtc(*pimItem) >= LastModifiedUtc(*deviceItem) ? CONFLICT_PIM_WINS
                                                                     : CONFLICT_DEVICE_WINS;
}

}  // namespace halyard
