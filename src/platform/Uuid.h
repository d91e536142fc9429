// UUID creation: random (version 4) UUIDs from the kernel's random bytes, written by libuuid.
#pragma once

#include <string>

namespace halyard {

// A new random UUID as 36 lower-case characters, such as "0f8fad5b-d9cb-469f-a165-70867728950e".
std::string NewUuid();

}  // namespace halyard
