// A private D-Bus message bus for one test: a dbus-daemon of session type with its own socket
// and configuration in a temporary folder, whose activatable services are read from
// `<dataHome>/dbus-1/services` (where halyard -RegServer writes its activation file). Activated
// services inherit the test's environment (set XDG_* and HALYARD_REGISTRY before starting).
//
// Every process is started under `timeout` and ended by its own id: the destructor ends the
// services that are still on the bus, then the daemon, and waits for them.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace halyard::testing {

// A child process started as `timeout --kill-after=5 <seconds> argv...`, optionally with its
// standard output (and input) connected to pipes.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const std::vector<std::string>& argv, int timeoutSeconds, bool pipes);
    ~ChildProcess();  // ends it (SIGTERM, then SIGKILL) if it still runs
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;

    pid_t Pid() const { return m_pid; }
    bool Running();
    // Waits up to `limit` for the exit; the exit code, or -1 when it is still running (or died
    // by a signal: 128 + signal).
    int Wait(std::chrono::milliseconds limit);
    void Terminate();
    // One line of its standard output (without the newline); empty at end of output or after
    // `limit`.
    std::string ReadLine(std::chrono::milliseconds limit);
    // All remaining output until it closes it (bounded by `limit`).
    std::string ReadAll(std::chrono::milliseconds limit);
    void WriteLine(const std::string& line);
    void CloseInput();

private:
    pid_t m_pid = -1;
    int m_exit = -1;
    int m_out = -1;
    int m_in = -1;
    std::string m_buffer;
};

class PrivateBus {
public:
    // REQUIRES: `folder` exists; the bus socket and config go there.
    PrivateBus(const std::string& folder, const std::string& dataHome);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& Address() const { return m_address; }
    // A connection of the test's own to the bus.
    GDBusConnection* Connection() const { return m_connection; }

    bool NameHasOwner(const std::string& name) const;
    // The process id of the name's owner; 0 when nobody owns it.
    pid_t OwnerPid(const std::string& name);
    // Waits until `condition` holds, iterating the thread-default context; false after `limit`.
    static bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit);

private:
    std::string m_address;
    ChildProcess m_daemon;
    GDBusConnection* m_connection = nullptr;
    struct Service {
        pid_t pid;
        std::string exe;
    };
    std::vector<Service> m_services;  // owners seen by OwnerPid, ended at destruction
};

// The halyard executable of this build ($HALYARD_BUILD_DIR/halyard).
std::string HalyardExecutable();

}  // namespace halyard::testing
