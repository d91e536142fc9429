/*
 * Joins '/'-separated paths and works out the engine's data folder and the folder of its
 * executable. GetAppDataFolder and GetModuleFolder fill a cache entry on their first call and hand
 * out a reference to it from then on; both entries share one lock. GetSpecialFolder and
 * ModuleFolderOf do the actual work and do not use the cache.
 */
#include "infra/PathUtil.h"

#include <cerrno>
#include <mutex>

#include "infra/Logger.h"
#include "platform/Folders.h"

namespace halyard {

namespace {

struct CachedFolder {
    bool computed = false;
    std::string folder;
};

// The engine's main thread is the usual caller; the lock keeps other threads safe as well.
std::mutex g_cacheLock;
CachedFolder g_appData;
CachedFolder g_module;

}  // namespace

void AddTrailingBackslash(std::string& path) {
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
}

void AppendPath(std::string& path, const std::string& piece) {
    bool pathHas = !path.empty() && path.back() == '/';
    bool pieceHas = !piece.empty() && piece.front() == '/';
    if (!pathHas && !pieceHas) {
        path += '/';
        path += piece;
    } else if (pathHas && pieceHas) {
        // The 1 is a start position here, not a length, so the piece loses its own slash: "/a/"
        // and "/b" give "/a/b".
        path.append(piece, 1);
    } else {
        path += piece;
    }
}

HRESULT GetSpecialFolder(int folderId, std::string& out) {
    out.clear();
    std::string folder;
    switch (folderId) {
        case CSIDL_PERSONAL:
            folder = folders::HomeFolder();
            break;
        case CSIDL_APPDATA:
        case CSIDL_LOCAL_APPDATA:
            folder = folders::LocalAppDataFolder();
            break;
        default:
            return E_INVALIDARG;
    }
    if (folder.empty()) {
        return HResultFromErrno(ENOENT);
    }
    if (!folders::CreateDirectories(folder)) {
        // A zero errno would name no error, so ENOENT takes its place.
        return HResultFromErrno(errno ? errno : ENOENT);
    }
    // Set only after both checks, so a failed call leaves `out` empty. "/home/u/.local/share" ends
    // as "/home/u/.local/share/Norvane/Tidewell/", the outer folder being created before the inner
    // one.
    out = folder;
    AddTrailingBackslash(out);
    AppendPath(out, "Norvane");
    folders::CreateDirectory(out);
    AddTrailingBackslash(out);
    AppendPath(out, "Tidewell");
    folders::CreateDirectory(out);
    AddTrailingBackslash(out);
    return S_OK;
}

const std::string& GetAppDataFolder() {
    std::lock_guard<std::mutex> guard(g_cacheLock);
    if (!g_appData.computed) {
        GetSpecialFolder(CSIDL_LOCAL_APPDATA, g_appData.folder);
        g_appData.computed = true;
    }
    return g_appData.folder;
}

std::string ModuleFolderOf(const std::string& executablePath) {
    size_t slash = executablePath.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    std::string folder = executablePath.substr(0, slash);
    AddTrailingBackslash(folder);
    // For a file directly under the root, such as "/engine", the folder part is empty and
    // AddTrailingBackslash leaves it so; the root is then "/".
    return folder.empty() ? std::string("/") : folder;
}

const std::string& GetModuleFolder() {
    std::string path;
    {
        std::lock_guard<std::mutex> guard(g_cacheLock);
        if (g_module.computed) {
            return g_module.folder;
        }
        // Set even if the lookup fails, so a failure is kept and logged once.
        g_module.computed = true;
        path = folders::ExecutablePath();
        g_module.folder = ModuleFolderOf(path);
    }
    // Logged outside the cache lock: the configuration read by the first line uses the cache.
    if (path.empty()) {
        log::Debug("utils.pathutil", "Failed to retrieve ModuleFileName");
    } else if (path.find('/') == std::string::npos) {
        log::Debug("utils.pathutil", "Failed to find '\\'\u00A8in full module path: %s", path);
    }
    return g_module.folder;
}

void ResetFolderCacheForTests() {
    std::lock_guard<std::mutex> guard(g_cacheLock);
    // References handed out earlier stay bound to these strings and read empty until the folder is
    // computed again.
    g_appData = CachedFolder();
    g_module = CachedFolder();
}

}  // namespace halyard
