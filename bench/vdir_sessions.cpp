// Sessions of halyard-vdir over a collection of 10,000 contacts against the real engine service
// on a private bus, with halyard-sim as the device: the first session of a device (a slow sync
// that copies every contact to it), a session with nothing changed, and a session with 1% of the
// files changed. The counter item_files_read counts the item files opened in the collection
// during the session, as inotify reports them (the connector's own count is not used).
//
// HALYARD_BENCH_CONTACTS overrides the number of contacts (default 10000).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs whole sync sessions as separate processes and counts the contact files opened meanwhile.
// World is built on first use: it makes a temporary root, points the environment there, starts a
// bus daemon, registers the service, creates the database and writes the contacts. Each benchmark
// then gets a device from NewDevice and passes it to Session, which runs the connector and the
// simulated device side by side; Change rewrites files between sessions. Child processes inherit
// the environment, so it must be set before they start. Command words that hold paths go through
// Quote, since Run hands its text to a shell.
std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        // A single quote can't be escaped inside single quotes, so the string is closed, an
        // escaped quote added and the string reopened: it's becomes 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// A file that can't be opened gives an empty string, which lets the constructor poll for the bus
// address before the file exists.
std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns the command's exit code, or -1 if the shell could not be started or was ended by a
// signal.
int Run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The UID and name depend only on i, so a rewritten card remains the same contact and differs only
// in its phone number.
std::string Card(int i, const std::string& phone) {
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:contact-" + std::to_string(i) + "\r\nFN:Person" +
           std::to_string(i) + " Bench\r\nN:Bench;Person" + std::to_string(i) +
           ";;;\r\nTEL;TYPE=CELL:" + phone + "\r\nEMAIL;TYPE=INTERNET:person" + std::to_string(i) +
           "@example.org\r\nX-BENCH-NOTE:kept by the connector\r\nEND:VCARD\r\n";
}

// The private bus, the registered service, the database and the collection, made once.
class World {
public:
    static World& Get() {
        static World world;
        return world;
    }
    ~World() {
        // m_bus is -1 if setup stopped early or the fork failed, and kill(-1, ...) would signal
        // every process the user may signal. Waiting for the daemon's end comes before its folder
        // is deleted.
        if (m_bus > 0) {
            kill(m_bus, SIGTERM);
            waitpid(m_bus, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
    bool Ok() const { return m_ok; }
    const fs::path& Contacts() const { return m_contacts; }
    int Count() const { return m_count; }

    // A device account and an empty device store; its path.
    fs::path NewDevice() {
        // The counter makes each id and store path new, so no device carries over the state of an
        // earlier one.
        const std::string did = "bench-phone-" + std::to_string(++m_devices);
        Run(Quote(m_bin + "/halyardctl") + " device add " + did + " >/dev/null");
        Run(Quote(m_bin + "/halyardctl") + " device set " + did +
            " SyncContacts=1 ConflictRes=4 >/dev/null");
        const fs::path store = m_root / (did + ".json");
        std::ofstream(store) << R"({"side": "device", "name": "Bench Phone", "deviceId": ")" << did
                             << R"(", "databases": ["contacts"], "capabilities": {"XCARD": )"
                             << R"({"NAME_GIVEN": [1, 60], "NAME_FAMILY": [1, 60], )"
                             << R"("NAME_FORMATTED": [1, 120], "CELL_PHONE": [1, 40], )"
                             << R"("INTERNET_EMAIL": [1, 80]}}, "items": []})";
        return store;
    }

    // One session; the item files opened in the collection meanwhile (by inotify), or -1.
    long Session(const fs::path& device) {
        // The watch starts before the connector does, so files opened during its startup count
        // too. Non-blocking mode lets the read loop below end when the queue is empty.
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        inotify_add_watch(watch, m_contacts.c_str(), IN_OPEN);
        const fs::path ready = m_root / "vdir.ready";
        // The path is the same for every session; a file left from the last one would end the wait
        // below at once.
        fs::remove(ready);
        const pid_t vdir = fork();
        if (vdir == 0) {
            const std::string out = (m_root / "vdir.out").string();
            freopen(out.c_str(), "w", stdout);
            execl((m_bin + "/halyard-vdir").c_str(), "halyard-vdir", "once", "--contacts",
                  m_contacts.c_str(), "--name", "Bench PIM", "--ready-file", ready.c_str(),
                  "--wait", "1200", static_cast<char*>(nullptr));
            // _exit skips static destructors. A plain exit here would run World's destructor in
            // the child, stopping the parent's bus and deleting its files.
            _exit(127);
        }
        // Waits at most 600 * 50 ms = 30 s, then starts the device either way.
        for (int i = 0; i < 600 && !fs::exists(ready); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const int deviceExit = Run(Quote(m_bin + "/halyard-sim") + " " + Quote(device.string()) +
                                   " >" + Quote((m_root / "device.out").string()));
        int status = 0;
        // The connector must have ended before the events are read, or its last opens could be
        // missed.
        waitpid(vdir, &status, 0);
        long opened = 0;
        alignas(inotify_event) char buffer[65536];
        for (;;) {
            const ssize_t n = read(watch, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // The length is 0 when an event concerns the watched folder itself, and no name
                // follows then.
                const std::string name = event->len ? event->name : "";
                // Counts contact-7.vcf but not displayname, dot files or folders. These are open
                // events, not distinct files, so a file opened twice can count twice.
                opened += !(event->mask & IN_ISDIR) && name.size() > 4 && name[0] != '.' &&
                          name.compare(name.size() - 4, 4, ".vcf") == 0;
                // Records vary in size: len covers the name with its padding, so this step lands
                // on the next header.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        close(watch);
        if (deviceExit != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "session failed:\n%s\n%s\n", Slurp(m_root / "vdir.out").c_str(),
                         Slurp(m_root / "device.out").c_str());
            return -1;
        }
        return opened;
    }

    // Rewrites `count` files with a new phone number, as another program would.
    void Change(int count) {
        ++m_round;
        for (int i = 0; i < count; ++i) {
            // Spreads the changes evenly and shifts them by one each round. With 10,000 contacts
            // and count 100 the stride is 100: round 1 rewrites 1, 101, ... 9901, round 2 rewrites
            // 2, 102 and so on. A count of 0 never reaches the division.
            const int n = (i * (m_count / count) + m_round) % m_count;
            std::ofstream(m_contacts / ("contact-" + std::to_string(n) + ".vcf"),
                          std::ios::binary | std::ios::trunc)
                << Card(n, "+44 7700 " + std::to_string(m_round * 100000 + n));
        }
    }

private:
    World() {
        const char* count = std::getenv("HALYARD_BENCH_CONTACTS");
        // Unset, non-numeric, zero and negative values all fall back to 10000.
        m_count = count != nullptr && std::atoi(count) > 0 ? std::atoi(count) : 10000;
        // Goes up two levels from this executable: for build/bench/x the programs are looked up in
        // build.
        m_bin = fs::read_symlink("/proc/self/exe").parent_path().parent_path().string();
        std::string pattern = (fs::temp_directory_path() / "halyard-vdir-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        m_root = pattern;
        for (const char* sub : {"data", "config", "state", "run", "bus", "home"}) {
            fs::create_directories(m_root / sub);
        }
        setenv("HOME", (m_root / "home").c_str(), 1);
        setenv("XDG_DATA_HOME", (m_root / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_root / "config").c_str(), 1);
        setenv("XDG_STATE_HOME", (m_root / "state").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (m_root / "run").c_str(), 1);
        setenv("HALYARD_REGISTRY", (m_root / "registry.reg").c_str(), 1);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the daemon reads it. The reply timeout is the largest 32-bit int, in
        // milliseconds, so long calls don't expire.
        std::ofstream(m_root / "bus" / "bus.conf")
            << "<busconfig><type>session</type><listen>unix:dir=" << (m_root / "bus").string()
            << "</listen><servicedir>" << (m_root / "data" / "dbus-1" / "services").string()
            << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" "
               "eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy><limit name=\"reply_timeout\">2147483647</limit>"
               "</busconfig>";
        const fs::path address = m_root / "bus" / "address";
        m_bus = fork();
        if (m_bus == 0) {
            freopen(address.c_str(), "w", stdout);
            // The address goes to descriptor 1, which now is the address file. With --nofork the
            // daemon keeps the pid in m_bus, which the destructor signals.
            execlp("dbus-daemon", "dbus-daemon",
                   ("--config-file=" + (m_root / "bus" / "bus.conf").string()).c_str(), "--nofork",
                   "--nopidfile", "--print-address=1", static_cast<char*>(nullptr));
            _exit(127);
        }
        // The newline shows that the address was written in full; the wait ends after 200 * 50 ms
        // = 10 s at the latest.
        for (int i = 0; i < 200 && Slurp(address).find('\n') == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::string bus = Slurp(address);
        bus = bus.substr(0, bus.find('\n'));
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
        // Both commands need the bus address set just above, and the database is created only if
        // registering succeeded.
        m_ok = !bus.empty() && Run(Quote(m_bin + "/halyardctl") + " register >/dev/null") == 0 &&
               Run(Quote(m_bin + "/halyardctl") + " db init >/dev/null") == 0;
        m_contacts = m_root / "contacts";
        fs::create_directories(m_contacts);
        for (int i = 0; i < m_count; ++i) {
            std::ofstream(m_contacts / ("contact-" + std::to_string(i) + ".vcf"), std::ios::binary)
                << Card(i, "+44 7700 " + std::to_string(i));
        }
        std::ofstream(m_contacts / "displayname") << "Bench\n";
    }

    bool m_ok = false;
    fs::path m_root;
    fs::path m_contacts;
    std::string m_bin;
    pid_t m_bus = -1;
    int m_count = 0;
    int m_devices = 0;
    // Raised before use, so the first round is 1 and its numbers start at 100000, above the
    // initial ones for the default count.
    int m_round = 0;
};

// A new device each time: the slow sync copies every contact to it.
void BM_VdirFirstSession(benchmark::State& state) {
    World& world = World::Get();
    if (!world.Ok()) {
        state.SkipWithError("the private bus or the service could not be set up");
        return;
    }
    long read = 0;
    for (auto _ : state) {
        // Creating the account and store is not timed; starting the connector and waiting for its
        // ready file are, as part of Session.
        state.PauseTiming();
        const fs::path device = world.NewDevice();
        state.ResumeTiming();
        read = world.Session(device);
        if (read < 0) {
            state.SkipWithError("the session failed");
            return;
        }
    }
    state.counters["contacts"] = world.Count();
    state.counters["item_files_read"] = static_cast<double>(read);
}

// The device of a first session, then sessions with `percent` of the files changed before each.
void ChangedSession(benchmark::State& state, int percent) {
    World& world = World::Get();
    if (!world.Ok()) {
        state.SkipWithError("the private bus or the service could not be set up");
        return;
    }
    // Shared by the 0% and 1% benchmarks, so the full first copy happens once, outside the timed
    // loop, in whichever runs first.
    static fs::path device;
    if (device.empty()) {
        device = world.NewDevice();
        if (world.Session(device) < 0) {
            state.SkipWithError("the first session failed");
            return;
        }
    }
    long read = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Integer division: 10,000 contacts at 1% give 100 files, while fewer than 100 contacts
        // give none.
        world.Change(world.Count() * percent / 100);
        state.ResumeTiming();
        read = world.Session(device);
        if (read < 0) {
            state.SkipWithError("the session failed");
            return;
        }
    }
    state.counters["contacts"] = world.Count();
    state.counters["files_changed"] = world.Count() * percent / 100;
    state.counters["item_files_read"] = static_cast<double>(read);
}

void BM_VdirNothingChanged(benchmark::State& state) {
    ChangedSession(state, 0);
}
void BM_VdirOnePercentChanged(benchmark::State& state) {
    ChangedSession(state, 1);
}

// The work happens in other processes, whose CPU time this one's clock would miss, hence real
// time. One iteration means one session per benchmark.
BENCHMARK(BM_VdirFirstSession)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_VdirNothingChanged)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_VdirOnePercentChanged)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
