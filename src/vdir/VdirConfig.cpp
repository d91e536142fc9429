/*
 * Works out the default file locations and reads the key file into a VdirConfig. LoadConfigFile
 * first checks each group and key name against the known ones, then copies the values, passing
 * those that are paths through ResolvePath. Values the file does not set keep what the caller put
 * into the config, so defaults go in before the call. HomeFolder and XdgFolder supply the folders
 * behind "~" and behind the default paths.
 */
#include "vdir/VdirConfig.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "toolbox/XObject.h"

namespace halyard::vdir {

namespace {

// An empty HOME counts as unset; otherwise "~/x" would turn into "/x".
std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    return home != nullptr && *home != '\0' ? home : g_get_home_dir();
}

std::string XdgFolder(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    // Only an absolute value counts. A relative one is ignored, as the XDG rules ask, and the
    // fallback below the home folder is used.
    if (value != nullptr && value[0] == '/') {
        return value;
    }
    return HomeFolder() + "/" + fallback;
}

// Drives both the check of the key names and the reading of [collections]. A type added here needs
// its word in CollectionKey too, or its key would be the empty string.
const int32_t kCollectionTypes[] = {XCARD, XEVENT, XTODO, XNOTE};

}  // namespace

std::string DefaultConfigPath() {
    return XdgFolder("XDG_CONFIG_HOME", ".config") + "/halyard-vdir/config";
}

std::string DefaultStatePath() {
    return XdgFolder("XDG_STATE_HOME", ".local/state") + "/halyard-vdir/state.sqlite";
}

const char* CollectionKey(int32_t objectType) {
    switch (objectType) {
        case XCARD:
            return "contacts";
        case XEVENT:
            return "events";
        case XTODO:
            return "tasks";
        case XNOTE:
            return "notes";
        default:
            return "";
    }
}

// Folders are compared and looked up as plain strings later on, so two spellings of one folder
// have to come out the same: "/data/./cal/" and "/data/x/../cal" both give "/data/cal". Links are
// not resolved, since the work is on the text alone.
std::string ResolvePath(const std::string& path, const std::string& base) {
    std::filesystem::path p;
    if (path == "~") {
        p = HomeFolder();
    } else if (path.rfind("~/", 0) == 0) {
        p = std::filesystem::path(HomeFolder()) / path.substr(2);
    } else if (!path.empty() && path[0] == '/') {
        p = path;
    } else {
        p = std::filesystem::path(base) / path;
    }
    std::string text = p.lexically_normal().string();
    // lexically_normal keeps a trailing slash, so it is cut here; the size test leaves the root
    // "/" whole.
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

bool LoadConfigFile(const std::string& path, bool mustExist, VdirConfig& config,
                    std::string& error) {
    std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(), g_key_file_free);
    GError* gerror = nullptr;
    if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, &gerror)) {
        const bool missing = g_error_matches(gerror, G_FILE_ERROR, G_FILE_ERROR_NOENT);
        error = path + ": " + gerror->message;
        g_error_free(gerror);
        // A missing file that is allowed to be missing leaves the config as it came in and reports
        // success; any other read or parse error still fails.
        if (missing && !mustExist) {
            error.clear();
            return true;
        }
        return false;
    }
    const std::string folder = std::filesystem::path(path).parent_path().string();
    // Copies one value to `out`. An absent key or group gives true and leaves `out` alone, which
    // is how defaults survive; an empty value or another GLib error gives false with `error` set.
    auto text = [&](const char* group, const char* key, std::string& out, bool isPath) -> bool {
        GError* e = nullptr;
        gchar* value = g_key_file_get_string(file.get(), group, key, &e);
        if (value == nullptr) {
            const bool absent =
                g_error_matches(e, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND) ||
                g_error_matches(e, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_GROUP_NOT_FOUND);
            if (!absent) {
                error = path + ": [" + group + "] " + key + ": " + e->message;
            }
            g_error_free(e);
            return absent;
        }
        std::string v = value;
        g_free(value);
        if (v.empty()) {
            error = path + ": [" + group + "] " + key + ": the value is empty";
            return false;
        }
        out = isPath ? ResolvePath(v, folder) : v;
        return true;
    };
    // Unknown groups and keys are refused: a misspelt key would otherwise serve nothing.
    gsize groupCount = 0;
    gchar** groups = g_key_file_get_groups(file.get(), &groupCount);
    bool ok = true;
    // Runs before any value is copied, so a misspelt key is reported with the config still
    // untouched.
    for (gsize g = 0; ok && g < groupCount; ++g) {
        const std::string group = groups[g];
        gsize keyCount = 0;
        gchar** keys = g_key_file_get_keys(file.get(), groups[g], &keyCount, nullptr);
        for (gsize k = 0; ok && keys != nullptr && k < keyCount; ++k) {
            const std::string key = keys[k];
            bool known = false;
            if (group == "pim") {
                known = key == "name" || key == "state";
            } else if (group == "collections") {
                for (int32_t type : kCollectionTypes) {
                    known = known || key == CollectionKey(type);
                }
            }
            if (!known) {
                error = path + ": unknown key [" + group + "] " + key +
                        " (known: [pim] name, state; [collections] contacts, events, tasks, "
                        "notes)";
                ok = false;
            }
        }
        g_strfreev(keys);
        // A key inside an unknown group has already failed above; this catches an unknown group
        // without keys.
        if (ok && group != "pim" && group != "collections") {
            error = path + ": unknown group [" + group + "] (known: [pim], [collections])";
            ok = false;
        }
    }
    g_strfreev(groups);
    if (!ok) {
        return false;
    }
    if (!text("pim", "name", config.name, false) || !text("pim", "state", config.statePath, true)) {
        return false;
    }
    for (int32_t type : kCollectionTypes) {
        std::string folderPath;
        if (!text("collections", CollectionKey(type), folderPath, true)) {
            return false;
        }
        // Empty here can only mean an absent key, because `text` refuses empty values. Such a type
        // gets no entry and whatever the caller had set for it stays.
        if (!folderPath.empty()) {
            config.collections[type] = folderPath;
        }
    }
    return true;
}

}  // namespace halyard::vdir
