// VdirConfig: what halyard-vdir serves, read from a GLib key file and the command line.
//
// The file (default $XDG_CONFIG_HOME/halyard-vdir/config, else ~/.config/halyard-vdir/config):
//
//   [pim]
//   name = My laptop                        # the PIM name the engine keys its mappings by
//   state = ~/.local/state/halyard-vdir/state.sqlite      # optional
//
//   [collections]
//   contacts = ~/.local/share/contacts/personal
//   events = ~/.local/share/calendars/personal
//   tasks = ~/.local/share/calendars/personal  # events and tasks may share one folder
//   notes = ~/.local/share/notes/personal
//
// A leading "~/" is the home folder; a relative path is relative to the file's folder. A value
// given on the command line replaces the file's. A type without a collection is not served.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace halyard::vdir {

struct VdirConfig {
    std::string name = "halyard-vdir";
    // Object type (XCARD, XEVENT, XTODO, XNOTE) -> absolute path of its collection folder.
    std::map<int32_t, std::string> collections;
    // The connector's own SQLite file: what each device last saw.
    std::string statePath;
};

// $XDG_CONFIG_HOME/halyard-vdir/config (XDG_CONFIG_HOME defaulting to ~/.config).
std::string DefaultConfigPath();
// $XDG_STATE_HOME/halyard-vdir/state.sqlite (XDG_STATE_HOME defaulting to ~/.local/state).
std::string DefaultStatePath();

// The collection key of a type ("contacts", "events", "tasks", "notes"); empty for another.
const char* CollectionKey(int32_t objectType);

// Reads the key file at `path` into `config` (values it sets replace those there). A missing
// file is no error when `mustExist` is false. False with `error` (the file, and the group and
// key or the line of the fault) otherwise.
bool LoadConfigFile(const std::string& path, bool mustExist, VdirConfig& config,
                    std::string& error);

// `path` made absolute: "~/" from $HOME, a relative path from `base`.
std::string ResolvePath(const std::string& path, const std::string& base);

}  // namespace halyard::vdir
