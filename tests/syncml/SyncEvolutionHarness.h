// SyncEvolution as the phone: a SyncML client with its file backend, configured in a HOME of its
// own and run against halyard-syncml, which plays the device of the real service on a private
// bus, with halyard-sim as the PIM. SyncEvolution runs with the libcurl preload that mends its
// Debian package (LD_PRELOAD for the client only).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/PrivateBus.h"
#include "support/TempEnvironment.h"
#include "tools/ToolTestUtil.h"

namespace halyard::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs a phone, a server and a PIM as separate processes and compares what the two ends hold after
// each session. SetUp prepares the registry, the bus, the database and the phone's login. A test
// then fills the phone's folder and the PIM's store and calls StartServer, which sets m_url, then
// ConfigurePhone, which passes it to the client, and Sync once for each session. The processes'
// files lie under m_root, and readiness, results and logs are read back from there. The id below
// is used for the login and for the client's deviceId, which have to agree.
inline constexpr char kPhoneId[] = "sc-phone-1";

// A vCard 3.0 contact as the phone keeps it.
inline std::string PhoneCard(const std::string& given, const std::string& family,
                             const std::string& phone, const std::string& note = {}) {
    // N puts the family name first and FN the given name: Carol White gives "N:White;Carol;;;" and
    // "FN:Carol White". The texts are not escaped, so a semicolon in a name would shift the
    // fields.
    std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:" + family + ";" + given +
                       ";;;\r\nFN:" + given + " " + family + "\r\nTEL;TYPE=CELL:" + phone + "\r\n";
    // Without a note there is no NOTE line at all, instead of an empty one.
    if (!note.empty()) {
        card += "NOTE:" + note + "\r\n";
    }
    return card + "END:VCARD\r\n";
}

// Carries the same names and number as PhoneCard, so that a contact made with both compares equal
// in PhoneContactSet and PimContacts.
inline json PimContact(const std::string& luid, const std::string& given, const std::string& family,
                       const std::string& phone) {
    // The JSON library turns a braced list into an object when each element is a pair that starts
    // with a string; a lone value among them would make it an array.
    return {{"type", "XCARD"},
            {"luid", luid},
            {"state", "new"},
            {"modified", "20261218T090000Z"},
            {"params",
             {{"NAME_GIVEN", given},
              {"NAME_FAMILY", family},
              {"NAME_FORMATTED", given + " " + family},
              {"CELL_PHONE", phone}}}};
}

struct SyncOutcome {
    // Stays -1 until a session has run, so an unused outcome does not count as good.
    int exitCode = -1;
    // What the client wrote to both of its streams; after a failed session the server's log lines
    // follow.
    std::string output;
    std::string pimOutput;
    bool Ok() const { return exitCode == 0; }
};

// Tests fill this by position, as in {"ann", "secret", "md5", false, 4000}, so a new field belongs
// at the end. The default user and password match the login that SetUp creates.
struct PhoneSettings {
    std::string user = "ann";
    std::string password = "secret";
    std::string auth = "md5";  // clientAuthType
    bool wbxml = false;
    int maxMsgSize = 150000;
    std::string contactsFormat = "text/vcard";     // databaseFormat of contacts
    std::string calendarFormat = "text/calendar";  // and of the calendar
    bool syncInDatabaseFormat = false;  // the same on the wire (syncFormat, forceSyncFormat)
};

class SyncEvolutionTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = m_env.Root();
        // Written before the first program runs. The log directory named here is the one ServerLog
        // reads.
        m_env.WriteRegistry(
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tidewell\\F3B3EFF5-A0CD-42D3-B97C-"
            "F493BD5A91C3\\Log]\n\"Level\"=\"warning\"\n\"Output\"=dword:00000002\n"
            "\"Directory\"=\"" +
            (m_root / "log").string() + "\"\n");
        m_bus = std::make_unique<PrivateBus>(m_env.Root(), m_env.DataHome());
        // The order matters: the device can be added only once the database exists. A failed
        // assertion in SetUp also keeps the test body from running.
        ASSERT_EQ(Ctl("register").exitCode, 0);
        ASSERT_EQ(Ctl("db init").exitCode, 0);
        // The phone's login: user "ann", the password read from standard input.
        ASSERT_EQ(
            RunCommand("printf 'secret\\n' | " + Quote(BuildDir() + "/halyardctl") +
                           " device add " + kPhoneId + " --name Phone --user ann --password-stdin",
                       m_root)
                .exitCode,
            0);
        // With ConflictRes=4 the phone's version wins when both sides changed an item, and the
        // conflict test relies on it.
        ASSERT_EQ(Ctl(std::string("device set ") + kPhoneId +
                      " SyncContacts=1 SyncCalendar=1 SyncTodo=1 ConflictRes=4")
                      .exitCode,
                  0);
        fs::create_directories(Contacts());
        fs::create_directories(Calendar());
        // Leaves a valid store without items, so that a test with contacts on the phone alone can
        // start a session straight away.
        WritePim({});
    }
    void TearDown() override {
        // The server goes first, while the bus it is connected to still exists.
        m_server.reset();
        m_bus.reset();
    }

    ProgramResult Ctl(const std::string& args) {
        // The arguments reach a shell as they are, so values with spaces need Quote from the
        // caller.
        return RunCommand(Quote(BuildDir() + "/halyardctl") + " " + args, m_root);
    }

    fs::path Contacts() const { return m_root / "phone" / "contacts"; }
    fs::path Calendar() const { return m_root / "phone" / "calendar"; }
    fs::path PimStore() const { return m_root / "pim.json"; }

    void WritePim(const std::vector<json>& list) {
        // Converted from the vector first, so that no items give an empty array and not null.
        const json items = list;
        json store = {{"side", "pim"},
                      {"name", "TestPIM"},
                      {"capabilities",
                       {{"XCARD",
                         {{"NAME_GIVEN", {1, 60}},
                          {"NAME_FAMILY", {1, 60}},
                          {"NAME_FORMATTED", {1, 120}},
                          {"CELL_PHONE", {1, 40}},
                          {"INTERNET_EMAIL", {2, 80}},
                          {"COMMENT", {1, 100000}}}},
                        {"XEVENT",
                         {{"SUMMARY", {1, 200}},
                          {"TIME_START", {1, 16}},
                          {"TIME_END", {1, 16}},
                          {"LOCATION", {1, 100}}}},
                        {"XTODO", {{"SUMMARY", {1, 200}}, {"TIME_DUE", {1, 16}}}}}},
                      {"items", items}};
        // The stream is a temporary that closes at the end of the statement, so the whole file is
        // on disk before another process reads it.
        std::ofstream(PimStore()) << store.dump(2);
    }
    // Throws if the store is missing or is not valid JSON, which fails the test at once.
    json ReadPim() const { return json::parse(ReadFile(PimStore())); }
    std::vector<json> PimItems() const {
        // Held in a variable because both iterators must come from the same object; two calls of
        // ReadPim would give iterators into two different ones.
        const json store = ReadPim();
        return std::vector<json>(store["items"].begin(), store["items"].end());
    }

    // Starts halyard-syncml on a free port; `wrapper` is a command line that it runs under.
    void StartServer(const std::vector<std::string>& extra = {},
                     const std::vector<std::string>& wrapper = {}) {
        const fs::path ready = m_root / "syncml.ready";
        // A file left by an earlier start would end the wait below at once and give the old
        // address.
        fs::remove(ready);
        std::vector<std::string> argv = wrapper;
        // Port 0 lets the system choose a free port, and the ready file brings the resulting
        // address back. The store has a fixed path, so a server started again in the same test
        // finds its earlier state.
        const std::vector<std::string> own = {BuildDir() + "/halyard-syncml",
                                              "--bus-address",
                                              m_bus->Address(),
                                              "--listen",
                                              "127.0.0.1:0",
                                              "--ready-file",
                                              ready.string(),
                                              "--store",
                                              (m_root / "syncml.db").string()};
        argv.insert(argv.end(), own.begin(), own.end());
        argv.insert(argv.end(), extra.begin(), extra.end());
        m_server = std::make_unique<ChildProcess>(argv, 600, true);
        // Also ends when the process has died, so a failed start is reported without using up the
        // 60 seconds.
        ASSERT_TRUE(PrivateBus::WaitFor(
            [&] { return !ReadFile(ready).empty() || !m_server->Running(); }, 60s));
        m_url = ReadFile(ready);
        // The address becomes part of a command line, where a trailing line break would cut the
        // command in two.
        while (!m_url.empty() && (m_url.back() == '\n' || m_url.back() == '\r')) {
            m_url.pop_back();
        }
        ASSERT_FALSE(m_url.empty()) << "halyard-syncml did not start";
    }

    // The phone's configuration: the peer, its contacts (and calendar) databases.
    void ConfigurePhone(const PhoneSettings& s = {}, bool calendar = false) {
        // Needs m_url, so StartServer comes first. Calling it again replaces the settings, which
        // the wrong password test uses to go over to the right one. With preventSlowSync=0 the
        // client carries out a slow sync that it did not expect instead of stopping.
        ASSERT_EQ(Phone("--configure keyring=no syncURL=" + m_url + " username=" + s.user +
                        " password=" + s.password + " deviceId=" + kPhoneId +
                        " clientAuthType=" + s.auth + " enableWBXML=" + (s.wbxml ? "1" : "0") +
                        " maxMsgSize=" + std::to_string(s.maxMsgSize) +
                        " enableRefreshSync=1 preventSlowSync=0 printChanges=0 dumpData=0"
                        " --template none peer")
                      .exitCode,
                  0);
        // The text begins with a space because it is appended directly to the format: text/x-vcard
        // adds " syncFormat=text/x-vcard forceSyncFormat=1". Without syncInDatabaseFormat nothing
        // is added and the client chooses the format.
        auto wire = [&](const std::string& format) {
            return s.syncInDatabaseFormat ? " syncFormat=" + format + " forceSyncFormat=1"
                                          : std::string();
        };
        ASSERT_EQ(Phone("--configure backend=file databaseFormat=" + s.contactsFormat +
                        wire(s.contactsFormat) + " database=file://" + Contacts().string() +
                        " uri=contacts sync=two-way peer contacts")
                      .exitCode,
                  0);
        if (calendar) {
            ASSERT_EQ(Phone("--configure backend=file databaseFormat=" + s.calendarFormat +
                            wire(s.calendarFormat) + " database=file://" + Calendar().string() +
                            " uri=calendar sync=two-way peer calendar")
                          .exitCode,
                      0);
        }
    }

    // Runs the SyncEvolution command line in the phone's own HOME.
    ProgramResult Phone(const std::string& args, bool preload = false) {
        const fs::path home = m_root / "phone-home";
        fs::create_directories(home);
        // HOME and the XDG directories keep the client away from the configuration of whoever runs
        // the tests, and dropping the bus address keeps it off their session bus.
        std::string env = "env -u DBUS_SESSION_BUS_ADDRESS HOME=" + Quote(home.string()) +
                          " XDG_CONFIG_HOME=" + Quote((home / "config").string()) +
                          " XDG_CACHE_HOME=" + Quote((home / "cache").string()) +
                          " XDG_DATA_HOME=" + Quote((home / "data").string());
        if (preload) {
            env += " LD_PRELOAD=" + Quote(BuildDir() + "/tests/libsyncevolution_curl_preload.so");
        }
        return RunCommand(env + " syncevolution --daemon=no " + args, m_root, 240);
    }

    // One session: the PIM simulator attaches, then SyncEvolution synchronises `sources`.
    SyncOutcome Sync(const std::string& mode = {}, const std::string& sources = "contacts") {
        // Started and ready before the phone connects, so that the PIM is there when the session
        // needs it.
        ChildProcess pim = StartPim();
        // An empty mode leaves out --sync, and the configured two-way sync runs; "slow" gives
        // "--sync slow peer contacts".
        const ProgramResult phone =
            Phone((mode.empty() ? "" : "--sync " + mode + " ") + "peer " + sources, true);
        SyncOutcome outcome;
        outcome.exitCode = phone.exitCode;
        outcome.output = phone.out + phone.err;
        if (phone.exitCode != 0) {
            outcome.output += "\n--- halyard-syncml:\n" + ServerLog();
        }
        // The PIM writes its store and ends after the session's SyncDone; after a session that
        // failed it is still waiting.
        if (!outcome.Ok() || pim.Wait(30s) < 0) {
            // Reached at once after a failed session, but after a good one only when the simulator
            // has not ended within 30 seconds.
            pim.Terminate();
        }
        // Waits after Terminate too, so that the report is read when its writer has gone.
        pim.Wait(10s);
        outcome.pimOutput = ReadFile(m_root / "pim.out");
        return outcome;
    }

    // Returns once the simulator is ready or has ended. The exec in its command replaces the
    // shell, so Running and Terminate act on the simulator itself.
    ChildProcess StartPim() {
        const fs::path ready = m_root / "pim.ready";
        fs::remove(ready);
        // Its report goes to a file: a pipe that nobody reads while the session runs would
        // fill up and stop it.
        ChildProcess pim({"sh", "-c",
                          "exec " + Quote(BuildDir() + "/halyard-sim") + " --bus-address " +
                              Quote(m_bus->Address()) + " --ready-file " + Quote(ready.string()) +
                              " --wait 300 " + Quote(PimStore().string()) + " > " +
                              Quote((m_root / "pim.out").string()) + " 2>&1"},
                         320, false);
        // EXPECT and not ASSERT, because a fatal assertion can be used only in a function that
        // returns void.
        EXPECT_TRUE(PrivateBus::WaitFor([&] { return fs::exists(ready) || !pim.Running(); }, 60s));
        return pim;
    }

    void WriteContact(const std::string& file, const std::string& card) {
        // Binary mode keeps the CRLF line ends as given. Writing to an existing name is the
        // phone's update of that contact, and a new name is an addition.
        std::ofstream(Contacts() / file, std::ios::binary) << card;
    }

    // The phone's contacts as "given family phone" per file.
    std::map<std::string, std::string> PhoneContacts() const {
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::directory_iterator(Contacts())) {
            std::istringstream in(ReadFile(entry.path()));
            std::string given, family, phone;
            for (std::string line; std::getline(in, line);) {
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                // "N:" must stand at the start, so NOTE does not match. From "N:White;Carol;;;"
                // the family name is the part before the first semicolon, White, and the given
                // name the part up to the next one, Carol.
                if (line.rfind("N:", 0) == 0) {
                    const std::string n = line.substr(2);
                    family = n.substr(0, n.find(';'));
                    const std::string rest = n.substr(n.find(';') + 1);
                    given = rest.substr(0, rest.find(';'));
                } else if (line.rfind("TEL", 0) == 0 && line.find("CELL") != std::string::npos) {
                    phone = line.substr(line.find(':') + 1);
                }
            }
            out[entry.path().filename().string()] = given + " " + family + " " + phone;
        }
        return out;
    }

    // The PIM's contacts that are not deleted, as "given family phone".
    std::multiset<std::string> PimContacts() const {
        // A multiset, so that a contact doubled by a sync shows up as an extra entry.
        std::multiset<std::string> out;
        for (const json& item : PimItems()) {
            // Items marked as deleted can still be in the store, and counting them would hide a
            // deletion that worked.
            if (item["type"] != "XCARD" || item.value("state", "") == "deleted") {
                continue;
            }
            const json& p = item["params"];
            out.insert(p.value("NAME_GIVEN", "") + " " + p.value("NAME_FAMILY", "") + " " +
                       p.value("CELL_PHONE", ""));
        }
        return out;
    }

    // Leaves out the file names, which the client chooses for the contacts it receives, and keeps
    // duplicates.
    std::multiset<std::string> PhoneContactSet() const {
        std::multiset<std::string> out;
        for (const auto& [file, text] : PhoneContacts()) {
            out.insert(text);
        }
        return out;
    }

    // The number of mapping rows of the phone for contacts.
    int MappingRows() {
        const ProgramResult r = Ctl(std::string("mappings ") + kPhoneId + " --type XCARD");
        // The last line reads "N mapping(s)".
        const size_t at = r.out.rfind(" mapping(s)");
        // No summary line counts as no rows.
        if (at == std::string::npos) {
            return 0;
        }
        // Goes back to the start of the line that holds the match; stoi then reads the digits and
        // stops at the space, so "4 mapping(s)" gives 4.
        const size_t start = r.out.find_last_of('\n', at);
        return std::stoi(r.out.substr(start == std::string::npos ? 0 : start + 1));
    }

    // The server's own log lines (the SyncML sessions), for the message of a failed check.
    std::string ServerLog() const {
        std::string lines;
        // Iterating over a directory that does not exist would throw, and this also runs while a
        // failure is being reported.
        if (!fs::exists(m_root / "log")) {
            return lines;
        }
        for (const auto& entry : fs::directory_iterator(m_root / "log")) {
            std::istringstream in(ReadFile(entry.path()));
            for (std::string line; std::getline(in, line);) {
                if (line.find("syncml.") != std::string::npos) {
                    lines += line + "\n";
                }
            }
        }
        return lines;
    }

    // Meant for use between sessions: a simulator attached to a session writes the store at its
    // end and could overwrite the edit. Returns standard output only, without the exit code.
    std::string Sim(const std::string& args) {
        return RunCommand(Quote(BuildDir() + "/halyard-sim") + " " + args, m_root).out;
    }

    // Declared first and so destroyed last, after the processes that use its directory.
    TempEnvironment m_env;
    fs::path m_root;
    std::unique_ptr<PrivateBus> m_bus;
    std::unique_ptr<ChildProcess> m_server;
    // Set by StartServer and read by ConfigurePhone; a test may put a relay's address here in
    // between.
    std::string m_url;
};

}  // namespace halyard::testing
