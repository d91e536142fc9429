// The setting of the vdir connector's service tests: a private bus with the engine service of
// this build registered, a mapping database, devices switched on for contacts and the calendar,
// collection folders (contacts; events and tasks sharing one calendar folder) named in the
// connector's configuration file, and sessions of `halyard-vdir once` against `halyard-sim` as
// the device.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/PrivateBus.h"
#include "support/TempEnvironment.h"
#include "tools/ToolTestUtil.h"

namespace halyard::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Plays sync sessions between the vdir connector and a simulated device, and reads the outcome
// from disk: the item files of the folders and the device's JSON store. SetUp must first have the
// bus, the registration, the database and the configuration in place. AddDevice then creates an
// account with its store file, and Run plays one session on it. Between sessions PutFile replaces
// a file as a whole and DeviceEdit changes the device's side; the static readers reduce both sides
// to short texts that can be compared.
inline void PutFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A vCard 3.0 of one contact (family name "Lee").
inline std::string CardText(const std::string& uid, const std::string& given,
                            const std::string& phone, const std::string& extra = "") {
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:" + given + " Lee\r\nN:Lee;" +
           given + ";;;\r\nTEL;TYPE=CELL:" + phone + "\r\n" + extra + "END:VCARD\r\n";
}

// An item in the form of the simulator's store, marked as new. The family name matches CardText,
// so a contact from either side reads the same in the helpers below.
inline json DeviceContact(const std::string& luid, const std::string& given,
                          const std::string& phone) {
    return {{"type", "XCARD"},
            {"luid", luid},
            {"state", "new"},
            {"params", {{"NAME_GIVEN", given}, {"NAME_FAMILY", "Lee"}, {"CELL_PHONE", phone}}}};
}

// `day` is a date without separators: "20260105" gives an event from 20260105T090000Z to
// 20260105T100000Z, one hour in UTC.
inline json DeviceEvent(const std::string& luid, const std::string& summary,
                        const std::string& day) {
    return {
        {"type", "XEVENT"},
        {"luid", luid},
        {"state", "new"},
        {"params",
         {{"SUMMARY", summary}, {"TIME_START", day + "T090000Z"}, {"TIME_END", day + "T100000Z"}}}};
}

class VdirServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the bus and the programs start, because they take their environment from this
        // process.
        m_env.SetEnv("XDG_STATE_HOME", m_env.Root() + "/state");
        m_bus = std::make_unique<PrivateBus>(m_env.Root(), m_env.DataHome());
        ASSERT_EQ(Ctl("register").exitCode, 0);
        ASSERT_EQ(Ctl("db init").exitCode, 0);
        fs::create_directories(m_contacts);
        fs::create_directories(m_calendar);
        fs::create_directories(m_env.ConfigHome() + "/halyard-vdir");
        PutFile(m_env.ConfigHome() + "/halyard-vdir/config",
                "[pim]\nname = Test Laptop\n\n[collections]\ncontacts = " + m_contacts.string() +
                    "\nevents = " + m_calendar.string() + "\ntasks = " + m_calendar.string() +
                    "\n");
    }
    // Ends the bus while the temporary home still exists. This also runs after a failed SetUp,
    // where the pointer may still be null and reset does nothing.
    void TearDown() override { m_bus.reset(); }

    ProgramResult Ctl(const std::string& args) {
        return RunCommand(Quote(BuildDir() + "/halyardctl") + " " + args, m_dir);
    }
    ProgramResult Sim(const std::string& args) {
        return RunCommand(Quote(BuildDir() + "/halyard-sim") + " " + args, m_dir);
    }
    // A device account switched on for contacts and the calendar, and its store.
    fs::path AddDevice(const std::string& did, const std::vector<json>& items,
                       const std::string& conflictRes = "4") {
        // EXPECT instead of ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value. The DID goes into the command line unquoted and must be a plain word.
        EXPECT_EQ(Ctl("device add " + did).exitCode, 0);
        EXPECT_EQ(Ctl("device set " + did +
                      " SyncContacts=1 SyncCalendar=1 SyncTodo=1 "
                      "CalSyncAll=1 ConflictRes=" +
                      conflictRes)
                      .exitCode,
                  0);
        const fs::path path = m_dir / (did + ".json");
        // nlohmann::json turns a list made up of name and value pairs into an object and other
        // lists into arrays, so "databases" becomes an array of two strings. An empty `items`
        // becomes an empty array.
        const json store = {
            {"side", "device"},
            {"name", did},
            {"deviceId", did},
            {"databases", {"contacts", "calendar"}},
            {"capabilities",
             {{"XCARD",
               {{"NAME_GIVEN", {1, 60}}, {"NAME_FAMILY", {1, 60}}, {"CELL_PHONE", {1, 40}}}},
              {"XEVENT", {{"SUMMARY", {1, 200}}, {"TIME_START", {1, 16}}, {"TIME_END", {1, 16}}}},
              {"XTODO", {{"SUMMARY", {1, 200}}}}}},
            {"items", items}};
        std::ofstream(path) << store.dump(2);
        return path;
    }
    void DeviceEdit(const fs::path& device, const std::string& edit) {
        const ProgramResult r = Sim("edit " + Quote(device.string()) + " " + edit);
        // Being fatal, this ends only DeviceEdit itself; the calling test continues with the
        // failure recorded.
        ASSERT_EQ(r.exitCode, 0) << edit << ": " << r.err;
    }

    struct Session {
        int vdirExit = -1;
        std::string vdirOut;
        ProgramResult device;
    };
    // One session: halyard-vdir attaches, then the device runs. `extra`: more options.
    Session Run(const fs::path& device, const std::vector<std::string>& extra = {}) {
        const fs::path ready = m_dir / "vdir.ready";
        // A ready file left by an earlier session would end the wait below at once, and the device
        // would start before the connector is attached.
        fs::remove(ready);
        std::vector<std::string> argv = {BuildDir() + "/halyard-vdir",
                                         "once",
                                         "--bus-address",
                                         m_bus->Address(),
                                         "--ready-file",
                                         ready.string(),
                                         "--wait",
                                         "60"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ChildProcess vdir(argv, 90, true);
        // The wait also ends when the connector exits early, so a start failure does not cost the
        // full minute; it then shows in vdirExit and vdirOut.
        EXPECT_TRUE(PrivateBus::WaitFor([&] { return fs::exists(ready) || !vdir.Running(); }, 60s));
        Session s;
        // Sim returns only when the device's run is over, so the connector's output and exit code
        // are collected after the session.
        s.device = Sim("--bus-address " + Quote(m_bus->Address()) + " " + Quote(device.string()));
        s.vdirOut = vdir.ReadAll(70s);
        s.vdirExit = vdir.Wait(10s);
        return s;
    }

    // The device's contacts as "given phone", by LUID (items deleted on it left out).
    static std::map<std::string, std::string> DeviceContacts(const fs::path& device) {
        std::map<std::string, std::string> items;
        const json store = json::parse(ReadFile(device));
        for (const json& item : store["items"]) {
            if (item["type"] == "XCARD" && item["state"] != "deleted") {
                const json& p = item["params"];
                // On a const json, operator[] needs the key to be present, while value() falls
                // back to "". A contact without a phone thus reads "Ann " with the space kept.
                items[item["luid"]] = p.value("NAME_GIVEN", "") + " " + p.value("CELL_PHONE", "");
            }
        }
        return items;
    }
    static std::multiset<std::string> DeviceSummaries(const fs::path& device) {
        // A multiset, so an event that was copied twice shows up as two entries instead of one.
        std::multiset<std::string> items;
        const json store = json::parse(ReadFile(device));
        for (const json& item : store["items"]) {
            if (item["type"] == "XEVENT" && item["state"] != "deleted") {
                items.insert(item["params"].value("SUMMARY", ""));
            }
        }
        return items;
    }
    // The LUID of the device's contact with that given name.
    static std::string DeviceLuid(const fs::path& device, const std::string& given) {
        for (const auto& [luid, text] : DeviceContacts(device)) {
            // The added space makes the name match in full: "Ann" finds "Ann 123" but not "Anna
            // 123". With several matches the lowest LUID wins, and "" means there is none.
            if (text.rfind(given + " ", 0) == 0) {
                return luid;
            }
        }
        return "";
    }
    // The item files of a folder by name.
    static std::map<std::string, std::string> Files(const fs::path& folder) {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(folder)) {
            files[entry.path().filename().string()] = ReadFile(entry.path());
        }
        return files;
    }
    // The "given phone" of every vCard of the contacts folder (or another one), as a multiset.
    std::multiset<std::string> FolderContacts() const { return FolderContacts(m_contacts); }
    static std::multiset<std::string> FolderContacts(const fs::path& folder) {
        std::multiset<std::string> contacts;
        for (const auto& [name, text] : Files(folder)) {
            // Skips names starting with a dot and files of other types; the length check comes
            // first so that substr never starts before the name.
            if (name.size() > 4 && name.substr(name.size() - 4) == ".vcf" && name[0] != '.') {
                contacts.insert(Field(text, "N:Lee;", ";") + " " +
                                Field(text, "TEL;TYPE=CELL:", "\r"));
            }
        }
        return contacts;
    }
    static std::string Field(const std::string& text, const std::string& start,
                             const std::string& end) {
        const size_t at = text.find(start);
        if (at == std::string::npos) {
            return "?";
        }
        const size_t from = at + start.size();
        // Stops at `end` or at the line's end, whichever comes first: "N:Lee;Ann;;;" with start
        // "N:Lee;" and end ";" gives "Ann". Without a stop, substr takes the rest of the text. The
        // "?" above keeps a missing field apart from an empty one.
        return text.substr(from, text.find_first_of(end + "\r\n", from) - from);
    }

    // Must stay the first member: m_dir, m_contacts and m_calendar are initialised from its
    // Root(), and members are built in the order of declaration.
    TempEnvironment m_env;
    fs::path m_dir = m_env.Root();
    std::unique_ptr<PrivateBus> m_bus;
    fs::path m_contacts = fs::path(m_env.Root()) / "vdir" / "contacts";
    fs::path m_calendar = fs::path(m_env.Root()) / "vdir" / "calendar";
};

}  // namespace halyard::testing
