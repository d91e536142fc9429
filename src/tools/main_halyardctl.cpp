// halyardctl: the administration tool of the engine.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tools/DatabaseCommand.h"
#include "tools/ToolCommand.h"

int main(int argc, char** argv) {
    halyard::CToolCommandTable commands;
    commands.Add(std::make_unique<halyard::CDatabaseCommand>());
    return commands.Dispatch(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
