// CSyncDatabaseMgr: the handle through which every part of the engine reaches the mapping
// database. Embed one as a member wherever database access is needed; handles are cheap.
//
// All handles of a process share one implementation object (CSyncDatabaseImpl), created on the
// first operation and destroyed, with its connection, when the last handle goes away. Every
// operation holds the named mutex "KESTREL_DATABASE_MUTEX_F6BDC421-0A8A-4ad6-A021-6FCAD6FF73D0"
// for its whole run, so the processes of the product that open the same file never interleave.
//
// Every operation runs in its own transaction and returns S_OK on success and E_FAIL on every
// failure (database missing or not openable, a statement that fails, a database that stays
// locked beyond the lock timeout); a failed operation leaves the database as it was. Out
// parameters are written only as each operation states. Every value passed in is bound as a
// statement parameter. An empty text is stored as NULL and reads back as an empty text.
//
// The device id `did` is the DID of the side meant: the device id for device-side rows, the
// PIM's name for PIM-side rows.
//
// REQUIRES: one thread at a time uses the database (the engine's main thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "db/SyncAnchor.h"
#include "platform/HResult.h"
#include "platform/Text.h"

namespace halyard {

// Setting name -> value; names compare exactly (case matters).
using CSettingsMap = std::map<Text, Text>;

// The Status of the mapping row of an item the engine added to that side, while its LUID is the
// provisional one the engine gave it: MapLUID replaces LUID and status. A removal reported for
// such a LUID is no deletion, and a device with such rows left synchronises slowly.
inline constexpr int32_t kRowStatusProvisional = 2;
// The Status of a side's mapping row after the engine sent that side the removal of the item, in
// a session that has not ended well yet. The mappings of such an item are removed when a session
// of the device ends well; until then the removal is carried into the next session: an item that
// side still reports is removed from it again instead of being synchronised.
inline constexpr int32_t kRowStatusRemovalSent = 3;
// The Status of the device's mapping row after a session that ended well sent the device the
// removal of the item. The device takes its session for stored only after it answered SyncDone
// (it confirms the LUIDs of its adds, then stores), so the engine cannot tell whether the removal
// was kept: the pair stays until the device's next session of the type. That session forgets it
// when it is fast (the device's anchors show it stored the session before) and carries the
// removal like one of kRowStatusRemovalSent when it is slow.
inline constexpr int32_t kRowStatusRemovalUnconfirmed = 4;

// The name of the cross-process database mutex.
inline constexpr const char* kDatabaseMutexName =
    "KESTREL_DATABASE_MUTEX_F6BDC421-0A8A-4ad6-A021-6FCAD6FF73D0";
// The database file's name in the application data folder.
inline constexpr const char* kDatabaseFileName = "F3B3EFF5-A0CD-42D3-B97C-F493BD5A91C3.mdb";

class CSyncDatabaseMgr {
public:
    CSyncDatabaseMgr();
    ~CSyncDatabaseMgr();
    CSyncDatabaseMgr(const CSyncDatabaseMgr&) = delete;
    CSyncDatabaseMgr& operator=(const CSyncDatabaseMgr&) = delete;

    // A run of operations in one transaction, for a phase that makes many: from construction to
    // destruction the named mutex is held once and the operations of this thread run inside one
    // BEGIN IMMEDIATE ... COMMIT, each in a savepoint of its own, so that each still succeeds or
    // fails (and rolls back) on its own and the rows end as the same operations one by one would
    // leave them. When the mutex or the transaction cannot be had, the operations run one by one
    // as always. Batches do not nest (an inner one stays inactive). No client may be called
    // while a batch is open: the mutex would be held for as long as the client takes.
    class CBatch {
    public:
        explicit CBatch(CSyncDatabaseMgr& database);
        ~CBatch();
        CBatch(const CBatch&) = delete;
        CBatch& operator=(const CBatch&) = delete;
        bool IsActive() const { return m_active; }

    private:
        bool m_active = false;
    };

    // --- Item mappings (PIMDATARECORD, SERVERDATARECORD) ---

    // Creates a new GUID (36 lower-case characters) and stores it as one SERVERDATARECORD row.
    // `guid` receives the GUID once the database is open, also when the insert then fails.
    HRESULT CreateNewGuid(Text& guid);
    // The GUID of the row (did, dataType, luid); empty and S_OK when there is none. `guid` is
    // emptied first, even when the call fails.
    HRESULT GetGuid(const Text& did, int32_t dataType, const Text& luid, Text& guid);
    // The LUID that side `mappedDid` gave the item that side `did` knows as `luid`. No such row:
    // S_OK with `mappedLuid` unchanged. More than one: E_FAIL.
    HRESULT GetMappedLuid(const Text& did, int32_t dataType, const Text& luid,
                          const Text& mappedDid, Text& mappedLuid);
    // Re-keys the rows (did, one of dataTypes, oldLuid) to newLuid with Status = smlStatus and
    // sets smlStatus to 200; with an empty newLuid deletes those rows and sets smlStatus to 500.
    // No matching row is a success. On failure smlStatus is 500 for a delete, else unchanged.
    HRESULT MapLuid(const Text& did, const std::vector<int32_t>& dataTypes, const Text& oldLuid,
                    const Text& newLuid, int32_t& smlStatus);
    // Sets Status of the rows (did, dataType, luid); no row is a success.
    HRESULT UpdateLuidStatus(const Text& did, const Text& luid, int32_t dataType, int32_t status);
    // Status of the first row (did, dataType, luid); 200 when there is none. `status` is written
    // only once the database is open.
    HRESULT GetLuidStatus(const Text& did, const Text& luid, int32_t dataType, int32_t& status);
    // Appends (the list is not emptied) the LUIDs of the rows (did, dataType) whose Status is none
    // of `excludedStatus`; every LUID of the side when the list is empty.
    HRESULT GetLuidWithStatus(const Text& did, int32_t dataType,
                              const std::vector<int32_t>& excludedStatus, std::vector<Text>& luids);
    // Appends the LUIDs of the rows (did, dataType) whose Status is `status`, in row order.
    HRESULT GetLuidsOfStatus(const Text& did, int32_t dataType, int32_t status,
                             std::vector<Text>& luids);
    // Appends the LUIDs of the rows (did, dataType) that lie entirely outside the window given as
    // UTC texts "%Y%m%dT%H%M%SZ": end at or before the start, or start after the end. Recurring
    // rows (Data "RRULE") are never listed, nor is a row whose start or end date does not read as
    // a date: an item whose dates the engine cannot tell is never taken for one outside.
    HRESULT GetLuidOutsideWindow(const Text& did, int32_t dataType, const Text& windowStart,
                                 const Text& windowEnd, std::vector<Text>& luids);
    // Inserts the row (did, dataType, luid) or updates the one that exists; E_FAIL and no change
    // when more than one exists.
    HRESULT UpdatePimData(const Text& did, int32_t dataType, int32_t status, const Text& startDate,
                          const Text& endDate, const Text& guid, const Text& luid,
                          const Text& data);
    // Deletes every mapping of side `did` and `dataType`: their SERVERDATARECORD and
    // RECURRENCYMAPPING rows, their PIMDATARECORD rows and the side's DEVICEDATARECORD rows. The
    // other side's rows of the same items stay.
    HRESULT RemoveAllMappings(const Text& did, int32_t dataType);
    // Deletes every trace of one logical item. An empty GUID succeeds without a statement.
    HRESULT RemoveAllMappingsForGuid(const Text& guid);
    // Moves the rows of side `pimName` and this type whose GUID is one of `did`'s rows of the type
    // to the side `pimKey` (the PIM's rows that device made under the plain PIM name), in one
    // statement; a row whose LUID `pimKey` already holds stays. *adopted: the rows moved.
    HRESULT AdoptPimRows(const Text& pimName, const Text& pimKey, const Text& did, int32_t dataType,
                         int32_t* adopted);

    // --- Anchors, account record, settings ---

    // Fills the anchors of the map's types from SYNCINFO (LastAnchor = LastSync, both PC times =
    // SyncDone); a type without a row gets empty anchors and a new empty row.
    HRESULT GetSyncAnchors(const Text& did, CSyncAnchorMap& anchors);
    // Stores NextAnchor as LastSync and PcModificationTime as SyncDone into the existing rows of
    // the map's types; a type without a row is skipped.
    HRESULT SetSyncAnchors(const Text& did, const CSyncAnchorMap& anchors);
    // Whether DEVICEINFO has a row for the device.
    HRESULT DeviceIdExists(const Text& did, bool& exists);
    // Adds the device's account row; for a known device only renames it.
    HRESULT UpdateDeviceInfo(const Text& did, const Text& deviceName, const Text& nonce,
                             const Text& user, const Text& password);
    // The device's account record. E_FAIL, out texts untouched, unless exactly one row exists.
    HRESULT GetDeviceInfo(const Text& did, Text& deviceName, Text& user, Text& password,
                          Text& nonce);
    // All PIM settings of the device, decoded. The map is emptied first. Empty did: E_FAIL.
    HRESULT GetPimSettings(const Text& did, CSettingsMap& settings);
    // Writes the map's entries, encoded (base64 of UTF-16LE); rows not in the map stay.
    HRESULT SetPimSettings(const Text& did, const CSettingsMap& settings);
    // All sync settings of the device. The map is emptied first. Empty did: E_FAIL.
    HRESULT GetSyncSettings(const Text& did, CSettingsMap& settings);
    // Writes the map's entries as plain text; rows not in the map stay.
    HRESULT SetSyncSettings(const Text& did, const CSettingsMap& settings);

    // --- Process-wide state and seams ---

    // The number of handles that exist in this process.
    static int32_t GetRefCount();
    // Whether the shared implementation object exists (it is created by the first operation).
    static bool HasImplementation();
    // Uses `path` as the database file instead of the one in the application data folder; an
    // empty path restores the default. Takes effect when the connection is next opened (after the
    // last handle is gone, or before the first operation). For tests and administration tools.
    static void SetDatabasePathOverride(const std::string& path);
    // How long an operation waits for the database mutex and for SQLite's own lock before it
    // fails with E_FAIL (default 15 s). Takes effect at the next open.
    static void SetLockTimeout(std::chrono::milliseconds timeout);
};

}  // namespace halyard
