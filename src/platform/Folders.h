// Where the engine's files live on this host. Paths are UTF-8 with '/' separators and carry no
// trailing '/'. Every function reads the environment on each call; caching is the caller's choice.
#pragma once

#include <string>

namespace halyard::folders {

// The user's home: $HOME, else the password database's entry; empty when neither is known.
std::string HomeFolder();
// Local application data: $XDG_DATA_HOME when it is an absolute path, else <home>/.local/share.
// Empty when no home is known.
std::string LocalAppDataFolder();
// Configuration: $XDG_CONFIG_HOME when it is an absolute path, else <home>/.config.
std::string ConfigFolder();
// Per-user runtime files: $XDG_RUNTIME_DIR when it is an absolute path to a directory, else
// "/tmp/halyard-<uid>" (created with mode 0700 if missing; refused unless it is a real directory
// owned by this user). Empty when neither can be used.
std::string RuntimeFolder();
// The full path of this process's executable (/proc/self/exe); empty when it cannot be read.
std::string ExecutablePath();

// Creates one directory with mode 0700. True when it was created or already is a directory.
bool CreateDirectory(const std::string& path);
// Creates a directory and its missing parents. True when the whole path is a directory afterwards.
bool CreateDirectories(const std::string& path);

}  // namespace halyard::folders
