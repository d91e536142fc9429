// Shared pieces of the service tests: a recording sink, a recording engine for the in-process
// binding tests, and raw calls.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Text.h"
#include "service/HalyardBus.h"
#include "service/NestedCall.h"
#include "session/SyncInterfaces.h"

namespace halyard::testing {

// A sink that records every call as "Method(args)" and answers success: status 200 (201 for
// Add), the name "Scripted PIM", and `blob` from Get and GetCapabilities. `onCall` runs inside
// each call before it answers (for nested calls).
class RecordingSink : public ISyncDevice2 {
public:
    // Entries read "Method(session,type,incoming status)" with further arguments at the end.
    // Methods that have no type, such as SyncDone and AddDeviceId, put 0 in its place.
    std::vector<std::string> calls;
    Blob blob = {1, 2, 3};
    Text failingLuid;  // Remove of this LUID fails (E_FAIL, status 500)
    std::function<void(const std::string& method)> onCall;

    HRESULT GetDeviceName(int32_t s, Text* name, int32_t t, int32_t* status) override {
        Record("GetDeviceName", s, t, *status);
        *name = u"Scripted PIM";
        *status = 200;
        return S_OK;
    }
    HRESULT Add(int32_t s, int32_t t, const Blob& b, int32_t* status) override {
        // Recorded before the status is overwritten, so the entry shows what the caller sent. The
        // hook runs in here too and sees the sink before it has answered.
        Record("Add", s, t, *status, "blob=" + std::to_string(b.size()));
        *status = 201;
        return S_OK;
    }
    HRESULT Update(int32_t s, int32_t t, const Blob& b, int32_t* status) override {
        Record("Update", s, t, *status, "blob=" + std::to_string(b.size()));
        *status = 200;
        return S_OK;
    }
    HRESULT Remove(int32_t s, int32_t t, const Text& luid, int32_t* status) override {
        Record("Remove", s, t, *status, ToUtf8(luid));
        // Checked after recording, so a failing Remove has an entry as well and its hook has run.
        if (luid == failingLuid) {
            *status = 500;
            return E_FAIL;
        }
        *status = 200;
        return S_OK;
    }
    // Records "ItemBatch(number of calls)", then makes the per-item calls.
    HRESULT ItemBatch(int32_t s, const std::vector<SinkItemCall>& batch, int32_t status,
                      std::vector<SinkItemReply>& replies) override {
        calls.push_back("ItemBatch(" + std::to_string(batch.size()) + ")");
        // The base class calls the methods of this sink for each item, so their entries follow the
        // one for the batch. A REMOVE gives two, a Get and then a Remove.
        return ISyncDevice2::ItemBatch(s, batch, status, replies);
    }
    HRESULT SyncReq(int32_t s, int32_t* status, int32_t t, const Text& syncType, const Text& cred,
                    const Text& progId) override {
        Record("SyncReq", s, t, *status,
               ToUtf8(syncType) + "," + ToUtf8(cred) + "," + ToUtf8(progId));
        *status = 200;
        return S_OK;
    }
    HRESULT GetData(int32_t s, int32_t t, const Text& start, const Text& stop, const Text& filter,
                    const std::vector<Text>& luids, int32_t* status) override {
        std::string list;
        for (const Text& l : luids) {
            // Each LUID ends in a semicolon, so the list a, b reads "a;b;".
            list += ToUtf8(l) + ";";
        }
        Record("GetData", s, t, *status,
               ToUtf8(start) + "," + ToUtf8(stop) + "," + ToUtf8(filter) + "," + list);
        *status = 200;
        return S_OK;
    }
    HRESULT SyncDone(int32_t s, int32_t status) override {
        Record("SyncDone", s, 0, status);
        return S_OK;
    }
    HRESULT Get(int32_t s, const Text& luid, int32_t t, Blob* b, int32_t* status) override {
        Record("Get", s, t, *status, ToUtf8(luid));
        *b = blob;
        *status = 200;
        return S_OK;
    }
    HRESULT RemoveAll(int32_t s, int32_t t, int32_t* status) override {
        Record("RemoveAll", s, t, *status);
        *status = 200;
        return S_OK;
    }
    HRESULT GetCapabilities(int32_t s, int32_t t, Blob* b, int32_t* status) override {
        Record("GetCapabilities", s, t, *status);
        *b = blob;
        *status = 200;
        return S_OK;
    }
    HRESULT AddDeviceId(int32_t s, const Text& did, int32_t* status) override {
        Record("AddDeviceId", s, 0, *status, ToUtf8(did));
        *status = 200;
        return S_OK;
    }
    HRESULT NotifyChanges(int32_t s, int32_t t, int32_t kind, int32_t count) override {
        // The kind takes the place of the status, which this method does not have:
        // "NotifyChanges(1,4,2,12)" is kind 2 and count 12.
        Record("NotifyChanges", s, t, kind, std::to_string(count));
        return S_OK;
    }

private:
    // The comma before extra is written only when there is something to add, so RemoveAll gives
    // "RemoveAll(1,8,200)" with nothing trailing. Empty parts inside extra keep their commas: a
    // SyncReq without progId ends in "201,c,)".
    void Record(const char* method, int32_t s, int32_t t, int32_t status,
                const std::string& extra = {}) {
        calls.push_back(std::string(method) + "(" + std::to_string(s) + "," + std::to_string(t) +
                        "," + std::to_string(status) + (extra.empty() ? "" : "," + extra) + ")");
        // Runs after the entry is pushed, so whatever a nested call records comes later in the
        // list. The hook may release objects or close the connection; the sink's method still
        // carries on and returns its answer.
        if (onCall) {
            onCall(method);
        }
    }
};

// A raw call on `connection` made the apartment way (the test's own server is served meanwhile).
inline bus::CallResult RawCall(GDBusConnection* connection, const std::string& destination,
                               const std::string& path, const char* interfaceName,
                               const char* method, GVariant* params,
                               const char* replyType = nullptr) {
    // The bus is told not to start a service for a destination nobody owns, so such a call fails
    // instead of launching a second server. Without a reply type any reply is accepted. A floating
    // params is consumed by the call.
    return bus::CallAndWait(connection, destination.c_str(), path.c_str(), interfaceName, method,
                            params, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                            G_DBUS_CALL_FLAGS_NO_AUTO_START, 60000);
}

// Empty for a call that succeeded, so comparing with an error name fails cleanly. Errors raised on
// this side, such as a closed connection, carry no D-Bus name and give their message text instead.
inline std::string RemoteErrorName(const bus::CallResult& r) {
    if (r.ok()) {
        return {};
    }
    gchar* name = g_dbus_error_get_remote_error(r.error.get());
    std::string text = name ? name : r.error->message;
    g_free(name);
    return text;
}

// The order of the interfaces matters: FakeController registers them by index, 0 at the
// controller's path and 1 at the device's.
inline constexpr char kControllerXml[] = R"(<node>
  <interface name="Tidewell.ISyncController">
    <method name="GetDevice"><arg name="did" type="s" direction="in"/>
      <arg name="device" type="o" direction="out"/></method>
  </interface>
  <interface name="Tidewell.IControllerDevice">
    <method name="GetCapabilityId"><arg name="id" type="s" direction="out"/></method>
    <method name="AddDataLine"><arg name="line" type="s" direction="in"/></method>
    <method name="AddErrorLine"><arg name="line" type="s" direction="in"/></method>
  </interface>
</node>)";

// Returns null on failure and drops the reason. The caller owns the reference and may close the
// connection, since it is not the one GLib shares within the process.
inline GDBusConnection* Connect(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// A sync controller on its own connection: knows the device `knownDid`, records the calls it
// receives.
struct FakeController {
    std::string knownDid;
    std::vector<std::string> received;
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* info = nullptr;
    std::vector<guint> registrations;

    // Serves both registered objects and tells calls apart by method name alone, which works
    // because no name occurs in both interfaces. GLib delivers the calls through the main context
    // of the registering thread, so they are answered only while that loop runs.
    static void OnCall(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                       const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                       gpointer data) {
        auto* self = static_cast<FakeController*>(data);
        std::string m = method;
        if (m == "GetDevice") {
            const char* did = nullptr;
            // The & borrows the string from params instead of copying it: it must not be freed and
            // is valid only as long as params is, so it is copied into received.
            g_variant_get(params, "(&s)", &did);
            self->received.push_back(std::string("GetDevice ") + did);
            // An object path cannot be empty on D-Bus, so "/" stands for a device that is not
            // known. The comparison is by content, because knownDid is a std::string.
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(o)", did == self->knownDid
                                                     ? "/Norvane/Tidewell/SyncController/Device/1"
                                                     : "/"));
        } else if (m == "GetCapabilityId") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", "cap-7"));
        } else {
            // AddDataLine and AddErrorLine end up here. GLib refuses methods that the XML does not
            // declare before this handler is called, so the single string argument can be relied
            // on.
            const char* line = nullptr;
            g_variant_get(params, "(&s)", &line);
            self->received.push_back(m + " " + line + " at " + path);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    // Both objects are registered before the name is requested, so whoever finds the name also
    // finds them. The registrations hold this as their data pointer, so a controller has to stay
    // at its address and must not be copied or moved.
    FakeController(const std::string& address, std::string did) : knownDid(std::move(did)) {
        connection = Connect(address);
        info = g_dbus_node_info_new_for_xml(kControllerXml, nullptr);
        static const GDBusInterfaceVTable vtable = {&OnCall, nullptr, nullptr, {nullptr}};
        registrations.push_back(g_dbus_connection_register_object(connection, bus::kControllerPath,
                                                                  info->interfaces[0], &vtable,
                                                                  this, nullptr, nullptr));
        registrations.push_back(g_dbus_connection_register_object(
            connection, "/Norvane/Tidewell/SyncController/Device/1", info->interfaces[1], &vtable,
            this, nullptr, nullptr));
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", bus::kControllerBusName, 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (reply != nullptr) {
            g_variant_unref(reply);
        }
    }
    // The objects are unregistered first so that no further call is handed to a controller that is
    // going away; only then are the connection and the interface description given up.
    ~FakeController() {
        for (guint id : registrations) {
            g_dbus_connection_unregister_object(connection, id);
        }
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        g_dbus_node_info_unref(info);
    }
};

}  // namespace halyard::testing
