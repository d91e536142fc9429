// CXCard: a contact.
#pragma once

#include <string_view>

#include "toolbox/XObject.h"

namespace halyard {

// Holds no data members of its own: the class gives the parameter ids, the type and the short text
// of a contact, and the values are reached by id through CXObject's GetValue.
class CXCard : public CXObject {
public:
    // GetValue picks a value by this number alone, so each id must be distinct within the class.
    // CXCalendar numbers its own from 2000.
    static constexpr int32_t PARAM_NAME_FORMATTED = 1002;
    static constexpr int32_t PARAM_NAME_FAMILY = 1003;
    static constexpr int32_t PARAM_NAME_GIVEN = 1004;
    static constexpr int32_t PARAM_NAME_ADDITIONAL = 1005;
    static constexpr int32_t PARAM_NAME_PREFIX = 1006;
    static constexpr int32_t PARAM_NAME_SUFFIX = 1007;
    static constexpr int32_t PARAM_BIRTHDAY = 1008;
    // Home and work addresses list the same seven parts in the same order, so a work id is the
    // home id plus 7: street is 1011 and 1018.
    static constexpr int32_t PARAM_HOME_ADDR_POST_OFFICE = 1009;
    static constexpr int32_t PARAM_HOME_ADDR_EXTENDED = 1010;
    static constexpr int32_t PARAM_HOME_ADDR_STREET = 1011;
    static constexpr int32_t PARAM_HOME_ADDR_LOCALITY = 1012;
    static constexpr int32_t PARAM_HOME_ADDR_REGION = 1013;
    static constexpr int32_t PARAM_HOME_ADDR_POSTAL_CODE = 1014;
    static constexpr int32_t PARAM_HOME_ADDR_COUNTRY = 1015;
    static constexpr int32_t PARAM_WORK_ADDR_POST_OFFICE = 1016;
    static constexpr int32_t PARAM_WORK_ADDR_EXTENDED = 1017;
    static constexpr int32_t PARAM_WORK_ADDR_STREET = 1018;
    static constexpr int32_t PARAM_WORK_ADDR_LOCALITY = 1019;
    static constexpr int32_t PARAM_WORK_ADDR_REGION = 1020;
    static constexpr int32_t PARAM_WORK_ADDR_POSTAL_CODE = 1021;
    static constexpr int32_t PARAM_WORK_ADDR_COUNTRY = 1022;
    // Of the numbers from here on, GetShortDescription tries only home, cell and work phone (1023,
    // 1027, 1025), which is not the numeric order; fax, pager and other phone are never used.
    static constexpr int32_t PARAM_HOME_PHONE = 1023;
    static constexpr int32_t PARAM_HOME_FAX = 1024;
    static constexpr int32_t PARAM_WORK_PHONE = 1025;
    static constexpr int32_t PARAM_WORK_FAX = 1026;
    static constexpr int32_t PARAM_CELL_PHONE = 1027;
    static constexpr int32_t PARAM_PAGER = 1028;
    static constexpr int32_t PARAM_INTERNET_EMAIL = 1029;
    static constexpr int32_t PARAM_X400_EMAIL = 1030;
    static constexpr int32_t PARAM_TITLE = 1031;
    static constexpr int32_t PARAM_ROLE = 1032;
    static constexpr int32_t PARAM_ORG_NAME = 1033;
    static constexpr int32_t PARAM_ORG_UNIT = 1034;
    static constexpr int32_t PARAM_COMMENT = 1035;
    static constexpr int32_t PARAM_URL = 1036;
    // The numbering goes from 1036 to 1038, so a loop over the ids cannot take them as an unbroken
    // range.
    static constexpr int32_t PARAM_OTHER_PHONE = 1038;
    static constexpr int32_t PARAM_YOMI_FIRST_NAME = 1039;
    static constexpr int32_t PARAM_YOMI_LAST_NAME = 1040;
    static constexpr int32_t PARAM_GEO = 1041;
    static constexpr int32_t PARAM_ACCURACY = 1042;
    static constexpr int32_t PARAM_GEODETIC_DATUM = 1043;
    static constexpr int32_t PARAM_WIRELESS_VILLAGE_ID = 1044;

    static constexpr std::u16string_view VERSION = u"2.1";

    CXCard() = default;

    // Lets code that holds only a CXObject tell that it is a contact.
    int32_t GetType() const override { return XCARD; }
    // "Family Given" (the family name and blank only when there is one), else the first
    // non-empty of Home Phone, Cell Phone, Work Phone.
    Text GetShortDescription() const override;
};

}  // namespace halyard
