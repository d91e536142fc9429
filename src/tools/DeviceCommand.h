// "halyardctl device": the devices the engine knows and their settings.
//   device add DID [--name NAME]        creates the account record (the default account of the
//                                       registry stand-in, nonce "none")
//   device list                         every device with its name and enabled object types
//   device show DID                     account record (password not shown), sync settings with
//                                       their defaults, PIM settings
//   device set DID [--pim] KEY=VALUE... sync settings (known keys and value forms only) or, with
//                                       --pim, PIM settings; all checked before any is written
//   device remove DID                   the device with its settings, anchors and mappings
//   device keys                         the known sync settings keys
#pragma once

#include "tools/ToolCommand.h"

namespace halyard {

class CDeviceCommand : public CToolCommand {
public:
    std::string Name() const override { return "device"; }
    std::string Usage() const override;
    int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) override;

private:
    int Add(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
    int List(std::ostream& out, std::ostream& err);
    int Show(const std::string& did, std::ostream& out, std::ostream& err);
    int Set(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
    int Remove(const std::string& did, std::ostream& out, std::ostream& err);
    int Keys(std::ostream& out);
};

}  // namespace halyard
