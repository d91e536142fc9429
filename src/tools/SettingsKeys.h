// The sync settings keys that halyardctl knows, with their value forms and defaults, and the check
// of a KEY=VALUE assignment against them. The engine reads these keys from SYNCSETTINGS; the
// tool refuses anything the engine would misread, before any database access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halyard {

enum class SettingForm {
    Boolean,  // "1" or "0"
    Integer,  // a decimal integer within the key's range
    Text,     // carried by the engine, not interpreted: any text
};

struct SettingKey {
    const char* name;
    SettingForm form;
    const char* defaultValue;  // as the engine's accessors assume it; "" for none
    int32_t minimum;           // integers only
    int32_t maximum;
    const char* meaning;
};

// Every known key, in the order the settings record documents them.
const std::vector<SettingKey>& KnownSettingKeys();
// The key of that exact name (case matters), or nullptr.
const SettingKey* FindSettingKey(const std::string& name);

struct SettingAssignment {
    std::string name;
    std::string value;
};

// Parses "KEY=VALUE". With `pimSetting` false the key must be a known sync settings key and the
// value of its form; with it true any non-empty key is accepted (the engine only carries PIM
// settings). An integer comes back in plain decimal ("+7" gives "7"). On failure the result is
// empty and `error` says what is wrong.
std::optional<SettingAssignment> ParseSettingAssignment(const std::string& argument,
                                                        bool pimSetting, std::string& error);

// "boolean", "integer 0..4", "text".
std::string DescribeForm(const SettingKey& key);

}  // namespace halyard
