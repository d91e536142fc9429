/*
 * Registers or unregisters the service by running the `halyard` program beside this one and
 * waiting for it to end. One class serves both commands; m_unregister selects the flag and the
 * wording. The child's exit code decides the result: only a normal exit with 0 counts as success.
 */
#include "tools/RegisterCommand.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/Folders.h"

// POSIX leaves this declaration to the program; it hands the child the current environment.
extern char** environ;

namespace halyard {

std::string CRegisterCommand::ServerProgram() {
    const std::string self = folders::ExecutablePath();
    if (self.empty()) {
        return {};
    }
    // For "/opt/bin/halyardctl" this gives "/opt/bin/halyard". The search path is not consulted.
    return (std::filesystem::path(self).parent_path() / "halyard").string();
}

std::string CRegisterCommand::Usage() const {
    return m_unregister
               ? "  unregister        remove the service's registration (halyard -UnregServer)\n"
               : "  register          register the service: classes, D-Bus activation file, "
                 "HALYARDLib.xml (halyard -RegServer)\n";
}

int CRegisterCommand::Run(const std::vector<std::string>& args, std::ostream& out,
                          std::ostream& err) {
    if (WantsHelp(args)) {
        out << "usage:\n" << Usage();
        return TOOL_OK;
    }
    const std::string command = "halyardctl " + Name();
    if (!args.empty()) {
        err << command << ": takes no arguments\nusage:\n" << Usage();
        return TOOL_USAGE;
    }
    const std::string server = ServerProgram();
    if (server.empty() || access(server.c_str(), X_OK) != 0) {
        err << command << ": the server program is missing: " << server << "\n";
        return TOOL_FAILED;
    }
    // A std::string because argv needs a writable char pointer; it must outlive the spawn call.
    std::string flag = m_unregister ? "-UnregServer" : "-RegServer";
    char* argv[] = {const_cast<char*>(server.c_str()), flag.data(), nullptr};
    // The child shares standard output, so text still buffered here would otherwise appear after
    // the child's own.
    out.flush();
    pid_t pid = -1;
    // Returns an error number directly, hence the test against 0 and not -1.
    if (posix_spawn(&pid, server.c_str(), nullptr, nullptr, argv, environ) != 0) {
        err << command << ": could not start " << server << "\n";
        return TOOL_FAILED;
    }
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR only repeats it.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            err << command << ": lost the server program\n";
            return TOOL_FAILED;
        }
    }
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first, here and
    // in the message.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        err << command << ": " << server << " " << flag << " failed"
            << (WIFEXITED(status) ? " with exit code " + std::to_string(WEXITSTATUS(status))
                                  : std::string(" (killed by a signal)"))
            << "\n";
        return TOOL_FAILED;
    }
    out << (m_unregister ? "unregistered: " : "registered: ") << server << "\n";
    return TOOL_OK;
}

}  // namespace halyard
