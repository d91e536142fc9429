// CSyncDatabaseImpl: the one process-wide object behind every CSyncDatabaseMgr handle. It owns
// the connection and runs every statement of the mapping database. Reach it only through a
// handle (SyncDatabaseMgr.h), which holds the database mutex around each call; the method
// contracts are stated there.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "db/ADODataBase.h"
#include "db/SyncDatabaseMgr.h"
#include "infra/Logger.h"
#include "toolbox/Base64Coding.h"

namespace halyard {

class CSyncDatabaseImpl {
public:
    CSyncDatabaseImpl();
    ~CSyncDatabaseImpl();
    CSyncDatabaseImpl(const CSyncDatabaseImpl&) = delete;
    CSyncDatabaseImpl& operator=(const CSyncDatabaseImpl&) = delete;

    // Opens the connection unless it is open; true when it is open afterwards. A failed open is
    // tried again by the next call.
    bool OpenDatabase();
    // The database file: the override when one is set, else the application data folder joined
    // with the file name. False when the folder cannot be determined.
    bool GetDatabasePath(std::string& path);

    HRESULT CreateNewGuid(Text& guid);
    HRESULT GetGuid(const Text& did, int32_t dataType, const Text& luid, Text& guid);
    HRESULT GetMappedLuid(const Text& did, int32_t dataType, const Text& luid,
                          const Text& mappedDid, Text& mappedLuid);
    HRESULT MapLuid(const Text& did, const std::vector<int32_t>& dataTypes, const Text& oldLuid,
                    const Text& newLuid, int32_t& smlStatus);
    HRESULT UpdateLuidStatus(const Text& did, const Text& luid, int32_t dataType, int32_t status);
    HRESULT GetLuidStatus(const Text& did, const Text& luid, int32_t dataType, int32_t& status);
    HRESULT GetLuidWithStatus(const Text& did, int32_t dataType,
                              const std::vector<int32_t>& excludedStatus, std::vector<Text>& luids);
    HRESULT GetLuidsOfStatus(const Text& did, int32_t dataType, int32_t status,
                             std::vector<Text>& luids);
    HRESULT GetLuidOutsideWindow(const Text& did, int32_t dataType, const Text& windowStart,
                                 const Text& windowEnd, std::vector<Text>& luids);
    HRESULT UpdatePimData(const Text& did, int32_t dataType, int32_t status, const Text& startDate,
                          const Text& endDate, const Text& guid, const Text& luid,
                          const Text& data);
    HRESULT RemoveAllMappings(const Text& did, int32_t dataType);
    HRESULT RemoveAllMappingsForGuid(const Text& guid);
    HRESULT AdoptPimRows(const Text& pimName, const Text& pimKey, const Text& did, int32_t dataType,
                         int32_t* adopted);

    HRESULT GetSyncAnchors(const Text& did, CSyncAnchorMap& anchors);
    HRESULT SetSyncAnchors(const Text& did, const CSyncAnchorMap& anchors);
    HRESULT DeviceIdExists(const Text& did, bool& exists);
    HRESULT UpdateDeviceInfo(const Text& did, const Text& deviceName, const Text& nonce,
                             const Text& user, const Text& password);
    HRESULT GetDeviceInfo(const Text& did, Text& deviceName, Text& user, Text& password,
                          Text& nonce);
    HRESULT GetPimSettings(const Text& did, CSettingsMap& settings);
    HRESULT SetPimSettings(const Text& did, const CSettingsMap& settings);
    HRESULT GetSyncSettings(const Text& did, CSettingsMap& settings);
    HRESULT SetSyncSettings(const Text& did, const CSettingsMap& settings);

    // Reads the rows that `statement` selects for `did` (its one parameter) into `settings`,
    // decoding the values when `decode` is set.
    HRESULT GetSettings(const std::string& statement, const Text& did, CSettingsMap& settings,
                        bool decode);
    // Writes the entries of `settings` into the rows that `statement` selects for `did`, adding
    // rows for new names; values are encoded when `encode` is set. Rows are never deleted.
    HRESULT SetSettings(const std::string& statement, const Text& did, const CSettingsMap& settings,
                        bool encode);
    // Base64 of the value's UTF-16LE code units, in place. `name` is the setting's key: the
    // value of a secret key is never logged, only its length.
    void EncodeValue(const Text& name, Text& value);
    // The reverse; a value that is not base64 stays as it is. An odd last byte is dropped.
    void DecodeValue(const Text& name, Text& value);

    // The transaction of a batch (CSyncDatabaseMgr::CBatch): operations run inside it as
    // savepoints. BeginBatch is false when the database cannot be opened, a transaction is
    // already open, or BEGIN fails. EndBatch commits; a failed commit rolls the batch back.
    bool BeginBatch();
    HRESULT EndBatch();

    // Process-wide configuration, read at the next open (see CSyncDatabaseMgr).
    static void SetPathOverride(const std::string& path);
    static void SetTimeout(std::chrono::milliseconds timeout);
    static std::chrono::milliseconds GetTimeout();

private:
    // Appends the LUID column of every row the statement selects.
    HRESULT SelectLuids(const std::string& statement, const CADOParameters& parameters,
                        std::vector<Text>& luids);
    // The common frame after the entry line: opens the database (logging "Database not
    // initialised." on failure), runs `body` inside a transaction that rolls back unless the
    // body commits it, and turns an error of the access layer into E_FAIL with its log line.
    // `errorFormat` is the "%s (%d)" line of the method, or null for the error's text alone.
    template <class Body>
    HRESULT RunInTransaction(const char* errorFormat, Body body);
    bool EnsureOpen();
    // Inside MapLuid's transaction: deletes, with a warning line each, the rows of `did` that
    // hold `newLuid` in a type of `dataTypes` that also has a row of `oldLuid` to re-key.
    HRESULT RemoveRowsInTheWayOfMapLuid(const Text& did, const std::vector<int32_t>& dataTypes,
                                        const Text& oldLuid, const Text& newLuid);

    bool m_opened = false;
    CBase64Coding m_base64;
    CADODataBase m_database;
};

inline constexpr const char* kDatabaseImplCategory = "database.impl";

template <class Body>
HRESULT CSyncDatabaseImpl::RunInTransaction(const char* errorFormat, Body body) {
    if (!EnsureOpen()) {
        return E_FAIL;
    }
    try {
        CADOTransaction transaction(m_database);
        return body(transaction);
    } catch (const CADOError& e) {
        if (errorFormat) {
            log::Error(kDatabaseImplCategory, errorFormat, e.Message(), e.Code());
        } else {
            log::Error(kDatabaseImplCategory, e.Message());
        }
        return E_FAIL;
    }
}

}  // namespace halyard
