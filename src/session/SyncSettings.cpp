/*
 * Holds one device's settings as two maps of named texts, one for the PIM and one for the sync,
 * and turns the texts into booleans and numbers on request. Load fills the maps from the database
 * and Store writes them back; until then the setters change memory only. Questions about an object
 * type find their setting names through one table, and a missing setting yields the default its
 * getter chose. Calendar and task full syncs are tied together after stored settings are read and
 * again before sync settings are written.
 */
#include "session/SyncSettings.h"

#include <limits>

#include "infra/Logger.h"
#include "platform/Registry.h"
#include "toolbox/XObject.h"

namespace halyard {

namespace {
constexpr const char* kCategory = "database.syncsettings";

// The three sync setting names that belong to one object type.
struct TypeKeys {
    int32_t type;
    const char16_t* sync;
    const char16_t* forceFullSync;
    const char16_t* deleteInPim;
};

// Rows are found by type, so their order doesn't matter, but the three names must stay in field
// order: all are plain strings, and the compiler would accept a swap.
constexpr TypeKeys kTypeKeys[] = {
    {XCARD, SETTING_SYNC_CONTACTS, SETTING_CONTACT_FORCE_FULL_SYNC, SETTING_DELETE_CONTACT_IN_PIM},
    {XTODO, SETTING_SYNC_TODO, SETTING_TODO_FORCE_FULL_SYNC, SETTING_DELETE_TODO_IN_PIM},
    {XEVENT, SETTING_SYNC_CALENDAR, SETTING_CALENDAR_FORCE_FULL_SYNC,
     SETTING_DELETE_CALENDAR_IN_PIM},
    {XNOTE, SETTING_SYNC_NOTES, SETTING_NOTE_FORCE_FULL_SYNC, SETTING_DELETE_NOTE_IN_PIM},
    {XMAIL, SETTING_SYNC_MAIL, SETTING_MAIL_FORCE_FULL_SYNC, SETTING_DELETE_MAIL_IN_PIM},
};

// The result points into the constant table and stays valid for the whole run; null means the type
// has no row.
const TypeKeys* FindTypeKeys(int32_t type) {
    for (const TypeKeys& keys : kTypeKeys) {
        if (keys.type == type) {
            return &keys;
        }
    }
    return nullptr;
}

void LogUnknownType() {
    log::Error(kCategory, "Unknown XObjectType. Could not decide if it should be synchronised.");
}

// The stored form of a boolean. GetBoolValue accepts exactly "1" as true, so the two must change
// together.
Text BoolText(bool value) {
    return value ? Text(u"1") : Text(u"0");
}
}  // namespace

// Both outputs are cleared first, so a value that is absent or isn't readable as a string comes
// back empty instead of keeping the caller's old text.
void GetDefaultAccount(Text& user, Text& password) {
    user.clear();
    password.clear();
    const RegistryStore store = RegistryStore::Load(RegistryStore::DefaultPath());
    if (const RegistryValue* value =
            store.FindValue(DEFAULT_ACCOUNT_KEY, DEFAULT_ACCOUNT_USER_VALUE)) {
        user = value->AsString().value_or(Text());
    }
    if (const RegistryValue* value =
            store.FindValue(DEFAULT_ACCOUNT_KEY, DEFAULT_ACCOUNT_PASSWORD_VALUE)) {
        password = value->AsString().value_or(Text());
    }
}

const char* GetSyncTypeName(int32_t objectType) {
    switch (objectType) {
        case XCARD:
            return "XCARD";
        case XTODO:
            return "XTODO";
        case XEVENT:
            return "XEVENT";
        case XNOTE:
            return "XNOTE";
        case XMAIL:
            return "XMAIL";
        default:
            return "UNKNOWN XTYPE";
    }
}

CSyncSettings::CSyncSettings() {
    FunctionTracer trace(kCategory, "CSyncSettings");
}

CSyncSettings::~CSyncSettings() {
    FunctionTracer trace(kCategory, "~CSyncSettings");
    ClearAllValues();
}

bool CSyncSettings::Load(const Text& deviceId) {
    FunctionTracer trace(kCategory, "Load(const CString& strDeviceId)");
    m_deviceId = deviceId;
    bool exists = false;
    if (FAILED(m_db.DeviceIdExists(m_deviceId, exists))) {
        log::Error(kCategory, "Failed to get device id from database.");
        return false;
    }
    if (!exists) {
        log::Debug(kCategory,
                   "DeviceId did not exist in database. No settings exists. Leaving all values "
                   "empty.");
        // An unknown device isn't an error: the flag makes Store create its device record before
        // writing settings.
        m_newDevice = true;
        return true;
    }
    m_newDevice = false;
    log::Info(kCategory, "Before ReadPimSettings.");
    if (FAILED(m_db.GetPimSettings(m_deviceId, m_pimSettings))) {
        return false;
    }
    log::Info(kCategory, "Before ReadSyncSettings.");
    if (FAILED(m_db.GetSyncSettings(m_deviceId, m_syncSettings))) {
        return false;
    }
    // Adjusts the loaded values in memory only; the database sees the result at the next Store.
    CoupleCalendarAndTasks();
    return true;
}

bool CSyncSettings::Store() {
    FunctionTracer trace(kCategory, "Store");
    // Without a device (its SyncReq named none) there is no record to write: an account row
    // without a device id would stay in the table for good.
    if (m_deviceId.empty()) {
        log::Error(kCategory, "Could not store sync settings, because deviceid was empty.");
        return false;
    }
    // A new device gets its record, with the default account, ahead of its settings. For a known
    // device this step is skipped, so its account isn't touched.
    if (m_newDevice) {
        Text user;
        Text password;
        GetDefaultAccount(user, password);
        if (FAILED(m_db.UpdateDeviceInfo(m_deviceId, Text(), u"none", user, password))) {
            return false;
        }
    }
    SettingsMap pimSettings;
    CopyPimSettingsTo(pimSettings);
    if (FAILED(m_db.SetPimSettings(m_deviceId, pimSettings))) {
        return false;
    }
    // Repeated here because setters may have changed one of the flags since Load. It has to run
    // before the copy, or the stored pair could disagree.
    CoupleCalendarAndTasks();
    SettingsMap syncSettings;
    CopySyncSettingsTo(syncSettings);
    return SUCCEEDED(m_db.SetSyncSettings(m_deviceId, syncSettings));
}

// If a synced calendar or task type is forced to full sync, the other is forced too when it is
// synced. With both synced, calendar "1" and tasks "0" become "1" and "1"; with tasks not synced,
// their flag stays "0". Flags are only raised here, never lowered, and a missing flag counts as
// not forced.
void CSyncSettings::CoupleCalendarAndTasks() {
    const bool cal = ShouldSync(XEVENT);
    const bool todo = ShouldSync(XTODO);
    bool calForce = false;
    bool todoForce = false;
    GetBoolValue(SETTING_CALENDAR_FORCE_FULL_SYNC, calForce, false);
    GetBoolValue(SETTING_TODO_FORCE_FULL_SYNC, todoForce, false);
    if ((cal && calForce) || (todo && todoForce)) {
        if (todo) {
            SetBoolValue(SETTING_TODO_FORCE_FULL_SYNC, true);
        }
        if (cal) {
            SetBoolValue(SETTING_CALENDAR_FORCE_FULL_SYNC, true);
        }
    }
}

void CSyncSettings::ClearAllValues() {
    FunctionTracer trace(kCategory, "ClearAllValues");
    m_pimSettings.clear();
    m_syncSettings.clear();
}

// Merges into the target: equal names are overwritten and other entries stay.
void CSyncSettings::CopySyncSettingsTo(SettingsMap& map) const {
    for (const auto& [name, value] : m_syncSettings) {
        map[name] = value;
    }
}

void CSyncSettings::CopyPimSettingsTo(SettingsMap& map) const {
    for (const auto& [name, value] : m_pimSettings) {
        map[name] = value;
    }
}

void CSyncSettings::GetValue(const Text& name, Text& value, const Text& defaultValue) const {
    const auto it = m_syncSettings.find(name);
    // The default covers only a missing name; a stored empty text is returned as it is.
    value = it == m_syncSettings.end() ? defaultValue : it->second;
}

void CSyncSettings::GetBoolValue(const Text& name, bool& value, bool defaultValue) const {
    Text text;
    GetValue(name, text, BoolText(defaultValue));
    // Any stored text other than "1", such as "true", reads as false even when the default is
    // true.
    value = text == u"1";
}

void CSyncSettings::GetIntValue(const Text& name, int32_t& value, int32_t defaultValue) const {
    Text text;
    GetValue(name, text, FormatText("%d", defaultValue));
    // Stored text without a leading number gives 0, not the default.
    value = ParseIntValue(text);
}

void CSyncSettings::SetBoolValue(const Text& name, bool value) {
    m_syncSettings[name] = BoolText(value);
}

void CSyncSettings::SetValue(const Text& name, const Text& value) {
    m_syncSettings[name] = value;
}

void CSyncSettings::SetPimValue(const Text& name, const Text& value) {
    m_pimSettings[name] = value;
}

// Reads an optional sign and the digits after it, then stops: "12abc" gives 12, "-5" gives -5, and
// "abc", "+-3" or an empty text gives 0.
int32_t CSyncSettings::ParseIntValue(const Text& text) {
    size_t run = 0;
    while (run < text.size() && Text(u"+-0123456789").find(text[run]) != Text::npos) {
        ++run;
    }
    size_t pos = 0;
    bool negative = false;
    if (pos < run && (text[pos] == u'+' || text[pos] == u'-')) {
        negative = text[pos] == u'-';
        ++pos;
    }
    long long number = 0;
    for (; pos < run && text[pos] >= u'0' && text[pos] <= u'9'; ++pos) {
        number = number * 10 + (text[pos] - u'0');
        if (number > std::numeric_limits<int32_t>::max()) {
            // Capping at 2147483648 on each digit keeps the 64-bit sum from overflowing on long
            // input. The extra one lets "-2147483648" come out exactly; a positive value is cut to
            // 2147483647 below.
            number = std::numeric_limits<int32_t>::max() + 1LL;
        }
    }
    if (negative) {
        number = -number;
    }
    if (number > std::numeric_limits<int32_t>::max()) {
        number = std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(number);
}

bool CSyncSettings::ShouldSync(int32_t objectType) const {
    const TypeKeys* keys = FindTypeKeys(objectType);
    if (!keys) {
        LogUnknownType();
        return false;
    }
    bool value = false;
    GetBoolValue(keys->sync, value, false);
    return value;
}

// Unknown types and missing flags both answer true, so a full sync is the fallback, whereas
// ShouldSync falls back to false.
bool CSyncSettings::ShouldForceFullSync(int32_t objectType) const {
    const TypeKeys* keys = FindTypeKeys(objectType);
    if (!keys) {
        LogUnknownType();
        return true;
    }
    bool value = true;
    GetBoolValue(keys->forceFullSync, value, true);
    return value;
}

// An unknown type is logged but changes nothing. The flag reaches the database only through Store.
void CSyncSettings::SetForceFullSync(int32_t objectType, bool value) {
    log::Debug(kCategory, "Setting force full sync to %s in db for %s", value ? "true" : "false",
               GetSyncTypeName(objectType));
    const TypeKeys* keys = FindTypeKeys(objectType);
    if (keys) {
        SetBoolValue(keys->forceFullSync, value);
    }
}

bool CSyncSettings::NoDeleteInPim(int32_t objectType) const {
    const TypeKeys* keys = FindTypeKeys(objectType);
    if (!keys) {
        LogUnknownType();
        return true;
    }
    bool value = true;
    GetBoolValue(keys->deleteInPim, value, true);
    // The setting says that deleting is allowed, so the answer is inverted: "1" or a missing
    // setting gives false, "0" gives true. An unknown type returned true above, which blocks
    // deletion.
    return !value;
}

bool CSyncSettings::ShouldSyncAllTodos() const {
    bool value = false;
    GetBoolValue(SETTING_TODO_SYNC_ALL, value, false);
    return value;
}

bool CSyncSettings::ShouldSyncAllCalendarItems() const {
    bool value = false;
    GetBoolValue(SETTING_CAL_SYNC_ALL, value, false);
    return value;
}

bool CSyncSettings::ShouldSyncFutureCalendarItems() const {
    bool value = false;
    GetBoolValue(SETTING_CAL_SYNC_FUTURE, value, false);
    return value;
}

// Each default applies on its own: with only the prior setting stored as "7", the result is 7 and
// 90. Negative numbers pass through unchanged.
void CSyncSettings::GetCalendarWindowDays(int32_t& prior, int32_t& after) const {
    GetIntValue(SETTING_CAL_SYNC_PRIOR, prior, 30);
    GetIntValue(SETTING_CAL_SYNC_AFTER, after, 90);
}

void CSyncSettings::GetCalendarPriorFutureDays(int32_t& days) const {
    GetIntValue(SETTING_CAL_SYNC_PRIOR_FUTURE, days, 20);
}

// The number is passed on without a range check, so callers must handle values they don't know; 0
// also stands for missing or non-numeric text.
int32_t CSyncSettings::GetConflictResolution() const {
    int32_t value = 0;
    GetIntValue(SETTING_CONFLICT_RES, value, 0);
    return value;
}

int32_t CSyncSettings::GetFullSyncType() const {
    int32_t value = 0;
    GetIntValue(SETTING_FULL_SYNC_TYPE, value, 0);
    return value;
}

}  // namespace halyard
