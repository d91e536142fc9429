// CXCalendar: the abstract base of the calendar items (CXTodo, CXEvent).
#pragma once

#include <memory>
#include <string_view>

#include "toolbox/XObject.h"

namespace halyard {

class CXRecurrency;

class CXCalendar : public CXObject {
public:
    static constexpr int32_t PARAM_DESCRIPTION = 2000;
    static constexpr int32_t PARAM_PRIORITY = 2001;
    static constexpr int32_t PARAM_STATUS = 2002;
    static constexpr int32_t PARAM_SUMMARY = 2003;
    static constexpr int32_t PARAM_CATEGORIES = 2004;
    static constexpr int32_t PARAM_TIME_REMINDER = 2005;
    static constexpr int32_t PARAM_ATTENDEE_ADDR = 2006;
    static constexpr int32_t PARAM_ATTENDEE_NAME = 2007;
    static constexpr int32_t PARAM_ATTENDEE_EXPECTED = 2008;
    static constexpr int32_t PARAM_ATTENDEE_ROLE = 2009;
    static constexpr int32_t PARAM_ATTENDEE_STATUS = 2010;
    static constexpr int32_t PARAM_ATTENDEE_RSVP = 2011;
    static constexpr int32_t PARAM_RRULE = 2012;
    static constexpr int32_t PARAM_EXDATES = 2013;
    static constexpr int32_t PARAM_EXRULE = 2014;
    static constexpr int32_t PARAM_RDATES = 2015;
    static constexpr int32_t PARAM_OBJECT_TYPE = 2016;
    static constexpr int32_t PARAM_CREATION_DATE = 2017;
    static constexpr int32_t PARAM_CLASSIFICATION = 2018;

    // Status words (Status, 2002).
    static constexpr std::u16string_view STATUS_NEEDS_ACTION = u"NEEDS ACTION";
    static constexpr std::u16string_view STATUS_SENT = u"SENT";
    static constexpr std::u16string_view STATUS_DECLINED = u"DECLINED";
    static constexpr std::u16string_view STATUS_DELEGATED = u"DELEGATED";
    // Attendee Role words (2009).
    static constexpr std::u16string_view ROLE_ORGANIZER = u"ORGANIZER";
    static constexpr std::u16string_view ROLE_ATTENDEE = u"ATTENDEE";
    static constexpr std::u16string_view ROLE_OWNER = u"OWNER";
    static constexpr std::u16string_view ROLE_DELEGATE = u"DELEGATE";
    // Attendee Expected words (2008).
    static constexpr std::u16string_view EXPECT_FYI = u"FYI";
    static constexpr std::u16string_view EXPECT_REQUIRE = u"REQUIRE";
    static constexpr std::u16string_view EXPECT_REQUEST = u"REQUEST";
    static constexpr std::u16string_view EXPECT_IMMEDIATE = u"IMMEDIATE";
    // Classification words (2018).
    static constexpr std::u16string_view CLASS_PUBLIC = u"PUBLIC";
    static constexpr std::u16string_view CLASS_PRIVATE = u"PRIVATE";
    static constexpr std::u16string_view CLASS_CONFIDENTIAL = u"CONFIDENTIAL";

    static constexpr std::u16string_view VERSION = u"1.0";

    // The item's start time (UTC); false when it has none.
    virtual bool GetStartTime(CDateTime& start) const = 0;

    // The item's recurrence description, read afresh from its parameters (toolbox/XRecurrency.h):
    // empty when the item does not recur; rules that do not parse count as absent.
    std::unique_ptr<CXRecurrency> GetRecurrency() const;
    // Whether this item and `other` have equal starts and recur alike. False for a null other
    // or an item without start.
    bool CompareRecurrency(const CXCalendar* other) const;

protected:
    CXCalendar() = default;
};

}  // namespace halyard
