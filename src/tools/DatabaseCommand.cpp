/*
 * Implements the tool's commands that create and check the mapping database. Run settles help,
 * arguments and path, then hands over to Init or Check, which leave the database work to the
 * schema functions and turn the outcome into text and an exit code.
 */
#include "tools/DatabaseCommand.h"

#include "db/DatabaseSchema.h"
#include "tools/ToolDatabase.h"

namespace halyard {

std::string CDatabaseCommand::Usage() const {
    return "  db init [PATH]    create the mapping database (default: the engine's own file)\n"
           "  db check [PATH]   check the mapping database's integrity and tables\n";
}

int CDatabaseCommand::Run(const std::vector<std::string>& args, std::ostream& out,
                          std::ostream& err) {
    // Help comes before argument checking, so a request for it succeeds and prints to `out`,
    // whereas misuse prints the same usage to `err`.
    if (WantsHelp(args)) {
        out << "usage:\n" << Usage();
        return TOOL_OK;
    }
    if (args.empty() || args.size() > 2 || (args[0] != "init" && args[0] != "check")) {
        err << "usage:\n" << Usage();
        return TOOL_USAGE;
    }
    const std::string path = args.size() == 2 ? args[1] : ToolDatabasePath();
    // This also catches an empty PATH given on the command line.
    if (path.empty()) {
        err << "halyardctl db: the application data folder cannot be determined; give a PATH\n";
        return TOOL_FAILED;
    }
    // The argument check above leaves only "init" and "check", so anything other than "init" is
    // "check" here.
    return args[0] == "init" ? Init(path, out, err) : Check(path, out, err);
}

int CDatabaseCommand::Init(const std::string& path, std::ostream& out, std::ostream& err) {
    std::string error;
    if (!CreateDatabaseSchema(path, error)) {
        err << "halyardctl db init: " << path << ": " << error << "\n";
        return TOOL_FAILED;
    }
    out << "mapping database ready: " << path << "\n";
    return TOOL_OK;
}

int CDatabaseCommand::Check(const std::string& path, std::ostream& out, std::ostream& err) {
    const DatabaseCheckResult result = CheckDatabaseSchema(path);
    for (const std::string& problem : result.problems) {
        err << "problem: " << problem << "\n";
    }
    for (const std::string& warning : result.warnings) {
        out << "warning: " << warning << "\n";
    }
    // Problems and warnings are both listed before the verdict, and Ok() alone decides the exit
    // code.
    if (!result.Ok()) {
        err << path << ": " << result.problems.size() << " problem(s)\n";
        return TOOL_FAILED;
    }
    out << path << ": ok\n";
    return TOOL_OK;
}

}  // namespace halyard
