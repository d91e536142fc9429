// The device's own calendar limits, read from the capability manager: the earliest and latest
// dates the device's calendar holds.
#pragma once

#include <memory>

#include "infra/CapabilityManagerProxy.h"
#include "platform/Text.h"

namespace halyard {

class CDeviceCalendarLimits {
public:
    // Initialises the proxy; when that fails the object is unavailable (logged under
    // "capman.syncengine") and every query answers false at once.
    CDeviceCalendarLimits();
    CDeviceCalendarLimits(const CDeviceCalendarLimits&) = delete;
    CDeviceCalendarLimits& operator=(const CDeviceCalendarLimits&) = delete;

    bool IsAvailable() const { return m_available; }
    // The device's calendar start and end dates as the capability manager gives them. False when
    // unavailable or when either query fails; a date already written stays written.
    bool GetDeviceCalendarRange(const Text& capabilityId, Text& startDate, Text& endDate);

private:
    CCapabilityManagerProxy m_proxy;
    bool m_available = true;
};

}  // namespace halyard
