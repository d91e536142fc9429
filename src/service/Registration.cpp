/*
 * Registers and unregisters the engine service by writing or deleting registry entries and two
 * files in the user's D-Bus services folder. RegisterServer fills the registry in one
 * RegistryStore::Update and only then writes the activation file and the XML document;
 * UnregisterServer goes through the same places in the same order. The removal builds its key
 * names from the same constants and tables as the writers, so the two sides must change together.
 */
#include "service/Registration.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "infra/Logger.h"
#include "platform/Folders.h"
#include "platform/Registry.h"
#include "service/HalyardBus.h"

namespace halyard {

namespace {

constexpr char kCategory[] = "engine.app";
constexpr char kRoot[] = "HKEY_CLASSES_ROOT\\";

std::string Key(const std::string& path) {
    return kRoot + path;
}

void SetDefault(RegistryStore& store, const std::string& path, const std::string& text) {
    store.SetValue(Key(path), RegistryValue::String("", FromUtf8(text)));
}

// The two keys form a chain: the one named after the executable holds the AppID, and the one named
// after that AppID holds the application's name.
void WriteAppEntries(RegistryStore& store) {
    SetDefault(store, std::string("AppID\\") + bus::kAppId, bus::kAppName);
    store.SetValue(Key(std::string("AppID\\") + bus::kAppExecutable),
                   RegistryValue::String("AppID", FromUtf8(bus::kAppId)));
}

void WriteClassEntries(RegistryStore& store, const bus::ClassIdentity& cls,
                       const std::string& executablePath) {
    // For SyncEngine this gives "Halyard.SyncEngine.NRVN" + "." + "1" =
    // "Halyard.SyncEngine.NRVN.1". Both names lead to the CLSID, CurVer leads from the unversioned
    // name to the versioned one, and the class key points back to both.
    const std::string versioned = std::string(cls.progId) + "." + cls.version;
    SetDefault(store, versioned, cls.description);
    SetDefault(store, versioned + "\\CLSID", cls.clsid);
    SetDefault(store, cls.progId, cls.description);
    SetDefault(store, std::string(cls.progId) + "\\CLSID", cls.clsid);
    SetDefault(store, std::string(cls.progId) + "\\CurVer", versioned);
    const std::string classKey = std::string("CLSID\\") + cls.clsid;
    SetDefault(store, classKey, cls.description);
    store.SetValue(Key(classKey), RegistryValue::String("AppID", FromUtf8(bus::kAppId)));
    SetDefault(store, classKey + "\\ProgID", versioned);
    SetDefault(store, classKey + "\\VersionIndependentProgID", cls.progId);
    store.CreateKey(Key(classKey + "\\Programmable"));
    SetDefault(store, classKey + "\\LocalServer32", executablePath);
    SetDefault(store, classKey + "\\TypeLib", bus::kTypeLibId);
}

struct InterfaceEntry {
    const char* iid;
    const char* name;
};
// WriteTypeLibEntries and RemoveEntries both walk this table. An iid that is changed or dropped
// here is no longer deleted on unregistration, so a key written under the old iid would stay
// behind.
constexpr InterfaceEntry kInterfaces[] = {
    {"{FDFD6554-E27C-423C-8279-CEB8393DD6A3}", "ISyncEngine"},
    {"{085BBE3D-39F4-4B73-ABD8-B64C65496888}", "ISyncDevice"},
    {"{00A02C8D-51B1-478C-AA6D-75E468B2A900}", "IDeviceConfig"},
};

void WriteTypeLibEntries(RegistryStore& store) {
    const std::string lib =
        std::string("TypeLib\\") + bus::kTypeLibId + "\\" + bus::kTypeLibVersion;
    SetDefault(store, lib, bus::kTypeLibHelp);
    SetDefault(store, lib + "\\0\\dbus", IntrospectionFilePath());
    SetDefault(store, lib + "\\FLAGS", "0");
    std::string folder = IntrospectionFilePath();
    // Cuts at the last slash, so "/data/dbus-1/services/HALYARDLib.xml" gives
    // "/data/dbus-1/services". RegisterServer has already refused an unknown data folder, so the
    // path holds a slash here.
    folder = folder.substr(0, folder.rfind('/'));
    SetDefault(store, lib + "\\HELPDIR", folder);
    for (const InterfaceEntry& i : kInterfaces) {
        const std::string key = std::string("Interface\\") + i.iid;
        SetDefault(store, key, i.name);
        SetDefault(store, key + "\\TypeLib", bus::kTypeLibId);
        store.SetValue(Key(key + "\\TypeLib"),
                       RegistryValue::String("Version", FromUtf8(bus::kTypeLibVersion)));
    }
}

void RemoveEntries(RegistryStore& store) {
    // The application: its own key and the executable's entry; the AppID root stays.
    store.DeleteKey(Key(std::string("AppID\\") + bus::kAppId));
    store.DeleteKey(Key(std::string("AppID\\") + bus::kAppExecutable));
    // Each class has three top keys: the CLSID, the versioned ProgID and the plain ProgID. Subkeys
    // such as CurVer or LocalServer32 are not named separately.
    for (const bus::ClassIdentity* cls : bus::kClasses) {
        store.DeleteKey(Key(std::string("CLSID\\") + cls->clsid));
        store.DeleteKey(Key(std::string(cls->progId) + "." + cls->version));
        store.DeleteKey(Key(cls->progId));
    }
    store.DeleteKey(Key(std::string("TypeLib\\") + bus::kTypeLibId));
    for (const InterfaceEntry& i : kInterfaces) {
        store.DeleteKey(Key(std::string("Interface\\") + i.iid));
    }
}

// The Exec line's argument, quoted for the activation file's shell-like parsing when the path
// holds anything but plain path characters.
std::string QuoteExec(const std::string& path) {
    // An empty path counts as not plain and becomes '', so it still takes up one argument and the
    // words after it keep their places.
    bool plain = !path.empty();
    for (char c : path) {
        if (!(g_ascii_isalnum(c) || std::strchr("/._-+,@%", c) != nullptr)) {
            plain = false;
        }
    }
    if (plain) {
        return path;
    }
    std::string quoted = "'";
    for (char c : path) {
        // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
        // escaped quote added and the quoting opened again: it's becomes 'it'\''s'.
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

HRESULT WriteTextFile(const std::string& path, const std::string& content) {
    std::string folder = path.substr(0, path.rfind('/'));
    if (!folders::CreateDirectories(folder)) {
        log::Error(kCategory, "Could not create the folder %s", folder);
        return E_FAIL;
    }
    // The content goes to a neighbouring file that is then renamed over the target, so a reader
    // sees the old file or the complete new one. Being in the same folder also keeps the rename on
    // one file system.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << content;
        // Buffered output may fail only when it is flushed, so the check comes after the flush.
        // The enclosing block closes the stream before the rename.
        if (!out.flush()) {
            log::Error(kCategory, "Could not write %s", temporary);
            std::remove(temporary.c_str());
            return E_FAIL;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        // Saved first, because the removal and the logging below may change errno.
        int err = errno;
        std::remove(temporary.c_str());
        log::Error(kCategory, "Could not write %s: %s", path, std::strerror(err));
        return HResultFromErrno(err);
    }
    return S_OK;
}

HRESULT RemoveFile(const std::string& path) {
    // A file that is already gone counts as removed, so unregistering twice succeeds.
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
        int err = errno;
        log::Error(kCategory, "Could not remove %s: %s", path, std::strerror(err));
        return HResultFromErrno(err);
    }
    return S_OK;
}

}  // namespace

std::string ActivationFilePath() {
    std::string data = folders::LocalAppDataFolder();
    // Without this test an unknown data folder would yield a path starting at "/dbus-1" in the
    // file system's root. Callers take the empty result as "no place to write".
    if (data.empty()) {
        return {};
    }
    return data + "/dbus-1/services/" + bus::kBusName + ".service";
}

std::string IntrospectionFilePath() {
    std::string data = folders::LocalAppDataFolder();
    if (data.empty()) {
        return {};
    }
    return data + "/dbus-1/services/HALYARDLib.xml";
}

HRESULT RegisterServer(const std::string& executablePath) {
    // Checked before the registry is touched, so this failure leaves no entries behind.
    if (executablePath.empty() || ActivationFilePath().empty()) {
        log::Error(kCategory, "RegServer: the executable's path or the data folder is unknown");
        return E_FAIL;
    }
    bool saved = RegistryStore::Update([&](RegistryStore& store) {
        WriteAppEntries(store);
        for (const bus::ClassIdentity* cls : bus::kClasses) {
            WriteClassEntries(store, *cls, executablePath);
        }
        WriteTypeLibEntries(store);
        return true;
    });
    if (!saved) {
        log::Error(kCategory, "RegServer: could not write the registry file %s",
                   RegistryStore::DefaultPath());
        return E_ACCESSDENIED;
    }
    // The bus starts the service with its own environment, which need not be the one that
    // registered it: the Exec line names the registry file and data folder used here, so the
    // activated service always works on the same files.
    std::string registryFile = std::filesystem::absolute(RegistryStore::DefaultPath()).string();
    std::string service = std::string("[D-BUS Service]\nName=") + bus::kBusName +
                          "\nExec=" + QuoteExec(executablePath) + " --registry " +
                          QuoteExec(registryFile) + " --data-home " +
                          QuoteExec(folders::LocalAppDataFolder()) + "\n";
    HRESULT hr = WriteTextFile(ActivationFilePath(), service);
    // If writing the XML document fails, the registry entries and the activation file stay in
    // place; there is no rollback.
    if (SUCCEEDED(hr)) {
        hr = WriteTextFile(IntrospectionFilePath(), bus::IntrospectionXml());
    }
    if (SUCCEEDED(hr)) {
        log::Info(kCategory, "Registered %s as %s", executablePath, ActivationFilePath());
    }
    return hr;
}

HRESULT UnregisterServer() {
    bool saved = RegistryStore::Update([](RegistryStore& store) {
        RemoveEntries(store);
        return true;
    });
    if (!saved) {
        log::Error(kCategory, "UnregServer: could not write the registry file %s",
                   RegistryStore::DefaultPath());
        return E_ACCESSDENIED;
    }
    // RegisterServer refuses to run without a data folder, so there is no file to look for and the
    // registry part alone decides the result.
    if (ActivationFilePath().empty()) {
        return S_OK;
    }
    HRESULT hr = RemoveFile(ActivationFilePath());
    // Tried even when the first removal failed, so that as much as possible goes; the first
    // failure is the one reported.
    HRESULT hrXml = RemoveFile(IntrospectionFilePath());
    return FAILED(hr) ? hr : hrXml;
}

RegistrationSwitch FindRegistrationSwitch(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg == nullptr || (arg[0] != '-' && arg[0] != '/')) {
            continue;
        }
        // Just one introducing character is skipped: "/regserver" matches, while "--RegServer"
        // leaves "-RegServer" and does not. Words that match neither switch are passed over, so an
        // ordinary path such as "/tmp/x" does no harm.
        if (strcasecmp(arg + 1, "UnregServer") == 0) {
            return RegistrationSwitch::Unregister;
        }
        if (strcasecmp(arg + 1, "RegServer") == 0) {
            return RegistrationSwitch::Register;
        }
    }
    return RegistrationSwitch::None;
}

}  // namespace halyard
