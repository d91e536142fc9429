/*
 * Carries out the device sub-commands: Run picks the verb, checks how many arguments it has and
 * hands over to one method per verb. Add, Show and Set go through CSyncDatabaseMgr, while List and
 * Remove run their own SQL inside WithToolDatabase, and the key list needs no database. Malformed
 * arguments end in TOOL_USAGE, a database failure or a device in the wrong state in TOOL_FAILED.
 * DID text is checked as UTF-8 before it is converted for a query. Results go to `out` and
 * complaints to `err`, so a script can tell them apart.
 */
#include "tools/DeviceCommand.h"

#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "db/SyncDatabaseMgr.h"
#include "infra/LogText.h"
#include "session/SyncSettings.h"
#include "tools/SettingsKeys.h"
#include "tools/ToolDatabase.h"

namespace halyard {

namespace {

// The Sync* key of each object type, in type order, for the list of enabled types.
struct TypeKey {
    // Narrow text because it is printed, whereas the key is UTF-16 to match the keys of
    // CSettingsMap.
    const char* type;
    const char16_t* key;
};
// The order here is the order of the names in the SYNCHRONISED column.
constexpr TypeKey kTypeKeys[] = {
    {"XCARD", SETTING_SYNC_CONTACTS},  {"XTODO", SETTING_SYNC_TODO},
    {"XEVENT", SETTING_SYNC_CALENDAR}, {"XNOTE", SETTING_SYNC_NOTES},
    {"XMAIL", SETTING_SYNC_MAIL},
};

// Joins the types whose setting is exactly "1": with contacts and notes at "1" and the others at
// "0" the result is "XCARD,XNOTE". A key that is not stored counts as not enabled here, whatever
// its default, and "-" stands for no type so that the table cell is not blank.
std::string EnabledTypes(const CSettingsMap& settings) {
    std::string types;
    for (const TypeKey& t : kTypeKeys) {
        auto it = settings.find(t.key);
        if (it != settings.end() && it->second == u"1") {
            types += (types.empty() ? "" : ",") + std::string(t.type);
        }
    }
    return types.empty() ? "-" : types;
}

// Returns the exit code as well as printing, so a caller can report and leave in one statement.
int UsageError(const std::string& message, const std::string& usage, std::ostream& err) {
    err << "halyardctl device: " << message << "\nusage:\n" << usage;
    return TOOL_USAGE;
}

// Whether the device has an account record; nullopt (and a message) when the database fails.
std::optional<bool> DeviceExists(CSyncDatabaseMgr& db, const std::string& did,
                                 const std::string& command, std::ostream& err) {
    // Three outcomes have to stay apart: true, false and "could not tell". Add must not take a
    // failed read for a free DID.
    bool exists = false;
    if (FAILED(db.DeviceIdExists(FromUtf8(did), exists))) {
        err << "halyardctl " << command << ": the mapping database could not be read\n";
        return std::nullopt;
    }
    return exists;
}

// Whether the database is there and knows the device; otherwise says so ("unknown device" plus
// `hint`) and returns false.
bool RequireKnownDevice(CSyncDatabaseMgr& db, const std::string& did, const std::string& command,
                        const std::string& hint, std::ostream& err) {
    // Checked before the first query, so a missing database is reported as such and not as an
    // unknown device.
    if (!RequireToolDatabase(command, err)) {
        return false;
    }
    const std::optional<bool> exists = DeviceExists(db, did, command, err);
    // An empty optional means that DeviceExists has already printed its message, so only a
    // definite "no" prints one here.
    if (exists && !*exists) {
        err << "halyardctl " << command << ": unknown device '" << did << "'" << hint << "\n";
    }
    // A failed read and an unknown device both become false; the caller only has to stop.
    return exists.value_or(false);
}

}  // namespace

std::string CDeviceCommand::Usage() const {
    return "  device add DID [--name NAME] [--user USER] [--password-stdin]\n"
           "                                        add a device (account record); the login of\n"
           "                                        a phone, its password read from the first\n"
           "                                        line of standard input\n"
           "  device list                           list the devices\n"
           "  device show DID                       a device's account record and settings\n"
           "  device set DID [--pim] KEY=VALUE...   set sync settings (or PIM settings)\n"
           "  device remove DID                     remove a device with its settings, anchors "
           "and mappings\n"
           "  device keys                           list the known sync settings keys\n";
}

int CDeviceCommand::Run(const std::vector<std::string>& args, std::ostream& out,
                        std::ostream& err) {
    // Help comes first so that it works with otherwise incomplete arguments.
    if (WantsHelp(args)) {
        out << "usage:\n" << Usage();
        return TOOL_OK;
    }
    if (args.empty()) {
        return UsageError("missing a sub-command", Usage(), err);
    }
    const std::string& verb = args[0];
    // The verb is dropped, so each method sees only its own arguments. The range is valid because
    // args is known to hold at least one element here.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (verb == "add") {
        return Add(rest, out, err);
    }
    if (verb == "set") {
        return Set(rest, out, err);
    }
    if (verb == "list" || verb == "keys") {
        if (!rest.empty()) {
            return UsageError(verb + " takes no arguments", Usage(), err);
        }
        return verb == "list" ? List(out, err) : Keys(out);
    }
    if (verb == "show" || verb == "remove") {
        // Show and Remove rely on this check: they take the DID as one non-empty string and do not
        // test it again.
        if (rest.size() != 1 || rest[0].empty()) {
            return UsageError(verb + " needs exactly one DID", Usage(), err);
        }
        if (!RequireUtf8(rest[0], "DID", "device " + verb, err)) {
            return TOOL_USAGE;
        }
        return verb == "show" ? Show(rest[0], out, err) : Remove(rest[0], out, err);
    }
    return UsageError("unknown sub-command '" + verb + "'", Usage(), err);
}

int CDeviceCommand::Add(const std::vector<std::string>& args, std::ostream& out,
                        std::ostream& err) {
    std::string did;
    std::string name;
    // Optional rather than an empty string, so that "not given" can keep the default user further
    // down.
    std::optional<std::string> userOption;
    bool passwordFromInput = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--user") {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                return UsageError("--user needs a USER", Usage(), err);
            }
            // The pre-increment consumes the value, so the loop does not take it for the DID. A
            // user that begins with "--" is accepted for the same reason.
            userOption = args[++i];
        } else if (args[i] == "--password-stdin") {
            passwordFromInput = true;
        } else if (args[i] == "--name") {
            // Unlike USER, an empty NAME is allowed; List then shows "-" for it.
            if (i + 1 >= args.size()) {
                return UsageError("--name needs a NAME", Usage(), err);
            }
            name = args[++i];
        } else if (args[i].rfind("--name=", 0) == 0) {
            // 7 is the length of "--name=", so "--name=Work" gives "Work".
            name = args[i].substr(7);
        } else if (args[i].rfind("--", 0) == 0 || !did.empty() || args[i].empty()) {
            // This branch has to follow the known options, since it refuses whatever else starts
            // with "--". It also catches a second DID and an empty argument, which leaves the last
            // branch with the first plain word.
            return UsageError("add takes one DID, --name NAME, --user USER and --password-stdin",
                              Usage(), err);
        } else {
            did = args[i];
        }
    }
    if (did.empty()) {
        return UsageError("add needs a DID", Usage(), err);
    }
    if (!RequireUtf8(did, "DID", "device add", err) ||
        !RequireUtf8(name, "NAME", "device add", err)) {
        return TOOL_USAGE;
    }
    if (!RequireToolDatabase("device add", err)) {
        return TOOL_FAILED;
    }
    CSyncDatabaseMgr db;
    // Looked up before standard input is read, so a DID that is already taken is refused without
    // waiting for a password.
    const std::optional<bool> exists = DeviceExists(db, did, "device add", err);
    if (!exists) {
        return TOOL_FAILED;
    }
    if (*exists) {
        err << "halyardctl device add: device '" << did << "' already exists\n";
        return TOOL_FAILED;
    }
    // A new device gets the account record that the engine itself would give it, unless the
    // login is given. The password never appears on the command line, where other users of
    // the machine could read it.
    Text user;
    // Both parts start as the default account and are then replaced one by one: with --user alone
    // the default password stays, with --password-stdin alone the default user stays.
    Text password;
    GetDefaultAccount(user, password);
    if (userOption) {
        if (!RequireUtf8(*userOption, "USER", "device add", err)) {
            return TOOL_USAGE;
        }
        user = FromUtf8(*userOption);
    }
    if (passwordFromInput) {
        std::string line;
        std::getline(std::cin, line);
        // getline has already removed the "\n", but input with Windows line ends still carries a
        // "\r", which would otherwise become part of the password. "abc\r" becomes "abc".
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
            line.pop_back();
        }
        if (line.empty() || !RequireUtf8(line, "password", "device add", err)) {
            err << "halyardctl device add: --password-stdin read no password\n";
            return TOOL_USAGE;
        }
        password = FromUtf8(line);
    }
    // The nonce is written as the text "none" in a new record.
    if (FAILED(db.UpdateDeviceInfo(FromUtf8(did), FromUtf8(name), u"none", user, password))) {
        err << "halyardctl device add: the account record could not be written\n";
        return TOOL_FAILED;
    }
    out << "device added: " << did << (name.empty() ? "" : " (" + name + ")") << "\n";
    return TOOL_OK;
}

int CDeviceCommand::List(std::ostream& out, std::ostream& err) {
    // Rows are collected first and printed after the database work has succeeded, so a failure
    // halfway leaves no partial table on `out`.
    std::vector<std::vector<std::string>> rows;
    const bool ok = WithToolDatabase("device list", err, [&](CADODataBase& db) {
        CADORecordset devices(&db);
        if (!devices.Open("SELECT DID, DeviceName FROM DEVICEINFO ORDER BY DID")) {
            err << "halyardctl device list: " << devices.GetLastErrorString() << "\n";
            return false;
        }
        for (; !devices.IsEOF(); devices.MoveNext()) {
            Text did;
            Text name;
            devices.GetFieldValue("DID", did);
            devices.GetFieldValue("DeviceName", name);
            CSettingsMap settings;
            // A second recordset on the same connection, opened once per device while the outer
            // one keeps its place in the list.
            CADORecordset rowsOfDevice(&db);
            if (!rowsOfDevice.Open("SELECT Name, Value FROM SYNCSETTINGS WHERE DID IS ?1", {did})) {
                err << "halyardctl device list: " << rowsOfDevice.GetLastErrorString() << "\n";
                return false;
            }
            for (; !rowsOfDevice.IsEOF(); rowsOfDevice.MoveNext()) {
                Text key;
                Text value;
                rowsOfDevice.GetFieldValue("Name", key);
                rowsOfDevice.GetFieldValue("Value", value);
                // A setting name that occurs twice for the device leaves the value read last.
                settings[key] = value;
            }
            rows.push_back(
                {ToUtf8(did), name.empty() ? "-" : ToUtf8(name), EnabledTypes(settings)});
        }
        return true;
    });
    if (!ok) {
        return TOOL_FAILED;
    }
    // An empty database is a success with its own message, not a table with only a header.
    if (rows.empty()) {
        out << "no devices\n";
        return TOOL_OK;
    }
    PrintTable(out, {"DID", "NAME", "SYNCHRONISED"}, rows);
    return TOOL_OK;
}

int CDeviceCommand::Show(const std::string& did, std::ostream& out, std::ostream& err) {
    CSyncDatabaseMgr db;
    if (!RequireKnownDevice(db, did, "device show", "", err)) {
        return TOOL_FAILED;
    }
    Text name, user, password, nonce;
    CSettingsMap sync;
    CSettingsMap pim;
    const Text wdid = FromUtf8(did);
    // The three reads stand or fall together: nothing is printed until all have succeeded, so the
    // output never shows half a device.
    if (FAILED(db.GetDeviceInfo(wdid, name, user, password, nonce)) ||
        FAILED(db.GetSyncSettings(wdid, sync)) || FAILED(db.GetPimSettings(wdid, pim))) {
        err << "halyardctl device show: the device's records could not be read (more than one "
               "account record?)\n";
        return TOOL_FAILED;
    }
    out << "device:    " << did << "\n"
        << "name:      " << ToUtf8(name) << "\n"
        << "user:      " << ToUtf8(user)
        << "\n"
        // The password is a secret: only whether there is one is shown.
        << "password:  " << (password.empty() ? "(none)" : "(set)") << "\n"
        << "nonce:     " << ToUtf8(nonce) << "\n\nsync settings:\n";
    std::vector<std::vector<std::string>> rows;
    // Remembers the known keys, so that the second loop lists only stored keys that
    // KnownSettingKeys lacks.
    std::set<Text> shown;
    // Known keys come first, in their own order and whether stored or not. One without a stored
    // value shows its default in brackets, such as "(default 1)", or "(default none)" when the
    // default is an empty string.
    for (const SettingKey& key : KnownSettingKeys()) {
        const Text wkey = FromUtf8(key.name);
        auto it = sync.find(wkey);
        shown.insert(wkey);
        rows.push_back({key.name, it != sync.end()
                                      ? ToUtf8(it->second)
                                      : std::string("(default ") +
                                            (*key.defaultValue ? key.defaultValue : "none") + ")"});
    }
    // Stored keys outside the known list are still shown, marked as such, so that stray rows can
    // be noticed.
    for (const auto& [key, value] : sync) {
        if (!shown.count(key)) {
            rows.push_back({ToUtf8(key), ToUtf8(value) + "  (not a key the engine reads)"});
        }
    }
    PrintTable(out, {"KEY", "VALUE"}, rows);
    out << "\nPIM settings:\n";
    if (pim.empty()) {
        out << "(none)\n";
    } else {
        // The vector still holds the sync settings, which would be printed again under the PIM
        // heading without this.
        rows.clear();
        for (const auto& [key, value] : pim) {
            // PIM values pass through the same masking as in Set, because a password or token may
            // be among them.
            rows.push_back({ToUtf8(key), ToUtf8(log::SettingValueForLog(key, value))});
        }
        PrintTable(out, {"KEY", "VALUE"}, rows);
    }
    return TOOL_OK;
}

int CDeviceCommand::Set(const std::vector<std::string>& args, std::ostream& out,
                        std::ostream& err) {
    bool pimSettings = false;
    std::string did;
    std::vector<std::string> assignments;
    // The first plain word is the DID and the later ones are assignments. --pim may stand
    // anywhere, because assignments are parsed only after the loop, when the kind of settings is
    // known.
    for (const std::string& arg : args) {
        if (arg == "--pim") {
            pimSettings = true;
        } else if (arg.rfind("--", 0) == 0) {
            return UsageError("unknown option '" + arg + "'", Usage(), err);
        } else if (did.empty()) {
            did = arg;
        } else {
            assignments.push_back(arg);
        }
    }
    if (did.empty() || assignments.empty()) {
        return UsageError("set needs a DID and at least one KEY=VALUE", Usage(), err);
    }
    if (!RequireUtf8(did, "DID", "device set", err)) {
        return TOOL_USAGE;
    }
    for (const std::string& a : assignments) {
        // The value may be a secret: only its key is shown.
        const std::string key = a.substr(0, a.find('='));
        if (!RequireUtf8(key, "setting key", "device set", err)) {
            return TOOL_USAGE;
        }
        // The key has already passed, so bytes that fail in the whole argument must lie after it;
        // that is why the message can blame the value.
        if (!IsValidUtf8(a)) {
            err << "halyardctl device set: the value of " << key
                << " is not UTF-8 text; nothing was done\n";
            return TOOL_USAGE;
        }
    }
    // Every assignment is checked before the database is touched.
    CSettingsMap values;
    // The loop goes on after a bad assignment so that one run reports them all, and this flag then
    // stops the write.
    bool refused = false;
    for (const std::string& a : assignments) {
        std::string error;
        std::optional<SettingAssignment> parsed = ParseSettingAssignment(a, pimSettings, error);
        if (!parsed) {
            err << "halyardctl device set: " << error << "\n";
            refused = true;
            continue;
        }
        // Keyed by name, so if a key is given twice the later value wins and a single entry is
        // written.
        values[FromUtf8(parsed->name)] = FromUtf8(parsed->value);
    }
    if (refused) {
        err << "halyardctl device set: nothing was written\n";
        return TOOL_USAGE;
    }
    CSyncDatabaseMgr db;
    // The engine reads no settings of a device without an account record.
    if (!RequireKnownDevice(db, did, "device set", " (add it first with 'halyardctl device add')",
                            err)) {
        return TOOL_FAILED;
    }
    // All values go over in one call, to the table chosen by --pim, so there is no loop here that
    // could stop between two keys.
    const HRESULT hr = pimSettings ? db.SetPimSettings(FromUtf8(did), values)
                                   : db.SetSyncSettings(FromUtf8(did), values);
    if (FAILED(hr)) {
        err << "halyardctl device set: the settings could not be written; nothing changed\n";
        return TOOL_FAILED;
    }
    // A secret (a password, PIN or token) is never shown, only its length.
    for (const auto& [key, value] : values) {
        out << (pimSettings ? "PIM setting " : "") << ToUtf8(key) << " = "
            << ToUtf8(log::SettingValueForLog(key, value)) << "\n";
    }
    return TOOL_OK;
}

// The account record goes first because its row count tells whether the device exists. The
// statements on shared items must then run before the device's PIMDATARECORD rows go, since they
// find the items through the ItemGUID of those rows. The plain delete by DID that follows takes
// rows without a GUID. For a DID of "PimA", U+001F, "phone1", instr gives 5 and substr from 6
// gives "phone1", which is compared with the device id.
int CDeviceCommand::Remove(const std::string& did, std::ostream& out, std::ostream& err) {
    // Every mapping row of the device's items goes, both sides' (the PIM's rows of those items
    // would pair with nothing), then the device's own records.
    static const char* const kStatements[] = {
        "DELETE FROM SERVERDATARECORD WHERE ItemGUID IN "
        "(SELECT ItemGUID FROM PIMDATARECORD WHERE DID IS ?1 AND ItemGUID IS NOT NULL)",
        "DELETE FROM RECURRENCYMAPPING WHERE INTERNALLUID IN (SELECT LUID FROM PIMDATARECORD "
        "WHERE ItemGUID IN (SELECT ItemGUID FROM PIMDATARECORD WHERE DID IS ?1))",
        "DELETE FROM PIMDATARECORD WHERE ItemGUID IN "
        "(SELECT ItemGUID FROM PIMDATARECORD WHERE DID IS ?1 AND ItemGUID IS NOT NULL)",
        "DELETE FROM PIMDATARECORD WHERE DID IS ?1",
        // The PIM's rows kept under the device's own PIM key (PIM name, U+001F, device id) that
        // no longer pair with a row of the device.
        "DELETE FROM PIMDATARECORD WHERE instr(DID, char(31)) > 0 AND "
        "substr(DID, instr(DID, char(31)) + 1) IS ?1",
        "DELETE FROM DEVICEDATARECORD WHERE DID IS ?1",
        "DELETE FROM SYNCINFO WHERE DID IS ?1",
        "DELETE FROM SYNCSETTINGS WHERE DID IS ?1",
        "DELETE FROM PIMSETTINGS WHERE DID IS ?1",
    };
    // Stays empty until the first delete has run, which separates a database failure from an
    // unknown device after the lambda has returned false for either.
    std::optional<bool> known;
    const bool ok = WithToolDatabase("device remove", err, [&](CADODataBase& db) {
        if (!db.Execute("DELETE FROM DEVICEINFO WHERE DID IS ?1", {FromUtf8(did)})) {
            err << "halyardctl device remove: " << db.GetLastErrorString() << "\n";
            return false;
        }
        // Read straight after the delete, before another statement can change the count.
        known = db.GetRecordsAffected() > 0;
        if (!*known) {
            return false;
        }
        // Order matters here; each statement takes the DID as its only parameter.
        for (const char* statement : kStatements) {
            if (!db.Execute(statement, {FromUtf8(did)})) {
                err << "halyardctl device remove: " << db.GetLastErrorString() << "\n";
                return false;
            }
        }
        return true;
    });
    if (!ok) {
        // Only a count of zero gets this message; an SQL error has printed its own inside the
        // lambda.
        if (known && !*known) {
            err << "halyardctl device remove: unknown device '" << did << "'\n";
        }
        return TOOL_FAILED;
    }
    out << "device removed: " << did << "\n";
    return TOOL_OK;
}

int CDeviceCommand::Keys(std::ostream& out) {
    std::vector<std::vector<std::string>> rows;
    for (const SettingKey& key : KnownSettingKeys()) {
        // A key with an empty default shows "-", so the column is not blank.
        rows.push_back(
            {key.name, DescribeForm(key), *key.defaultValue ? key.defaultValue : "-", key.meaning});
    }
    PrintTable(out, {"KEY", "FORM", "DEFAULT", "MEANING"}, rows);
    return TOOL_OK;
}

}  // namespace halyard
