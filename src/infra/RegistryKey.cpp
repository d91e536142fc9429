/*
 * Reads keys and values from a registry file in the order connect, open, read. Connect loads the
 * file into a store held by the object, Open selects one key path in it, and the readers look that
 * path up again on each call. They work on the loaded store until the next Connect. Success and
 * failure both set the last error, and Close drops the store and the open key together.
 */
#include "infra/RegistryKey.h"

#include <unistd.h>

#include <cstring>

namespace halyard {

namespace {

bool IsThisMachine(const Text& name) {
    if (name.empty() || name == u"." || EqualsNoCase(name, u"localhost")) {
        return true;
    }
    // Zeroed and passed one byte short, so the name stays terminated even when gethostname cuts
    // it.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        return false;
    }
    // Accepts the form with two leading backslashes as well, comparing only the name after them.
    Text trimmed = name.starts_with(u"\\\\") ? name.substr(2) : name;
    return EqualsNoCase(trimmed, FromUtf8(host));
}

// Write access to the stand-in needs a writable file, or a writable folder for a new one.
bool CanWrite(const std::string& file) {
    if (access(file.c_str(), W_OK) == 0) {
        return true;
    }
    if (access(file.c_str(), F_OK) == 0) {
        return false;
    }
    size_t slash = file.rfind('/');
    std::string dir = slash == std::string::npos ? "." : file.substr(0, slash);
    // A folder that does not exist counts as writable; an existing one needs write permission.
    return access(dir.c_str(), F_OK) != 0 || access(dir.c_str(), W_OK) == 0;
}

// The bits add up to 0xD0026. KEY_READ (0x20019) shares none of them, while KEY_WRITE (0x20006)
// gives 0x6. 0x20000 must stay out, because KEY_READ contains it.
constexpr uint32_t kWriteRights = 0x0002 | 0x0004 | 0x0020 | 0x00010000 | 0x00040000 | 0x00080000;

}  // namespace

RegistryKey::RegistryKey(std::string registryFile) : m_file(std::move(registryFile)) {}

bool RegistryKey::Fail(uint32_t error) {
    m_lastError = error;
    return false;
}

bool RegistryKey::Connect(uint32_t root, const Text* machineName) {
    // Dropping the old connection first means that a failed Connect leaves the object
    // disconnected. The error that Close may record here is overwritten below.
    Close();
    const char* rootName = RegistryRootName(root);
    if (rootName == nullptr) {
        return Fail(REG_ERROR_INVALID_HANDLE);
    }
    bool named = machineName != nullptr;
    if (root == HKEY_CLASSES_ROOT || root == HKEY_CURRENT_USER) {
        if (named) {
            return Fail(REG_ERROR_INVALID_HANDLE);
        }
    } else if (named && !IsThisMachine(*machineName)) {
        return Fail(REG_ERROR_BAD_NETPATH);
    }
    std::string file = m_file.empty() ? RegistryStore::DefaultPath() : m_file;
    bool ok = true;
    // Without a file path the connection succeeds on an empty store, since `ok` keeps its initial
    // true.
    RegistryStore store = file.empty() ? RegistryStore() : RegistryStore::Load(file, &ok);
    if (!ok) {
        return Fail(REG_ERROR_ACCESS_DENIED);
    }
    m_store = std::move(store);
    m_root = root;
    m_lastError = REG_ERROR_SUCCESS;
    return true;
}

bool RegistryKey::Open(const Text& subKey, uint32_t access) {
    if (!m_store) {
        return Fail(REG_ERROR_INVALID_HANDLE);
    }
    std::string path = std::string(RegistryRootName(m_root)) + "\\" + ToUtf8(subKey);
    if (!m_store->KeyExists(path)) {
        return Fail(REG_ERROR_FILE_NOT_FOUND);
    }
    if ((access & kWriteRights) != 0) {
        std::string file = m_file.empty() ? RegistryStore::DefaultPath() : m_file;
        if (!CanWrite(file)) {
            return Fail(REG_ERROR_ACCESS_DENIED);
        }
    }
    // No key state changes before this point, so a failed Open keeps the key opened earlier and
    // its value count.
    m_openPath = path;
    m_open = true;
    const RegistryKeyData* key = m_store->FindKey(path);
    m_valueCount = key ? static_cast<uint32_t>(key->values.size()) : 0;
    m_lastError = REG_ERROR_SUCCESS;
    return true;
}

// Callers can count `index` up from 0 until REG_ERROR_NO_MORE_ITEMS. Name, type and data are
// written only after the checks have passed, so a buffer that is too small changes just *dataSize
// and the same index can be asked for again.
bool RegistryKey::EnumValue(uint32_t index, Text* name, uint32_t* type, uint8_t* data,
                            uint32_t* dataSize) {
    if (!m_open) {
        return Fail(REG_ERROR_INVALID_HANDLE);
    }
    if (name == nullptr || (data != nullptr && dataSize == nullptr)) {
        return Fail(REG_ERROR_INVALID_PARAMETER);
    }
    const RegistryKeyData* key = m_store->FindKey(m_openPath);
    if (key == nullptr || index >= key->values.size()) {
        return Fail(REG_ERROR_NO_MORE_ITEMS);
    }
    const RegistryValue& v = key->values[index];
    Text valueName = FromUtf8(v.name);
    // Leaves room for the terminator: 4095 characters pass, 4096 fail.
    if (valueName.size() >= kMaxValueNameChars) {
        return Fail(REG_ERROR_MORE_DATA);
    }
    uint32_t needed = static_cast<uint32_t>(v.data.size());
    if (data != nullptr && *dataSize < needed) {
        *dataSize = needed;
        return Fail(REG_ERROR_MORE_DATA);
    }
    *name = valueName;
    if (type != nullptr) {
        *type = v.type;
    }
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (data != nullptr && needed > 0) {
        std::memcpy(data, v.data.data(), needed);
    }
    if (dataSize != nullptr) {
        *dataSize = needed;
    }
    m_lastError = REG_ERROR_SUCCESS;
    return true;
}

// Records the error itself when it returns null, so callers just return false. On a hit the caller
// sets the success code after its own checks.
const RegistryValue* RegistryKey::FindOpenValue(const Text& name) {
    if (!m_open) {
        Fail(REG_ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const RegistryValue* v = m_store->FindValue(m_openPath, ToUtf8(name));
    if (v == nullptr) {
        Fail(REG_ERROR_FILE_NOT_FOUND);
    }
    return v;
}

bool RegistryKey::GetStringValue(const Text& name, Text& out) {
    out.clear();
    const RegistryValue* v = FindOpenValue(name);
    if (v == nullptr) {
        return false;
    }
    // Tested before the type, so an oversized value of another type also gives
    // REG_ERROR_MORE_DATA. 2048 bytes hold 1023 UTF-16 units and the terminator.
    if (v->data.size() > kStringBufferBytes) {
        return Fail(REG_ERROR_MORE_DATA);
    }
    std::optional<Text> text = v->AsString();
    if (!text && v->type == REG_MULTI_SZ) {
        // A list that is empty or cannot be decoded gives an empty text and counts as success.
        std::vector<Text> entries = v->AsMultiString().value_or(std::vector<Text>());
        text = entries.empty() ? Text() : entries.front();
    }
    if (!text) {
        return Fail(REG_ERROR_INVALID_DATA);
    }
    out = *text;
    m_lastError = REG_ERROR_SUCCESS;
    return true;
}

bool RegistryKey::GetNumberValue(const Text& name, uint32_t& out) {
    const RegistryValue* v = FindOpenValue(name);
    if (v == nullptr) {
        return false;
    }
    // The size is tested before the type, so a string value of 6 bytes fails with
    // REG_ERROR_MORE_DATA, not REG_ERROR_INVALID_DATA.
    if (v->data.size() > 4) {
        return Fail(REG_ERROR_MORE_DATA);
    }
    std::optional<uint32_t> number = v->AsDword();
    if (!number) {
        return Fail(REG_ERROR_INVALID_DATA);
    }
    out = *number;
    m_lastError = REG_ERROR_SUCCESS;
    return true;
}

bool RegistryKey::GetMultiStringValue(const Text& name, std::vector<Text>& out) {
    const RegistryValue* v = FindOpenValue(name);
    if (v == nullptr) {
        return false;
    }
    std::optional<std::vector<Text>> entries = v->AsMultiString();
    if (!entries) {
        return Fail(REG_ERROR_INVALID_DATA);
    }
    out = std::move(*entries);
    m_lastError = REG_ERROR_SUCCESS;
    return true;
}

bool RegistryKey::GetSubKeyNames(std::vector<Text>& out) {
    if (!m_open) {
        return Fail(REG_ERROR_INVALID_HANDLE);
    }
    out.clear();
    for (const std::string& n : m_store->SubKeyNames(m_openPath)) {
        out.push_back(FromUtf8(n));
    }
    m_lastError = REG_ERROR_SUCCESS;
    return true;
}

// The state is reset even when nothing was connected; just the result and the last error differ.
// m_file is kept for the next Connect.
bool RegistryKey::Close() {
    bool connected = m_store.has_value();
    m_store.reset();
    m_root = 0;
    m_openPath.clear();
    m_open = false;
    m_valueCount = 0;
    if (!connected) {
        return Fail(REG_ERROR_INVALID_HANDLE);
    }
    m_lastError = REG_ERROR_SUCCESS;
    return true;
}

}  // namespace halyard
