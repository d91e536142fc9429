/*
 * Checks that a setting key counts as secret by its name alone and that the log then shows only
 * the length of its value.
 */
#include "infra/LogText.h"

#include <gtest/gtest.h>

namespace halyard {
namespace {

// "pin" counts only as a word of its own, in any case and with a digit after it, so Mapping,
// Shipping and Spinner stay readable.
TEST(LogTextTest, SecretKeysAreKnownByTheirNames) {
    const struct {
        const char16_t* key;
        bool secret;
    } cases[] = {
        {u"ServerPassword", true}, {u"password", true},
        {u"SMTP.Passwd", true},    {u"KeyPassphrase", true},
        {u"ClientSecret", true},   {u"AuthToken", true},
        {u"ACCESS_TOKEN", true},   {u"Credentials", true},
        {u"SimPIN", true},         {u"PinCode", true},
        {u"PINCode", true},        {u"pin", true},
        {u"Sim.Pin2", true},       {u"UserPwd", true},
        {u"Folder", false},        {u"Mapping", false},
        {u"Shipping", false},      {u"Spinner", false},
        {u"ServerUrl", false},     {u"User", false},
        {u"SyncContacts", false},  {u"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ToUtf8(c.key));
        EXPECT_EQ(log::IsSecretSettingKey(c.key), c.secret);
        // "hunter2" has 7 characters, hence the number in the replacement.
        const Text shown = log::SettingValueForLog(c.key, u"hunter2");
        EXPECT_EQ(shown, c.secret ? Text(u"(secret, 7 characters)") : Text(u"hunter2"));
    }
}

}  // namespace
}  // namespace halyard
