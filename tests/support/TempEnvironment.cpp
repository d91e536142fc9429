/*
 * Moves the process environment into a fresh folder and puts it back on destruction. SetEnv
 * remembers what each variable held before its first change, and the destructor replays that
 * before deleting the folder.
 */
#include "support/TempEnvironment.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "infra/Logger.h"
#include "infra/PathUtil.h"

namespace halyard::testing {

TempEnvironment::TempEnvironment() {
    std::string pattern = (std::filesystem::temp_directory_path() / "halyard-env-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern then holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    m_root = pattern;
    std::filesystem::create_directories(m_root + "/home");
    std::filesystem::create_directories(m_root + "/runtime");
    std::filesystem::permissions(m_root + "/runtime", std::filesystem::perms::owner_all);
    SetEnv("HOME", m_root + "/home");
    SetEnv("XDG_DATA_HOME", DataHome());
    SetEnv("XDG_CONFIG_HOME", ConfigHome());
    SetEnv("XDG_RUNTIME_DIR", m_root + "/runtime");
    SetEnv("HALYARD_REGISTRY", RegistryFile());
    // Dropped after the variables are set, so that the next lookup sees the new paths.
    log::ResetForTests();
    ResetFolderCacheForTests();
}

TempEnvironment::~TempEnvironment() {
    log::ResetForTests();
    ResetFolderCacheForTests();
    for (const auto& [name, value] : m_saved) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
}

void TempEnvironment::WriteRegistry(const std::string& content) const {
    // The temporary stream closes at the end of this statement, so the text is written before the
    // reset.
    std::ofstream(RegistryFile(), std::ios::binary | std::ios::trunc) << content;
    log::ResetForTests();
}

void TempEnvironment::SetEnv(const std::string& name, const std::string& value) {
    // Only the first value is kept: HOME going from /a to /b to /c returns to /a.
    if (!m_saved.count(name)) {
        const char* old = getenv(name.c_str());
        m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace halyard::testing
