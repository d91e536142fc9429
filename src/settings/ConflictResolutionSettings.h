// Conflict rules: who wins when both sides changed the same item differently. The device setting
// "ConflictRes" chooses one rule per session and object type; the behaviour asks its session
// settings, which hand the question to the rule they hold.
#pragma once

#include <cstdint>

namespace halyard {

class CSyncSessionContext;
class CXObject;

// Outcome codes of ApplyConflictResolutionRule.
enum ConflictOutcome : int32_t {
    CONFLICT_BOTH_WIN = 0,
    CONFLICT_NO_ONE_WINS = 1,
    CONFLICT_DEVICE_WINS = 2,
    CONFLICT_PIM_WINS = 3,
};

// The rule interface. Rules hold no state.
class CConflictResolutionSettings {
public:
    CConflictResolutionSettings() = default;
    virtual ~CConflictResolutionSettings() = default;
    CConflictResolutionSettings(const CConflictResolutionSettings&) = delete;
    CConflictResolutionSettings& operator=(const CConflictResolutionSettings&) = delete;

    // The class name, as logged by SetConflictSettings.
    virtual const char* GetRuntimeClassName() const = 0;
    // The outcome (ConflictOutcome) for a PIM item and a device item that conflict.
    // REQUIRES: both items present.
    virtual int32_t ApplyConflictResolutionRule(CSyncSessionContext* context, CXObject* pimItem,
                                                CXObject* deviceItem) = 0;
};

// Always both win: each side keeps both versions as separate items.
class CSettingsAddToBoth : public CConflictResolutionSettings {
public:
    CSettingsAddToBoth();
    const char* GetRuntimeClassName() const override { return "CSettingsAddToBoth"; }
    int32_t ApplyConflictResolutionRule(CSyncSessionContext* context, CXObject* pimItem,
                                        CXObject* deviceItem) override;
};

// Always no one wins: neither side changes.
class CSettingsNone : public CConflictResolutionSettings {
public:
    CSettingsNone();
    const char* GetRuntimeClassName() const override { return "CSettingsNone"; }
    int32_t ApplyConflictResolutionRule(CSyncSessionContext* context, CXObject* pimItem,
                                        CXObject* deviceItem) override;
};

// Always the device wins.
class CSettingsKeepInDevice : public CConflictResolutionSettings {
public:
    CSettingsKeepInDevice();
    const char* GetRuntimeClassName() const override { return "CSettingsKeepInDevice"; }
    int32_t ApplyConflictResolutionRule(CSyncSessionContext* context, CXObject* pimItem,
                                        CXObject* deviceItem) override;
};

// Always the PIM wins.
class CSettingsKeepInPC : public CConflictResolutionSettings {
public:
    CSettingsKeepInPC();
    const char* GetRuntimeClassName() const override { return "CSettingsKeepInPC"; }
    int32_t ApplyConflictResolutionRule(CSyncSessionContext* context, CXObject* pimItem,
                                        CXObject* deviceItem) override;
};

// The later modification wins (UTC; a missing time counts as the zero date); a tie goes to the
// PIM.
class CSettingsMerge : public CConflictResolutionSettings {
public:
    CSettingsMerge();
    const char* GetRuntimeClassName() const override { return "CSettingsMerge"; }
    int32_t ApplyConflictResolutionRule(CSyncSessionContext* context, CXObject* pimItem,
                                        CXObject* deviceItem) override;
};

}  // namespace halyard
