// The platform's own message for an error code, standing where the system message table was.
#pragma once

#include <cstdint>
#include <string>

namespace halyard {

// The message for `code`: a positive number or 0 is a system error number (strerror); an HRESULT
// of the 0x8007xxxx form carries a system error number in its low 16 bits; a few other HRESULTs
// that the engine uses have a fixed text. Empty when the code has no known message.
std::string ErrorText(int32_t code);

}  // namespace halyard
