// The world of the randomized fault test: the real service on a private bus, one PIM store and
// one or two device stores driven by halyard-sim processes, a model of what the user did, and the
// checks that hold the engine to it.
//
// The user's changes are made with `halyard-sim edit`, as a user of that side would make them.
// Every item carries a tag (the contact's family name, the task's or event's summary) that names
// it in the model; its other values change with updates. A session runs the PIM simulator and
// the device simulator(s) and may inject one fault at a random call of the process it aims at
// (the n-th line that process prints: every call it makes or answers prints one).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/PrivateBus.h"
#include "support/TempEnvironment.h"

namespace halyard::testing {

enum class FaultKind {
    None,
    KillService,   // kill -9 of the service
    KillDevice,    // kill -9 of the device client
    KillPim,       // kill -9 of the PIM client
    SilentPim,     // the PIM client stops answering (SIGSTOP), killed once the session is over
    SilentDevice,  // the same for the device client
    TwoDevices,    // both device clients start their sessions at the same moment
};
const char* FaultName(FaultKind kind);
// The kinds named in a comma-separated list ("kill-service,silent-pim"); "all" for every one.
std::vector<FaultKind> ParseFaultKinds(const std::string& list);

struct Fault {
    FaultKind kind = FaultKind::None;
    int atLine = 0;  // the target's n-th output line
};

// One item of the model: what the user made and whether the user deleted it.
struct ModelItem {
    std::string type;       // "XCARD", "XTODO", "XEVENT"
    bool filtered = false;  // a completed task or an event outside the window: PIM only
    bool deleted = false;
};

// What a store holds of one tag (items that are not marked deleted).
struct HeldItem {
    std::string luid;
    std::string state;
    std::string content;  // the values apart from the tag, in a fixed order
};

struct Figures {
    long rounds = 0;
    long sessions = 0;
    long faults = 0;  // faults that were injected (the target reached the chosen call)
    long checks = 0;
};

class FaultWorld {
public:
    // A fresh home, bus, registered service, database and device records; the PIM and device A
    // stores start with a few items.
    FaultWorld(uint64_t seed, Figures& figures);
    ~FaultWorld();
    FaultWorld(const FaultWorld&) = delete;
    FaultWorld& operator=(const FaultWorld&) = delete;

    // A few random user changes on the PIM and device A: adds (filtered ones on the PIM), updates,
    // the same item updated on both sides, deletions.
    void UserChanges();
    // One session of device A (and, for TwoDevices, device B at the same moment) with `fault`.
    // Checks the stores of the sides that failed against their state before the session.
    void Session(const Fault& fault);
    // Good sessions for every device in use (each retried a few times), then every check.
    void RecoverAndCheck();
    Fault RandomFault(const std::vector<FaultKind>& kinds);

    std::mt19937_64& Random() { return m_random; }
    // Every problem found, one per line; empty while the engine holds to the model.
    const std::vector<std::string>& Problems() const { return m_problems; }
    // The outputs of the last sessions, for a failure message.
    std::string Transcript() const { return m_transcript; }

private:
    struct Store {
        std::string name;  // "pim", "A", "B"
        std::filesystem::path path;
        bool device = false;
        bool inUse = false;
    };
    struct Run;
    struct Outcome {
        bool good = false;
        bool stalled = false;
    };

    void Problem(const std::string& text);
    void Check(bool ok, const std::string& text);
    std::string Sim(const std::vector<std::string>& args);
    std::string Ctl(const std::string& args);
    void Edit(const Store& store, const std::string& verb, const std::string& type,
              const std::string& luid, const std::vector<std::string>& params);
    std::map<std::string, std::vector<HeldItem>> Held(const Store& store) const;
    std::string NewTag(const std::string& type);
    std::vector<std::string> ItemParams(const std::string& type, const std::string& tag,
                                        bool filtered);
    std::string UpdateParam(const std::string& type);
    void AddItem(Store& store, const std::string& type, bool filtered);
    // Runs the simulators of one session; returns per store name whether it ended well.
    std::map<std::string, bool> RunSession(const std::vector<Store*>& devices, const Fault& fault,
                                           bool& stalled);
    void CheckStoresAndDatabase();
    std::string Pick(const std::vector<std::string>& from);

    uint64_t m_seed;
    Figures& m_figures;
    std::mt19937_64 m_random;
    TempEnvironment m_env;
    std::unique_ptr<PrivateBus> m_bus;
    Store m_pim;
    Store m_deviceA;
    Store m_deviceB;
    std::map<std::string, ModelItem> m_model;  // by tag
    int m_nextTag = 1;
    int m_nextLuid = 1;
    int m_version = 1;
    int m_deviceLines = 20;  // output lines of the last whole session of each side
    int m_pimLines = 20;
    std::vector<std::string> m_problems;
    std::string m_transcript;
};

}  // namespace halyard::testing
