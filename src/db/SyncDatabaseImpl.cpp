/*
 * Stores and looks up which LUIDs of which DID belong to the same ItemGUID, using SQL on a
 * connection that OpenDatabase opens on first need and the destructor closes. Most methods hand a
 * lambda to RunInTransaction; in it, success closes any recordset and then commits, while a
 * failure returns E_FAIL before the commit. "No row found" is usually S_OK, so callers must look
 * at the output value as well as the HRESULT. BeginBatch and EndBatch put a caller's own
 * transaction around several calls. The path override and the timeout are shared by all objects
 * and guarded by one mutex.
 */
#include "db/SyncDatabaseImpl.h"

#include <mutex>

#include "infra/PathUtil.h"
#include "infra/WdxException.h"
#include "platform/Uuid.h"
#include "toolbox/SyncMLStatus.h"
#include "toolbox/VariantTime.h"
#include "toolbox/XUtils.h"

namespace halyard {

namespace {

constexpr const char* kCategory = kDatabaseImplCategory;
// OpenDatabase appends the file path directly after "Data Source=", so this text must stay last in
// the connection string.
constexpr const char* kProvider = "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=";

// Guards both values below. It is held just long enough to read or write one of them, never during
// a folder lookup or a database call.
std::mutex g_configMutex;
std::string g_pathOverride;
// Used until SetTimeout is called, and again whenever SetTimeout receives a value that is not
// positive.
std::chrono::milliseconds g_timeout{15000};

// Text keys compare with IS, so that an empty text (stored as NULL) finds its rows.
const std::string kSelectGuid =
    "SELECT ItemGUID FROM PIMDATARECORD WHERE DID IS ?1 AND DataType = ?2 AND LUID IS ?3";
// Goes from one side's LUID to the other's through the shared ItemGUID. ?3 and ?4 are the known
// DID and LUID, ?1 is the DID whose LUID is wanted, and ?2 is used for both. If D/5 and P/77 both
// carry GUID G, asking for D, 5 and P first yields G and then 77.
const std::string kSelectMappedLuid =
    "SELECT LUID FROM PIMDATARECORD WHERE DID IS ?1 AND DataType = ?2 AND ItemGUID IN "
    "(SELECT ItemGUID FROM PIMDATARECORD WHERE DID IS ?3 AND DataType = ?2 AND LUID IS ?4)";
// The status comes first in the parameter list here, ahead of the three key values, unlike in the
// SELECT statements.
const std::string kUpdateLuidStatus =
    "UPDATE PIMDATARECORD SET Status = ?1 WHERE DID IS ?2 AND DataType = ?3 AND LUID IS ?4";
const std::string kSelectLuidStatus =
    "SELECT Status FROM PIMDATARECORD WHERE DID IS ?1 AND DataType = ?2 AND LUID IS ?3";
// The dates are stored as text, so the window comparison is not done in SQL; GetLuidOutsideWindow
// parses and compares them row by row.
const std::string kSelectWindowRows =
    "SELECT LUID, StartDate, EndDate, Data FROM PIMDATARECORD WHERE DID IS ?1 AND DataType = ?2 "
    "ORDER BY rowid";
// Selects all columns because UpdatePimData edits the row found, or adds a new one, through this
// same recordset.
const std::string kSelectPimRow =
    "SELECT * FROM PIMDATARECORD WHERE DID IS ?1 AND DataType = ?2 AND LUID IS ?3";
const std::string kInsertGuid =
    "INSERT INTO SERVERDATARECORD (ItemGUID, Status, ItemDate) VALUES (?1, ?2, ?3)";

// Moves rows from DID ?1 to DID ?2 if device ?3 has a row with the same ItemGUID and ?2 does not
// hold the LUID yet. With L1/G1 and L2/G2 under ?1 and only G1 known to the device, just L1 moves;
// it stays too if ?2 already has an L1. The IS NOT NULL filter matters: a single NULL in the list
// would make NOT IN unknown for every LUID without a match, and nothing would move.
const std::string kAdoptPimRows =
    "UPDATE PIMDATARECORD SET DID = ?2 WHERE DID IS ?1 AND DataType = ?4 AND ItemGUID IN "
    "(SELECT ItemGUID FROM PIMDATARECORD WHERE DID IS ?3 AND DataType = ?4) AND LUID NOT IN "
    "(SELECT LUID FROM PIMDATARECORD WHERE DID IS ?2 AND DataType = ?4 AND LUID IS NOT NULL)";

// The order matters: the first two statements find their GUIDs and LUIDs through PIMDATARECORD, so
// they must run before the third empties it for this DID and type. Each statement takes the same
// two parameters, which lets RemoveAllMappings run them in a plain loop.
const std::vector<std::string> kRemoveAllMappings = {
    "DELETE FROM SERVERDATARECORD WHERE ItemGUID IN "
    "(SELECT ItemGUID FROM PIMDATARECORD WHERE DID IS ?1 AND DataType = ?2)",
    "DELETE FROM RECURRENCYMAPPING WHERE INTERNALLUID IN "
    "(SELECT LUID FROM PIMDATARECORD WHERE DID IS ?1 AND DataType = ?2)",
    "DELETE FROM PIMDATARECORD WHERE DID IS ?1 AND DataType = ?2",
    "DELETE FROM DEVICEDATARECORD WHERE DID IS ?1 AND DataType = ?2",
};
// PIMDATARECORD must come last, since the two statements before it look up there which LUIDs the
// GUID has. Deleting it earlier would leave their subqueries empty and their rows behind.
const std::vector<std::string> kRemoveGuid = {
    "DELETE FROM SERVERDATARECORD WHERE ItemGUID = ?1",
    "DELETE FROM RECURRENCYMAPPING WHERE INTERNALLUID IN "
    "(SELECT LUID FROM PIMDATARECORD WHERE ItemGUID = ?1)",
    "DELETE FROM DEVICEDATARECORD WHERE LUID IN "
    "(SELECT LUID FROM PIMDATARECORD WHERE ItemGUID = ?1)",
    "DELETE FROM PIMDATARECORD WHERE ItemGUID = ?1",
};

// "?first, ?first+1, ..." for a list of `count` parameters.
std::string ParameterList(size_t first, size_t count) {
    // The numbers continue from `first`, so the list can follow fixed parameters: ParameterList(4,
    // 3) gives "?4, ?5, ?6". A count of 0 gives an empty text; SQLite accepts the resulting "IN
    // ()" and matches no row with it.
    std::string list;
    for (size_t i = 0; i < count; ++i) {
        list += (i ? ", ?" : "?") + std::to_string(first + i);
    }
    return list;
}

// Earlier-than on date-time values where one that is not valid is the earliest of all.
bool Earlier(const CDateTime& a, const CDateTime& b) {
    // Two values that are both not valid count as equal, so neither is earlier than the other.
    // That keeps the ordering consistent.
    if (!a.IsValid()) {
        return b.IsValid();
    }
    return b.IsValid() && a < b;
}

// GetLuidOutsideWindow takes an item for an all-day one when this holds for both its start and its
// end.
bool AtMidnight(const CDateTime& dt) {
    return dt.GetHour() == 0 && dt.GetMinute() == 0 && dt.GetSecond() == 0;
}

// The outcome of the parse is not returned, so a caller that depends on a readable date has to
// test IsValid on the result.
CDateTime UtcDate(const Text& text) {
    CDateTime dt;
    CXUtils::UtcTextToDateTime(text, dt, true);
    return dt;
}

}  // namespace

// An empty path removes the override, and GetDatabasePath then goes back to the application data
// folder. An object that is already open keeps its connection, because OpenDatabase returns early
// once it has succeeded.
void CSyncDatabaseImpl::SetPathOverride(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_configMutex);
    g_pathOverride = path;
}

// Zero and negative values select the default, so SetTimeout(0) means 15 seconds and not "do not
// wait". OpenDatabase reads the value just before connecting, so set it before the first database
// call of an object.
void CSyncDatabaseImpl::SetTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> lock(g_configMutex);
    g_timeout = timeout.count() > 0 ? timeout : std::chrono::milliseconds(15000);
}

std::chrono::milliseconds CSyncDatabaseImpl::GetTimeout() {
    std::lock_guard<std::mutex> lock(g_configMutex);
    return g_timeout;
}

// Opens nothing; an object that is never used for a query does not need the database file to
// exist.
CSyncDatabaseImpl::CSyncDatabaseImpl() {
    FunctionTracer trace(kCategory, "CSyncDatabaseImpl");
}

CSyncDatabaseImpl::~CSyncDatabaseImpl() {
    FunctionTracer trace(kCategory, "~CSyncDatabaseImpl");
    // A destructor is noexcept by default, so an exception leaving it would end the program. A
    // failing Close is therefore caught here and only logged.
    try {
        if (m_database.IsOpen()) {
            log::Debug(kCategory, "Database was open. Closing database");
            m_database.Close();
        }
    } catch (const CADOError& e) {
        log::Error(
            kCategory,
            "CSyncDatabaseImpl Destructor: Caught a COM error. hr = 0x%08X, ErrorMessage = %s",
            static_cast<uint32_t>(e.Code()), e.Message());
    }
}

// The override wins over the folder lookup. `path` is written only on success, so after false it
// still holds what the caller passed in.
bool CSyncDatabaseImpl::GetDatabasePath(std::string& path) {
    {
        // The inner block releases the mutex before the folder lookup below, which needs no shared
        // state.
        std::lock_guard<std::mutex> lock(g_configMutex);
        if (!g_pathOverride.empty()) {
            path = g_pathOverride;
            return true;
        }
    }
    try {
        // AppendPath extends `folder` in place, so the local copy becomes the full file name
        // before it is handed to the caller.
        std::string folder = GetAppDataFolder();
        if (folder.empty()) {
            return false;
        }
        AppendPath(folder, kDatabaseFileName);
        path = folder;
        return true;
    } catch (const CWdxException& e) {
        log::Error(kCategory, "GetDatabasePath exception: %s", e.GetText());
        return false;
    }
}

// Safe to call repeatedly: success is remembered in m_opened and later calls return at once. A
// failure is not remembered, so the next call looks up the path and tries to connect again, for
// instance after the file has been created.
bool CSyncDatabaseImpl::OpenDatabase() {
    if (m_opened) {
        return true;
    }
    std::string path;
    if (!GetDatabasePath(path)) {
        log::Fatal(kCategory, "CSyncDatabaseImpl: Could not get database path from registry.");
        return false;
    }
    // A path holding a separator of the connection string is quoted, so that it stays whole.
    const bool quote = path.find_first_of(";\"'") != std::string::npos;
    // A path such as /data/a;b.mdb becomes "/data/a;b.mdb" in double quotes; without them the
    // connection string would end its Data Source value at the semicolon.
    const std::string connection =
        kProvider + (quote && path.find('"') == std::string::npos ? "\"" + path + "\"" : path);
    // Must precede Open, because it sets the limit for the connection about to be made.
    m_database.SetConnectionTimeout(GetTimeout());
    if (m_database.Open(connection, "", "")) {
        m_opened = true;
        log::Debug(kCategory, "Successfully opened database with %s.", connection);
        return true;
    }
    log::Fatal(kCategory,
               "CSyncDatabaseImpl: Failed to open database with %s.\nError:%d. Error str:%s",
               connection, m_database.GetLastError(), m_database.GetLastErrorString());
    return false;
}

// Adds a second fatal log entry to the one from OpenDatabase, which marks that an operation was
// given up and not just that a connection attempt failed.
bool CSyncDatabaseImpl::EnsureOpen() {
    if (OpenDatabase()) {
        return true;
    }
    log::Fatal(kCategory, "Database not initialised.");
    return false;
}

// True means this call started the transaction and the caller must finish it with EndBatch. False
// covers a database that cannot be opened, a failed start and a transaction already running; in
// the last case the transaction belongs to someone else, so a caller that got false must not call
// EndBatch.
bool CSyncDatabaseImpl::BeginBatch() {
    if (!OpenDatabase() || m_database.InTransaction()) {
        return false;
    }
    try {
        m_database.BeginTrans();
        return true;
    } catch (const CADOError& e) {
        log::Error(kCategory, "BeginBatch: %s (%d)", e.Message(), e.Code());
        return false;
    }
}

// Call it only after BeginBatch returned true. If the commit fails, the rollback keeps the
// connection from staying inside a half-finished transaction, which would make the next BeginBatch
// return false. The result is E_FAIL even when that rollback succeeds, since the batch's changes
// were not stored.
HRESULT CSyncDatabaseImpl::EndBatch() {
    try {
        m_database.CommitTrans();
        return S_OK;
    } catch (const CADOError& e) {
        log::Error(kCategory, "EndBatch: %s (%d)", e.Message(), e.Code());
        try {
            m_database.RollbackTrans();
        } catch (const CADOError&) {
            // The store ends the transaction when the connection closes.
        }
        return E_FAIL;
    }
}

// Makes a new GUID and records it in SERVERDATARECORD with status 0 and item date "0"; no LUID is
// tied to it until UpdatePimData writes a row with it. `guid` is filled before the insert, so it
// may hold an unrecorded value after E_FAIL. The log lines of this method say AddNewGuid.
HRESULT CSyncDatabaseImpl::CreateNewGuid(Text& guid) {
    if (!EnsureOpen()) {
        return E_FAIL;
    }
    guid = FromUtf8(NewUuid());
    log::Debug(kCategory, "AddNewGuid : NewGuid=%s", guid);
    try {
        // The transaction object is created inside the try block, so a CADOError from starting,
        // inserting or committing ends up in the handler below as E_FAIL.
        CADOTransaction transaction(m_database);
        if (!m_database.Execute(kInsertGuid, {guid, 0, u"0"})) {
            log::Debug(kCategory, "AddNewGuid : Execute failed. ( sql = %s ) ", kInsertGuid);
            return E_FAIL;
        }
        transaction.Commit();
        return S_OK;
    } catch (const CADOError& e) {
        log::Error(kCategory, "AddNewGuid: %s (%d)", e.Message(), e.Code());
        return E_FAIL;
    }
}

HRESULT CSyncDatabaseImpl::GetGuid(const Text& did, int32_t dataType, const Text& luid,
                                   Text& guid) {
    // Cleared before anything can fail, so a value left from an earlier call is never mistaken for
    // a result. S_OK with an empty `guid` means that no mapping was found.
    guid.clear();
    log::Debug(kCategory, "GetGuid(DeviceId = %s, DataType = %d, Luid = %s)", did, dataType, luid);
    return RunInTransaction("GetGuid: %s (%d)", [&](CADOTransaction& transaction) -> HRESULT {
        CADORecordset rs(&m_database);
        if (!rs.Open(kSelectGuid, {did, dataType, luid})) {
            log::Debug(kCategory, "Failed to open recordset. (sql= %s)", kSelectGuid);
            return E_FAIL;
        }
        // Only the first row is read. Should several rows share the key, the statement has no
        // ORDER BY and so does not fix which GUID is returned.
        if (rs.IsEOF()) {
            log::Debug(kCategory,
                       "GetGuid : No match for (DeviceId = %s, DataType = %d, Luid = %s)!", did,
                       dataType, luid);
            rs.Close();
            transaction.Commit();
            return S_OK;
        }
        if (!rs.GetFieldValue("ItemGUID", guid)) {
            log::Debug(kCategory, "GetGuid :GetFieldValue failed.");
            rs.Close();
            return E_FAIL;
        }
        rs.Close();
        transaction.Commit();
        return S_OK;
    });
}

// Finds the LUID that `mappedDid` uses for the item which `did` knows as `luid`. `mappedLuid`
// changes only when exactly one row is found. With no match the result is still S_OK and the old
// value stays, so the caller should pass in an empty text to tell the two cases apart.
HRESULT CSyncDatabaseImpl::GetMappedLuid(const Text& did, int32_t dataType, const Text& luid,
                                         const Text& mappedDid, Text& mappedLuid) {
    log::Debug(kCategory,
               "GetMappedLuid(DeviceID = %s, data type = %d, Luid = %s, szMappedDeviceID = %s)",
               did, dataType, luid, mappedDid);
    return RunInTransaction(nullptr, [&](CADOTransaction& transaction) -> HRESULT {
        CADORecordset rs(&m_database);
        // The order follows the statement's numbering and not this method's signature: the wanted
        // side first, then the type, then the known side and its LUID.
        if (!rs.Open(kSelectMappedLuid, {mappedDid, dataType, did, luid})) {
            log::Debug(kCategory, "GetMappedLuid: Failed to open recordset. (sql= %s)",
                       kSelectMappedLuid);
            return E_FAIL;
        }
        const int32_t count = rs.GetRecordCount();
        if (count == 0) {
            log::Debug(kCategory, "GetMappedLuid: Found no matching record for luid=%s.", luid);
            rs.Close();
            transaction.Commit();
            return S_OK;
        }
        // Two rows would mean two candidate LUIDs for one item. Picking either could direct a
        // change to the wrong item, so the call fails and leaves `mappedLuid` alone.
        if (count > 1) {
            log::Error(kCategory, "GetMappedLuid: Recordset contained more than one tuple.");
            rs.Close();
            return E_FAIL;
        }
        Text found;
        if (!rs.GetFieldValue("LUID", found)) {
            log::Error(kCategory, rs.GetLastErrorString());
            rs.Close();
            return E_FAIL;
        }
        mappedLuid = found;
        log::Debug(kCategory, "Luid %s is mapped to %s", luid, mappedLuid);
        rs.Close();
        transaction.Commit();
        return S_OK;
    });
}

// Re-keys the rows of `oldLuid` to `newLuid` for all given types, or deletes them when `newLuid`
// is empty. `smlStatus` works both ways: the incoming value is stored in the Status column, and
// after a committed update the caller gets SML_STATUS_OK. Rows are not counted, so an `oldLuid`
// that matches nothing also gives S_OK.
HRESULT CSyncDatabaseImpl::MapLuid(const Text& did, const std::vector<int32_t>& dataTypes,
                                   const Text& oldLuid, const Text& newLuid, int32_t& smlStatus) {
    log::Debug(kCategory,
               "MapLuid(Device Id = %s, DataType count = %d, old Luid = %s, new Luid = %s, "
               "smlStatus = %d)",
               did, static_cast<int32_t>(dataTypes.size()), oldLuid, newLuid, smlStatus);
    std::string statement;
    CADOParameters parameters;
    if (newLuid.empty()) {
        log::Debug(kCategory,
                   "MapLuid: strNewLuid was not set DELETING in db _remove_this_when_dev_ready");
        // Set before the delete runs, so the caller sees SML_STATUS_FAILED whether or not the rows
        // could be removed; the HRESULT tells about the delete itself.
        smlStatus = SML_STATUS_FAILED;
        // For two data types the numbers are ?1 for the DID, ?2 and ?3 for the types and ?4 for
        // the old LUID, which is 2 + 2.
        statement = "DELETE FROM PIMDATARECORD WHERE DID IS ?1 AND DataType IN (" +
                    ParameterList(2, dataTypes.size()) + ") AND LUID IS ?" +
                    std::to_string(2 + dataTypes.size());
        parameters.emplace_back(did);
    } else {
        log::Debug(kCategory,
                   "MapLuid: strNewLuid was set UPDATING db _remove_this_when_dev_ready");
        // Three values come before the types here, so with two data types these are ?4 and ?5 and
        // the old LUID is ?6, which is 4 + 2.
        statement =
            "UPDATE PIMDATARECORD SET LUID = ?1, Status = ?2 WHERE DID IS ?3 AND DataType "
            "IN (" +
            ParameterList(4, dataTypes.size()) + ") AND LUID IS ?" +
            std::to_string(4 + dataTypes.size());
        parameters.emplace_back(newLuid);
        parameters.emplace_back(smlStatus);
        parameters.emplace_back(did);
    }
    // Both branches share this tail, types first and old LUID last. The order of the appends has
    // to match the numbers built into the statement above.
    for (int32_t type : dataTypes) {
        parameters.emplace_back(type);
    }
    parameters.emplace_back(oldLuid);
    return RunInTransaction(nullptr, [&](CADOTransaction& transaction) -> HRESULT {
        // Clears the target LUID first, in the same transaction as the update, so both changes are
        // committed together. Equal LUIDs must skip this step: the row to be updated would itself
        // count as being in the way and would be deleted.
        if (!newLuid.empty() && newLuid != oldLuid &&
            FAILED(RemoveRowsInTheWayOfMapLuid(did, dataTypes, oldLuid, newLuid))) {
            return E_FAIL;
        }
        if (!m_database.Execute(statement, parameters)) {
            log::Debug(kCategory, "MapLuid: Failed to execute. Reason: %s (sql= %s)",
                       m_database.GetLastErrorString(), statement);
            return E_FAIL;
        }
        transaction.Commit();
        if (!newLuid.empty()) {
            // Set only after the commit, so a failed update leaves the caller's status as it was.
            smlStatus = SML_STATUS_OK;
        }
        return S_OK;
    });
}

// The key (DID, DataType, LUID) of a row stays unique: when a re-keyed row takes a LUID that
// another row of the same side and type already holds, that older row is stale (the side gave
// the LUID to the item just mapped) and goes, so that the new mapping wins. Only types that
// have a row to re-key lose their row of the new LUID.
HRESULT CSyncDatabaseImpl::RemoveRowsInTheWayOfMapLuid(const Text& did,
                                                       const std::vector<int32_t>& dataTypes,
                                                       const Text& oldLuid, const Text& newLuid) {
    // The same numbered list is used twice in the condition, but its values are bound once. An
    // example: 5 is re-keyed to 9 for types 1 and 2, both types have a row for 9, and only type 1
    // has one for 5. Then only the type 1 row of 9 is removed, because type 2 has nothing to take
    // its place.
    const std::string types = ParameterList(4, dataTypes.size());
    const std::string condition =
        " FROM PIMDATARECORD WHERE DID IS ?1 AND LUID IS ?2 AND "
        "DataType IN (" +
        types +
        ") AND DataType IN (SELECT DataType "
        "FROM PIMDATARECORD WHERE DID IS ?1 AND LUID IS ?3 AND "
        "DataType IN (" +
        types + "))";
    CADOParameters parameters{did, newLuid, oldLuid};
    for (int32_t type : dataTypes) {
        parameters.emplace_back(type);
    }
    // The ORDER BY is added here and kept out of `condition`, because the DELETE further down
    // reuses that text and has no use for an order.
    const std::string select = "SELECT DataType, ItemGUID" + condition + " ORDER BY rowid";
    CADORecordset rs(&m_database);
    if (!rs.Open(select, parameters)) {
        log::Debug(kCategory, "MapLuid: Failed to open recordset. (sql= %s)", select);
        return E_FAIL;
    }
    bool any = false;
    // This pass changes nothing; it logs each mapping about to be lost, with its GUID, while the
    // rows can still be read.
    for (; !rs.IsEOF(); rs.MoveNext()) {
        int32_t type = 0;
        Text guid;
        if (!rs.GetFieldValue("DataType", type) || !rs.GetFieldValue("ItemGUID", guid)) {
            log::Error(kCategory, rs.GetLastErrorString());
            rs.Close();
            return E_FAIL;
        }
        log::Warning(kCategory,
                     "MapLuid: Luid %s of %s (data type %d) was already mapped to %s. The new "
                     "mapping of %s replaces it.",
                     newLuid, did, type, guid, oldLuid);
        any = true;
    }
    rs.Close();
    // Uses the same condition and parameters as the SELECT, so it removes the rows that were just
    // logged. It runs after the recordset is closed, and not at all when nothing was found.
    if (any && !m_database.Execute("DELETE" + condition, parameters)) {
        log::Debug(kCategory, "MapLuid: Failed to execute. Reason: %s (sql= %s)",
                   m_database.GetLastErrorString(), "DELETE" + condition);
        return E_FAIL;
    }
    return S_OK;
}

// Re-labels rows stored under `pimName` so that they belong to `pimKey`, limited to items that
// device `did` also maps. `adopted` receives the number of rows moved; 0 together with S_OK means
// there was nothing to move. Rows left out keep their old DID, so a repeated call moves only what
// has become eligible since.
HRESULT CSyncDatabaseImpl::AdoptPimRows(const Text& pimName, const Text& pimKey, const Text& did,
                                        int32_t dataType, int32_t* adopted) {
    log::Debug(kCategory, "AdoptPimRows(PimName = %s, DeviceId = %s, DataType = %d)", pimName, did,
               dataType);
    *adopted = 0;
    return RunInTransaction(nullptr, [&](CADOTransaction& transaction) -> HRESULT {
        if (!m_database.Execute(kAdoptPimRows, {pimName, pimKey, did, dataType})) {
            log::Debug(kCategory, "AdoptPimRows: Failed to execute. Reason: %s (sql= %s)",
                       m_database.GetLastErrorString(), kAdoptPimRows);
            return E_FAIL;
        }
        *adopted = m_database.GetRecordsAffected();
        transaction.Commit();
        return S_OK;
    });
}

// Changes every row with this key and does not count them, so S_OK does not prove that the LUID
// exists.
HRESULT CSyncDatabaseImpl::UpdateLuidStatus(const Text& did, const Text& luid, int32_t dataType,
                                            int32_t status) {
    log::Debug(kCategory, "UpdateLuidStatus(DeviceId = %s, Luid = %s, Data Type = %d, Status = %d)",
               did, luid, dataType, status);
    return RunInTransaction(nullptr, [&](CADOTransaction& transaction) -> HRESULT {
        if (!m_database.Execute(kUpdateLuidStatus, {status, did, dataType, luid})) {
            log::Debug(kCategory, "UpdateLuidStatus: Failed to execute. (sql= %s)",
                       kUpdateLuidStatus);
            return E_FAIL;
        }
        transaction.Commit();
        return S_OK;
    });
}

HRESULT CSyncDatabaseImpl::GetLuidStatus(const Text& did, const Text& luid, int32_t dataType,
                                         int32_t& status) {
    log::Debug(kCategory, "GetLuidStatus(DeviceId = %s, Luid = %s, Data Type = %d)", did, luid,
               dataType);
    return RunInTransaction(nullptr, [&](CADOTransaction& transaction) -> HRESULT {
        // The default for a LUID without a row: the caller gets S_OK and SML_STATUS_OK, which
        // looks the same as a stored OK status.
        status = SML_STATUS_OK;
        CADORecordset rs(&m_database);
        if (!rs.Open(kSelectLuidStatus, {did, dataType, luid})) {
            log::Debug(kCategory, "GetLuidStatus: Failed to open recordset. (sql= %s)",
                       kSelectLuidStatus);
            return E_FAIL;
        }
        if (!rs.IsEOF() && !rs.GetFieldValue("Status", status)) {
            log::Error(kCategory, rs.GetLastErrorString());
            rs.Close();
            return E_FAIL;
        }
        rs.Close();
        transaction.Commit();
        return S_OK;
    });
}

// Returns the LUIDs whose status is not in `excludedStatus`; an empty list excludes nothing and
// gives all LUIDs of this DID and type. Results are added behind what `luids` already holds.
HRESULT CSyncDatabaseImpl::GetLuidWithStatus(const Text& did, int32_t dataType,
                                             const std::vector<int32_t>& excludedStatus,
                                             std::vector<Text>& luids) {
    log::Debug(kCategory, "GetLuidWithStatus(Device ID = %s, Data type = %d, exclude count = %d)",
               did, dataType, static_cast<int32_t>(excludedStatus.size()));
    // A NULL status reads as 0, so such a row counts as having status 0.
    std::string statement = "SELECT LUID FROM PIMDATARECORD WHERE DID IS ?1 AND DataType = ?2";
    if (!excludedStatus.empty()) {
        // Without IFNULL a row with a NULL status would never appear, because NULL NOT IN (...) is
        // not true. With two excluded codes the text becomes IFNULL(Status, 0) NOT IN (?3, ?4), so
        // a NULL row is listed unless 0 is one of the codes.
        statement +=
            " AND IFNULL(Status, 0) NOT IN (" + ParameterList(3, excludedStatus.size()) + ")";
    }
    statement += " ORDER BY rowid";
    CADOParameters parameters{did, dataType};
    for (int32_t code : excludedStatus) {
        parameters.emplace_back(code);
    }
    // Remembered because the list may arrive with entries in it; the log should count only those
    // added by this call.
    const size_t before = luids.size();
    const HRESULT hr = SelectLuids(statement, parameters, luids);
    if (SUCCEEDED(hr)) {
        if (luids.size() == before) {
            log::Debug(kCategory,
                       "GetLuidWithStatus: No luids in the database had the requested status.");
        } else {
            log::Debug(kCategory, "GetLuidWithStatus: %d luids matched the requested status.",
                       static_cast<int32_t>(luids.size() - before));
        }
    }
    return hr;
}

HRESULT CSyncDatabaseImpl::GetLuidsOfStatus(const Text& did, int32_t dataType, int32_t status,
                                            std::vector<Text>& luids) {
    log::Debug(kCategory, "GetLuidsOfStatus(Device ID = %s, Data type = %d, Status = %d)", did,
               dataType, status);
    // The plain comparison matches stored values only: a row whose status is NULL is not found,
    // even when `status` is 0.
    return SelectLuids(
        "SELECT LUID FROM PIMDATARECORD WHERE DID IS ?1 AND DataType = ?2 AND Status = ?3 ORDER "
        "BY rowid",
        {did, dataType, status}, luids);
}

// Shared by the two status queries; the statement must return a column named LUID. `luids` is
// appended to as rows are read, so after a failure in the middle it can hold part of the result
// and should not be used.
HRESULT CSyncDatabaseImpl::SelectLuids(const std::string& statement,
                                       const CADOParameters& parameters, std::vector<Text>& luids) {
    return RunInTransaction(nullptr, [&](CADOTransaction& transaction) -> HRESULT {
        CADORecordset rs(&m_database);
        if (!rs.Open(statement, parameters)) {
            log::Debug(kCategory, "Failed to open recordset. (sql= %s)", statement);
            return E_FAIL;
        }
        for (; !rs.IsEOF(); rs.MoveNext()) {
            Text luid;
            if (!rs.GetFieldValue("LUID", luid)) {
                log::Error(kCategory, rs.GetLastErrorString());
                rs.Close();
                return E_FAIL;
            }
            luids.push_back(luid);
        }
        rs.Close();
        transaction.Commit();
        return S_OK;
    });
}

// Lists items lying wholly before or after the window, judged by their stored dates. Rows with
// unreadable dates are left out and logged, so they are never reported as outside. New LUIDs go
// behind those already in `luids`.
HRESULT CSyncDatabaseImpl::GetLuidOutsideWindow(const Text& did, int32_t dataType,
                                                const Text& windowStart, const Text& windowEnd,
                                                std::vector<Text>& luids) {
    log::Debug(kCategory, "GetLuidOutsideWindow(Device ID = %s, Data Type = %d, Date = %s to %s)",
               did, dataType, windowStart, windowEnd);
    return RunInTransaction(nullptr, [&](CADOTransaction& transaction) -> HRESULT {
        CADORecordset rs(&m_database);
        if (!rs.Open(kSelectWindowRows, {did, dataType})) {
            log::Debug(kCategory, "GetLuidOlderThan: Failed to open recordset. (sql= %s)",
                       kSelectWindowRows);
            return E_FAIL;
        }
        const CDateTime start = UtcDate(windowStart);
        const CDateTime end = UtcDate(windowEnd);
        // Collected separately and copied over after the last row, so a read error leaves the
        // caller's list unchanged.
        std::vector<Text> outside;
        for (; !rs.IsEOF(); rs.MoveNext()) {
            Text luid, startText, endText, data;
            if (!rs.GetFieldValue("LUID", luid) || !rs.GetFieldValue("StartDate", startText) ||
                !rs.GetFieldValue("EndDate", endText) || !rs.GetFieldValue("Data", data)) {
                log::Error(kCategory, rs.GetLastErrorString());
                rs.Close();
                return E_FAIL;
            }
            // Such rows are passed over before their dates are looked at, so they are never
            // listed, however old they are.
            if (data == u"RRULE") {
                continue;
            }
            CDateTime itemStart = UtcDate(startText);
            CDateTime itemEnd = UtcDate(endText);
            if (!itemStart.IsValid() || !itemEnd.IsValid()) {
                log::Debug(kCategory,
                           "GetLuidOutsideWindow: the dates of Luid %s cannot be read (%s to %s); "
                           "it is not listed",
                           luid, startText, endText);
                continue;
            }
            // All-day items are stored at local midnight; compare them in UTC like the window.
            if (itemStart.IsValid() && AtMidnight(itemStart) && AtMidnight(itemEnd)) {
                CDateTime utc;
                // A failed conversion keeps the stored value for that end of the item. In a zone
                // one hour ahead of UTC, an item from 10 March 00:00 to 11 March 00:00 is compared
                // as 9 March 23:00 to 10 March 23:00.
                if (CXUtils::LocalToUtc(itemStart, utc)) {
                    itemStart = utc;
                }
                if (CXUtils::LocalToUtc(itemEnd, utc)) {
                    itemEnd = utc;
                }
            }
            // The two edges differ. For a window from 1 to 31 March, both at 00:00, an item ending
            // exactly on 1 March 00:00 is outside, while one starting exactly on 31 March 00:00 is
            // still inside. An item that merely overlaps the window is not listed.
            if (!Earlier(start, itemEnd) || Earlier(end, itemStart)) {
                outside.push_back(luid);
            }
        }
        rs.Close();
        luids.insert(luids.end(), outside.begin(), outside.end());
        if (luids.empty()) {
            log::Debug(kCategory,
                       "GetLuidOutsideWindow: Found no items outside window %s to %s in database.",
                       windowStart, windowEnd);
        } else {
            log::Debug(kCategory, "GetLuidOutsideWindow: Found %d items outside window %s to %s",
                       static_cast<int32_t>(luids.size()), windowStart, windowEnd);
        }
        transaction.Commit();
        return S_OK;
    });
}

// Inserts or updates the one row with this DID, type and LUID, replacing its GUID, status, dates
// and data together. An empty argument overwrites the old value too, so callers must pass
// everything they want to keep.
HRESULT CSyncDatabaseImpl::UpdatePimData(const Text& did, int32_t dataType, int32_t status,
                                         const Text& startDate, const Text& endDate,
                                         const Text& guid, const Text& luid, const Text& data) {
    log::Debug(kCategory,
               "UpdatePimData(DeviceID = %s, DataType = %d, Status = %d, StartDate = %s, "
               "EndDate = %s,Guid = %s, Luid = %s)",
               did, dataType, status, startDate, endDate, guid, luid);
    return RunInTransaction(nullptr, [&](CADOTransaction& transaction) -> HRESULT {
        CADORecordset rs(&m_database);
        if (!rs.Open(kSelectPimRow, {did, dataType, luid})) {
            log::Debug(kCategory, "UpdatePimData: Failed to open recordset. Reason:%s (sql= %s)",
                       rs.GetLastErrorString(), kSelectPimRow);
            return E_FAIL;
        }
        // The count decides between adding, editing and refusing. The schema does not enforce a
        // unique key, so more than one row is possible and has to be handled here.
        const int32_t count = rs.GetRecordCount();
        bool set = true;
        if (count == 0) {
            log::Debug(kCategory,
                       "UpdatePimData: No record with this DID/DataType/LUID exists in database. "
                       "Adding a new record");
            // The key columns are set only for a new row; an existing one was found by these very
            // values. The && chain stops at the first failure, and `set` carries that result to
            // the check before Update.
            set = rs.AddNew() && rs.SetFieldValue("DID", did) && rs.SetFieldValue("LUID", luid) &&
                  rs.SetFieldValue("DataType", dataType);
        } else if (count == 1) {
            log::Debug(kCategory,
                       "UpdatePimData: A record with this DID/DataType/LUID exists in database. "
                       "Editing the old record");
            rs.Edit();
        } else {
            rs.Close();
            log::Error(kCategory,
                       "UpdatePimData: Database returned too many records. Recordcount > 1");
            return E_FAIL;
        }
        set = set && rs.SetFieldValue("ItemGUID", guid) && rs.SetFieldValue("Status", status) &&
              rs.SetFieldValue("StartDate", startDate) && rs.SetFieldValue("EndDate", endDate) &&
              rs.SetFieldValue("Data", data);
        // Update is reached only if every field was accepted, so a partly filled row is not
        // written.
        if (!set || !rs.Update()) {
            log::Error(kCategory, "UpdatePimData: Could not add/update new row. Reason: %s",
                       rs.GetLastErrorString());
            rs.Close();
            return E_FAIL;
        }
        rs.Close();
        transaction.Commit();
        return S_OK;
    });
}

// Forgets everything stored for one DID and data type. The four deletes share one transaction with
// a single commit at the end; committing after each would allow the mapping rows to vanish while
// related rows stay.
HRESULT CSyncDatabaseImpl::RemoveAllMappings(const Text& did, int32_t dataType) {
    log::Debug(kCategory, "RemoveAllMappings(Device ID = %s, DataType = %d)", did, dataType);
    return RunInTransaction(nullptr, [&](CADOTransaction& transaction) -> HRESULT {
        for (size_t i = 0; i < kRemoveAllMappings.size(); ++i) {
            if (!m_database.Execute(kRemoveAllMappings[i], {did, dataType})) {
                log::Debug(kCategory,
                           i == 0 ? "RemoveAllGuid: Failed to open execute. (sql= %s)"
                                  : "RemoveAllGuid: Failed to execute. (sql= %s)",
                           kRemoveAllMappings[i]);
                return E_FAIL;
            }
        }
        transaction.Commit();
        return S_OK;
    });
}

// Removes one item for every DID and data type that maps it. A GUID that no row has is not an
// error and gives S_OK.
HRESULT CSyncDatabaseImpl::RemoveAllMappingsForGuid(const Text& guid) {
    log::Debug(kCategory, "RemoveAllMappingsForGuid(Guid = %s)", guid);
    // Checked before the empty GUID, so an empty argument gives S_OK only when the database can be
    // opened and E_FAIL otherwise.
    if (!EnsureOpen()) {
        return E_FAIL;
    }
    if (guid.empty()) {
        log::Debug(kCategory,
                   "RemoveGuid called with empty argument. Return S_OK. See comment in method "
                   "for details.");
        // An empty GUID would match every row whose GUID is missing; such rows belong to no
        // logical item, so nothing is removed.
        return S_OK;
    }
    return RunInTransaction(nullptr, [&](CADOTransaction& transaction) -> HRESULT {
        // Runs the statements in list order, which the lookups in PIMDATARECORD depend on, and
        // commits only after the last one.
        for (const std::string& statement : kRemoveGuid) {
            if (!m_database.Execute(statement, {guid})) {
                log::Debug(kCategory, "RemoveGuid: Failed to execute. (sql= %s)", statement);
                return E_FAIL;
            }
        }
        transaction.Commit();
        return S_OK;
    });
}

}  // namespace halyard
