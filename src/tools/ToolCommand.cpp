#include "tools/ToolCommand.h"

namespace halyard {

void CToolCommandTable::Add(std::unique_ptr<CToolCommand> command) {
    m_commands.push_back(std::move(command));
}

void CToolCommandTable::PrintUsage(std::ostream& out) const {
    out << "usage: halyardctl COMMAND [ARGS]\n\ncommands:\n";
    for (const auto& command : m_commands) {
        out << command->Usage();
    }
}

int CToolCommandTable::Dispatch(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err) {
    if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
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
