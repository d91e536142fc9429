// DeviceConfig in process: the stored account record of a DID, and its failures.
#include <gtest/gtest.h>

#include "service/DeviceConfig.h"
#include "support/LogCapture.h"
#include "support/TestDatabase.h"

namespace halyard {
namespace {

TEST(DeviceConfig, AnswersTheStoredRecordWithTheDidAsTheName) {
    testing::TestDatabase db;
    // One DID is stored twice, so that a lookup finding two rows can be tested beside one finding
    // none.
    db.Exec(
        "INSERT INTO DEVICEINFO (DID, DeviceName, User, Pass, nounce) VALUES "
        "('IMEI:1', 'Stored name', 'user-1', 'secret-1', 'nonce-1'), "
        "('IMEI:twice', 'a', 'b', 'c', 'd'), ('IMEI:twice', 'e', 'f', 'g', 'h')");
    CDeviceConfig config;
    // Marks that show afterwards which arguments were written.
    Text name = u"n", user = u"u", password = u"p", nonce = u"x";
    EXPECT_EQ(config.GetDeviceInfo(77, u"IMEI:1", &name, &user, &password, &nonce), S_OK);
    // The name returned is the DID that was asked for, not the stored DeviceName.
    EXPECT_EQ(name, u"IMEI:1");
    EXPECT_EQ(user, u"user-1");
    EXPECT_EQ(password, u"secret-1");
    EXPECT_EQ(nonce, u"nonce-1");

    for (const char16_t* did : {u"IMEI:unknown", u"IMEI:twice", u""}) {
        SCOPED_TRACE(ToUtf8(did));
        // A fresh capture for each DID, so the count of 1 belongs to this call alone.
        testing::LogCapture log;
        name = u"n", user = u"u", password = u"p", nonce = u"x";
        EXPECT_EQ(config.GetDeviceInfo(0, did, &name, &user, &password, &nonce), E_FAIL);
        // Joining the four marks checks in one comparison that a failed lookup changed none of
        // them.
        EXPECT_EQ(name + user + password + nonce, u"nupx");
        EXPECT_EQ(log.Count("GetDeviceInfo: Failed to load device info from database",
                            "syncengine.deviceconfig"),
                  1u)
            << log.Dump();
    }
}

}  // namespace
}  // namespace halyard
