/*
 * Puts a PIM simulator, one or two phone simulators and the service on a private bus, breaks a
 * session at a random call, and checks that later sessions repair everything. User edits go into
 * the JSON stores through the simulator's own edit command and are mirrored in a model keyed by
 * type and tag. A faulted session may end badly, but each phone in use must then reach a good
 * session before the stores and the mapping database are compared with the model. Failures are
 * collected as problem texts instead of stopping the run. Choices come from one seeded generator,
 * so adding or reordering a draw changes what a given seed does.
 */
#include "FaultWorld.h"

#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "tools/ToolTestUtil.h"

namespace halyard::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Written into the PIM's store and compared with the DID column at the end of the database check,
// so both uses must keep the same text.
constexpr char kPimName[] = "Model PIM";
constexpr char kServiceBusName[] = "Norvane.Tidewell.Halyard";
// The service's time limit for a call to a client, in ms: a client that stops answering ends
// its session after this long.
constexpr char kCallTimeLimit[] = "00000fa0";  // 4000 ms
// The service's limit for a session whose clients make no call, in ms: a client that stops
// between its own calls ends its session after this long.
constexpr char kSessionIdleLimit[] = "00000bb8";  // 3000 ms
// How long one session may take before the test calls it stalled.
constexpr auto kSessionLimit = 60s;
// How long the PIM may take to end after its device has gone (more than the call time limit).
constexpr auto kPimGrace = 15s;

// Draws index this with % 3, so the divisor must follow the array's size. A new type also needs
// its own branch where parameters are made and read back, because the last branch there takes
// anything unknown for an event.
const char* const kTypes[] = {"XCARD", "XTODO", "XEVENT"};

// The PIM and both phones get this same list. It names each parameter that ItemParams sets and
// Held compares, so a parameter added to those belongs here too.
json Capabilities() {
    return {{"XCARD", {{"NAME_GIVEN", {1, 60}}, {"NAME_FAMILY", {1, 60}}, {"CELL_PHONE", {1, 40}}}},
            {"XTODO", {{"SUMMARY", {1, 200}}, {"DESCRIPTION", {1, 200}}, {"STATUS", {1, 40}}}},
            {"XEVENT",
             {{"SUMMARY", {1, 200}},
              {"LOCATION", {1, 100}},
              {"TIME_START", {1, 16}},
              {"TIME_END", {1, 16}}}}};
}

// A UTC date-time text `days` from now, at a whole hour.
std::string UtcText(int days, int hour) {
    // A negative day count gives a date in the past, which ItemParams uses for filtered events.
    std::time_t t = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT", &tm);
    // Just the date comes from the shifted clock; the hour is the argument, padded to two digits.
    // Hour 9 ends the text with T090000Z, hour 10 with T100000Z.
    return text + std::string(hour < 10 ? "0" : "") + std::to_string(hour) + "0000Z";
}

// Flattens a parameter to one comparable text: absent gives "", an array is joined with commas,
// another non-string value becomes its JSON text. A one-element array ["x"] and a plain "x"
// therefore compare equal.
std::string Value(const json& params, const char* name) {
    if (!params.contains(name)) {
        return "";
    }
    // The contains test has to come first: on a const json object, operator[] with a missing key
    // is undefined behaviour.
    const json& v = params[name];
    if (v.is_array()) {
        std::string joined;
        for (const json& one : v) {
            joined += (joined.empty() ? "" : ",") + one.get<std::string>();
        }
        return joined;
    }
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// The process that `timeout` (the ChildProcess) runs: its only child. 0 when there is none yet.
pid_t ChildOf(pid_t parent) {
    std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                           "/children");
    // The starting 0 is the answer for an empty or unreadable children file, since the read then
    // yields no number.
    pid_t pid = 0;
    children >> pid;
    return pid;
}

// The cut counts bytes and may fall inside a line; a shortened result is three characters longer
// than size because of the dots.
std::string Tail(const std::string& text, size_t size) {
    return text.size() <= size ? text : "..." + text.substr(text.size() - size);
}

// HALYARD_MODEL_LOG=FOLDER: the service writes its log (debug level) there, one file per world.
std::string LogSettings() {
    const char* folder = std::getenv("HALYARD_MODEL_LOG");
    if (folder == nullptr || *folder == '\0') {
        return "";
    }
    // Counts worlds across the whole test process, so that each one logs to its own file:
    // world1.txt, world2.txt and so on.
    static int world = 0;
    std::string escaped;
    for (const char c : std::string(folder)) {
        // Registry text uses the backslash as its escape, so a folder a\b has to be written as
        // a\\b, and a quote would otherwise end the value early.
        escaped += c == '\\' || c == '"' ? std::string("\\") + c : std::string(1, c);
    }
    return "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tidewell\\F3B3EFF5-A0CD-42D3-B97C-F493BD5A91C3\\"
           "Log]\n\"Level\"=\"debug\"\n\"Output\"=dword:00000002\n\"Directory\"=\"" +
           escaped + "\"\n\"FileName\"=\"world" + std::to_string(++world) + ".txt\"\n";
}

}  // namespace

// ParseFaultKinds matches its input against these texts, so they are also the spellings a fault
// list has to use.
const char* FaultName(FaultKind kind) {
    switch (kind) {
        case FaultKind::None:
            return "none";
        case FaultKind::KillService:
            return "kill-service";
        case FaultKind::KillDevice:
            return "kill-device";
        case FaultKind::KillPim:
            return "kill-pim";
        case FaultKind::SilentPim:
            return "silent-pim";
        case FaultKind::SilentDevice:
            return "silent-device";
        case FaultKind::TwoDevices:
            return "two-devices";
    }
    // Reached just for a value outside the enum. The switch has no default, so compilers that warn
    // about unhandled enumerators can point at a newly added kind.
    return "?";
}

// Repeated names are kept and act as weights: "kill-pim,all" gives seven entries, two of them
// kill-pim, which RandomFault then picks in 2 of 7 faults. Names that match nothing, "none" among
// them, add nothing, and an empty result means sessions without faults.
std::vector<FaultKind> ParseFaultKinds(const std::string& list) {
    static const FaultKind kAll[] = {FaultKind::KillService,  FaultKind::KillDevice,
                                     FaultKind::KillPim,      FaultKind::SilentPim,
                                     FaultKind::SilentDevice, FaultKind::TwoDevices};
    std::vector<FaultKind> kinds;
    std::stringstream in(list);
    for (std::string name; std::getline(in, name, ',');) {
        for (FaultKind k : kAll) {
            if (name == "all" || name == FaultName(k)) {
                kinds.push_back(k);
            }
        }
    }
    return kinds;
}

// One halyard-sim process of a session.
struct FaultWorld::Run {
    // Not owned: it points at one of the world's own stores, which outlive the run.
    Store* store = nullptr;
    std::string before;  // the store's bytes when it started
    std::unique_ptr<ChildProcess> process;
    pid_t pid = 0;  // the simulator itself (the ChildProcess is its `timeout`)
    // Non-empty output lines read so far. Fault positions are measured in this unit, as are the
    // line counts remembered from fault-free sessions.
    int lines = 0;
    int exit = -1;
    // Set after the last output was drained and the exit code collected, so out and exit are final
    // from then on.
    bool done = false;
    bool hit = false;  // the fault was aimed at it and injected
    // Suspended with SIGSTOP. Such a process cannot end by itself; the session loop has to kill
    // it.
    bool stopped = false;
    bool idle = false;  // ended by the test: no session came to it, or it was never told
    std::string out;

    // Takes whatever output is there and returns at the first empty read, so the session loop can
    // turn to the other processes. It has to be called repeatedly while the process runs.
    void Drain() {
        for (;;) {
            std::string line = process->ReadLine(2ms);
            if (line.empty()) {
                return;
            }
            ++lines;
            out += line + "\n";
        }
    }
    // Signals must reach the simulator and not the `timeout` around it. The child appears a moment
    // after the start, so this polls for about a second (500 times 2 ms) and remembers the pid
    // once found; later calls return at once.
    pid_t Pid() {
        for (int i = 0; pid == 0 && i < 500; ++i) {
            pid = ChildOf(process->Pid());
            if (pid == 0) {
                std::this_thread::sleep_for(2ms);
            }
        }
        return pid;
    }
};

FaultWorld::FaultWorld(uint64_t seed, Figures& figures)
    : m_seed(seed), m_figures(figures), m_random(seed) {
    // The settings are written before the bus exists and before the first halyardctl call, so that
    // the short time limits are in place from the start.
    m_env.WriteRegistry(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tidewell\\F3B3EFF5-A0CD-42D3-B97C-F493BD5A91C3\\"
        "Service]\n\"CallTimeout\"=dword:" +
        std::string(kCallTimeLimit) + "\n\"SessionIdleTimeout\"=dword:" + kSessionIdleLimit + "\n" +
        LogSettings());
    m_bus = std::make_unique<PrivateBus>(m_env.Root(), m_env.DataHome());
    Ctl("register");
    Ctl("db init");
    const char* rules[] = {"0", "3", "4"};
    // Drawn once per world and given to both phones, so a world works under a single conflict rule
    // throughout.
    const std::string rule = rules[m_random() % 3];
    for (const char* did : {"phone-a", "phone-b"}) {
        Ctl(std::string("device add ") + did);
        Ctl(std::string("device set ") + did +
            " SyncContacts=1 SyncCalendar=1 SyncTodo=1 ConflictRes=" + rule);
    }
    // The last two values say whether the store is a device and whether it is in use. Phone B
    // stays out of use until a two-devices session brings it in.
    m_pim = {"pim", fs::path(m_env.Root()) / "pim.json", false, true};
    m_deviceA = {"A", fs::path(m_env.Root()) / "phone-a.json", true, true};
    m_deviceB = {"B", fs::path(m_env.Root()) / "phone-b.json", true, false};
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any simulator opens it.
    std::ofstream(m_pim.path) << json{
        {"side", "pim"},
        {"name", kPimName},
        {"luidPrefix", "P"},
        {"capabilities", Capabilities()},
        {"items", json::array()}}.dump(1);
    for (Store* device : {&m_deviceA, &m_deviceB}) {
        // These ids must equal the ones registered with "device add" above; the database check
        // looks for the same two.
        const std::string did = device == &m_deviceA ? "phone-a" : "phone-b";
        std::ofstream(device->path) << json{
            {"side", "device"},
            {"name", "Phone " + device->name},
            {"deviceId", did},
            {"databases", {"contacts", "calendar"}},
            {"luidPrefix", device->name},
            {"capabilities", Capabilities()},
            {"items", json::array()}}.dump(1);
    }
    // Phone B gets no items here or later: user edits go to the PIM and phone A, and what phone B
    // holds has to arrive through sessions.
    for (int i = 0; i < 3; ++i) {
        AddItem(m_pim, kTypes[m_random() % 3], false);
        AddItem(m_deviceA, kTypes[m_random() % 3], false);
    }
    // One filtered task from the start gives the filter check something to look at even if no
    // later round adds one.
    AddItem(m_pim, "XTODO", true);
}

FaultWorld::~FaultWorld() {
    // The bus was built on the environment's folders, so it is taken down explicitly before the
    // members are destroyed.
    m_bus.reset();
}

void FaultWorld::Problem(const std::string& text) {
    m_problems.push_back(text);
}

// Passed checks are counted as well, so the figures show how much was verified and not just what
// failed.
void FaultWorld::Check(bool ok, const std::string& text) {
    ++m_figures.checks;
    if (!ok) {
        Problem(text);
    }
}

// Each argument is quoted by itself, so a value with a space such as "STATUS=NOT STARTED" stays
// one argument. The list must not be empty, as the failure text names its first entry.
std::string FaultWorld::Sim(const std::vector<std::string>& args) {
    std::string line = Quote(BuildDir() + "/halyard-sim");
    for (const std::string& a : args) {
        line += " " + Quote(a);
    }
    const ProgramResult r = RunCommand(line, m_env.Root());
    if (r.exitCode != 0) {
        Problem("halyard-sim " + args[0] + " failed: " + r.err);
    }
    return r.out;
}

// Unlike Sim, this passes the text on unquoted, which lets one string such as "device add phone-a"
// carry several arguments. A value with a space would have to be quoted by the caller.
std::string FaultWorld::Ctl(const std::string& args) {
    const ProgramResult r =
        RunCommand(Quote(BuildDir() + "/halyardctl") + " " + args, m_env.Root());
    if (r.exitCode != 0) {
        Problem("halyardctl " + args + " failed: " + r.err);
    }
    return r.out;
}

void FaultWorld::Edit(const Store& store, const std::string& verb, const std::string& type,
                      const std::string& luid, const std::vector<std::string>& params) {
    std::vector<std::string> args = {"edit", store.path.string(), verb, type, luid};
    args.insert(args.end(), params.begin(), params.end());
    Sim(args);
}

// The keys have the form of the model's keys, for example "XTODO Task7", so the two maps can be
// looked up in each other. Each key holds a list, because an item that a broken session duplicated
// has to show up as two entries and not overwrite the first.
std::map<std::string, std::vector<HeldItem>> FaultWorld::Held(const Store& store) const {
    std::map<std::string, std::vector<HeldItem>> held;
    std::ifstream in(store.path);
    // Text that is not valid JSON makes the parse throw, so a half-written store ends the caller
    // instead of being recorded as a problem.
    const json doc = json::parse(in);
    for (const json& item : doc["items"]) {
        // An item without a state counts as synchronised. Deleted entries can still be in the file
        // as markers, and the user no longer holds them.
        const std::string state = item.value("state", "synced");
        if (state == "deleted") {
            continue;
        }
        const std::string type = item["type"];
        const json& p = item["params"];
        HeldItem h{item["luid"], state, ""};
        std::string tag;
        if (type == "XCARD") {
            tag = Value(p, "NAME_FAMILY");
            h.content = Value(p, "NAME_GIVEN") + "|" + Value(p, "CELL_PHONE");
        } else if (type == "XTODO") {
            tag = Value(p, "SUMMARY");
            h.content = Value(p, "DESCRIPTION") + "|" + Value(p, "STATUS");
        } else {
            tag = Value(p, "SUMMARY");
            h.content =
                Value(p, "LOCATION") + "|" + Value(p, "TIME_START") + "|" + Value(p, "TIME_END");
        }
        held[type + " " + tag].push_back(h);
    }
    return held;
}

// The number runs on across all types and is never reused, so a tag stands for one item for the
// life of the world, even after its deletion.
std::string FaultWorld::NewTag(const std::string& type) {
    const std::string word = type == "XCARD" ? "Person" : type == "XTODO" ? "Task" : "Event";
    return word + std::to_string(m_nextTag++);
}

// The running version number makes each new content different from all earlier ones, so a stale
// copy cannot pass for the current one. Cards ignore the filtered flag; callers ask for filtered
// tasks and events only.
std::vector<std::string> FaultWorld::ItemParams(const std::string& type, const std::string& tag,
                                                bool filtered) {
    if (type == "XCARD") {
        return {"NAME_FAMILY=" + tag, "NAME_GIVEN=Given",
                "CELL_PHONE=555" + std::to_string(m_version++)};
    }
    if (type == "XTODO") {
        return {"SUMMARY=" + tag, "DESCRIPTION=v" + std::to_string(m_version++),
                std::string("STATUS=") + (filtered ? "COMPLETED" : "NOT STARTED")};
    }
    // Events within the device's calendar window (30 days back, 90 ahead), or far outside it.
    const int day =
        filtered ? -400 - static_cast<int>(m_random() % 30) : 1 + static_cast<int>(m_random() % 40);
    // The day is 1 to 40 for an event meant for the phone and -400 to -429 for a filtered one.
    // Start and end share that day, at 9 and 10 o'clock.
    return {"SUMMARY=" + tag, "LOCATION=Room " + std::to_string(m_version++),
            "TIME_START=" + UtcText(day, 9), "TIME_END=" + UtcText(day, 10)};
}

// Changes a field that Held puts into the content and never the one used as tag. Changing the tag
// would make the item look like one that no user made.
std::string FaultWorld::UpdateParam(const std::string& type) {
    const std::string v = std::to_string(m_version++);
    if (type == "XCARD") {
        return "CELL_PHONE=555" + v;
    }
    return type == "XTODO" ? "DESCRIPTION=v" + v : "LOCATION=Room " + v;
}

void FaultWorld::AddItem(Store& store, const std::string& type, bool filtered) {
    const std::string tag = NewTag(type);
    // User-made LUIDs start with a small letter, a or p, while the stores name the capitals A and
    // P as their prefixes. The database check accepts both cases for a side.
    const std::string luid = (store.device ? "a" : "p") + std::to_string(m_nextLuid++);
    Edit(store, "add", type, luid, ItemParams(type, tag, filtered));
    m_model[type + " " + tag] = ModelItem{type, filtered, false};
}

// The list must not be empty, since the draw is taken modulo its size; callers test that first.
std::string FaultWorld::Pick(const std::vector<std::string>& from) {
    return from[m_random() % from.size()];
}

void FaultWorld::UserChanges() {
    ++m_figures.rounds;
    // The PIM store tells a change that another phone has not seen by its modification time, a
    // text of whole seconds: a change in the second of the last session would look seen.
    if (m_deviceB.inUse) {
        const std::time_t now = std::time(nullptr);
        // If the clock reads second 100, this waits until it reads 101, so the edits below get a
        // later second than anything synchronised before.
        while (std::time(nullptr) <= now) {
            std::this_thread::sleep_for(20ms);
        }
    }
    const int count = 1 + static_cast<int>(m_random() % 4);
    std::set<std::string> touched;  // tags changed this round: never also deleted
    for (int i = 0; i < count; ++i) {
        // Read afresh for each operation, because the previous one may have added, changed or
        // deleted items in either store.
        auto pim = Held(m_pim);
        auto device = Held(m_deviceA);
        // Items the user may edit: unfiltered, not deleted, on the side in question.
        std::vector<std::string> onPim, onDevice, onBoth, deletable;
        for (const auto& [tag, item] : m_model) {
            if (item.deleted || item.filtered) {
                continue;
            }
            const bool p = pim.count(tag) > 0, d = device.count(tag) > 0;
            if (p) {
                onPim.push_back(tag);
            }
            if (d) {
                onDevice.push_back(tag);
            }
            if (p && d) {
                onBoth.push_back(tag);
                // A deletion that meets a change of the other side is a conflict whose outcome
                // the rule decides: only items that no side changed since they were synchronised
                // are deleted.
                if (!touched.count(tag) && pim[tag][0].state == "synced" &&
                    device[tag][0].state == "synced") {
                    deletable.push_back(tag);
                }
            }
        }
        // Below 30 adds items, 30 to 39 adds a filtered one, 40 to 64 updates one side, 65 to 79
        // updates both, and the rest deletes. With nothing to edit, 40 and up also adds. A draw of
        // 70 with no item on both sides moves on to the deletion branch, and without a deletable
        // item that branch does nothing.
        const int op = static_cast<int>(m_random() % 100);
        if (op < 30 || (op >= 40 && onBoth.empty() && onPim.empty() && onDevice.empty())) {
            // Now and then a batch, so that a fault meets a send phase of many items.
            Store& store = m_random() % 2 ? m_pim : m_deviceA;
            // One time in four the batch has 3 to 8 items, otherwise a single one.
            const int batch = m_random() % 4 == 0 ? 3 + static_cast<int>(m_random() % 6) : 1;
            for (int n = 0; n < batch; ++n) {
                AddItem(store, kTypes[m_random() % 3], false);
            }
        } else if (op < 40) {
            // Filtered items are made on the PIM alone, because the final check expects them there
            // and on no phone.
            AddItem(m_pim, m_random() % 2 ? "XTODO" : "XEVENT", true);
        } else if (op < 65) {
            // The first branch has already taken the case where both lists are empty, so the
            // chosen one has an entry for Pick.
            const bool onThePim = onDevice.empty() || (!onPim.empty() && m_random() % 2);
            Store& store = onThePim ? m_pim : m_deviceA;
            const std::string tag = Pick(onThePim ? onPim : onDevice);
            const auto held = onThePim ? pim[tag] : device[tag];
            Edit(store, "update", m_model[tag].type, held[0].luid,
                 {UpdateParam(m_model[tag].type)});
            touched.insert(tag);
        } else if (op < 80 && !onBoth.empty()) {
            // The same item changed on both sides: a conflict.
            const std::string tag = Pick(onBoth);
            // Each side gets its own version number, say v12 on the PIM and v13 on the phone. The
            // final check does not ask which one won, just that both sides end up with the same
            // content.
            Edit(m_pim, "update", m_model[tag].type, pim[tag][0].luid,
                 {UpdateParam(m_model[tag].type)});
            Edit(m_deviceA, "update", m_model[tag].type, device[tag][0].luid,
                 {UpdateParam(m_model[tag].type)});
            touched.insert(tag);
        } else if (!deletable.empty()) {
            const std::string tag = Pick(deletable);
            const bool onThePim = m_random() % 2;
            Edit(onThePim ? m_pim : m_deviceA, "delete", m_model[tag].type,
                 (onThePim ? pim : device)[tag][0].luid, {});
            // The entry stays in the model, marked as deleted, so that the final check can demand
            // its absence on each side. Removing it would turn a returned item into one that "no
            // user made".
            m_model[tag].deleted = true;
        }
    }
}

Fault FaultWorld::RandomFault(const std::vector<FaultKind>& kinds) {
    Fault fault;
    // Three draws in ten give a session without a fault even when kinds are allowed.
    if (kinds.empty() || m_random() % 10 < 3) {
        return fault;
    }
    fault.kind = kinds[m_random() % kinds.size()];
    // A call of the target's last whole session: its output has a line per call.
    const bool pim = fault.kind == FaultKind::KillPim || fault.kind == FaultKind::SilentPim;
    const int calls = std::max(4, fault.kind == FaultKind::KillService ? m_pimLines + m_deviceLines
                                  : pim                                ? m_pimLines
                                                                       : m_deviceLines);
    fault.atLine = 1 + static_cast<int>(m_random() % calls);
    return fault;
}

// Runs one PIM and the given devices to their end, injecting the fault on the way, and returns per
// store name whether that side ended well. Problems inside the session are recorded here, so a
// caller may ignore the result.
std::map<std::string, bool> FaultWorld::RunSession(const std::vector<Store*>& devices,
                                                   const Fault& fault, bool& stalled) {
    ++m_figures.sessions;
    stalled = false;
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Run>> pims;
    std::vector<std::unique_ptr<Run>> runs;  // the devices'
    const fs::path ready = fs::path(m_env.Root()) / "pim.ready";
    const std::string sim = BuildDir() + "/halyard-sim";
    auto startPim = [&] {
        // A ready file left by the previous session would make the wait below end before this PIM
        // is up.
        fs::remove(ready);
        auto run = std::make_unique<Run>();
        run->store = &m_pim;
        // Taken before the process starts; the bytes decide afterwards whether the session wrote
        // the store.
        run->before = ReadFile(m_pim.path);
        run->process = std::make_unique<ChildProcess>(
            std::vector<std::string>{sim, "--bus-address", m_bus->Address(), "--ready-file",
                                     ready.string(), "--wait", "90", m_pim.path.string()},
            120, true);
        const auto end = std::chrono::steady_clock::now() + 30s;
        // Ends when the PIM is ready, has exited or 30 s have passed. The session goes on in each
        // case, and a PIM that never came up shows in the outcome.
        while (!fs::exists(ready) && run->process->Running() &&
               std::chrono::steady_clock::now() < end) {
            run->Drain();
        }
        run->Pid();
        pims.push_back(std::move(run));
    };
    // The PIM has to be up before any device starts, since a device that finds no PIM fails.
    startPim();
    for (Store* device : devices) {
        auto run = std::make_unique<Run>();
        run->store = device;
        run->before = ReadFile(device->path);
        run->process = std::make_unique<ChildProcess>(
            std::vector<std::string>{sim, "--bus-address", m_bus->Address(), "--wait", "40",
                                     device->path.string()},
            120, true);
        runs.push_back(std::move(run));
    }
    // The pids are looked up after all devices have started, so that the wait for one does not
    // delay the start of the next. Having them early also means that a fault can strike without a
    // search.
    for (auto& run : runs) {
        run->Pid();
    }
    // Stays null for a service kill, two devices or no fault, where no single client is aimed at.
    // A device fault takes the first device, so the list must not be empty then.
    Run* target = nullptr;
    switch (fault.kind) {
        case FaultKind::KillDevice:
        case FaultKind::SilentDevice:
            target = runs[0].get();
            break;
        case FaultKind::KillPim:
        case FaultKind::SilentPim:
            target = pims[0].get();
            break;
        default:
            break;
    }
    // Two devices at once is the fault itself: both start together.
    bool injected = fault.kind == FaultKind::TwoDevices;
    if (injected) {
        ++m_figures.faults;
    }
    auto inject = [&] {
        injected = true;
        ++m_figures.faults;
        if (fault.kind == FaultKind::KillService) {
            const pid_t service = m_bus->OwnerPid(kServiceBusName);
            if (service > 0) {
                kill(service, SIGKILL);
                // Waits for the bus to drop the name, so the loop goes on with the service really
                // gone.
                PrivateBus::WaitFor([&] { return !m_bus->NameHasOwner(kServiceBusName); }, 10s);
            }
            return;
        }
        target->hit = true;
        if (fault.kind == FaultKind::SilentPim || fault.kind == FaultKind::SilentDevice) {
            target->stopped = true;
            // A stopped process keeps its connection open but no longer answers, so the service
            // has to notice by its time limits. A killed one loses the connection at once.
            kill(target->Pid(), SIGSTOP);
        } else {
            kill(target->Pid(), SIGKILL);
        }
    };
    // Adds up the counts as they stand; the draining itself happens in the session loop.
    auto totalLinesAfterDrain = [&] {
        int total = 0;
        for (auto& r : pims) {
            total += r->lines;
        }
        for (auto& r : runs) {
            total += r->lines;
        }
        return total;
    };
    auto allRuns = [&] {
        std::vector<Run*> all;
        for (auto& r : pims) {
            all.push_back(r.get());
        }
        for (auto& r : runs) {
            all.push_back(r.get());
        }
        return all;
    };
    // Starts after the processes are up, so their start does not use up the session's limit.
    const auto end = std::chrono::steady_clock::now() + kSessionLimit;
    std::chrono::steady_clock::time_point devicesDone;
    for (;;) {
        bool allDone = true;
        Run* stoppedOne = nullptr;
        int live = 0;
        for (Run* run : allRuns()) {
            if (run->done) {
                continue;
            }
            run->Drain();
            // Lines are read in bursts, so the fault may strike somewhat later than the chosen
            // line, never before it.
            if (!injected && ((target == nullptr && fault.kind == FaultKind::KillService &&
                               totalLinesAfterDrain() >= fault.atLine) ||
                              (run == target && run->lines >= fault.atLine))) {
                inject();
            }
            if (!run->process->Running()) {
                // The process may have written more between the drain above and its end; without
                // this second one its last lines would be lost.
                run->Drain();
                run->exit = run->process->Wait(0ms);
                run->done = true;
                continue;
            }
            allDone = false;
            ++live;
            if (run->stopped) {
                stoppedOne = run;
            }
        }
        if (allDone) {
            break;
        }
        // The silent client is ended once everyone else has finished.
        if (stoppedOne != nullptr && live == 1) {
            // A suspended process would keep the loop running until the session limit. After the
            // kill the next pass finds it ended and collects it like the others.
            kill(stoppedOne->Pid(), SIGKILL);
            continue;
        }
        // Of two devices at once, one has the session and the other is refused (503) until it
        // ends; the PIM serves one session, so the other then finds no PIM and fails.
        const bool deviceLive =
            std::any_of(runs.begin(), runs.end(), [](auto& r) { return !r->done; });
        // Once every device has finished, the PIM is told at once (its session ended, well or
        // not) and ends; a PIM that no session came to is ended by the test.
        if (!deviceLive) {
            // The default time point means "not set yet", so the grace period counts from the
            // first pass that finds all devices finished.
            if (devicesDone == std::chrono::steady_clock::time_point()) {
                devicesDone = std::chrono::steady_clock::now();
            }
            for (auto& p : pims) {
                // A PIM that was silenced on purpose cannot react to the end of its session; the
                // rule for the last live process above ends it.
                if (p->done || p->stopped) {
                    continue;
                }
                const bool sessionSeen = p->out.find("] session ") != std::string::npos;
                if (!sessionSeen) {
                    p->idle = true;
                    kill(p->Pid(), SIGKILL);
                } else if (std::chrono::steady_clock::now() - devicesDone > kPimGrace) {
                    Problem("the PIM was not told that the session of its device ended (" +
                            std::to_string(kPimGrace.count()) + " s after the device)");
                    p->idle = true;
                    kill(p->Pid(), SIGKILL);
                }
            }
        }
        if (std::chrono::steady_clock::now() >= end) {
            // The loop is not left here: the next passes still collect the output and exit code of
            // the killed processes for the transcript.
            stalled = true;
            for (Run* run : allRuns()) {
                if (!run->done) {
                    kill(run->Pid(), SIGKILL);
                }
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    if (target != nullptr && !injected) {
        // The target finished before the chosen call: a session without a fault.
    }
    // The outcome of each store, and the stores of the sides that failed.
    std::map<std::string, bool> good;
    std::string transcript =
        std::string("--- session (fault ") + FaultName(fault.kind) +
        (injected ? " at line " + std::to_string(fault.atLine) : " not reached") + ")\n";
    for (Run* run : allRuns()) {
        bool ok = run->exit == 0 && !run->hit && !run->idle;
        // Sessions with a fault are cut short and would shrink the range from which RandomFault
        // draws, so they leave the counts alone.
        if (ok && fault.kind == FaultKind::None) {
            (run->store->device ? m_deviceLines : m_pimLines) = run->lines;
        }
        transcript += run->out + "[" + run->store->name + " exit " + std::to_string(run->exit) +
                      (run->hit ? ", faulted" : "") + (run->idle ? ", ended by the test" : "") +
                      "]\n";
        if (run->exit == 2) {
            Problem(run->store->name + ": halyard-sim did not understand its command line");
        }
        // A simulator that failed by itself keeps its store. One that was killed may have been
        // killed after it wrote its store: then it had ended well.
        const bool unchanged = ReadFile(run->store->path) == run->before;
        // For a side that was hit, a changed store is the proof that it finished. For one that
        // failed by itself, or was ended by the test, a changed store is a violation.
        if (run->hit) {
            ok = !unchanged;
        } else if (!ok) {
            Check(unchanged, "the store of " + run->store->name +
                                 ", whose session failed, changed during the session");
        }
        // Should a store have more than one run, a single good one is enough.
        if (!good.count(run->store->name) || ok) {
            good[run->store->name] = ok;
        }
    }
    m_transcript = Tail(m_transcript + transcript, 60000);
    if (std::getenv("HALYARD_MODEL_VERBOSE") != nullptr) {
        std::cout << transcript << "[model]     "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - began)
                         .count()
                  << " ms" << std::endl;
    }
    if (stalled) {
        Problem(std::string("a session stalled for ") + std::to_string(kSessionLimit.count()) +
                " s (fault " + FaultName(fault.kind) + ")");
    }
    return good;
}

void FaultWorld::Session(const Fault& fault) {
    std::vector<Store*> devices = {&m_deviceA};
    if (fault.kind == FaultKind::TwoDevices) {
        // Never reset: from here on phone B takes part in each recovery and check, and user
        // changes wait for the next second.
        m_deviceB.inUse = true;
        devices.push_back(&m_deviceB);
    }
    bool stalled = false;
    RunSession(devices, fault, stalled);
}

void FaultWorld::RecoverAndCheck() {
    // Phone A goes first on purpose. Users edit the PIM and phone A, so after A's session the PIM
    // has everything that phone B must receive; in the other order B would lack A's latest
    // changes.
    for (Store* device : {&m_deviceA, &m_deviceB}) {
        if (!device->inUse) {
            continue;
        }
        bool done = false;
        for (int attempt = 0; attempt < 4 && !done; ++attempt) {
            bool stalled = false;
            std::map<std::string, bool> good = RunSession({device}, Fault{}, stalled);
            // Both sides must have ended well. A name missing from the map reads as false.
            done = good[device->name] && good["pim"];
            // RunSession has already recorded the stall, so further attempts and the store check
            // are skipped.
            if (stalled) {
                return;
            }
        }
        Check(done, "device " + device->name + ": no good session in 4 attempts after the fault");
        if (!done) {
            return;
        }
    }
    CheckStoresAndDatabase();
}

void FaultWorld::CheckStoresAndDatabase() {
    std::vector<std::pair<const Store*, std::map<std::string, std::vector<HeldItem>>>> sides;
    for (const Store* store : {&m_pim, &m_deviceA, &m_deviceB}) {
        if (store->inUse) {
            sides.emplace_back(store, Held(*store));
        }
    }
    // The PIM is listed first and in use from the start, so it is the first entry.
    const auto& pim = sides[0].second;
    // This direction finds items held twice or unknown to the model; the loop after it goes from
    // the model to the stores and finds missing, returned and differing ones.
    for (const auto& [store, held] : sides) {
        for (const auto& [tag, items] : held) {
            Check(items.size() == 1,
                  tag + " is held " + std::to_string(items.size()) + " times by " + store->name);
            Check(m_model.count(tag) > 0,
                  tag + " is held by " + store->name + " but no user made it");
        }
    }
    for (const auto& [tag, item] : m_model) {
        for (const auto& [store, held] : sides) {
            const bool has = held.count(tag) > 0;
            if (item.deleted) {
                Check(!has, tag +
                                " was deleted by the user and a good session carried the "
                                "deletion, but " +
                                store->name + " holds it");
            } else if (item.filtered) {
                // The PIM must have the item and a phone must not, so on each side the two flags
                // have to be opposite.
                Check(has == !store->device, tag + " (kept off the device by the filters) " +
                                                 (has ? "is on " : "is missing on ") + store->name);
            } else {
                Check(has, tag + " is missing on " + store->name);
                // Phones are compared with the PIM, not with each other. The test for the tag
                // keeps at() from throwing when the PIM lacks the item, which its own check
                // reports.
                if (has && store->device && pim.count(tag)) {
                    Check(held.at(tag)[0].content == pim.at(tag)[0].content,
                          tag + " differs between " + store->name + " (" + held.at(tag)[0].content +
                              ") and the PIM (" + pim.at(tag)[0].content +
                              ") after a good session");
                }
            }
        }
    }
    // The mapping database: intact, no key twice, rows only under the three names, each side's
    // rows with that side's own LUIDs.
    const std::string path =
        m_env.DataHome() + "/Norvane/Tidewell/F3B3EFF5-A0CD-42D3-B97C-F493BD5A91C3.mdb";
    sqlite3* db = nullptr;
    // Opened for writing (nothing is written): a reader may have to roll back the journal that
    // a killed service left. The service may still be ending its last session's transaction.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        Problem("the mapping database does not open: " + path);
        // SQLite usually hands out a handle even when opening fails, and it has to be released all
        // the same.
        sqlite3_close(db);
        return;
    }
    // Lets a query wait up to 10 s for a lock that the service still holds, instead of failing at
    // once.
    sqlite3_busy_timeout(db, 10000);
    // Gives each row as one text with its columns joined by "|" and NULL as an empty column. A
    // statement that cannot be prepared is recorded as a problem and yields no rows.
    auto rows = [&](const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            Problem("query failed: " + sql + ": " + sqlite3_errmsg(db));
            return out;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const unsigned char* v = sqlite3_column_text(statement, i);
                // SQLite's text pointer is valid until the next step or finalize, so the value is
                // copied here.
                row += (i ? "|" : "") + std::string(v ? reinterpret_cast<const char*>(v) : "");
            }
            out.push_back(row);
        }
        sqlite3_finalize(statement);
        return out;
    };
    const std::vector<std::string> integrity = rows("PRAGMA integrity_check");
    // An intact database answers with the single row "ok"; otherwise the first complaint goes into
    // the problem text.
    Check(integrity == std::vector<std::string>{"ok"},
          "the mapping database fails its integrity check: " +
              (integrity.empty() ? std::string("-") : integrity[0]));
    for (const char* sql :
         {"SELECT DID, DataType, LUID, COUNT(*) FROM PIMDATARECORD GROUP BY DID, DataType, LUID "
          "HAVING COUNT(*) > 1",
          "SELECT DID, DataType, ItemGUID, COUNT(*) FROM PIMDATARECORD WHERE ItemGUID IS NOT NULL "
          "GROUP BY DID, DataType, ItemGUID HAVING COUNT(*) > 1",
          "SELECT ItemGUID, COUNT(*) FROM SERVERDATARECORD GROUP BY ItemGUID HAVING COUNT(*) > 1",
          "SELECT DID, DataType, COUNT(*) FROM SYNCINFO GROUP BY DID, DataType HAVING COUNT(*) > "
          "1"}) {
        const std::vector<std::string> duplicates = rows(sql);
        // Each query returns just the groups with more than one row, so any row is a violation;
        // the first is shown as an example.
        Check(duplicates.empty(), std::string("duplicate keys in the mapping database: ") +
                                      (duplicates.empty() ? "" : duplicates[0]) + " (" + sql + ")");
    }
    for (const std::string& row : rows("SELECT DID, LUID FROM PIMDATARECORD")) {
        const std::string did = row.substr(0, row.find('|'));
        const std::string luid = row.substr(row.find('|') + 1);
        // A LUID made of digits alone is exempt from the letter check below. The test for empty is
        // needed because all_of is true for an empty text.
        const bool provisional = !luid.empty() && std::all_of(luid.begin(), luid.end(), ::isdigit);
        // The PIM answers its first device its own name, every other one "name (DID)". The
        // PIM's rows of a device carry that name, U+001F and the device id (rows of an older
        // engine the name alone).
        const std::string pim = kPimName;
        // "Model PIM (phone-b)", U+001F and "phone-b" split into that name and the device phone-b.
        // Without the separator the whole text is the name and the device stays empty.
        const size_t separator = did.find('\x1f');
        const std::string name = did.substr(0, separator);
        const std::string device = separator == std::string::npos ? "" : did.substr(separator + 1);
        const bool pimRow =
            (name == pim || name == pim + " (phone-a)" || name == pim + " (phone-b)") &&
            (separator == std::string::npos || device == "phone-a" || device == "phone-b");
        // The first letters a LUID may have under this name: both cases for the PIM and phone A,
        // whose items come from users and from sessions, but B alone for phone B, which no user
        // edits.
        const std::string own = pimRow             ? "pP"
                                : did == "phone-a" ? "aA"
                                : did == "phone-b" ? "B"
                                                   : "";
        Check(!own.empty(), "a mapping row under an unknown name: " + row);
        // A row under an unknown name passes here, because the check before it has already
        // reported that row.
        Check(
            own.empty() || provisional || (!luid.empty() && own.find(luid[0]) != std::string::npos),
            "a mapping row of " + did + " holds another side's LUID: " + row);
    }
    sqlite3_close(db);
}

}  // namespace halyard::testing
