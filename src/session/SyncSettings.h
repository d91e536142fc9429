// CSyncSettings: the settings record of one device. It carries two maps of named text values from
// the database: the sync settings (interpreted by the engine through the typed accessors below)
// and the PIM settings (only carried from Load to Store). The product's settings user interface
// writes the values; the engine writes only the force-full-sync flags and "PendingForcedFullSync".
//
// Value forms in the sync settings map: a boolean is "1" (true) or any other text (false) and is
// written as "1" / "0"; an integer is the leading run of "+-0123456789" read as a signed decimal
// number (an empty run or a malformed sign gives 0), written with "%d". A name that is not in the
// map yields the accessor's default. Names are compared exactly.
#pragma once

#include <cstdint>

#include "db/SyncDatabaseMgr.h"
#include "platform/Text.h"

namespace halyard {

// Name to value, names compared exactly (case matters).
using SettingsMap = CSettingsMap;

// The settings keys.
inline constexpr char16_t SETTING_SYNC_CONTACTS[] = u"SyncContacts";
inline constexpr char16_t SETTING_SYNC_TODO[] = u"SyncTodo";
inline constexpr char16_t SETTING_SYNC_CALENDAR[] = u"SyncCalendar";
inline constexpr char16_t SETTING_SYNC_NOTES[] = u"SyncNotes";
inline constexpr char16_t SETTING_SYNC_MAIL[] = u"SyncMail";
inline constexpr char16_t SETTING_CONTACT_FORCE_FULL_SYNC[] = u"Contact.ForceFullSync";
inline constexpr char16_t SETTING_TODO_FORCE_FULL_SYNC[] = u"Todo.ForceFullSync";
inline constexpr char16_t SETTING_CALENDAR_FORCE_FULL_SYNC[] = u"Calendar.ForceFullSync";
inline constexpr char16_t SETTING_NOTE_FORCE_FULL_SYNC[] = u"Note.ForceFullSync";
inline constexpr char16_t SETTING_MAIL_FORCE_FULL_SYNC[] = u"Mail.ForceFullSync";
inline constexpr char16_t SETTING_DELETE_CONTACT_IN_PIM[] = u"DeleteContactInPim";
inline constexpr char16_t SETTING_DELETE_TODO_IN_PIM[] = u"DeleteTodoInPim";
inline constexpr char16_t SETTING_DELETE_CALENDAR_IN_PIM[] = u"DeleteCalendarInPim";
inline constexpr char16_t SETTING_DELETE_NOTE_IN_PIM[] = u"DeleteNoteInPim";
inline constexpr char16_t SETTING_DELETE_MAIL_IN_PIM[] = u"DeleteMailInPim";
inline constexpr char16_t SETTING_TODO_SYNC_ALL[] = u"ToDoSyncAll";
inline constexpr char16_t SETTING_TODO_SYNC_PENDING[] = u"ToDoSyncPending";
inline constexpr char16_t SETTING_CAL_SYNC_ALL[] = u"CalSyncAll";
inline constexpr char16_t SETTING_CAL_SYNC_FUTURE[] = u"CalSyncFuture";
inline constexpr char16_t SETTING_CAL_SYNC_PRIOR[] = u"CalSyncPrior";
inline constexpr char16_t SETTING_CAL_SYNC_AFTER[] = u"CalSyncAfter";
inline constexpr char16_t SETTING_CAL_SYNC_PRIOR_FUTURE[] = u"CalSyncPriorFuture";
inline constexpr char16_t SETTING_MAIL_DELETE_OUTSIDE_DATE_RANGE[] = u"Mail.DeleteOutsideDateRange";
inline constexpr char16_t SETTING_MAIL_USE_DAY_RESTRICTION[] = u"Mail.UseDayRestriction";
inline constexpr char16_t SETTING_MAIL_SYNC_REC[] = u"MailSyncRec";
inline constexpr char16_t SETTING_FULL_SYNC_TYPE[] = u"FullSyncType";
inline constexpr char16_t SETTING_CONFLICT_RES[] = u"ConflictRes";
// Written "0" by the session when a sync completes; never read by the engine.
inline constexpr char16_t SETTING_PENDING_FORCED_FULL_SYNC[] = u"PendingForcedFullSync";

// Where the account record of a new device takes its user name and password from: two string
// values of the registry stand-in. Without them both are empty.
inline constexpr char DEFAULT_ACCOUNT_KEY[] =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tidewell\\F3B3EFF5-A0CD-42D3-B97C-"
    "F493BD5A91C3\\Account";
inline constexpr char DEFAULT_ACCOUNT_USER_VALUE[] = "DefaultUser";
inline constexpr char DEFAULT_ACCOUNT_PASSWORD_VALUE[] = "DefaultPassword";

// Reads the default account user name and password (empty texts when absent).
void GetDefaultAccount(Text& user, Text& password);

// The object-type name used in the engine's messages: "XCARD", "XTODO", "XEVENT", "XNOTE",
// "XMAIL", "UNKNOWN XTYPE" for any other value.
const char* GetSyncTypeName(int32_t objectType);

class CSyncSettings {
public:
    // Traces "CSyncSettings". Empty maps, new-device flag set.
    CSyncSettings();
    // Traces "~CSyncSettings" and empties both maps.
    ~CSyncSettings();
    CSyncSettings(const CSyncSettings&) = delete;
    CSyncSettings& operator=(const CSyncSettings&) = delete;

    // Loads the record of `deviceId`. A device without an account record succeeds with the maps
    // as they were and the new-device flag set; a known device clears the flag, reads both maps
    // and couples calendar and tasks (a forced full sync of one of them forces the other, as far
    // as it is synchronised). False on any database failure; the maps then keep what was read.
    bool Load(const Text& deviceId);
    // Writes the record back: for a new device first its account record (empty name, nonce
    // "none", the default account); then the PIM settings, then (after the coupling) the sync
    // settings. Rows that are not in the maps stay in the tables. False on any failure.
    bool Store();

    // Traces "ClearAllValues" and empties both maps.
    void ClearAllValues();
    // Copy every entry into `map` (existing names are overwritten).
    void CopySyncSettingsTo(SettingsMap& map) const;
    void CopyPimSettingsTo(SettingsMap& map) const;

    bool IsNewDevice() const { return m_newDevice; }
    const Text& GetDeviceId() const { return m_deviceId; }

    // Generic accessors of the sync settings map.
    void GetValue(const Text& name, Text& value, const Text& defaultValue) const;
    void GetBoolValue(const Text& name, bool& value, bool defaultValue) const;
    void GetIntValue(const Text& name, int32_t& value, int32_t defaultValue) const;
    void SetBoolValue(const Text& name, bool value);
    void SetValue(const Text& name, const Text& value);
    void SetPimValue(const Text& name, const Text& value);

    // Typed accessors. The per-type ones log "Unknown XObjectType. Could not decide if it should
    // be synchronised." at error level for a type other than 1, 2, 4, 8, 16 and answer false,
    // true and true respectively.
    bool ShouldSync(int32_t objectType) const;
    bool ShouldForceFullSync(int32_t objectType) const;
    // Writes the type's force-full-sync key in the map (the database sees it at the next Store);
    // another type changes nothing.
    void SetForceFullSync(int32_t objectType, bool value);
    bool NoDeleteInPim(int32_t objectType) const;
    bool ShouldSyncAllTodos() const;
    bool ShouldSyncAllCalendarItems() const;
    bool ShouldSyncFutureCalendarItems() const;
    void GetCalendarWindowDays(int32_t& prior, int32_t& after) const;
    void GetCalendarPriorFutureDays(int32_t& days) const;
    int32_t GetConflictResolution() const;
    int32_t GetFullSyncType() const;

    // Reads an integer as the accessors do: the leading run of "+-0123456789" as a signed
    // decimal number; an empty run or a malformed sign gives 0.
    static int32_t ParseIntValue(const Text& text);

private:
    void CoupleCalendarAndTasks();

    bool m_newDevice = true;
    Text m_deviceId;
    SettingsMap m_pimSettings;
    SettingsMap m_syncSettings;
    CSyncDatabaseMgr m_db;
};

}  // namespace halyard
