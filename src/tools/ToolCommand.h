// The command framework of halyardctl: each top-level word ("db", ...) is one CToolCommand, and
// CToolCommandTable picks the command named by the first argument. A new command is one more
// class registered in main_halyardctl.cpp.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace halyard {

// Exit codes of halyardctl.
enum ToolExitCode : int {
    TOOL_OK = 0,
    TOOL_FAILED = 1,  // the command ran and failed, or found problems
    TOOL_USAGE = 2,   // the command line was not understood
};

class CToolCommand {
public:
    virtual ~CToolCommand() = default;
    // The word that selects the command.
    virtual std::string Name() const = 0;
    // One or more lines "NAME ARGS  description", each ending in a line feed.
    virtual std::string Usage() const = 0;
    // Runs with the arguments after the command's word; returns a ToolExitCode. Results go to
    // `out`, errors to `err`.
    virtual int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) = 0;
};

// Whether the arguments ask for help ("--help" or "-h" anywhere).
bool WantsHelp(const std::vector<std::string>& args);

// Whether `text` (a DID, name or setting from the command line) is UTF-8. The database holds
// texts, and a byte that is not UTF-8 would be stored as U+FFFD, so that "x\xff" and "x\xfe"
// named the same device. When it is not, writes "halyardctl COMMAND: the WHAT '...' is not
// UTF-8 text" (the bytes outside ASCII as \xHH) to `err` and returns false.
bool RequireUtf8(const std::string& text, const std::string& what, const std::string& command,
                 std::ostream& err);

// Writes rows as columns separated by two spaces, each as wide as its widest cell (the header
// included); the last column is not padded.
void PrintTable(std::ostream& out, const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows);

class CToolCommandTable {
public:
    void Add(std::unique_ptr<CToolCommand> command);
    // Runs the command that args[0] names; "help", "--help", "-h" or no argument print the
    // usage (an unknown command prints it to `err` and gives TOOL_USAGE). A leading
    // "--db PATH" selects the mapping database file of every command.
    int Dispatch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
    void PrintUsage(std::ostream& out) const;

private:
    std::vector<std::unique_ptr<CToolCommand>> m_commands;
};

}  // namespace halyard
