// Read access to the registry stand-in (platform/Registry.h) in the original platform's terms:
// connect a root, open a subkey, enumerate and read its values. Every operation returns success
// and keeps the error code of the underlying step as the last error (0 = success).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "platform/Text.h"

namespace halyard {

// Error codes, as the original platform numbers them.
enum RegistryError : uint32_t {
    REG_ERROR_SUCCESS = 0,
    REG_ERROR_FILE_NOT_FOUND = 2,
    REG_ERROR_ACCESS_DENIED = 5,
    REG_ERROR_INVALID_HANDLE = 6,
    REG_ERROR_INVALID_DATA = 13,
    REG_ERROR_BAD_NETPATH = 53,
    REG_ERROR_INVALID_PARAMETER = 87,
    REG_ERROR_MORE_DATA = 234,
    REG_ERROR_NO_MORE_ITEMS = 259,
};

// Access rights of Open.
enum RegistryAccess : uint32_t {
    KEY_QUERY_VALUE = 0x0001,
    KEY_SET_VALUE = 0x0002,
    KEY_READ = 0x20019,
    KEY_WRITE = 0x20006,
    KEY_ALL_ACCESS = 0xF003F,
};

class RegistryKey {
public:
    // The buffer size of GetStringValue, in bytes (UTF-16 with its terminator).
    static constexpr uint32_t kStringBufferBytes = 2048;
    // The longest value name of EnumValue, in characters with the terminator.
    static constexpr uint32_t kMaxValueNameChars = 4096;

    RegistryKey() = default;
    // Reads from `registryFile` instead of RegistryStore::DefaultPath() (tests).
    explicit RegistryKey(std::string registryFile);
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // Connects a root. HKEY_CLASSES_ROOT and HKEY_CURRENT_USER fail with a machine name
    // (REG_ERROR_INVALID_HANDLE). Other roots accept no name, ".", "localhost" or this host's
    // name (other machines: REG_ERROR_BAD_NETPATH). Loads the registry file.
    bool Connect(uint32_t root, const Text* machineName = nullptr);
    // Opens `subKey` ("A\B\", trailing "\" optional) under the root and keeps its value count.
    // Write access needs a writable registry file (else REG_ERROR_ACCESS_DENIED).
    bool Open(const Text& subKey, uint32_t access = KEY_READ);
    uint32_t GetKeyValueCount() const { return m_valueCount; }
    // The value at `index` in file order: its name, type and data. `data` may be null to ask for
    // the size only. A name of kMaxValueNameChars characters or more, or data larger than
    // *dataSize, fails with REG_ERROR_MORE_DATA (*dataSize then gives the size needed); an index
    // past the end with REG_ERROR_NO_MORE_ITEMS.
    bool EnumValue(uint32_t index, Text* name, uint32_t* type, uint8_t* data, uint32_t* dataSize);
    // A string value (REG_SZ, REG_EXPAND_SZ, or the first entry of a REG_MULTI_SZ) of at most
    // kStringBufferBytes bytes with its terminator; on failure `out` is empty.
    bool GetStringValue(const Text& name, Text& out);
    // A REG_DWORD value; `out` unchanged on failure.
    bool GetNumberValue(const Text& name, uint32_t& out);
    // A REG_MULTI_SZ value; `out` unchanged on failure.
    bool GetMultiStringValue(const Text& name, std::vector<Text>& out);
    // The names of the opened key's direct subkeys.
    bool GetSubKeyNames(std::vector<Text>& out);
    // Ends the connection; the object may be connected again.
    bool Close();

    uint32_t GetLastError() const { return m_lastError; }

private:
    bool Fail(uint32_t error);
    const RegistryValue* FindOpenValue(const Text& name);

    std::string m_file;
    std::optional<RegistryStore> m_store;
    uint32_t m_root = 0;
    std::string m_openPath;  // full path of the opened key; empty when none is open
    bool m_open = false;
    uint32_t m_lastError = 0;
    uint32_t m_valueCount = 0;
};

}  // namespace halyard
