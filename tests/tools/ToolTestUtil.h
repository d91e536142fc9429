// Running the programs of this build (halyardctl, halyard-sim, scripts/demo) from the tool tests,
// with their output captured and a bounded run time.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace halyard::testing {

struct ProgramResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

inline std::string BuildDir() {
    if (const char* build = std::getenv("HALYARD_BUILD_DIR")) {
        return build;
    }
    // tests/test_tools sits one folder below the build folder.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().string();
}

inline std::string SourceDir() {
    const char* source = std::getenv("HALYARD_SOURCE_DIR");
    return source ? source : "";
}

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Runs `command` (a shell command line) under `timeout` in folder `dir`, which receives the
// output files. The environment is the test's own.
inline ProgramResult RunCommand(const std::string& command, const std::filesystem::path& dir,
                                int seconds = 60) {
    const std::filesystem::path out = dir / "program.out";
    const std::filesystem::path err = dir / "program.err";
    const std::string line = "timeout --kill-after=5 " + std::to_string(seconds) + " " + command +
                             " >" + Quote(out.string()) + " 2>" + Quote(err.string());
    const int status = std::system(line.c_str());
    ProgramResult r;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
}

}  // namespace halyard::testing
