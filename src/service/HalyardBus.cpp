/*
 * Looks up the engine's classes by CLSID, parses the compiled-in introspection XML and turns D-Bus
 * errors into HRESULTs. InterfaceInfo goes through IntrospectionData, whose first use parses the
 * document and ends the process if that fails; later uses share the same node. The class lookup
 * and the error mapping keep no state.
 */
#include "service/HalyardBus.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "infra/Logger.h"
#include "service/GLibPtr.h"

namespace halyard::bus {

extern const char kHalyardLibXml[];

namespace {

bool SameClassId(const std::string& given, const char* clsid) {
    std::string bare = given;
    // A braced id has 36 + 2 = 38 characters, and substr(1, 36) drops both braces. With only one
    // brace the length is 37, so the id is refused below. The clsid + 1 there skips the opening
    // brace of the known id.
    if (bare.size() == 38 && bare.front() == '{' && bare.back() == '}') {
        bare = bare.substr(1, 36);
    }
    return bare.size() == 36 && strncasecmp(bare.c_str(), clsid + 1, 36) == 0;
}

}  // namespace

const ClassIdentity* FindClassById(const std::string& clsid) {
    for (const ClassIdentity* c : kClasses) {
        if (SameClassId(clsid, c->clsid)) {
            return c;
        }
    }
    return nullptr;
}

const char* IntrospectionXml() {
    return kHalyardLibXml;
}

GDBusNodeInfo* IntrospectionData() {
    static GDBusNodeInfo* const node = [] {
        GError* error = nullptr;
        GDBusNodeInfo* parsed = g_dbus_node_info_new_for_xml(kHalyardLibXml, &error);
        if (parsed == nullptr) {
            // The document is part of the program; a program built from a broken one cannot
            // serve anything.
            log::Fatal("engine.app", "HALYARDLib.xml does not parse: %s", error->message);
            std::abort();
        }
        return parsed;
    }();
    return node;
}

GDBusInterfaceInfo* InterfaceInfo(const char* interfaceName) {
    // The result belongs to the shared node, so the caller must not free it.
    return g_dbus_node_info_lookup_interface(IntrospectionData(), interfaceName);
}

HRESULT HResultFromDBusError(const GError* error) {
    if (error == nullptr) {
        return S_OK;
    }
    // The service's own error name is not one of the G_DBUS_ERROR codes, so it has to be
    // recognised by name before the domains are examined. kErrorUnexpected gets no such test and
    // ends as RPC_E_SERVERFAULT.
    if (g_dbus_error_is_remote_error(error)) {
        GCharPtr name(g_dbus_error_get_remote_error(error));
        if (name && std::strcmp(name.get(), kErrorAccessDenied) == 0) {
            return E_ACCESSDENIED;
        }
    }
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
            case G_DBUS_ERROR_ACCESS_DENIED:
            case G_DBUS_ERROR_AUTH_FAILED:
                return E_ACCESSDENIED;
            case G_DBUS_ERROR_INVALID_ARGS:
            case G_DBUS_ERROR_INVALID_SIGNATURE:
                return E_INVALIDARG;
            case G_DBUS_ERROR_NO_MEMORY:
                return E_OUTOFMEMORY;
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT:
                return RPC_E_TIMEOUT;
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_UNKNOWN_OBJECT:
            case G_DBUS_ERROR_UNKNOWN_INTERFACE:
            case G_DBUS_ERROR_UNKNOWN_METHOD:
            case G_DBUS_ERROR_NO_SERVER:
                return RPC_E_DISCONNECTED;
            default:
                return RPC_E_SERVERFAULT;
        }
    }
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
            case G_IO_ERROR_TIMED_OUT:
                return RPC_E_TIMEOUT;
            case G_IO_ERROR_CLOSED:
            case G_IO_ERROR_CANCELLED:
            case G_IO_ERROR_BROKEN_PIPE:
                return RPC_E_DISCONNECTED;
            case G_IO_ERROR_INVALID_ARGUMENT:
                return E_INVALIDARG;
            default:
                return RPC_E_SERVERFAULT;
        }
    }
    return RPC_E_SERVERFAULT;
}

}  // namespace halyard::bus
