// Registration of the engine service: the class and application entries in the registry stand-in
// (HKEY_CLASSES_ROOT), the D-Bus activation file and the introspection document beside it.
#pragma once

#include <string>

#include "platform/HResult.h"

namespace halyard {

// $XDG_DATA_HOME/dbus-1/services/Norvane.Tidewell.Halyard.service (default ~/.local/share);
// empty when no data folder is known.
std::string ActivationFilePath();
// HALYARDLib.xml beside the activation file.
std::string IntrospectionFilePath();

// Writes the application's entries (AppID), then both classes' entries (ProgIDs and CLSID keys
// with LocalServer32 = `executablePath`), then the type library registration (TypeLib and
// Interface keys), the activation file (Exec = `executablePath`) and HALYARDLib.xml. S_OK, or
// the HRESULT of the first step that failed (nothing written after it).
HRESULT RegisterServer(const std::string& executablePath);
// Removes what RegisterServer wrote: the AppID key and the executable's AppID entry (the AppID
// root stays), the class keys and the ProgID keys, the type library registration, the activation
// file and HALYARDLib.xml. Entries already absent are no failure.
HRESULT UnregisterServer();

// Which registration switch a command line asks for: a word introduced by "-" or "/" that equals
// "UnregServer" or "RegServer" ignoring case; the first such switch decides.
enum class RegistrationSwitch { None, Register, Unregister };
RegistrationSwitch FindRegistrationSwitch(int argc, const char* const* argv);

}  // namespace halyard
