// halyard: the engine server. A D-Bus activatable session service on one thread that ends by
// itself two seconds after its last object and lock are gone.
//
//   halyard [--bus-address ADDRESS] [--registry FILE] [--data-home DIR]
//                                     serve on the session bus (or the bus that started it, or
//                                     ADDRESS), with the registry file and data folder given
//   halyard -RegServer | /RegServer   write the registration and exit with the result
//   halyard -UnregServer              remove it again
#include <gio/gio.h>
#include <glib-unix.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/SyncEngine.h"
#include "infra/Logger.h"
#include "infra/OsVersionInfo.h"
#include "infra/WdxException.h"
#include "platform/Folders.h"
#include "service/DBusSyncController.h"
#include "service/DeviceConfig.h"
#include "service/GLibPtr.h"
#include "service/HalyardBus.h"
#include "service/Registration.h"
#include "service/ServiceModule.h"
#include "session/SyncSessionRegistry.h"

namespace halyard {
namespace {

constexpr char kAppCategory[] = "engine.app";
constexpr char kEngineVersion[] = "1, 1, 0, 252";
constexpr char kProductName[] = "Tidewell";
constexpr char kProductVersion[] = "1, 1, 0, 252";
constexpr char kLegalNotice[] =
    "Halyard Sync Engine. Copyright (C) Norvane. All rights reserved. Part of Tidewell.";

void PrintUsage(FILE* out) {
    std::fprintf(
        out,
        "Usage: halyard [--bus-address ADDRESS] [--registry FILE] [--data-home DIR]\n"
        "       halyard [--registry FILE] [--data-home DIR] -RegServer | -UnregServer\n"
        "\n"
        "Serves the Tidewell sync engine as %s on the session bus, on the bus that\n"
        "activated it, or on ADDRESS; ends two seconds after its last object is released.\n"
        "\n"
        "  --bus-address ADDRESS  serve on the message bus at ADDRESS\n"
        "  --registry FILE        use FILE as the registry file (as $HALYARD_REGISTRY does)\n"
        "  --data-home DIR        use DIR as the data folder (as $XDG_DATA_HOME does): the\n"
        "                         mapping database, the capability document, the log folder\n"
        "  -RegServer             register the classes and the D-Bus activation file\n"
        "  -UnregServer           remove that registration\n"
        "  --help                 show this text\n"
        "  --version              show the version\n",
        bus::kBusName);
}

struct CommandLine {
    std::string busAddress;
    std::string registryFile;
    std::string dataHome;
    bool help = false;
    bool version = false;
    std::string error;
};

bool IsRegistrationSwitch(const std::string& arg) {
    const char* argv[] = {"halyard", arg.c_str()};
    return FindRegistrationSwitch(2, argv) != RegistrationSwitch::None;
}

// An option that takes a value, as "--name VALUE" or "--name=VALUE". True when `arg` is that
// option; a missing value is a usage error.
bool TakeValue(const char* name, int argc, char** argv, int& i, std::string& value,
               std::string& error) {
    const std::string arg = argv[i];
    const std::string prefix = std::string(name) + "=";
    if (arg.rfind(prefix, 0) == 0) {
        value = arg.substr(prefix.size());
    } else if (arg == name) {
        if (i + 1 >= argc) {
            error = std::string(name) + " needs a value";
            return true;
        }
        value = argv[++i];
    } else {
        return false;
    }
    if (value.empty()) {
        error = std::string(name) + " needs a value";
    }
    return true;
}

CommandLine ParseCommandLine(int argc, char** argv) {
    CommandLine cl;
    for (int i = 1; i < argc && cl.error.empty(); ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            cl.help = true;
        } else if (arg == "--version") {
            cl.version = true;
        } else if (TakeValue("--bus-address", argc, argv, i, cl.busAddress, cl.error) ||
                   TakeValue("--registry", argc, argv, i, cl.registryFile, cl.error) ||
                   TakeValue("--data-home", argc, argv, i, cl.dataHome, cl.error)) {
        } else if (!IsRegistrationSwitch(arg)) {
            // A mistyped option must not start a service on the wrong bus or files.
            cl.error = "unknown option '" + arg + "'";
        }
    }
    return cl;
}

// The registry file and data folder of the command line become the environment that every
// part of the engine reads them from. Relative paths are taken from the current folder.
bool ApplyFileOptions(const CommandLine& cl, std::string& error) {
    auto put = [&](const char* variable, const std::string& path) {
        if (path.empty()) {
            return true;
        }
        std::error_code ec;
        std::filesystem::path absolute = std::filesystem::absolute(path, ec);
        if (ec || setenv(variable, absolute.lexically_normal().c_str(), 1) != 0) {
            error = "cannot use " + path;
            return false;
        }
        return true;
    };
    return put("HALYARD_REGISTRY", cl.registryFile) && put("XDG_DATA_HOME", cl.dataHome);
}

// The bus to serve on: ADDRESS, else the bus that activated this process, else the session bus.
GDBusConnection* ConnectBus(const std::string& address, GError** error) {
    std::string target = address;
    if (target.empty()) {
        if (const char* starter = std::getenv("DBUS_STARTER_ADDRESS"); starter && *starter) {
            target = starter;
        }
    }
    if (target.empty()) {
        return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error);
    }
    return g_dbus_connection_new_for_address_sync(
        target.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
}

// Requests the service's bus name; false when another process has it.
bool OwnBusName(GDBusConnection* connection) {
    constexpr guint32 kDoNotQueue = 4;
    GError* error = nullptr;
    GVariantPtr reply(g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", bus::kBusName, kDoNotQueue), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
    if (!reply) {
        log::Error(kAppCategory, "Could not request the name %s: %s", bus::kBusName,
                   error->message);
        g_error_free(error);
        return false;
    }
    guint32 result = 0;
    g_variant_get(reply.get(), "(u)", &result);
    if (result != 1 && result != 4) {  // primary owner, already owner
        log::Error(kAppCategory, "The name %s is owned by another process", bus::kBusName);
        return false;
    }
    return true;
}

void ReleaseBusName(GDBusConnection* connection) {
    GVariantPtr reply(g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", bus::kBusName), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
}

int Registration(RegistrationSwitch which) {
    HRESULT hr = which == RegistrationSwitch::Register ? RegisterServer(folders::ExecutablePath())
                                                       : UnregisterServer();
    if (FAILED(hr)) {
        log::Error(kAppCategory, "%s failed: 0x%08X",
                   which == RegistrationSwitch::Register ? "RegServer" : "UnregServer",
                   static_cast<uint32_t>(hr));
        int code = static_cast<int>(static_cast<uint32_t>(hr) & 0xFFu);
        return code != 0 ? code : 1;
    }
    return 0;
}

// Every so often (a quarter of the limit, from 100 ms to 10 s) the sessions whose clients made
// no call within the idle limit are aborted. The check also runs inside the waits of call-outs
// (they iterate the main context); a session in such a call is in use and stays.
struct IdleSessionCheck {
    std::chrono::milliseconds limit;
    bool running = false;

    static gboolean Run(gpointer data) {
        auto* check = static_cast<IdleSessionCheck*>(data);
        if (check->running) {
            return G_SOURCE_CONTINUE;
        }
        check->running = true;
        try {
            if (const std::shared_ptr<CSyncSessionRegistry> registry = CSyncSessionRegistry::Peek()) {
                CSyncEngine::EndIdleSessions(*registry, check->limit);
            }
        } catch (const std::exception& e) {
            log::Error(kAppCategory, "Ending idle sessions failed: %s", e.what());
        } catch (...) {
            log::Error(kAppCategory, "Ending idle sessions failed");
        }
        check->running = false;
        return G_SOURCE_CONTINUE;
    }
    guint Start() {
        const auto every = std::clamp(limit / 4, std::chrono::milliseconds(100),
                                      std::chrono::milliseconds(10000));
        return g_timeout_add(static_cast<guint>(every.count()), &IdleSessionCheck::Run, this);
    }
};

void LogEscapedError(const CWdxException& e) {
    Text text = CutText(e.GetText(), 1024);
    log::Fatal("vkx.syncml", "Caught CException: %s", text);
}

int Serve(const CommandLine& cl) {
    GError* error = nullptr;
    GObjectPtr<GDBusConnection> connection(ConnectBus(cl.busAddress, &error));
    if (!connection) {
        log::Error(kAppCategory, "Could not connect to the message bus: %s", error->message);
        g_error_free(error);
        return 1;
    }
    g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    const int timeoutMs = CServiceModule::CallTimeoutFromRegistry();

    CServiceModule::Options options;
    options.createEngine = [] { return CreateSyncEngineObject(); };
    options.createDeviceConfig = [] { return std::make_shared<CDeviceConfig>(); };
    options.callOutTimeoutMs = timeoutMs;
    options.quit = [loop] { g_main_loop_quit(loop); };
    auto module = std::make_unique<CServiceModule>(connection.get(), std::move(options));

    module->StartMonitor();
    int exitCode = 0;
    gulong closedHandler = 0;
    if (!module->RegisterClassObjects(&error)) {
        log::Error(kAppCategory, "Could not export the class objects: %s", error->message);
        g_error_free(error);
        exitCode = 1;
    } else if (!OwnBusName(connection.get())) {
        exitCode = 1;
    } else {
        // Quit the loop when the bus goes away or the process is asked to end.
        closedHandler =
            g_signal_connect(connection.get(), "closed",
                             G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
                                 g_main_loop_quit(static_cast<GMainLoop*>(data));
                             }),
                             loop);
        struct Ending {
            GMainLoop* loop;
            CServiceModule* module;
        } ending{loop, module.get()};
        auto onSignal = +[](gpointer data) -> gboolean {
            auto* e = static_cast<Ending*>(data);
            // A call-out waiting for a client that does not answer would keep the loop from
            // ending: it fails now, and the call that made it returns.
            e->module->DisconnectSinks();
            g_main_loop_quit(e->loop);
            return G_SOURCE_CONTINUE;
        };
        guint sigterm = g_unix_signal_add(SIGTERM, onSignal, &ending);
        guint sigint = g_unix_signal_add(SIGINT, onSignal, &ending);
        SetSyncControllerLocator(
            std::make_shared<CDBusSyncControllerLocator>(connection.get(), timeoutMs));
        try {
            log::Info(kAppCategory, DescribeOperatingSystem());
            CSyncSessionRegistry::Get();
            IdleSessionCheck idleCheck{
                std::chrono::milliseconds(CServiceModule::SessionIdleTimeoutFromRegistry())};
            const guint idleSource = idleCheck.Start();
            g_main_loop_run(loop);
            g_source_remove(idleSource);
            CSyncSessionRegistry::Destroy();
            log::Info(kAppCategory, "Terminating...");
        } catch (const CWdxException& e) {
            LogEscapedError(e);
        } catch (...) {
            log::Fatal("vkx.syncml", "Caught unknown exception");
        }
        g_source_remove(sigterm);
        g_source_remove(sigint);
        SetSyncControllerLocator(nullptr);
    }
    log::TearDownLogging();
    // Revoking includes giving up the bus name, so that a client asking from now on starts a
    // new process instead of waiting on this one.
    module->RevokeClassObjects();
    if (exitCode == 0) {
        ReleaseBusName(connection.get());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    module.reset();
    if (closedHandler != 0) {
        g_signal_handler_disconnect(connection.get(), closedHandler);
    }
    g_dbus_connection_flush_sync(connection.get(), nullptr, nullptr);
    g_main_loop_unref(loop);
    return exitCode;
}

}  // namespace
}  // namespace halyard

int main(int argc, char** argv) {
    using namespace halyard;
    // One heap for all threads: the bus worker's messages and the engine's items share it, so
    // that memory freed by one thread serves the next allocation of the other and the peak of a
    // session with many items stays lower (before any thread exists).
    mallopt(M_ARENA_MAX, 1);
    CommandLine cl = ParseCommandLine(argc, argv);
    if (!cl.error.empty()) {
        std::fprintf(stderr, "halyard: %s\n", cl.error.c_str());
        PrintUsage(stderr);
        return 2;
    }
    if (cl.help) {
        PrintUsage(stdout);
        return 0;
    }
    if (cl.version) {
        std::printf("halyard %s (%s %s)\n", kEngineVersion, kProductName, kProductVersion);
        return 0;
    }
    if (std::string error; !ApplyFileOptions(cl, error)) {
        std::fprintf(stderr, "halyard: %s\n", error.c_str());
        return 2;
    }

    log::SetUpLogging();
    log::Info(kAppCategory, "Sync Engine version '%s' part of product '%s' version '%s'",
              kEngineVersion, kProductName, kProductVersion);
    log::Info(kAppCategory, kLegalNotice);

    RegistrationSwitch which = FindRegistrationSwitch(argc, argv);
    if (which != RegistrationSwitch::None) {
        int code = Registration(which);
        log::TearDownLogging();
        return code;
    }
    return Serve(cl);
}
