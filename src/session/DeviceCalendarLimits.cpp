/*
 * Looks up the start and end date of a device's calendar with two XPath queries sent through one
 * proxy. The constructor prepares that proxy once, and its outcome decides whether later lookups
 * run any query.
 */
#include "session/DeviceCalendarLimits.h"

#include "infra/Logger.h"
#include "infra/WdxException.h"

namespace halyard {

namespace {

constexpr const char* kCategory = "capman.syncengine";

// The device id is bound as the variable $uid, never spliced into the query.
constexpr const char16_t* kStartDateQuery =
    u"//devices/device[@uid=$uid]/services/service[@name=\"Application\" and "
    u"@type=\"Calendars\"]/parameter[@name=\"startdate\"]/@value";
constexpr const char16_t* kEndDateQuery =
    u"//devices/device[@uid=$uid]/services/service[@name=\"Application\" and "
    u"@type=\"Calendars\"]/parameter[@name=\"enddate\"]/@value";

}  // namespace

CDeviceCalendarLimits::CDeviceCalendarLimits() {
    try {
        m_proxy.Initialize();
    } catch (const CWdxException& e) {
        log::Debug(kCategory, "Exception: %s", e.GetText());
        // Nothing sets this back to true, so a failed initialisation lasts for the object's
        // lifetime.
        m_available = false;
    }
}

bool CDeviceCalendarLimits::GetDeviceCalendarRange(const Text& capabilityId, Text& startDate,
                                                   Text& endDate) {
    if (!m_available) {
        return false;
    }
    // The key must match $uid in both queries, without the dollar sign.
    const CapabilityQueryVariables variables{{"uid", capabilityId}};
    try {
        startDate = m_proxy.GetCapabilityValue(kStartDateQuery, variables);
        endDate = m_proxy.GetCapabilityValue(kEndDateQuery, variables);
    } catch (const CWdxException& e) {
        log::Debug(kCategory, "Exception: %s", e.GetText());
        // A failed query leaves m_available unchanged, so the next call queries again.
        return false;
    }
    return true;
}

}  // namespace halyard
