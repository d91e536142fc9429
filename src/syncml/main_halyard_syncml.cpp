// halyard-syncml: the SyncML server that phones talk to. It plays the engine's device client:
// every SyncML session of a phone becomes one engine session through libhalyard-client.
#include <glib-unix.h>
#include <glib.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/HalyardClient.h"
#include "infra/Logger.h"
#include "platform/Folders.h"
#include "syncml/DeviceStore.h"
#include "syncml/HttpServer.h"
#include "syncml/SyncMLServer.h"

namespace {

using namespace halyard;
using namespace halyard::syncml;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    R"(usage: halyard-syncml [OPTION...]

The SyncML server for phones and other SyncML DS 1.1/1.2 clients. Each SyncML session of a
client becomes one session of the Halyard engine, in which halyard-syncml plays the device. The
PIM connector (halyard-vdir, or halyard-sim) must be attached to the service first.

Options:
  --listen HOST:PORT     address to listen on (default 127.0.0.1:9000; port 0: any free port)
  --path PATH            the URL path of the server (default /sync)
  --url URL              the URL clients reach the server at, for the RespURI of every answer
                         (default http://HOST:PORT/PATH; set it when a reverse proxy is in front)
  --bus-address ADDRESS  the message bus of the service (default: the session bus)
  --store PATH           the server's own database of what each phone holds, nonces and device
                         information (default $XDG_DATA_HOME/Norvane/Tidewell/halyard-syncml.db)
  --auth md5|basic|any   logins accepted (default any: syncml:auth-md5 and syncml:auth-basic;
                         a client without credentials is challenged for the first of them)
  --max-msg-size BYTES   the largest message accepted (default 1048576)
  --max-obj-size BYTES   the largest object accepted (default 4194304)
  --session-timeout SEC  a session silent this long is aborted (default 300)
  --contacts URI[,ALIAS...]  database names of contacts (default contacts,./contacts,card,...)
  --calendar URI[,ALIAS...]  events and tasks (default calendar,./calendar,cal,event,events,...)
  --tasks URI[,ALIAS...]     tasks only (default tasks,./tasks,task,todo,...)
  --notes URI[,ALIAS...]     notes (default notes,./notes,note,memo,...)
  --ready-file PATH      write the URL it listens on into PATH once it listens
  --help                 this text

Accounts: a phone logs in with the user name and password of its device record, keyed by the
device id it sends (its SyncML Source): halyardctl device add DEVICE-ID --name NAME, then set the
account and switch its types on with halyardctl device set. TLS is not spoken here: put a
reverse proxy (nginx, Apache, Caddy) in front for https and pass --url.

Exit codes: 0 after SIGTERM or SIGINT, 1 when the server cannot start, 2 for a command line that
was not understood.
)";

// Defaults stand for whatever the user leaves out. An empty storePath makes main choose the
// per-user folder, an empty url makes it build one from the bound address, and an empty readyFile
// means no file is written.
struct CommandLine {
    std::string host = "127.0.0.1";
    int port = 9000;
    std::string path = "/sync";
    std::string url;
    std::string busAddress;
    std::string storePath;
    std::string readyFile;
    ServerConfig config;
};

// Accepts plain decimal digits only: a sign, a space or a suffix such as "4k" is refused. The
// bounds are inclusive, and *out is written only on success, so a caller's value survives a
// failure. With high 65535, "70000" is read in full and then refused.
bool ParseNumber(const std::string& text, int64_t low, int64_t high, int64_t* out) {
    // Twelve digits stay below 10^12, so the multiplication below cannot overflow int64_t.
    if (text.empty() || text.size() > 12) {
        return false;
    }
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + (c - '0');
    }
    if (v < low || v > high) {
        return false;
    }
    *out = v;
    return true;
}

bool SetDatabase(ServerConfig& config, const std::string& which, const std::string& names) {
    std::vector<std::string> list;
    std::stringstream in(names);
    // Empty pieces are dropped: "a,,b" gives two names, while "," gives none and is refused below.
    for (std::string n; std::getline(in, n, ',');) {
        if (!n.empty()) {
            list.push_back(n);
        }
    }
    if (list.empty()) {
        return false;
    }
    for (DatabaseConfig& d : config.databases) {
        if (d.name == which || (which == "contacts" && d.smlType == 101 && d.name == "contacts")) {
            // The first name becomes the main URI and the rest replace the default aliases instead
            // of adding to them. With "people,card" the name is "people" and "card" is the sole
            // alias. The types and the default format of the database stay as configured.
            d.name = list.front();
            d.aliases.assign(list.begin() + 1, list.end());
            return true;
        }
    }
    return false;
}

// 0: parsed; otherwise the exit code.
int Parse(int argc, char** argv, CommandLine* cl) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument by advancing the loop's own i, so the loop does not read it
        // again as an option. Whatever follows is taken, even text starting with "--". It reports
        // a missing value itself, so callers with no further check just return.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                std::cerr << "halyard-syncml: " << arg << " needs a value\n";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::string v;
        int64_t n = 0;
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            // Negative so that main can tell help, which ends the program with success, from 0,
            // which means carry on.
            return -1;
        } else if (arg == "--listen") {
            if (!value(&v)) {
                return kExitUsage;
            }
            // Splitting at the last colon keeps the colons of an IPv6 address in the host:
            // "[::1]:9000" gives "[::1]" and 9000.
            const size_t colon = v.rfind(':');
            if (colon == std::string::npos || !ParseNumber(v.substr(colon + 1), 0, 65535, &n)) {
                std::cerr << "halyard-syncml: --listen wants HOST:PORT, not '" << v << "'\n";
                return kExitUsage;
            }
            cl->host = v.substr(0, colon);
            // The host is kept without brackets for Listen; main puts them back when it builds the
            // URL.
            if (cl->host.size() > 2 && cl->host.front() == '[' && cl->host.back() == ']') {
                cl->host = cl->host.substr(1, cl->host.size() - 2);
            }
            cl->port = static_cast<int>(n);
        } else if (arg == "--path") {
            if (!value(&cl->path) || cl->path.empty() || cl->path[0] != '/') {
                std::cerr << "halyard-syncml: --path wants a path starting with /\n";
                return kExitUsage;
            }
        } else if (arg == "--url") {
            if (!value(&cl->url)) {
                return kExitUsage;
            }
        } else if (arg == "--bus-address") {
            if (!value(&cl->busAddress)) {
                return kExitUsage;
            }
        } else if (arg == "--store") {
            if (!value(&cl->storePath)) {
                return kExitUsage;
            }
        } else if (arg == "--ready-file") {
            if (!value(&cl->readyFile)) {
                return kExitUsage;
            }
        } else if (arg == "--auth") {
            if (!value(&v) || (v != "md5" && v != "basic" && v != "any")) {
                std::cerr << "halyard-syncml: --auth wants md5, basic or any\n";
                return kExitUsage;
            }
            // Each scheme is switched off only by naming the other one, so "any" leaves both on.
            cl->config.acceptMd5 = v != "basic";
            cl->config.acceptBasic = v != "md5";
        } else if (arg == "--max-msg-size" || arg == "--max-obj-size" ||
                   arg == "--session-timeout") {
            // A timeout may be 1 to 86400 seconds (a day), a size 1024 to 268435456 bytes (256 <<
            // 20). The three options share this check and differ only in the field they set.
            if (!value(&v) || !ParseNumber(v, arg == "--session-timeout" ? 1 : 1024,
                                           arg == "--session-timeout" ? 86400 : (256 << 20), &n)) {
                std::cerr << "halyard-syncml: " << arg << " wants a number in range\n";
                return kExitUsage;
            }
            if (arg == "--max-msg-size") {
                cl->config.maxMsgSize = n;
            } else if (arg == "--max-obj-size") {
                cl->config.maxObjSize = n;
            } else {
                cl->config.sessionTimeout = std::chrono::seconds(n);
            }
        } else if (arg == "--contacts" || arg == "--calendar" || arg == "--tasks" ||
                   arg == "--notes") {
            // Dropping the two dashes turns the option into the database name to look up:
            // "--tasks" becomes "tasks".
            if (!value(&v) || !SetDatabase(cl->config, arg.substr(2), v)) {
                std::cerr << "halyard-syncml: " << arg << " wants URI[,ALIAS...]\n";
                return kExitUsage;
            }
        } else {
            std::cerr << "halyard-syncml: unknown option '" << arg << "' (see --help)\n";
            return kExitUsage;
        }
    }
    return 0;
}

// The engine reached through libhalyard-client.
class RemoteEngine final : public IEngineAccess {
public:
    explicit RemoteEngine(std::unique_ptr<client::CHalyardClient> client)
        : m_client(std::move(client)) {}
    // The client fills a pointer to its concrete type, which needs a local of that type before it
    // can be converted to the interface pointer. The caller must go by the returned HRESULT, since
    // *engine is assigned on failure too.
    HRESULT CreateSyncEngine(std::shared_ptr<ISyncEngine>* engine) override {
        std::shared_ptr<client::CRemoteSyncEngine> remote;
        const HRESULT hr = m_client->CreateSyncEngine(&remote);
        *engine = remote;
        return hr;
    }
    // Created at the first call and then reused. A failed creation leaves m_config empty, so this
    // call returns null and the next one tries again. The pointer stays owned by this object and
    // must not outlive it.
    IDeviceConfig* DeviceConfig() override {
        if (!m_config && FAILED(m_client->CreateDeviceConfig(&m_config))) {
            m_config.reset();
        }
        return m_config.get();
    }

private:
    // Declared before m_config, so it is destroyed after it: the configuration object goes while
    // its client still exists.
    std::unique_ptr<client::CHalyardClient> m_client;
    std::shared_ptr<client::CRemoteDeviceConfig> m_config;
};

}  // namespace

int main(int argc, char** argv) {
    CommandLine cl;
    const int parsed = Parse(argc, argv, &cl);
    if (parsed != 0) {
        return parsed < 0 ? kExitOk : parsed;
    }
    // Logging starts only after parsing, so --help and command line errors end without it.
    log::SetUpLogging();
    // The folder is created only for the default location; a path from --store goes to Open as
    // given.
    if (cl.storePath.empty()) {
        const std::string folder = folders::LocalAppDataFolder() + "/Norvane/Tidewell";
        folders::CreateDirectories(folder);
        cl.storePath = folder + "/halyard-syncml.db";
    }
    std::string error;
    std::unique_ptr<DeviceStore> store = DeviceStore::Open(cl.storePath, &error);
    if (!store) {
        std::cerr << "halyard-syncml: " << error << "\n";
        return kExitFailed;
    }
    std::unique_ptr<client::CHalyardClient> client;
    // The bus comes before the port: when it cannot be reached, the program ends without having
    // listened for phones.
    HRESULT hr = client::CHalyardClient::Connect(cl.busAddress, &client);
    if (FAILED(hr)) {
        std::cerr << "halyard-syncml: cannot connect to the message bus (0x" << std::hex << hr
                  << ")\n";
        return kExitFailed;
    }
    // The server keeps a raw pointer to this object and to the store. Both are declared before it,
    // so on an early return they are destroyed after it.
    RemoteEngine engine(std::move(client));
    std::string url = cl.url;
    // The URL of the RespURI is known once the port is bound.
    auto server = std::make_unique<SyncMLServer>(cl.config, &engine, store.get(), url);
    auto http = std::make_unique<HttpServer>(server.get());
    if (!http->Listen(cl.host, cl.port, cl.path, &error)) {
        std::cerr << "halyard-syncml: cannot listen on " << cl.host << ":" << cl.port << ": "
                  << error << "\n";
        return kExitFailed;
    }
    const bool v6 = cl.host.find(':') != std::string::npos;
    const std::string local = "http://" + (v6 ? "[" + cl.host + "]" : cl.host) + ":" +
                              std::to_string(http->Port()) + cl.path;
    // Without --url the server was built with an empty base URL. It is set here, before the main
    // loop runs, so that answers carry a usable RespURI.
    if (url.empty()) {
        url = local;
        server->SetBaseUrl(url);
    }
    std::cout << "halyard-syncml: listening on " << local
              << (url != local ? ", reached as " + url : std::string()) << std::endl;
    // Written after Listen has succeeded, so a script waiting for the file can connect at once. It
    // holds the local URL even when --url names another.
    if (!cl.readyFile.empty()) {
        std::ofstream(cl.readyFile) << local << "\n";
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // GLib runs this from the main loop and not inside the signal handler itself, so calling
    // g_main_loop_quit is allowed. It captures nothing, which lets it convert to the plain
    // function pointer GLib takes; the loop arrives as user data.
    auto quit = [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGINT, quit, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    // The order matters: the HTTP server points to the SyncML server and goes first, and both are
    // gone before logging is torn down.
    http.reset();
    server.reset();
    log::TearDownLogging();
    return kExitOk;
}
