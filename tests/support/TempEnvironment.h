// A scope with a fresh temporary home: HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR and
// HALYARD_REGISTRY point into a new folder that is removed on leaving, and the logging
// configuration and folder caches are dropped on entry and on leaving, so nothing reads or
// writes the user's real files.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace halyard::testing {

class TempEnvironment {
public:
    TempEnvironment();
    ~TempEnvironment();
    TempEnvironment(const TempEnvironment&) = delete;
    TempEnvironment& operator=(const TempEnvironment&) = delete;

    const std::string& Root() const { return m_root; }
    // $XDG_DATA_HOME, $XDG_CONFIG_HOME and the registry stand-in file of this scope.
    std::string DataHome() const { return m_root + "/data"; }
    std::string ConfigHome() const { return m_root + "/config"; }
    std::string RegistryFile() const { return m_root + "/registry.reg"; }
    // Writes the registry stand-in file (the .reg text) and drops the cached configuration.
    void WriteRegistry(const std::string& content) const;
    // Sets an environment variable for the scope (restored on leaving).
    void SetEnv(const std::string& name, const std::string& value);

private:
    std::string m_root;
    std::map<std::string, std::optional<std::string>> m_saved;
};

}  // namespace halyard::testing
