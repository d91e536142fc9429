// "halyardctl register" and "halyardctl unregister": run the server program `halyard` that sits
// beside halyardctl with -RegServer or -UnregServer (class entries in the registry stand-in, the
// D-Bus activation file and HALYARDLib.xml).
#pragma once

#include "tools/ToolCommand.h"

namespace halyard {

class CRegisterCommand : public CToolCommand {
public:
    // `unregister` selects "unregister" / -UnregServer.
    explicit CRegisterCommand(bool unregister) : m_unregister(unregister) {}
    std::string Name() const override { return m_unregister ? "unregister" : "register"; }
    std::string Usage() const override;
    int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) override;

    // The server program beside this one (the folder of /proc/self/exe).
    static std::string ServerProgram();

private:
    bool m_unregister;
};

}  // namespace halyard
