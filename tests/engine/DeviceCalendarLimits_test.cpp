/*
 * Looks up calendar ranges by device id through a CDeviceCalendarLimits that each test builds
 * itself. A known id yields start and end; an id that matches nothing, or a capability manager
 * that cannot be created, gives false and leaves the caller's texts alone.
 */
#include "session/DeviceCalendarLimits.h"

#include <gtest/gtest.h>

#include "support/CapabilityDocumentFixture.h"

namespace halyard {
namespace {

TEST_F(CapabilityManagerTest, DeviceCalendarRange) {
    CDeviceCalendarLimits limits;
    ASSERT_TRUE(limits.IsAvailable());
    Text start, end;
    EXPECT_TRUE(limits.GetDeviceCalendarRange(u"nokia-6630", start, end));
    EXPECT_EQ(start, u"20000101T000000Z");
    EXPECT_EQ(end, u"20201231T235959Z");

    // Ids that would change the query if spliced into it find nothing and break nothing.
    for (const char16_t* id : {u"no-calendar", u"\"] | //device[@uid=\"nokia-6630",
                               u"nokia-6630' or '1'='1", u"", u"\" or \"1\"=\"1"}) {
        SCOPED_TRACE(ToUtf8(id));
        Text s = u"untouched", e = u"untouched";
        EXPECT_FALSE(limits.GetDeviceCalendarRange(id, s, e));
        EXPECT_EQ(e, u"untouched");
    }
}

TEST_F(CapabilityManagerTest, UncreatableCapabilityManagerMakesTheLimitsUnavailable) {
    int calls = 0;
    // Installed before the limits object exists, so that no earlier creation can succeed. The
    // closing count of 1 covers construction, IsAvailable and the lookup together: a failed
    // creation is not tried again.
    SetCapabilityManagerFactoryForTests([&](std::unique_ptr<ICapabilityManager>*) {
        ++calls;
        return static_cast<HRESULT>(CLASS_E_CLASSNOTAVAILABLE);
    });
    CDeviceCalendarLimits limits;
    EXPECT_FALSE(limits.IsAvailable());
    Text start = u"s", end = u"e";
    EXPECT_FALSE(limits.GetDeviceCalendarRange(u"nokia-6630", start, end));
    EXPECT_EQ(start, u"s");
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace halyard
