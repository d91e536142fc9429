// halyard-sim: a simulated device or PIM over the connect library: one DeviceRole session, or one
// PimRole session served, with the side's items in a JsonItemStore file (written back only when
// the session ended well). `halyard-sim --help` describes the store; docs/simulator.md has an
// example.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "connect/DeviceRole.h"
#include "connect/JsonItemStore.h"
#include "connect/ParameterNames.h"
#include "connect/PimRole.h"
#include "connect/SyncDatabases.h"
#include "toolbox/XObject.h"

namespace halyard::sim {
namespace {

using namespace halyard::connect;

// The three codes separate a run that failed from a command line that could not be used. Edit
// shows both: an unknown TYPE or a malformed assignment gives 2, while adding a LUID that exists
// already, or updating one that is absent, gives 1.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Main prints this on standard output for a help request and on standard error after a
// command-line error. It is a raw string, so quotes and line breaks count as written, and a
// closing parenthesis directly followed by a double quote would end it early. The 120 seconds it
// states repeat the default in CommandLine and must change together with it.
const char kUsage[] =
    R"(usage: halyard-sim [--bus-address ADDRESS] [--ready-file PATH] [--wait SECONDS] STORE.json
       halyard-sim show STORE.json
       halyard-sim edit STORE.json add|update|delete TYPE LUID [PARAMETER=VALUE...]

Plays the device side or the PIM side of a synchronisation against the Halyard engine service,
with the side's items kept in the JSON file STORE.json ("side" says which side it plays).

  device  runs one session: SyncReq for each of its SyncML databases (slow when it has no
          anchor yet or the engine demands one), Add/Update/Remove of its changes (all its items
          in a slow sync), DoSync, SyncDone, then MapLUID for every item the engine added to it
  pim     attaches to the engine and waits (up to --wait seconds, default 120) for a device's
          session; serves AddDeviceId, SyncReq, GetDeviceName, GetCapabilities, GetData (it
          reports its changes relative to the engine's LUID list, deletions included, then
          calls DoSync), Get, Add/Update/Remove, and on SyncDone calls MapLUID for the items it
          was given and SyncDone

  --bus-address ADDRESS  the message bus of the service (default: the session bus)
  --ready-file PATH      pim: write this file once attached, so a device may start
  --wait SECONDS         pim: how long to wait for the session to end; device: how long to
                         repeat a SyncReq that the engine answers with 503 (busy with another
                         session), every 250 ms
  --help                 this text

"show" lists the store's items. "edit" makes one change as a user of that side would: "add" a
new item, "update" parameters (PARAMETER= with nothing after it removes one; the item becomes
"changed" unless it is new) or "delete" it; the modification time becomes now.

What each side sends and receives is printed on standard output. The store is written back
(through a temporary file and a rename) only when the session ended well: then every reported
change is "synced", deleted items are gone, received items are in, and the device's anchors
move on; items of object types the session did not synchronise keep their states. Exit code 0 on success, 1 on failure (store unchanged), 2 for a bad command line.

Store format (one JSON object):
  "side"         "device" or "pim"                                              (required)
  "name"         device: its display name; pim: the name it answers to GetDeviceName, which
                 keys the PIM's mapping rows                                    (required)
  "deviceId"     device: the DID it sends in SyncReq                    (required for a device)
  "credentials"  device: the credentials text of SyncReq                 (optional, default "")
  "databases"    device: SyncML databases to synchronise, in order, of "contacts" (XCARD),
                 "calendar" (XTODO and XEVENT), "notes" (XNOTE), "mail" (XMAIL)
                 (optional; default: those of the types in "capabilities")
  "anchors"      device: the last anchor per database, {"contacts": "3", ...}; a database
                 without one starts with a slow sync; the next anchor is the last plus one
  "luidPrefix"   text in front of the LUIDs this side gives new items (default "D" / "P")
  "nextLuid"     number of the next such LUID (default 1; existing LUIDs are skipped)
  "capabilities" per object type ("XCARD", "XTODO", "XEVENT", "XNOTE", "XMAIL") the parameters
                 the side keeps: {"XCARD": {"NAME_GIVEN": [1, 50], "NOTE": [1, 500, 3]}} as
                 [max value count, max length] or [count, length, access] (access 3 = read and
                 write, the default). A PIM refuses (801) a type it has no entry for.
  "items"        list of items:
      "type"      "XCARD", "XTODO", "XEVENT", "XNOTE" or "XMAIL"                (required)
      "luid"      this side's identifier of the item, unique per type          (required)
      "state"     "new", "changed", "deleted" or "synced"                      (default "new")
      "modified"  last modification, UTC "YYYYMMDDThhmmssZ"                    (optional)
      "synced"    the parameters as of the last synchronisation, where they differ from
                  "params" (written by the simulator; a device answers the engine's Get with them)
      "params"    parameter name (or decimal id) -> text or list of texts, for example
                  {"NAME_GIVEN": "Ann", "NAME_FAMILY": "Lee", "CELL_PHONE": "+44 7700 900123"};
                  the names are the item model's parameter constants without "PARAM_":
                  XCARD NAME_FAMILY, NAME_GIVEN, HOME_PHONE, CELL_PHONE, INTERNET_EMAIL, ORG_NAME,
                  ...; XEVENT and XTODO SUMMARY, DESCRIPTION, RRULE, CATEGORIES, PRIORITY, ...;
                  XEVENT TIME_START, TIME_END, LOCATION; XTODO TIME_DUE, TIME_COMPLETED,
                  TIME_START; XNOTE NOTE; XMAIL SUBJECT, FROM_ADDR, ...; dates as UTC texts
  "peers"        pim: per device id, the modification time and a digest of the values of each
                 item as that device last saw it, so that each device gets the changes it has not
                 seen (written by the simulator)
  "homeDevice"   pim: the device it answers "name" to (the first it served); any other device
                 gets the name with its DID in parentheses after it, so that the engine keeps the
                 devices' mappings apart (written by the simulator)
)";

// The report on standard output: "[device DID] ..." or "[pim NAME] ...".
struct Report final : SessionReport {
    // The side text is fixed for the whole session; RunSession builds it from the role word and
    // the store's device id or name.
    explicit Report(std::string side) : m_side(std::move(side)) {}
    void Line(const std::string& text) override {
        // std::endl flushes each line, so a script reading the output through a pipe sees progress
        // while the session is still running.
        std::cout << "[" << m_side << "] " << text << std::endl;
    }
    std::string m_side;
};

// The exit code of a session, with its last line.
int Finish(const RoleCore& role, const JsonItemStore& store, Report& report) {
    // A failed session gets its line here and then falls through to the next test, which also
    // holds for FAILED and supplies the exit code.
    if (role.Outcome() == SessionOutcome::FAILED) {
        report.Line("session failed; the store " + store.GetPath() + " is unchanged");
    }
    if (role.Outcome() != SessionOutcome::GOOD) {
        return kExitFailed;  // NOT_KEPT: the store said why
    }
    // Reached only with the outcome GOOD. The sent and received counts come from the report, the
    // item total from the store as it stands after the session.
    report.Line("session ended well: " + std::to_string(report.SentCount()) + " item(s) sent, " +
                std::to_string(report.ReceivedCount()) + " received; " +
                std::to_string(store.GetItemCount()) + " item(s) in " + store.GetPath());
    return kExitOk;
}

// Result of ParseCommandLine. A non-empty error means the other fields must not be used; Main
// checks it before it loads the store.
struct CommandLine {
    std::string busAddress;
    std::string readyFile;
    // Applies to both roles: RunSession passes it to a device as its busy wait and to a PIM as its
    // serving time.
    int waitSeconds = 120;
    std::string store;
    std::string error;
};

// Parses the session form only, since Main has already taken out show, edit and help. Parsing goes
// on after an error and a later one can replace the text: for "--foo a b" the unknown option is
// noted first, but the message printed is that only one STORE may be given.
CommandLine ParseCommandLine(int argc, char** argv) {
    CommandLine cl;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Captures the loop index by reference, so fetching a value also moves the loop past it.
        // The next argument is taken whatever it looks like, even when it starts with two dashes.
        // At the end of the line it sets the error and returns an empty text.
        auto value = [&](const char* option) -> std::string {
            if (i + 1 >= argc) {
                cl.error = std::string(option) + " needs a value";
                return {};
            }
            return argv[++i];
        };
        if (arg == "--bus-address") {
            cl.busAddress = value("--bus-address");
        } else if (arg == "--ready-file") {
            cl.readyFile = value("--ready-file");
        } else if (arg == "--wait") {
            const std::string text = value("--wait");
            try {
                // stoi throws for text that does not start with a number and for one too large for
                // an int; both end up as 0, which the range check below rejects.
                cl.waitSeconds = std::stoi(text);
            } catch (const std::exception&) {
                cl.waitSeconds = 0;
            }
            // The test for an empty error keeps the more exact message: a final "--wait" without a
            // value also leaves 0 here, but the user is told that the option needs a value.
            if (cl.error.empty() && cl.waitSeconds <= 0) {
                cl.error = "--wait needs a positive number of seconds";
            }
        } else if (arg.rfind("--", 0) == 0) {
            cl.error = "unknown option " + arg;
        } else if (cl.store.empty()) {
            // The first argument without two leading dashes is the store, so a single-dash word
            // such as "-x" counts as a file name too.
            cl.store = arg;
        } else {
            cl.error = "only one STORE may be given";
        }
    }
    // Checked after the loop because the store may stand before, between or after the options; an
    // error found earlier takes precedence.
    if (cl.error.empty() && cl.store.empty()) {
        cl.error = "a STORE file is needed";
    }
    return cl;
}

// --- Editing and listing a store -------------------------------------------------------------

// "show STORE": one line per item.
int ShowStore(const std::string& path) {
    std::string error;
    std::unique_ptr<JsonItemStore> store = JsonItemStore::Load(path, error);
    if (!store) {
        std::cerr << "halyard-sim: " << error << "\n";
        return kExitFailed;
    }
    std::cout << store->ShowText();
    return kExitOk;
}

// "edit STORE add|update|delete TYPE LUID [KEY=VALUE...]": one change made the way a user of
// that side would make it (state and modification time follow).
int EditStore(const std::vector<std::string>& args) {
    // The count is tested first because the verb, type and LUID are read by index. The vector
    // starts at the store path, so "edit s.json add XCARD D1" gives exactly the four required
    // entries.
    if (args.size() < 4 || (args[1] != "add" && args[1] != "update" && args[1] != "delete")) {
        std::cerr << "halyard-sim: edit STORE add|update|delete TYPE LUID [KEY=VALUE...]\n";
        return kExitUsage;
    }
    const std::string& path = args[0];
    const std::string& verb = args[1];
    const std::optional<int32_t> type = TypeByName(args[2]);
    const std::string& luid = args[3];
    if (!type || luid.empty()) {
        std::cerr << "halyard-sim: edit: unknown object type '" << args[2] << "' or empty LUID\n";
        return kExitUsage;
    }
    std::string error;
    std::unique_ptr<JsonItemStore> store = JsonItemStore::Load(path, error);
    if (!store) {
        std::cerr << "halyard-sim: " << error << "\n";
        return kExitFailed;
    }
    std::vector<std::pair<int32_t, std::string>> params;
    std::string problem;
    // Everything from the fifth entry on is an assignment; with four entries the range is empty.
    // The flag is false for a delete and true for the other two verbs.
    if (!ParseParamAssignments(*type, {args.begin() + 4, args.end()}, verb != "delete", params,
                               problem)) {
        std::cerr << "halyard-sim: edit: " << problem << "\n";
        return kExitUsage;
    }
    // Filled in by Edit and used only in the closing line, once the save has succeeded.
    std::string label;
    // Edit works on the loaded store. Save is reached only after DONE, so the other two results
    // return without writing the file.
    switch (store->Edit(verb, *type, luid, params, &label)) {
        case JsonItemStore::EditResult::EXISTS:
            std::cerr << "halyard-sim: edit: " << luid << " exists already\n";
            return kExitFailed;
        case JsonItemStore::EditResult::MISSING:
            std::cerr << "halyard-sim: edit: no item " << args[2] << " " << luid << " in " << path
                      << "\n";
            return kExitFailed;
        case JsonItemStore::EditResult::DONE:
            break;
    }
    if (!store->Save(error)) {
        std::cerr << "halyard-sim: " << error << "\n";
        return kExitFailed;
    }
    std::cout << verb << " " << args[2] << " " << luid << " " << label << " in " << path << "\n";
    return kExitOk;
}

// One session of the store's side.
int RunSession(JsonItemStore& store, const CommandLine& cl) {
    if (store.IsDevice()) {
        Report report("device " + ToUtf8(store.GetDeviceId()));
        DeviceRole role(store, report, store.GetDeviceId(), store.GetCredentials());
        // Set before Run, which is where the session and its SyncReq calls take place.
        role.SetBusyWait(std::chrono::seconds(cl.waitSeconds));
        // When attaching fails the run is skipped, but Finish is still called, so the exit code
        // depends on the role's outcome in either case.
        if (role.Attach(cl.busAddress)) {
            role.Run(store.GetDatabases());
        }
        return Finish(role, store, report);
    }
    Report report("pim " + ToUtf8(store.GetName()));
    PimRole role(store, report);
    if (role.Attach(cl.busAddress)) {
        // Written only after a successful Attach, because a script may start the device as soon as
        // the file appears. The temporary stream is closed at the end of the statement, so the
        // process id is handed to the system before the wait begins.
        if (!cl.readyFile.empty()) {
            std::ofstream(cl.readyFile) << getpid() << "\n";
        }
        report.Line("attached; waiting for a device's session");
        role.ServeOne(cl.waitSeconds);
    }
    return Finish(role, store, report);
}

int Main(int argc, char** argv) {
    // Help is looked for in every position before anything else is parsed, so it wins over a
    // faulty command line and over show and edit.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::cout << kUsage;
            return kExitOk;
        }
    }
    // The subcommands are recognised only as the first argument. A store file that is itself
    // called "show" or "edit" has to be given with a path, such as "./show".
    if (argc >= 2 && std::strcmp(argv[1], "show") == 0) {
        if (argc != 3) {
            std::cerr << "halyard-sim: show STORE.json\n";
            return kExitUsage;
        }
        return ShowStore(argv[2]);
    }
    if (argc >= 2 && std::strcmp(argv[1], "edit") == 0) {
        // With nothing after "edit" the vector is empty, and EditStore answers with its own usage
        // line.
        return EditStore(std::vector<std::string>(argv + 2, argv + argc));
    }
    const CommandLine cl = ParseCommandLine(argc, argv);
    if (!cl.error.empty()) {
        std::cerr << "halyard-sim: " << cl.error << "\n" << kUsage;
        return kExitUsage;
    }
    std::string error;
    std::unique_ptr<JsonItemStore> store = JsonItemStore::Load(cl.store, error);
    if (!store) {
        std::cerr << "halyard-sim: " << error << "\n";
        return kExitFailed;
    }
    // The role and the report are local to RunSession and are destroyed when it returns, before
    // the store is released below.
    const int code = RunSession(*store, cl);
    // The store's destructor only frees memory, which goes back with the process anyway: a large
    // store is kept (pointer held) rather than taken apart item by item at the exit.
    static JsonItemStore* const kept = store.release();
    static_cast<void>(kept);
    return code;
}

}  // namespace
}  // namespace halyard::sim

// Main sits in an unnamed namespace, so it can be called only from this source file; this function
// is the entry point the linker needs.
int main(int argc, char** argv) {
    return halyard::sim::Main(argc, argv);
}
