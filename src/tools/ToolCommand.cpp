/*
 * Finds and runs the command that a command line names, and holds the helpers the commands share
 * for help flags, text checks and tables. Dispatch first takes a leading --db off the arguments
 * and records its path through SetToolDatabasePath, then answers help requests, then gives
 * whatever follows the command word to the registered command of that name. Commands have to be
 * registered through Add before Dispatch is called.
 */
#include "tools/ToolCommand.h"

#include <algorithm>

#include "platform/Text.h"
#include "tools/ToolDatabase.h"

namespace halyard {

// Takes ownership. The order of the calls is the order of the usage text, and of two commands with
// the same name Dispatch finds the one added first.
void CToolCommandTable::Add(std::unique_ptr<CToolCommand> command) {
    m_commands.push_back(std::move(command));
}

bool WantsHelp(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(),
                       [](const std::string& a) { return a == "--help" || a == "-h"; });
}

bool RequireUtf8(const std::string& text, const std::string& what, const std::string& command,
                 std::ostream& err) {
    if (IsValidUtf8(text)) {
        return true;
    }
    static const char kHex[] = "0123456789abcdef";
    std::string shown;
    for (char c : text) {
        // char may be signed: without the cast a byte such as 0xC3 could be negative and index
        // kHex before its start. With it the byte is shown as \xc3.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            shown.push_back(c);
        } else {
            shown += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 0xF];
        }
    }
    err << "halyardctl " << command << ": the " << what << " '" << shown
        << "' is not UTF-8 text; nothing was done\n";
    return false;
}

void PrintTable(std::ostream& out, const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths(header.size(), 0);
    auto measure = [&widths](const std::vector<std::string>& row) {
        // Rows may be shorter than the header; cells beyond the header's columns are neither
        // measured nor printed.
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    };
    measure(header);
    for (const auto& row : rows) {
        measure(row);
    }
    auto print = [&](const std::vector<std::string>& row) {
        std::string line;
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) {
                // With a column width of 8, a cell of 5 bytes gets 8 - 5 + 2 = 5 spaces. The
                // subtraction cannot go below zero because measure has seen each row before the
                // first one is printed.
                line += std::string(widths[i] - row[i].size() + 2, ' ');
            }
        }
        out << line << "\n";
    };
    print(header);
    for (const auto& row : rows) {
        print(row);
    }
}

void CToolCommandTable::PrintUsage(std::ostream& out) const {
    out << "usage: halyardctl [--db PATH] COMMAND [ARGS]\n\n"
           "  --db PATH         work on this mapping database file (default: the engine's own)\n"
           "  COMMAND --help    the command's own usage\n\n"
           "commands:\n";
    for (const auto& command : m_commands) {
        out << command->Usage();
    }
    out << "\nexit codes: 0 success, 1 failure, 2 command line not understood\n";
}

int CToolCommandTable::Dispatch(const std::vector<std::string>& allArgs, std::ostream& out,
                                std::ostream& err) {
    std::vector<std::string> args = allArgs;
    // --db counts only as the very first argument; further on it is left to the command. rfind
    // with position 0 is a prefix test.
    if (!args.empty() && (args[0] == "--db" || args[0].rfind("--db=", 0) == 0)) {
        std::string path;
        if (args[0] == "--db") {
            if (args.size() < 2) {
                err << "halyardctl: --db needs a PATH\n";
                return TOOL_USAGE;
            }
            path = args[1];
            args.erase(args.begin(), args.begin() + 2);
        } else {
            path = args[0].substr(5);
            args.erase(args.begin());
        }
        // An empty PATH must not fall back to the engine's own database.
        if (path.empty()) {
            err << "halyardctl: --db needs a PATH\n";
            return TOOL_USAGE;
        }
        // Has to happen before Run, since the commands ask for the path while they run.
        SetToolDatabasePath(path);
    }
    if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
        // An empty command line is a mistake, so its usage goes to `err` with TOOL_USAGE; usage
        // that was asked for goes to `out` with TOOL_OK.
        PrintUsage(args.empty() ? err : out);
        return args.empty() ? TOOL_USAGE : TOOL_OK;
    }
    for (const auto& command : m_commands) {
        if (command->Name() == args[0]) {
            return command->Run(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
        }
    }
    err << "halyardctl: unknown command '" << args[0] << "'\n";
    PrintUsage(err);
    return TOOL_USAGE;
}

}  // namespace halyard
