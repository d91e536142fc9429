// halyard-vdir: the PIM connector on vdir collections (one folder per collection, one .vcf or
// .ics file per item). It attaches to the engine service as the PIM and serves the sessions that
// devices start, over the connect library's PimRole and the VdirItemStore. `halyard-vdir --help`
// describes the configuration and the options.
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connect/PimRole.h"
#include "connect/SyncDatabases.h"
#include "toolbox/XObject.h"
#include "vdir/VdirConfig.h"
#include "vdir/VdirItemStore.h"

namespace halyard::vdir {
namespace {

using namespace halyard::connect;

// Bad arguments, a bad configuration file and a missing collection give 2. A store that does not
// open gives 1, as does a failed attach or session under `once`. `serve` gives 0 once it has been
// stopped.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Printed unchanged by --help. Defaults are repeated here as plain text, such as the 120 seconds
// that CommandLine::waitSeconds holds, so a change in the code needs the same change here.
const char kUsage[] =
    R"(usage: halyard-vdir serve [OPTION...]
       halyard-vdir once [OPTION...]
       halyard-vdir --help

Keeps contacts, events, tasks and notes of vdir collections in step with devices through the
Halyard engine service. A vdir collection is a folder with one file per item: vCards (.vcf) for
contacts, iCalendar objects (.ics) for events, tasks and notes, as khard, khal and vdirsyncer
keep them (vdirsyncer carries the same folders to CardDAV and CalDAV servers).

  serve   attaches to the engine as the PIM and serves session after session until stopped
          (SIGTERM or SIGINT); when the service leaves the bus it attaches again
  once    attaches, serves one session and exits (0 when it ended well, 1 otherwise)

Options (each replaces the configuration file's value):
  --config FILE          the configuration file (default $XDG_CONFIG_HOME/halyard-vdir/config,
                         XDG_CONFIG_HOME defaulting to ~/.config; the default may be missing)
  --contacts DIR         the contacts collection (.vcf files)
  --events DIR           the events collection (.ics files)
  --tasks DIR            the tasks collection (.ics files; may be the events folder)
  --notes DIR            the notes collection (.ics files with VJOURNAL objects)
  --name NAME            the PIM name the engine keeps its mappings by (default "halyard-vdir")
  --state FILE           the connector's own SQLite file (default
                         $XDG_STATE_HOME/halyard-vdir/state.sqlite, ~/.local/state when unset)
  --bus-address ADDRESS  the message bus of the service (default: the session bus)
  --ready-file PATH      written once attached, so that a script may start the device
  --wait SECONDS         once: how long to wait for the session to end (default 120)
  --help                 this text

Configuration file (GLib key file):
  [pim]
  name = My laptop
  state = ~/.local/state/halyard-vdir/state.sqlite

  [collections]
  contacts = ~/.local/share/contacts/personal
  events = ~/.local/share/calendars/personal
  tasks = ~/.local/share/calendars/personal
  notes = ~/.local/share/notes/personal

"~/" is the home folder; a relative path is relative to the file's folder. Object types
without a collection are refused to the engine (801). Unknown groups or keys are an error.

What the connector does with the files:
  - An item's LUID is its file name. What each device last saw (per file its etag of size,
    modification time and inode, and a hash of its content) is kept per device in the state
    file, so a session reports only what changed for that device; unchanged files are not read.
  - Nothing is written before the session has ended well. Each file is then written to a
    hidden temporary file in the same folder and renamed over the original. An update is merged
    onto the file, so properties the engine does not know (X- properties, photos) survive. New
    files are named after the item's UID, or a new UUID.
  - A file removed by a device is deleted only if it is still the version the session listed;
    one changed meanwhile is kept and sent as changed in the next session.
  - Hidden files, other extensions, the metadata files (displayname, color) and sub-folders are
    never touched; a file that does not parse is skipped with one line and never written; a
    symbolic link that leaves the collection is not followed.
  - A collection folder that is missing or not writable fails the session at SyncReq, before
    any change.

Each session is printed on standard output: what was sent and received, then a summary line.
)";

// The report on standard output: "[vdir NAME] ...".
struct Report final : SessionReport {
    // The prefix is built once: the name "laptop" gives "[vdir laptop] " before each line. Line()
    // ends with std::endl, whose flush lets a reader on a pipe see a line as soon as it is
    // reported.
    explicit Report(std::string name) : m_prefix("[vdir " + std::move(name) + "] ") {}
    void Line(const std::string& text) override { std::cout << m_prefix << text << std::endl; }
    std::string m_prefix;
};

// The arguments as parsed, before they meet the configuration file. An empty string or an absent
// map entry means "not given", which is how Main knows to keep the file's value. A non-empty
// `error` means that parsing stopped there.
struct CommandLine {
    std::string command;
    std::string configPath;
    // Kept apart from configPath because LoadConfigFile is told whether the user named the file or
    // the default path is being tried.
    bool configGiven = false;
    std::map<int32_t, std::string> collections;
    std::string name;
    std::string statePath;
    std::string busAddress;
    std::string readyFile;
    int waitSeconds = 120;
    bool help = false;
    std::string error;
};

// Goes through the arguments once and stops at the first error, so `error` holds the first problem
// found. Paths of collections, configuration and state are resolved against the current folder.
CommandLine ParseCommandLine(int argc, char** argv) {
    CommandLine cl;
    // With a null buffer getcwd allocates the result itself, hence the free below. If the folder
    // cannot be determined, "." stands in for it.
    char* cwd = getcwd(nullptr, 0);
    const std::string here = cwd != nullptr ? cwd : ".";
    std::free(cwd);
    for (int i = 1; i < argc && cl.error.empty(); ++i) {
        const std::string arg = argv[i];
        // Takes the next argument by moving the loop's own index, so the loop does not see it
        // again as an option. With `serve --name` argc is 3 and i is 2, so i + 1 reaches argc and
        // the error is set. A value may begin with a dash: `--name --help` sets the name to
        // "--help".
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                cl.error = arg + " needs a value";
                return {};
            }
            return argv[++i];
        };
        const std::map<std::string, int32_t> folders = {
            {"--contacts", XCARD}, {"--events", XEVENT}, {"--tasks", XTODO}, {"--notes", XNOTE}};
        if (arg == "--help" || arg == "-h") {
            cl.help = true;
        } else if (folders.count(arg)) {
            const std::string v = value();
            // An empty folder is not entered in the map, so a collection from the configuration
            // file stays in force.
            if (!v.empty()) {
                cl.collections[folders.at(arg)] = ResolvePath(v, here);
            }
        } else if (arg == "--config") {
            cl.configPath = ResolvePath(value(), here);
            cl.configGiven = true;
        } else if (arg == "--name") {
            cl.name = value();
        } else if (arg == "--state") {
            cl.statePath = ResolvePath(value(), here);
        } else if (arg == "--bus-address") {
            cl.busAddress = value();
        } else if (arg == "--ready-file") {
            cl.readyFile = value();
        } else if (arg == "--wait") {
            // std::stoi throws on text without a leading number and on one too large for an int;
            // both become 0 and are refused below. "abc" ends as 0 and gives the error, "90" is
            // taken as 90. When the value is missing altogether, the message from value() is kept.
            const std::string text = value();
            try {
                cl.waitSeconds = std::stoi(text);
            } catch (const std::exception&) {
                cl.waitSeconds = 0;
            }
            if (cl.error.empty() && cl.waitSeconds <= 0) {
                cl.error = "--wait needs a positive number of seconds";
            }
        } else if (arg.rfind("-", 0) == 0) {
            // Reached only after all known options have been compared, so whatever still starts
            // with a dash is unknown.
            cl.error = "unknown option " + arg;
        } else if (cl.command.empty() && (arg == "serve" || arg == "once")) {
            // Only the first command is accepted. In `serve once` the second word finds `command`
            // already filled and falls through to the error below.
            cl.command = arg;
        } else {
            cl.error = "unknown command " + arg + " (serve or once)";
        }
    }
    // --help is complete without a command, so it is exempt from this check.
    if (cl.error.empty() && !cl.help && cl.command.empty()) {
        cl.error = "a command is needed: serve or once";
    }
    return cl;
}

// Holds the process id and a newline. The temporary stream is closed at the end of the statement,
// so the content has been handed over when the function returns.
void WriteReadyFile(const std::string& path) {
    if (!path.empty()) {
        std::ofstream(path) << getpid() << "\n";
    }
}

// Joins two sources: the item counts come from the report, the file counts from the store.
std::string Summary(const SessionReport& report, const VdirItemStore& store) {
    const VdirItemStore::Counts& c = store.GetCounts();
    return std::to_string(report.SentCount()) + " item(s) sent, " +
           std::to_string(report.ReceivedCount()) +
           " received; files: " + std::to_string(c.listed) + " listed, " + std::to_string(c.read) +
           " read, " + std::to_string(c.written) + " written, " + std::to_string(c.removed) +
           " removed, " + std::to_string(c.kept) + " kept, " + std::to_string(c.skipped) +
           " skipped";
}

// Attaches, serves, and attaches again after a pause until a signal sets `stopping`. Failing to
// attach is no reason to exit: it leads to the same pause as a service that went away.
int Serve(VdirItemStore& store, Report& report, const CommandLine& cl) {
    bool stopping = false;
    PimRole* current = nullptr;
    // GLib takes a plain function pointer, so the handler cannot capture anything and gets the two
    // locals through this struct. `role` points to the variable `current`, so the handler sees
    // whichever role is active at that moment.
    struct Stopper {
        bool* stopping;
        PimRole** role;
    } stopper{&stopping, &current};
    // GLib calls this from the main loop and not in signal context, which is why it may call into
    // the role. G_SOURCE_CONTINUE keeps the source alive for a second signal and for the
    // g_source_remove at the end.
    auto onSignal = [](gpointer data) -> gboolean {
        auto* s = static_cast<Stopper*>(data);
        *s->stopping = true;
        if (*s->role != nullptr) {
            (*s->role)->Stop();
        }
        return G_SOURCE_CONTINUE;
    };
    const guint term = g_unix_signal_add(SIGTERM, onSignal, &stopper);
    const guint intr = g_unix_signal_add(SIGINT, onSignal, &stopper);
    bool first = true;
    while (!stopping) {
        // Each attempt gets a new role, which lives to the end of the loop body, through the pause
        // as well.
        PimRole role(store, report);
        current = &role;
        if (role.Attach(cl.busAddress)) {
            // The ready file is written at the first successful attach only; attaching again later
            // does not touch it.
            if (first) {
                WriteReadyFile(cl.readyFile);
                first = false;
            }
            report.Line("attached; waiting for devices");
            role.Serve([&](const Text& device, SessionOutcome outcome) {
                report.Line(std::string(outcome == SessionOutcome::GOOD
                                            ? "session ended well: "
                                            : "session failed, nothing of it kept: ") +
                            "device " + ToUtf8(device) + "; " + Summary(report, store));
            });
        }
        // Cleared before the pause, so that a signal arriving there only sets the flag and does
        // not call Stop() on a role that has finished serving.
        current = nullptr;
        if (stopping) {
            break;
        }
        report.Line("attaching again in 5 seconds");
        // Waits while still answering the signals.
        GMainContext* context = g_main_context_default();
        // The monotonic clock keeps the pause at 5 seconds even if the system time is changed. The
        // iteration below does not block, so the 50 ms sleep sets the pace: about 100 rounds at
        // most, and a signal is noticed within roughly one of them.
        const gint64 until = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
        while (!stopping && g_get_monotonic_time() < until) {
            g_main_context_iteration(context, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // The sources hold a pointer to `stopper`, a local, so they must be removed before this
    // function returns.
    g_source_remove(term);
    g_source_remove(intr);
    report.Line("stopped");
    return kExitOk;
}

// Unlike Serve, makes a single attempt to attach. The ready file is written before the wait for a
// session begins, because a script may start the device only on seeing it.
int Once(VdirItemStore& store, Report& report, const CommandLine& cl) {
    PimRole role(store, report);
    if (!role.Attach(cl.busAddress)) {
        return kExitFailed;
    }
    WriteReadyFile(cl.readyFile);
    const bool good = role.ServeOne(cl.waitSeconds);
    if (!good) {
        report.Line("session failed, nothing of it kept; " + Summary(report, store));
        return kExitFailed;
    }
    report.Line("session ended well: device " + ToUtf8(role.GetDeviceId()) + "; " +
                Summary(report, store));
    return kExitOk;
}

int Main(int argc, char** argv) {
    const CommandLine cl = ParseCommandLine(argc, argv);
    // Help is looked at before errors, so `--help --bogus` prints the usage. In `--bogus --help`
    // parsing has stopped before it reaches --help, and the error is reported.
    if (cl.help) {
        std::cout << kUsage;
        return kExitOk;
    }
    if (!cl.error.empty()) {
        std::cerr << "halyard-vdir: " << cl.error << "\n(halyard-vdir --help explains the usage)\n";
        return kExitUsage;
    }
    VdirConfig config;
    // Settings are layered: this default first, then the configuration file, then the command
    // line. Each step overwrites the one before, so their order decides which value wins.
    config.statePath = DefaultStatePath();
    const std::string configPath = cl.configGiven ? cl.configPath : DefaultConfigPath();
    std::string error;
    if (!LoadConfigFile(configPath, cl.configGiven, config, error)) {
        std::cerr << "halyard-vdir: " << error << "\n";
        return kExitUsage;
    }
    // Merged type by type: --contacts replaces only the contacts folder, and the file's events
    // folder stays.
    for (const auto& [type, folder] : cl.collections) {
        config.collections[type] = folder;
    }
    if (!cl.name.empty()) {
        config.name = cl.name;
    }
    if (!cl.statePath.empty()) {
        config.statePath = cl.statePath;
    }
    // Checked after the merge, since either source alone may name the collections.
    if (config.collections.empty()) {
        std::cerr << "halyard-vdir: no collection to serve: name one in " << configPath
                  << " ([collections] contacts = FOLDER, ...) or with --contacts, --events, "
                     "--tasks, --notes\n";
        return kExitUsage;
    }
    // Must be declared before the store, whose callback refers to it: locals are destroyed in
    // reverse order, so the report outlives the store.
    Report report(config.name);
    std::unique_ptr<VdirItemStore> store = VdirItemStore::Open(
        config, [&report](const std::string& line) { report.Line(line); }, error);
    if (!store) {
        std::cerr << "halyard-vdir: " << error << "\n";
        return kExitFailed;
    }
    for (const auto& [type, folder] : config.collections) {
        report.Line(std::string(CollectionKey(type)) + ": " + folder);
    }
    // ParseCommandLine lets only "serve" or "once" get this far, so anything but "serve" means
    // "once".
    return cl.command == "serve" ? Serve(*store, report, cl) : Once(*store, report, cl);
}

}  // namespace
}  // namespace halyard::vdir

int main(int argc, char** argv) {
    return halyard::vdir::Main(argc, argv);
}
