// The methods of CSyncDatabaseImpl that store the per-device records other than the item
// mappings: sync anchors (SYNCINFO), the account record (DEVICEINFO) and the two settings
// tables (SYNCSETTINGS, PIMSETTINGS).
#include <set>

#include "db/SyncDatabaseImpl.h"
#include "infra/LogText.h"

namespace halyard {

namespace {

// Names this class's log category once, so every log line of these methods carries the same one.
constexpr const char* kCategory = kDatabaseImplCategory;

// ORDER BY rowid fixes the order in which rows are visited, and the loops depend on it: the anchor
// methods take the first row of a data type, while GetSettings lets a later row of the same name
// replace an earlier one. The recordsets opened on these statements are also written through,
// which is how new and changed rows reach the tables.
const std::string kSelectSyncInfo = "SELECT * FROM SYNCINFO WHERE DID IS ?1 ORDER BY rowid";
const std::string kSelectDeviceInfo = "SELECT * FROM DEVICEINFO WHERE DID IS ?1 ORDER BY rowid";
const std::string kSelectPimSettings = "SELECT * FROM PIMSETTINGS WHERE DID IS ?1 ORDER BY rowid";
const std::string kSelectSyncSettings = "SELECT * FROM SYNCSETTINGS WHERE DID IS ?1 ORDER BY rowid";

// The frame of the four settings methods once the database is open (or not): the out map is
// emptied, an empty device id fails, then the call runs. The log lines are the method's own.
template <class Call>
HRESULT SettingsCall(bool opened, const Text& did, CSettingsMap* emptied, const char* emptyLine,
                     const char* failedLine, Call call) {
    // The callers pass EnsureOpen() as the argument, so the open attempt has already run by now.
    // When it fails, the out map keeps its old content, because the clearing comes later.
    if (!opened) {
        return E_FAIL;
    }
    // The two getters pass their map here and the two setters pass null, since their map is input.
    // Clearing before the id test means that a getter called with an empty id returns E_FAIL
    // together with an empty map.
    if (emptied) {
        emptied->clear();
    }
    if (did.empty()) {
        if (emptyLine) {
            log::Debug(kCategory, emptyLine);
        }
        return E_FAIL;
    }
    // Whatever failure code the call returns becomes E_FAIL, so callers cannot tell causes apart.
    // GetSettings writes into the map row by row, so after a failure the map may hold the rows
    // read before it.
    if (FAILED(call())) {
        if (failedLine) {
            log::Debug(kCategory, failedLine);
        }
        return E_FAIL;
    }
    return S_OK;
}

}  // namespace

// The map is both request and answer: its keys name the wanted data types and its anchor objects
// receive the stored values. A type without a row gets one with empty fields, so this read can
// also write. With keys 1 and 2 and a row for type 1 only, anchor 1 is loaded, anchor 2 is emptied
// and a row for type 2 is added.
HRESULT CSyncDatabaseImpl::GetSyncAnchors(const Text& did, CSyncAnchorMap& anchors) {
    log::Info(kCategory, "GetSyncAnchors(DeviceId = %s", did);
    return RunInTransaction(
        "GetSyncAnchors: %s (%d)", [&](CADOTransaction& transaction) -> HRESULT {
            CADORecordset rs(&m_database);
            if (!rs.Open(kSelectSyncInfo, {did})) {
                log::Debug(kCategory, "Failed to open recordset. Reason:%s (sql= %s)",
                           rs.GetLastErrorString(), kSelectSyncInfo);
                return E_FAIL;
            }
            // Starts as the full set of requested types. The loop strikes out each one it finds,
            // and what is left needs a new row.
            std::set<int32_t> missing;
            for (const auto& [type, anchor] : anchors) {
                missing.insert(type);
            }
            for (; !rs.IsEOF(); rs.MoveNext()) {
                int32_t type = 0;
                if (!rs.GetFieldValue("DataType", type)) {
                    log::Error(kCategory, rs.GetLastErrorString());
                    return E_FAIL;
                }
                const auto it = anchors.find(type);
                // Skips types the caller did not ask for, and also a second row of a type already
                // struck out, so the row with the lowest rowid counts.
                if (it == anchors.end() || !missing.count(type)) {
                    continue;
                }
                Text lastSync, syncDone;
                if (!rs.GetFieldValue("LastSync", lastSync) ||
                    !rs.GetFieldValue("SyncDone", syncDone)) {
                    log::Error(kCategory, rs.GetLastErrorString());
                    return E_FAIL;
                }
                // A null anchor in the map is allowed. Its row still counts as found, so no second
                // row is added for it, and the values read are dropped.
                if (it->second) {
                    it->second->SetLastAnchor(lastSync);
                    it->second->SetLastPcModificationTimes(syncDone);
                }
                missing.erase(type);
            }
            for (int32_t type : missing) {
                log::Debug(kCategory, "Adding new sync anchors for data type %d, device %s", type,
                           did);
                // The type was taken from this map's own keys, so the subscript cannot insert a
                // new entry. Only a null pointer has to be tested, and the row below is added even
                // then.
                if (CSyncAnchor* anchor = anchors[type]) {
                    anchor->SetLastAnchor(Text());
                    anchor->SetLastPcModificationTimes(Text());
                }
                // The chain stops at the first step that fails, and the return then comes before
                // Commit. DID has to be filled in because the select finds rows by it; without it
                // the next call would not see this row.
                if (!rs.AddNew() || !rs.SetFieldValue("DID", did) ||
                    !rs.SetFieldValue("DataType", type) || !rs.SetFieldEmpty("LastSync") ||
                    !rs.SetFieldEmpty("SyncDone") || !rs.Update()) {
                    log::Error(kCategory, rs.GetLastErrorString());
                    return E_FAIL;
                }
            }
            rs.Close();
            transaction.Commit();
            return S_OK;
        });
}

// Changes existing rows only. A data type in the map that has no row is passed over and the result
// is still S_OK, so the rows must exist first; GetSyncAnchors creates them for the types it is
// asked for.
HRESULT CSyncDatabaseImpl::SetSyncAnchors(const Text& did, const CSyncAnchorMap& anchors) {
    log::Debug(kCategory, "SetSyncAnchors(DeviceId = %s)", did);
    return RunInTransaction(
        "SetSyncAnchors: %s (%d)", [&](CADOTransaction& transaction) -> HRESULT {
            CADORecordset rs(&m_database);
            if (!rs.Open(kSelectSyncInfo, {did})) {
                log::Debug(kCategory, "Failed to open recordset. (sql= %s)", kSelectSyncInfo);
                return E_FAIL;
            }
            std::set<int32_t> done;
            for (; !rs.IsEOF(); rs.MoveNext()) {
                int32_t type = 0;
                if (!rs.GetFieldValue("DataType", type)) {
                    log::Error(kCategory, rs.GetLastErrorString());
                    return E_FAIL;
                }
                const auto it = anchors.find(type);
                // Passes over rows of types not in the map, types whose anchor is null, and
                // further rows of a type already written. The row updated is therefore the first
                // one by rowid, the same one GetSyncAnchors reads.
                if (it == anchors.end() || !it->second || done.count(type)) {
                    continue;
                }
                done.insert(type);
                // The old values serve only the log line below, yet a failure to read them still
                // ends the call before anything is written to this row.
                Text lastSync, syncDone;
                if (!rs.GetFieldValue("LastSync", lastSync) ||
                    !rs.GetFieldValue("SyncDone", syncDone)) {
                    log::Error(kCategory, rs.GetLastErrorString());
                    return E_FAIL;
                }
                log::Debug(kCategory,
                           "SetSyncAnchors : Values before update: DataType=(%d) with LastSync=%s, "
                           "SyncDone=%s",
                           type, lastSync, syncDone);
                const CSyncAnchor& anchor = *it->second;
                // The next anchor goes into the LastSync column, which turns it into the last
                // anchor of the following sync. If LastSync is "A" and the next anchor is "B", the
                // column becomes "B" and the next GetSyncAnchors hands out "B" as the last anchor.
                if (!rs.SetFieldValue("LastSync", anchor.GetNextAnchor()) ||
                    !rs.SetFieldValue("SyncDone", anchor.GetPcModificationTime()) || !rs.Update()) {
                    log::Error(kCategory, rs.GetLastErrorString());
                    return E_FAIL;
                }
                log::Debug(kCategory, "Updated values: DataType=(%d) with LastSync=%s, SyncDone=%s",
                           type, anchor.GetNextAnchor(), anchor.GetPcModificationTime());
            }
            rs.Close();
            transaction.Commit();
            return S_OK;
        });
}

// The out flag is written only once the query has opened. After a failure it keeps the caller's
// value, so the result must be checked before the flag is used.
HRESULT CSyncDatabaseImpl::DeviceIdExists(const Text& did, bool& exists) {
    log::Debug(kCategory, "DeviceIdExists(DeviceId = %s)", did);
    return RunInTransaction(nullptr, [&](CADOTransaction& transaction) -> HRESULT {
        CADORecordset rs(&m_database);
        if (!rs.Open(kSelectDeviceInfo, {did})) {
            log::Debug(kCategory, "DeviceIdExists: Failed to open recordset. (sql= %s)",
                       kSelectDeviceInfo);
            return E_FAIL;
        }
        exists = !rs.IsEOF();
        rs.Close();
        transaction.Commit();
        return S_OK;
    });
}

// Adds the device if its id has no row, otherwise renames it. The result does not say which
// happened: for a known device the user, password and nonce arguments are ignored and S_OK is
// still returned.
HRESULT CSyncDatabaseImpl::UpdateDeviceInfo(const Text& did, const Text& deviceName,
                                            const Text& nonce, const Text& user,
                                            const Text& password) {
    return RunInTransaction(nullptr, [&](CADOTransaction& transaction) -> HRESULT {
        CADORecordset rs(&m_database);
        if (!rs.Open(kSelectDeviceInfo, {did})) {
            log::Debug(kCategory, "UpdateDeviceInfo: Failed to open recordset. (sql= %s)",
                       kSelectDeviceInfo);
            return E_FAIL;
        }
        bool set;
        if (rs.IsEOF()) {
            log::Debug(kCategory, "UpdateDeviceInfo: AddNew");
            // The first failing step ends the chain and leaves the flag false, which keeps the
            // half-filled row from reaching Update below. The column name "nounce" is spelled the
            // same way in GetDeviceInfo, and the two must stay alike.
            set = rs.AddNew() && rs.SetFieldValue("DID", did) &&
                  rs.SetFieldValue("DeviceName", deviceName) && rs.SetFieldValue("User", user) &&
                  rs.SetFieldValue("Pass", password) && rs.SetFieldValue("nounce", nonce);
        } else {
            // An existing device keeps its account: only its name changes.
            log::Debug(kCategory, "UpdateDeviceInfo: Edit");
            rs.Edit();
            set = rs.SetFieldValue("DeviceName", deviceName);
        }
        if (!set || !rs.Update()) {
            log::Error(kCategory, "UpdateDeviceInfo: Could not add/update new row");
            rs.Close();
            return E_FAIL;
        }
        rs.Close();
        transaction.Commit();
        return S_OK;
    });
}

// All four results are set together or not at all. The fields are read into locals first, so a
// missing device or an unreadable field leaves the caller's variables as they were.
HRESULT CSyncDatabaseImpl::GetDeviceInfo(const Text& did, Text& deviceName, Text& user,
                                         Text& password, Text& nonce) {
    log::Debug(kCategory, "GetDeviceInfo(DeviceId = %s, ... )", did);
    return RunInTransaction(nullptr, [&](CADOTransaction& transaction) -> HRESULT {
        CADORecordset rs(&m_database);
        if (!rs.Open(kSelectDeviceInfo, {did})) {
            log::Debug(kCategory, "GetDeviceInfo: Failed to open recordset. (sql= %s)",
                       kSelectDeviceInfo);
            return E_FAIL;
        }
        // Exactly one row is accepted. No row and two rows both end in E_FAIL.
        if (rs.GetRecordCount() != 1) {
            log::Debug(kCategory, "Warning: GetDeviceInfo for %s returned less than 1 record!",
                       did);
            rs.Close();
            return E_FAIL;
        }
        Text name, account, secret, current;
        if (!rs.GetFieldValue("DeviceName", name) || !rs.GetFieldValue("User", account) ||
            !rs.GetFieldValue("Pass", secret) || !rs.GetFieldValue("nounce", current)) {
            log::Error(kCategory, rs.GetLastErrorString());
            rs.Close();
            return E_FAIL;
        }
        rs.Close();
        transaction.Commit();
        // Assigned only after the last step that can return a failure code, which is what keeps
        // the results all or nothing.
        deviceName = name;
        user = account;
        password = secret;
        nonce = current;
        return S_OK;
    });
}

// PIMSETTINGS holds its values encoded, hence the true passed on for decoding. SetPimSettings has
// to pass the same flag, or values would come back in a different form from the one they were
// saved in.
HRESULT CSyncDatabaseImpl::GetPimSettings(const Text& did, CSettingsMap& settings) {
    log::Debug(kCategory, "GetPimSettings(DeviceId=%s", did);
    return SettingsCall(EnsureOpen(), did, &settings, "GetPimSettings: Empty DeviceId.",
                        "GetPimSettings: GetSettings failed.",
                        [&] { return GetSettings(kSelectPimSettings, did, settings, true); });
}

// SYNCSETTINGS holds plain values, so nothing is decoded. The two null log lines mean that an
// empty device id fails here without a message.
HRESULT CSyncDatabaseImpl::GetSyncSettings(const Text& did, CSettingsMap& settings) {
    return SettingsCall(EnsureOpen(), did, &settings, nullptr, nullptr,
                        [&] { return GetSettings(kSelectSyncSettings, did, settings, false); });
}

// The map is input here, so null is passed in the place of the map to be emptied.
HRESULT CSyncDatabaseImpl::SetPimSettings(const Text& did, const CSettingsMap& settings) {
    return SettingsCall(EnsureOpen(), did, nullptr, "SetPimSettings: Empty DeviceId.", nullptr,
                        [&] { return SetSettings(kSelectPimSettings, did, settings, true); });
}

HRESULT CSyncDatabaseImpl::SetSyncSettings(const Text& did, const CSettingsMap& settings) {
    return SettingsCall(EnsureOpen(), did, nullptr, "SetSyncSettings: Empty DeviceId.", nullptr,
                        [&] { return SetSettings(kSelectSyncSettings, did, settings, false); });
}

// Adds to the map without clearing it; the getters rely on SettingsCall having emptied it before.
// If a name occurs in several rows, the one with the highest rowid stays.
HRESULT CSyncDatabaseImpl::GetSettings(const std::string& statement, const Text& did,
                                       CSettingsMap& settings, bool decode) {
    log::Debug(kCategory, "GetSettings(SQLCmd=%s", statement);
    return RunInTransaction(nullptr, [&](CADOTransaction& transaction) -> HRESULT {
        CADORecordset rs(&m_database);
        if (!rs.Open(statement, {did})) {
            log::Debug(kCategory, "GetSettings: Failed to open recordset. (sql= %s)", statement);
            return E_FAIL;
        }
        for (; !rs.IsEOF(); rs.MoveNext()) {
            Text name, value;
            if (!rs.GetFieldValue("Name", name) || !rs.GetFieldValue("Value", value)) {
                log::Error(kCategory, rs.GetLastErrorString());
                return E_FAIL;
            }
            if (decode) {
                DecodeValue(name, value);
            }
            settings[name] = value;
        }
        rs.Close();
        log::Debug(kCategory, "Fetched settings from database");
        for (const auto& [name, value] : settings) {
            log::Debug(kCategory, "%s = %s", name, log::SettingValueForLog(name, value));
        }
        transaction.Commit();
        return S_OK;
    });
}

// Merges the map into the table and deletes nothing. With a=1 and b=2 stored and b=3 and c=4
// passed in, b is updated, c is added and a stays as it is.
HRESULT CSyncDatabaseImpl::SetSettings(const std::string& statement, const Text& did,
                                       const CSettingsMap& settings, bool encode) {
    log::Debug(kCategory, "SetSettings(SQLCmd=%s", statement);
    // A working copy, since the argument is const: entries are erased as their rows turn up, and
    // those left at the end are the ones to add.
    CSettingsMap pending = settings;
    return RunInTransaction(nullptr, [&](CADOTransaction& transaction) -> HRESULT {
        log::Debug(kCategory, "Saving following settings to database");
        for (const auto& [name, value] : pending) {
            log::Debug(kCategory, "%s = %s", name, log::SettingValueForLog(name, value));
        }
        CADORecordset rs(&m_database);
        if (!rs.Open(statement, {did})) {
            log::Debug(kCategory, "SetSettings: Failed to open recordset. (sql= %s)", statement);
            return E_FAIL;
        }
        for (; !rs.IsEOF(); rs.MoveNext()) {
            Text name;
            if (!rs.GetFieldValue("Name", name)) {
                log::Error(kCategory, rs.GetLastErrorString());
                return E_FAIL;
            }
            const auto it = pending.find(name);
            if (it == pending.end()) {
                log::Debug(kCategory,
                           "Key '%s' exists in database but not in settings. Leave as is", name);
                continue;
            }
            Text value = it->second;
            // The encoding must come before the comparison below, because the table holds the
            // encoded form. A plain value would nearly always differ from it and cause a needless
            // write.
            if (encode) {
                EncodeValue(name, value);
            }
            Text stored;
            if (!rs.GetFieldValue("Value", stored)) {
                log::Error(kCategory, rs.GetLastErrorString());
                return E_FAIL;
            }
            // An unchanged value costs no write: the comparison comes first and skips both
            // SetFieldValue and Update.
            if (stored != value && (!rs.SetFieldValue("Value", value) || !rs.Update())) {
                log::Debug(kCategory, "Failed to write setting %s = %s", name,
                           log::SettingValueForLog(name, value));
                rs.Close();
                return E_FAIL;
            }
            // Erased whether or not a write was needed, or the loop below would add a second row
            // for the name. A further row of the same name no longer finds an entry and is left as
            // it is.
            pending.erase(it);
        }
        // Only names without a row remain here. DID and Name are both needed, the first for the
        // select and the second for matching the row on the next save.
        for (auto& [name, original] : pending) {
            Text value = original;
            if (encode) {
                EncodeValue(name, value);
            }
            log::Debug(kCategory, "Adding key '%s' with value '%s'", name,
                       log::SettingValueForLog(name, value));
            if (!rs.AddNew() || !rs.SetFieldValue("DID", did) || !rs.SetFieldValue("Name", name) ||
                !rs.SetFieldValue("Value", value) || !rs.Update()) {
                log::Debug(kCategory, "Failed to write setting %s = %s", name,
                           log::SettingValueForLog(name, value));
                rs.Close();
                return E_FAIL;
            }
        }
        rs.Close();
        transaction.Commit();
        return S_OK;
    });
}

// Turns the text into bytes, low byte of each UTF-16 unit first, and then into Base64, replacing
// the value in place. The unit 0x20AC becomes the bytes AC 20. The name is used only for logging.
void CSyncDatabaseImpl::EncodeValue(const Text& name, Text& value) {
    log::Debug(kCategory, "Encoding value '%s'", log::SettingValueForLog(name, value));
    Blob bytes;
    bytes.reserve(value.size() * 2);
    for (char16_t unit : value) {
        bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    m_base64.Encode(bytes, value);
    log::Debug(kCategory, "Encoded to value '%s'", log::SettingValueForLog(name, value));
}

// Reverses EncodeValue in place. A value that is not valid Base64 is kept unchanged and no error
// is reported, so the caller then gets the stored text itself.
void CSyncDatabaseImpl::DecodeValue(const Text& name, Text& value) {
    log::Debug(kCategory, "Decoding value '%s'", log::SettingValueForLog(name, value));
    Blob bytes;
    if (!m_base64.Decode(value, bytes)) {
        log::Debug(kCategory, "Failed to decode. Use value '%s'",
                   log::SettingValueForLog(name, value));
        return;
    }
    Text decoded;
    decoded.reserve(bytes.size() / 2);
    // Takes two bytes per step and stops before a lone last byte: five bytes give two units and
    // the fifth is dropped. The bytes AC 20 combine to 0x20AC.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        decoded.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    value = decoded;
    log::Debug(kCategory, "Decoded to value '%s'", log::SettingValueForLog(name, value));
}

}  // namespace halyard
