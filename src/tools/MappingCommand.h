// "halyardctl mappings" and "halyardctl anchors": what the engine stored about a device's items.
//   mappings DID [--type XCARD|XTODO|XEVENT|XNOTE|XMAIL]   one row per device item: type, GUID,
//                         device LUID and status, the PIM's name, PIM LUID and status
//   anchors DID          one row per object type: the device's last anchor and the PC anchor
#pragma once

#include "tools/ToolCommand.h"

namespace halyard {

class CMappingCommand : public CToolCommand {
public:
    std::string Name() const override { return "mappings"; }
    std::string Usage() const override;
    int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) override;
};

class CAnchorCommand : public CToolCommand {
public:
    std::string Name() const override { return "anchors"; }
    std::string Usage() const override;
    int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) override;
};

// The object type that a name ("XCARD", any letter case) or number names; 0 for none.
int32_t ParseObjectTypeName(const std::string& name);

}  // namespace halyard
