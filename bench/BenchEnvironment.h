// Environments shared by the benchmarks, so that no benchmark touches the user's files.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace halyard::bench {

// Points every file the engine might touch (registry stand-in, data folder, locks) at a temporary
// folder, removed again at the end.
class BenchEnvironment {
public:
    BenchEnvironment() {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / "halyard-bench-XXXXXX").string();
        m_root = mkdtemp(pattern.data()) ? pattern : "/tmp";
        setenv("XDG_RUNTIME_DIR", m_root.c_str(), 1);
        setenv("XDG_DATA_HOME", m_root.c_str(), 1);
        setenv("XDG_CONFIG_HOME", m_root.c_str(), 1);
        setenv("HALYARD_REGISTRY", (m_root + "/registry.reg").c_str(), 1);
    }
    ~BenchEnvironment() {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    BenchEnvironment(const BenchEnvironment&) = delete;
    BenchEnvironment& operator=(const BenchEnvironment&) = delete;

private:
    std::string m_root;
};

// No log output (the registry stand-in names no file) and a central European zone.
struct QuietCentralEurope {
    QuietCentralEurope() {
        setenv("HALYARD_REGISTRY", "/nonexistent/halyard-bench-registry.reg", 1);
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    }
};

}  // namespace halyard::bench
