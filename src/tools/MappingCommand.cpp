#include "tools/MappingCommand.h"

#include <strings.h>

#include "session/SyncSettings.h"
#include "toolbox/XObject.h"
#include "tools/ToolDatabase.h"

namespace halyard {

namespace {

// A type number without a name is shown as the number itself, so a row with an unexpected type can
// still be identified.
std::string TypeName(int32_t type) {
    const std::string name = GetSyncTypeName(type);
    return name == "UNKNOWN XTYPE" ? std::to_string(type) : name;
}

// `value` starts empty, so a column that yields no text gives an empty string.
std::string Field(CADORecordset& rows, const char* column) {
    Text value;
    rows.GetFieldValue(column, value);
    return ToUtf8(value);
}

// Keeps empty cells visible in the table, which matters most for the PIM columns of an item
// without a partner.
std::string FieldOrDash(CADORecordset& rows, const char* column) {
    const std::string value = Field(rows, column);
    return value.empty() ? "-" : value;
}

// Whether the database has an account record for `did`; false (and "unknown device") when not.
bool RequireDevice(CADODataBase& db, const std::string& command, const std::string& did,
                   std::ostream& err) {
    // Works on the caller's open connection. A failed query and a missing record both return
    // false, each with its own message, so the caller just stops.
    CADORecordset device(&db);
    if (!device.Open("SELECT 1 FROM DEVICEINFO WHERE DID IS ?1", {FromUtf8(did)})) {
        err << "halyardctl " << command << ": " << device.GetLastErrorString() << "\n";
        return false;
    }
    if (device.IsEOF()) {
        err << "halyardctl " << command << ": unknown device '" << did
            << "' (see halyardctl device list)\n";
        return false;
    }
    return true;
}

}  // namespace

const char* const kMappingStatusHelp =
    "Statuses (the SyncML status of the item's last transfer on that side):\n"
    "  200, 201  present and in step\n"
    "  1         a new pair that the PIM has not confirmed yet\n"
    "  2         added there by the engine; the side has not confirmed its LUID (MapLUID) yet\n"
    "  3         its removal was sent there in a session that did not end well (carried into\n"
    "            the next session)\n"
    "  4         its removal was sent to the device in its last session (kept until the\n"
    "            device's next session shows that it stored it)\n"
    "  420       the device was full; 500 the transfer failed; 802 the PIM failed\n"
    "  800       deleted on the device and kept in the PIM (DeleteContactInPim and siblings)\n"
    "  805       removed from the device by the engine (a filter), kept in the PIM\n";

// Compares without regard to letter case, so "xcard" finds XCARD. The caller treats 0 as an error,
// which keeps a mistyped type from turning into "no filter".
int32_t ParseObjectTypeName(const std::string& name) {
    for (int32_t type : {XCARD, XTODO, XEVENT, XNOTE, XMAIL}) {
        if (strcasecmp(name.c_str(), GetSyncTypeName(type)) == 0) {
            return type;
        }
    }
    return 0;
}

std::string CMappingCommand::Usage() const {
    return "  mappings DID [--type XCARD|XTODO|XEVENT|XNOTE|XMAIL]\n"
           "                    the device's items, one line per pair: device LUID, PIM LUID,\n"
           "                    their statuses, the PIM and the GUID\n";
}

int CMappingCommand::Run(const std::vector<std::string>& args, std::ostream& out,
                         std::ostream& err) {
    if (WantsHelp(args)) {
        out << "usage:\n" << Usage() << "\n" << kMappingStatusHelp;
        return TOOL_OK;
    }
    std::string did;
    // 0 means no filter; the statement tests for it with "?2 = 0".
    int32_t type = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string typeName;
        // A trailing --type without a value fails this test and, as it starts with "--", ends in
        // the "not understood" branch.
        if (args[i] == "--type" && i + 1 < args.size()) {
            typeName = args[++i];
        } else if (args[i].rfind("--type=", 0) == 0) {
            // 7 is the length of "--type=". An empty rest goes on to the type lookup like any
            // other name.
            typeName = args[i].substr(7);
        } else if (args[i].rfind("--", 0) != 0 && did.empty() && !args[i].empty()) {
            did = args[i];
            // Skips the type lookup below, which would refuse the empty typeName.
            continue;
        } else {
            err << "halyardctl mappings: '" << args[i] << "' not understood\nusage:\n" << Usage();
            return TOOL_USAGE;
        }
        type = ParseObjectTypeName(typeName);
        if (type == 0) {
            err << "halyardctl mappings: unknown object type '" << typeName
                << "' (XCARD, XTODO, XEVENT, XNOTE or XMAIL)\nusage:\n"
                << Usage();
            return TOOL_USAGE;
        }
    }
    if (did.empty()) {
        err << "halyardctl mappings: a DID is needed\nusage:\n" << Usage();
        return TOOL_USAGE;
    }
    if (!RequireUtf8(did, "DID", "mappings", err)) {
        return TOOL_USAGE;
    }
    // One row per device-side mapping, with the other side's row of the same item beside it.
    const std::string statement =
        "SELECT d.DataType AS Type, d.ItemGUID AS Guid, d.LUID AS DeviceLuid, "
        "d.Status AS DeviceStatus, p.DID AS PimDid, p.LUID AS PimLuid, p.Status AS PimStatus "
        "FROM PIMDATARECORD d LEFT JOIN PIMDATARECORD p ON p.ItemGUID = d.ItemGUID "
        "AND p.DataType = d.DataType AND p.DID IS NOT d.DID "
        "WHERE d.DID IS ?1 AND (?2 = 0 OR d.DataType = ?2) "
        "ORDER BY d.DataType, d.LUID, d.ItemGUID";
    std::vector<std::vector<std::string>> rows;
    const bool ok = WithToolDatabase("mappings", err, [&](CADODataBase& db) {
        // Runs on the same connection as the main query, before any row is read.
        if (!RequireDevice(db, "mappings", did, err)) {
            return false;
        }
        CADORecordset records(&db);
        // The values are bound in order: ?1 is the DID and ?2 the type, which the statement uses
        // twice.
        if (!records.Open(statement, {FromUtf8(did), type})) {
            err << "halyardctl mappings: " << records.GetLastErrorString() << "\n";
            return false;
        }
        for (; !records.IsEOF(); records.MoveNext()) {
            int32_t rowType = 0;
            records.GetFieldValue("Type", rowType);
            // The PIM's rows of a device carry the PIM name, U+001F and the device id: the PIM
            // column shows the name.
            std::string pim = FieldOrDash(records, "PimDid");
            // "PimA", U+001F, "phone1" becomes "PimA". Without the separator find gives npos and
            // the text stays whole, so the "-" of an unpaired item survives.
            pim = pim.substr(0, pim.find('\x1f'));
            rows.push_back({TypeName(rowType), FieldOrDash(records, "DeviceLuid"),
                            FieldOrDash(records, "PimLuid"), FieldOrDash(records, "DeviceStatus"),
                            FieldOrDash(records, "PimStatus"), pim, FieldOrDash(records, "Guid")});
        }
        return true;
    });
    if (!ok) {
        return TOOL_FAILED;
    }
    if (rows.empty()) {
        out << "no mappings for " << did << "\n";
        return TOOL_OK;
    }
    // The headings must keep the order in which the cells were pushed above.
    PrintTable(out,
               {"TYPE", "DEVICE LUID", "PIM LUID", "DEVICE STATUS", "PIM STATUS", "PIM", "GUID"},
               rows);
    // Counts printed lines, so an item with two partners counts twice.
    out << rows.size() << " mapping(s)\n";
    return TOOL_OK;
}

std::string CAnchorCommand::Usage() const {
    return "  anchors DID       the device's sync anchors per object type\n";
}

int CAnchorCommand::Run(const std::vector<std::string>& args, std::ostream& out,
                        std::ostream& err) {
    if (WantsHelp(args)) {
        out << "usage:\n" << Usage();
        return TOOL_OK;
    }
    // The command has no options besides help, so a word starting with "--" is refused here and
    // not looked up as a DID.
    if (args.size() != 1 || args[0].empty() || args[0].rfind("--", 0) == 0) {
        err << "halyardctl anchors: exactly one DID is needed\nusage:\n" << Usage();
        return TOOL_USAGE;
    }
    if (!RequireUtf8(args[0], "DID", "anchors", err)) {
        return TOOL_USAGE;
    }
    std::vector<std::vector<std::string>> rows;
    const bool ok = WithToolDatabase("anchors", err, [&](CADODataBase& db) {
        if (!RequireDevice(db, "anchors", args[0], err)) {
            return false;
        }
        CADORecordset records(&db);
        // Ordered by the stored type number, not by the name that is printed.
        if (!records.Open("SELECT DataType, LastSync, SyncDone FROM SYNCINFO WHERE DID IS ?1 "
                          "ORDER BY DataType",
                          {FromUtf8(args[0])})) {
            err << "halyardctl anchors: " << records.GetLastErrorString() << "\n";
            return false;
        }
        for (; !records.IsEOF(); records.MoveNext()) {
            int32_t type = 0;
            records.GetFieldValue("DataType", type);
            // LastSync goes under "LAST ANCHOR" and SyncDone under "PC ANCHOR"; an empty one shows
            // as "-".
            rows.push_back({TypeName(type), FieldOrDash(records, "LastSync"),
                            FieldOrDash(records, "SyncDone")});
        }
        return true;
    });
    if (!ok) {
        return TOOL_FAILED;
    }
    if (rows.empty()) {
        out << "no anchors for " << args[0] << "\n";
        return TOOL_OK;
    }
    PrintTable(out, {"TYPE", "LAST ANCHOR", "PC ANCHOR"}, rows);
    return TOOL_OK;
}

}  // namespace halyard
