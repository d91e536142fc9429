/*
 * Starts a D-Bus daemon of the test's own, connects to it and makes sure that nothing it brought
 * up outlives the test. ChildProcess runs a program under `timeout`, with optional pipes to its
 * input and output; PrivateBus uses one for the daemon and takes the bus address from the first
 * line it prints. Services activated on the bus are not children of the test, so they cannot be
 * waited for with waitpid: OwnerPid notes their process ids, and the destructor signals and polls
 * those before it stops the daemon.
 */
#include "support/PrivateBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace halyard::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Follows the shell's convention for signals: a process ended by SIGKILL, signal 9, gives 137. A
// status that is neither an exit nor a signal gives -1.
int ExitCodeOf(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

// Signal 0 delivers nothing and only tests whether the process is there. EPERM also means it
// exists, but belongs to someone else. Ids of 0 and below are refused because kill would take them
// as process groups.
bool ProcessExists(pid_t pid) {
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

// The program a process runs; empty when it is gone.
std::string ExecutableOf(pid_t pid) {
    char target[4096] = {};
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink does not terminate the text, so the string is built from the returned length.
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ChildProcess

ChildProcess::ChildProcess(const std::vector<std::string>& argv, int timeoutSeconds, bool pipes) {
    std::vector<std::string> full = {"timeout", "--kill-after=5", std::to_string(timeoutSeconds)};
    full.insert(full.end(), argv.begin(), argv.end());
    // The pointers lead into the strings of `full`, which must not change or go away before
    // execvp. The list has to end with a null pointer.
    std::vector<char*> args;
    for (std::string& a : full) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);

    int outPipe[2] = {-1, -1};
    int inPipe[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of other programs started by the test; a stray
    // copy of a write end would hide the end of output from the reader. The copies made by dup2
    // below lose the flag, so the child keeps its standard input and output.
    if (pipes && (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(inPipe, O_CLOEXEC) != 0)) {
        throw std::runtime_error("pipe failed");
    }
    // Taken before the fork so that the child can tell whether its parent is still the same
    // process.
    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid == 0) {
        // Ends with the test process, even when that one crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent ended before prctl took effect, the signal would never come. The child
        // then has a different parent and leaves at once.
        if (getppid() != parent) {
            _exit(127);
        }
        if (pipes) {
            dup2(outPipe[1], 1);
            dup2(inPipe[0], 0);
        }
        execvp("timeout", args.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stream buffers copied
        // from the test process.
        _exit(127);
    }
    int rc = m_pid > 0 ? 0 : errno;
    if (pipes) {
        // The parent gives up the child's ends. If it kept the write end of the output pipe, read
        // would never report the end of output.
        close(outPipe[1]);
        close(inPipe[0]);
        m_out = outPipe[0];
        m_in = inPipe[1];
    }
    if (rc != 0) {
        m_pid = -1;
        throw std::runtime_error("cannot start " + argv.front());
    }
}

ChildProcess::~ChildProcess() {
    Terminate();
    if (m_out >= 0) {
        close(m_out);
    }
    if (m_in >= 0) {
        close(m_in);
    }
}

// Swaps with the default members, so the source is left without a process or descriptors and its
// destructor has nothing to end.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept {
    *this = std::move(other);
}

// Whatever this object held before passes to `other` and ends when that one is destroyed.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    std::swap(m_pid, other.m_pid);
    std::swap(m_exit, other.m_exit);
    std::swap(m_out, other.m_out);
    std::swap(m_in, other.m_in);
    std::swap(m_buffer, other.m_buffer);
    return *this;
}

bool ChildProcess::Running() {
    // -1 alone is ambiguous, as an object that never started a process also returns it, so the id
    // is checked too. The Wait call comes first because it reaps an ended process and clears the
    // id.
    return Wait(std::chrono::milliseconds(0)) == -1 && m_pid > 0;
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
    // Once the process has been reaped, later calls return the remembered exit code.
    if (m_pid <= 0) {
        return m_exit;
    }
    const auto end = Clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_exit = ExitCodeOf(status);
            // The system may reuse a reaped id, so it is dropped here and Terminate can no longer
            // signal it.
            m_pid = -1;
            return m_exit;
        }
        if (r < 0 || Clock::now() >= end) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ChildProcess::Terminate() {
    if (m_pid <= 0) {
        return;
    }
    kill(m_pid, SIGTERM);
    // The signal goes to `timeout`, which passes it on to the program. Ten seconds is longer than
    // the 5 seconds it is given by --kill-after.
    if (Wait(std::chrono::seconds(10)) == -1 && m_pid > 0) {
        kill(m_pid, SIGKILL);
        Wait(std::chrono::seconds(10));
    }
}

std::string ChildProcess::ReadLine(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
        // Buffered text is served before anything is read. If one read brings "a\nb", this call
        // returns "a" and "b" waits for the rest of its line.
        size_t nl = m_buffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = m_buffer.substr(0, nl);
            m_buffer.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (m_out < 0 || left.count() <= 0) {
            return {};
        }
        pollfd p{m_out, POLLIN, 0};
        // On a timeout an incomplete line stays in the buffer for the next call.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return {};
        }
        char chunk[4096];
        ssize_t n = read(m_out, chunk, sizeof chunk);
        // At the end of output the unfinished last line is handed out as it is. Setting m_out to
        // -1 is also how ReadAll learns that no more will come.
        if (n <= 0) {
            close(m_out);
            m_out = -1;
            std::string rest;
            rest.swap(m_buffer);
            return rest;
        }
        m_buffer.append(chunk, static_cast<size_t>(n));
    }
}

std::string ChildProcess::ReadAll(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    std::string all;
    while (m_out >= 0 && Clock::now() < end) {
        std::string line =
            ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
        // An empty result alone does not mean the end, since the program may print blank lines;
        // the output must be closed as well.
        if (line.empty() && m_out < 0) {
            break;
        }
        all += line + "\n";
    }
    return all;
}

void ChildProcess::WriteLine(const std::string& line) {
    // Without an input pipe, or after CloseInput, the line is silently dropped.
    if (m_in >= 0) {
        std::string data = line + "\n";
        ssize_t ignored = write(m_in, data.data(), data.size());
        (void)ignored;
    }
}

void ChildProcess::CloseInput() {
    if (m_in >= 0) {
        // The program sees the end of its input. The -1 keeps the destructor from closing the
        // descriptor a second time.
        close(m_in);
        m_in = -1;
    }
}

// ---------------------------------------------------------------------------------------------
// PrivateBus

PrivateBus::PrivateBus(const std::string& folder, const std::string& dataHome) {
    const std::string config = folder + "/bus.conf";
    // The temporary stream is closed at the end of the statement, so the daemon finds a complete
    // file. With "unix:dir=" the daemon picks the socket name itself, which is why the address has
    // to be read from its output.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                             "Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:dir="
                          << folder
                          << "</listen>\n"
                             "  <servicedir>"
                          << dataHome
                          << "/dbus-1/services</servicedir>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "  <limit name=\"max_message_size\">134217728</limit>\n"
                             "  <limit name=\"reply_timeout\">2147483647</limit>\n"
                             "</busconfig>\n";
    // --nofork keeps the daemon as the process started here, so that Terminate reaches it. The 300
    // seconds also limit how long a test can use the bus.
    m_daemon = ChildProcess(
        {"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"},
        300, true);
    m_address = m_daemon.ReadLine(std::chrono::seconds(30));
    if (m_address.empty()) {
        throw std::runtime_error("dbus-daemon did not start");
    }
    GError* error = nullptr;
    // The message bus flag makes GDBus introduce itself to the daemon and obtain a unique name,
    // which the bus requires before other calls.
    m_connection = g_dbus_connection_new_for_address_sync(
        m_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (m_connection == nullptr) {
        // Copied before the error is freed. The throw still ends the daemon, because the finished
        // member m_daemon is destroyed.
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot connect to the private bus: " + message);
    }
}

PrivateBus::~PrivateBus() {
    // End the services on the bus by their ids while the daemon still reaps them. An id is used
    // only while it still names the program that was seen on the bus under it.
    for (const char* name : {"Norvane.Tidewell.Halyard", "Norvane.Tidewell.SyncController"}) {
        // Called for its side effect: an owner not yet in m_services is added, so services the
        // test never asked about are ended too.
        OwnerPid(name);
    }
    auto same = [](const Service& s) {
        return ProcessExists(s.pid) && ExecutableOf(s.pid) == s.exe;
    };
    for (const Service& s : m_services) {
        if (same(s)) {
            kill(s.pid, SIGTERM);
        }
    }
    // One deadline covers all services together, so several slow ones do not add up to several
    // waits of ten seconds.
    const auto end = Clock::now() + std::chrono::seconds(10);
    for (const Service& s : m_services) {
        while (same(s) && Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (same(s)) {
            kill(s.pid, SIGKILL);
        }
    }
    if (m_connection != nullptr) {
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
    }
    m_daemon.Terminate();
}

bool PrivateBus::NameHasOwner(const std::string& name) const {
    GVariant* reply = g_dbus_connection_call_sync(
        m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    gboolean has = FALSE;
    // A failed call leaves no reply and counts as no owner.
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
    }
    return has;
}

pid_t PrivateBus::OwnerPid(const std::string& name) {
    GVariant* reply = g_dbus_connection_call_sync(
        m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    // The bus answers with an error when nobody owns the name; there is no reply then and the id
    // stays 0.
    guint32 pid = 0;
    if (reply != nullptr) {
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
    }
    // The test may own names on the bus itself, and recording its own id would make the destructor
    // kill the test.
    if (pid != 0 && pid != static_cast<guint32>(getpid())) {
        bool known = false;
        for (const Service& s : m_services) {
            known = known || s.pid == static_cast<pid_t>(pid);
        }
        if (!known) {
            // The program path is read now, while the owner is known to be on the bus, and later
            // shows whether the id still belongs to it.
            m_services.push_back({static_cast<pid_t>(pid), ExecutableOf(static_cast<pid_t>(pid))});
        }
    }
    return static_cast<pid_t>(pid);
}

bool PrivateBus::WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // limit of 0.
    while (!condition()) {
        if (Clock::now() >= end) {
            return false;
        }
        // Handles all pending events of the default main context without blocking, so that GDBus
        // callbacks the condition may depend on can run.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string HalyardExecutable() {
    const char* dir = std::getenv("HALYARD_BUILD_DIR");
    // Without the variable the program is looked for in the current folder.
    return std::string(dir ? dir : ".") + "/halyard";
}

}  // namespace halyard::testing
