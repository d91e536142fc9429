// "halyardctl db": creates and checks the mapping database file.
//   db init [PATH]   creates the file (mode 0600) and every missing table and index; rows that
//                    exist are kept
//   db check [PATH]  checks the file read-only: integrity, tables, columns, indexes, mode
// PATH defaults to the engine's database in the application data folder.
#pragma once

#include "tools/ToolCommand.h"

namespace halyard {

class CDatabaseCommand : public CToolCommand {
public:
    std::string Name() const override { return "db"; }
    std::string Usage() const override;
    int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) override;

private:
    int Init(const std::string& path, std::ostream& out, std::ostream& err);
    int Check(const std::string& path, std::ostream& out, std::ostream& err);
};

}  // namespace halyard
