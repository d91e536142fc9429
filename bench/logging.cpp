// The cost of a log line: one that is not written (below the level, or a debug line whose
// category the filters reject) and one written to the log file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "infra/Logger.h"

namespace {

namespace fs = std::filesystem;

// A temporary home with a registry stand-in holding `logValues` under the Log key, logging set up.
class LogSetup {
public:
    explicit LogSetup(const std::string& logValues) {
        std::string pattern = (fs::temp_directory_path() / "halyard-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create a temporary folder");
        }
        m_root = pattern;
        fs::create_directories(m_root + "/runtime");
        setenv("XDG_DATA_HOME", (m_root + "/data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (m_root + "/runtime").c_str(), 1);
        setenv("HALYARD_REGISTRY", (m_root + "/registry.reg").c_str(), 1);
        std::ofstream(m_root + "/registry.reg")
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tidewell\\F3B3EFF5-A0CD-42D3-B97C-"
               "F493BD5A91C3\\Log]\n"
            << logValues
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tidewell\\F3B3EFF5-A0CD-42D3-B97C-"
               "F493BD5A91C3\\Log\\ExcludeFilter]\n\"engine.syncsession.*\"=\"\"\n";
        halyard::log::ResetForTests();
        halyard::log::SetUpLogging();
    }
    ~LogSetup() {
        halyard::log::ResetForTests();
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

private:
    std::string m_root;
};

void BM_DebugLineBelowTheLevel(benchmark::State& state) {
    LogSetup setup("\"Level\"=\"info\"\n\"Output\"=dword:00000002\n");
    int i = 0;
    for (auto _ : state) {
        halyard::log::Debug("engine.syncsession", "Item %d compared: %s", ++i, "equal");
    }
}
BENCHMARK(BM_DebugLineBelowTheLevel);

void BM_DebugLineFilteredOut(benchmark::State& state) {
    LogSetup setup("\"Level\"=\"debug\"\n\"Output\"=dword:00000002\n");
    int i = 0;
    for (auto _ : state) {
        halyard::log::Debug("engine.syncsession.mapbehaviour", "Item %d compared: %s", ++i,
                            "equal");
    }
}
BENCHMARK(BM_DebugLineFilteredOut);

void BM_WrittenLine(benchmark::State& state) {
    LogSetup setup("\"Level\"=\"info\"\n\"Output\"=dword:00000002\n");
    int i = 0;
    for (auto _ : state) {
        halyard::log::Info("engine.syncsession", "Item %d compared: %s", ++i, "equal");
    }
}
BENCHMARK(BM_WrittenLine);

}  // namespace
