// halyardctl: the administration tool of the engine.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tools/DatabaseCommand.h"
#include "tools/DeviceCommand.h"
#include "tools/MappingCommand.h"
#include "tools/RegisterCommand.h"
#include "tools/ToolCommand.h"

// Registers the commands and returns Dispatch's result as the exit code. The order of the Add
// calls is the order of the usage text. argv + 1 leaves out the program's name, so args[0] in
// Dispatch is the first real argument.
int main(int argc, char** argv) {
    halyard::CToolCommandTable commands;
    commands.Add(std::make_unique<halyard::CDatabaseCommand>());
    commands.Add(std::make_unique<halyard::CDeviceCommand>());
    commands.Add(std::make_unique<halyard::CMappingCommand>());
    commands.Add(std::make_unique<halyard::CAnchorCommand>());
    commands.Add(std::make_unique<halyard::CRegisterCommand>(false));
    commands.Add(std::make_unique<halyard::CRegisterCommand>(true));
    return commands.Dispatch(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
