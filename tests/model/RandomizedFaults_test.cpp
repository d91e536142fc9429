// The randomized fault test: random user changes on both sides over several rounds, each round's
// session with a random fault (kill -9 of the service, the device client or the PIM client at a
// random call, a client that stops answering, two devices at once), recovery sessions, and the
// checks of FaultWorld against the model of what the user did.
//
// Environment:
//   HALYARD_MODEL_SECONDS  the time budget (default 60); runs of fresh worlds follow one another
//                          until it is spent (`make soak SOAK_MINUTES=30` sets it)
//   HALYARD_MODEL_SEED     replays the one run of this seed (printed by a failing run)
//   HALYARD_MODEL_ROUNDS   rounds per run (default 6)
//   HALYARD_MODEL_FAULTS   the fault kinds, comma-separated, or "all" (default: kDefaultFaults)
//   HALYARD_MODEL_LOG      a folder: the service writes its debug log there (world1_*.txt, ...)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>

#include "FaultWorld.h"

namespace halyard::testing {
namespace {

// The fault kinds of `make test` and `make soak`: those whose recovery the engine holds to the
// model, now every kind: kill-service, kill-device, kill-pim, silent-pim, silent-device,
// two-devices (the same as HALYARD_MODEL_FAULTS=all); "none" runs the random changes and checks
// without faults.
constexpr char kDefaultFaults[] =
    "kill-service,kill-device,kill-pim,silent-pim,silent-device,two-devices";

std::string Env(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

TEST(RandomizedFaultTest, SessionsKeepTheUsersDataThroughCrashesSilentClientsAndTwoDevices) {
    const auto budget = std::chrono::seconds(std::stol(Env("HALYARD_MODEL_SECONDS", "60")));
    const int rounds = std::stoi(Env("HALYARD_MODEL_ROUNDS", "6"));
    const std::string faultList = Env("HALYARD_MODEL_FAULTS", kDefaultFaults);
    const std::vector<FaultKind> kinds = ParseFaultKinds(faultList);
    ASSERT_FALSE(kinds.empty() && faultList != "none") << "no fault kind in '" << faultList << "'";
    const std::string replay = Env("HALYARD_MODEL_SEED", "");
    const auto start = std::chrono::steady_clock::now();
    std::random_device entropy;
    Figures figures;
    long runs = 0;
    do {
        const uint64_t seed = replay.empty() ? (static_cast<uint64_t>(entropy()) << 32 | entropy())
                                             : std::stoull(replay);
        std::cout << "[model] run " << ++runs << ", seed " << seed << std::endl;
        FaultWorld world(seed, figures);
        for (int round = 0; round < rounds && world.Problems().empty(); ++round) {
            world.UserChanges();
            const Fault fault = world.RandomFault(kinds);
            std::cout << "[model]   round " << round + 1 << ": fault " << FaultName(fault.kind)
                      << (fault.kind == FaultKind::None
                              ? std::string()
                              : " at call " + std::to_string(fault.atLine))
                      << std::endl;
            world.Session(fault);
            if (world.Problems().empty()) {
                world.RecoverAndCheck();
            }
            if (replay.empty() && std::chrono::steady_clock::now() - start >= budget) {
                break;
            }
        }
        if (!world.Problems().empty()) {
            std::string problems;
            for (const std::string& p : world.Problems()) {
                problems += "  " + p + "\n";
            }
            ADD_FAILURE() << "seed " << seed << " (replay: HALYARD_MODEL_SEED=" << seed
                          << " HALYARD_MODEL_FAULTS=" << faultList
                          << " build/test/tests/test_model)\n"
                          << problems << world.Transcript();
            break;
        }
    } while (replay.empty() && std::chrono::steady_clock::now() - start < budget);
    std::cout << "[model] " << runs << " run(s), " << figures.rounds << " rounds, "
              << figures.sessions << " sessions, " << figures.faults << " faults injected, "
              << figures.checks << " checks" << std::endl;
    EXPECT_GT(figures.checks, 0);
}

}  // namespace
}  // namespace halyard::testing
