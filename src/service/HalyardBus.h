// The D-Bus contract of the engine service: bus and object names, interface names, the class and
// interface identities, the introspection document HALYARDLib.xml compiled into the program, and
// the mapping of D-Bus errors to HRESULTs. Shared by the server and the client library.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <string>

#include "platform/HResult.h"

namespace halyard::bus {

inline constexpr char kBusName[] = "Norvane.Tidewell.Halyard";
inline constexpr char kObjectRoot[] = "/Norvane/Tidewell/Halyard";
inline constexpr char kSyncEngineClassPath[] = "/Norvane/Tidewell/Halyard/Class/SyncEngine";
inline constexpr char kDeviceConfigClassPath[] = "/Norvane/Tidewell/Halyard/Class/DeviceConfig";
// Instance paths are the prefix followed by a decimal number from 1.
inline constexpr char kSyncEnginePathPrefix[] = "/Norvane/Tidewell/Halyard/SyncEngine/";
inline constexpr char kDeviceConfigPathPrefix[] = "/Norvane/Tidewell/Halyard/DeviceConfig/";

inline constexpr char kIClassFactory[] = "HALYARDLib.IClassFactory";
inline constexpr char kISyncEngine[] = "HALYARDLib.ISyncEngine";
inline constexpr char kISyncDevice2[] = "HALYARDLib.ISyncDevice2";
inline constexpr char kIDeviceConfig[] = "HALYARDLib.IDeviceConfig";

// Errors the service replies with besides the standard org.freedesktop.DBus.Error.* ones.
inline constexpr char kErrorAccessDenied[] = "HALYARDLib.Error.AccessDenied";
inline constexpr char kErrorUnexpected[] = "HALYARDLib.Error.Unexpected";

// The optional sync controller, a service of another component.
inline constexpr char kControllerBusName[] = "Norvane.Tidewell.SyncController";
inline constexpr char kControllerPath[] = "/Norvane/Tidewell/SyncController";
inline constexpr char kIController[] = "Tidewell.ISyncController";
inline constexpr char kIControllerDevice[] = "Tidewell.IControllerDevice";

// Registration identities.
inline constexpr char kAppId[] = "{CE216F5D-1CA1-4D43-9C26-27B3751FD3A2}";
inline constexpr char kAppName[] = "Halyard";
inline constexpr char kAppExecutable[] = "Halyard.EXE";
inline constexpr char kTypeLibId[] = "{0B6CFB4D-7F4C-4A48-AD3A-AE1790E3E22C}";
inline constexpr char kTypeLibVersion[] = "1.0";
inline constexpr char kTypeLibHelp[] = "Halyard 1.0 Type Library";
inline constexpr char kTypeLibName[] = "HALYARDLib";

struct ClassIdentity {
    const char* name;            // "SyncEngine"
    const char* clsid;           // "{C9C3B091-...}"
    const char* progId;          // "Halyard.SyncEngine.NRVN"
    const char* version;         // "1"
    const char* description;     // "SyncEngine Class"
    const char* classPath;       // the class object's path
    const char* instancePrefix;  // instance paths
    const char* interfaceName;   // the instances' interface
};
inline constexpr ClassIdentity kSyncEngineClass{
    .name = "SyncEngine",
    .clsid = "{C9C3B091-8600-4410-BB0A-CF63BEDEE0F1}",
    .progId = "Halyard.SyncEngine.NRVN",
    .version = "1",
    .description = "SyncEngine Class",
    .classPath = kSyncEngineClassPath,
    .instancePrefix = kSyncEnginePathPrefix,
    .interfaceName = kISyncEngine,
};
inline constexpr ClassIdentity kDeviceConfigClass{
    .name = "DeviceConfig",
    .clsid = "{D37F406E-6364-427F-B3F2-C7E96BCDF0C8}",
    .progId = "Halyard.DeviceConfig.NRVN",
    .version = "1",
    .description = "DeviceConfig Class",
    .classPath = kDeviceConfigClassPath,
    .instancePrefix = kDeviceConfigPathPrefix,
    .interfaceName = kIDeviceConfig,
};
inline constexpr const ClassIdentity* kClasses[] = {&kSyncEngineClass, &kDeviceConfigClass};

// The class of a CLSID, compared ignoring case, with or without braces; nullptr when unknown.
const ClassIdentity* FindClassById(const std::string& clsid);

// The text of HALYARDLib.xml as compiled into the program.
const char* IntrospectionXml();
// The parsed document, parsed once and kept for the process's life.
GDBusNodeInfo* IntrospectionData();
// One interface of the document; nullptr for a name it does not declare.
GDBusInterfaceInfo* InterfaceInfo(const char* interfaceName);

// The HRESULT a caller sees for a failed D-Bus call: E_ACCESSDENIED for AccessDenied,
// E_INVALIDARG for InvalidArgs, RPC_E_DISCONNECTED when the peer or the object is gone (no owner,
// unknown object, no reply, closed connection), RPC_E_TIMEOUT for a timeout, RPC_E_SERVERFAULT
// for anything else. A null error gives S_OK.
HRESULT HResultFromDBusError(const GError* error);

using halyard::RPC_E_TIMEOUT;
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);

}  // namespace halyard::bus
