// Path helpers and the engine's two folders. Paths are UTF-8 with '/' as the separator.
#pragma once

#include <string>

#include "platform/HResult.h"

namespace halyard {

// Folder ids of GetSpecialFolder.
enum SpecialFolder : int {
    CSIDL_PERSONAL = 5,        // the home folder
    CSIDL_APPDATA = 26,        // the data home, as the local one
    CSIDL_LOCAL_APPDATA = 28,  // $XDG_DATA_HOME, default ~/.local/share
};

// Appends "/" unless the path is empty or already ends with "/".
void AddTrailingBackslash(std::string& path);
// Appends `piece` with exactly one "/" at the seam.
void AppendPath(std::string& path, const std::string& piece);

// The folder `folderId` (created if missing) plus "Norvane/Tidewell/", both created if missing
// (a failure to create them is ignored). On failure `out` is empty and the result is the error:
// E_INVALIDARG for an unknown id, the errno HRESULT when the folder cannot be determined or made.
HRESULT GetSpecialFolder(int folderId, std::string& out);

// "<local app data>/Norvane/Tidewell/", computed on first use and kept for the process (empty
// when it failed). The home of the mapping database and the default log directory.
const std::string& GetAppDataFolder();
// The folder of this executable with a trailing "/", computed on first use and kept; empty when
// it cannot be determined (logged at debug level under "utils.pathutil").
const std::string& GetModuleFolder();
// The folder part of a full executable path, with a trailing "/"; empty when the path holds no
// "/" ("/opt/apps/engine" -> "/opt/apps/").
std::string ModuleFolderOf(const std::string& executablePath);

// Test seam: forgets both cached folders.
void ResetFolderCacheForTests();

}  // namespace halyard
