/*
 * Holds the fixed table of sync setting keys and checks a KEY=VALUE argument against it.
 * ParseSettingAssignment splits the argument, looks the name up through FindSettingKey and gives
 * the value to CheckValue, which judges it by the form and range in the key's row; DescribeForm
 * words that range for the messages. PIM settings leave this path right after the split, with no
 * lookup and no value check. The one piece of shared state is the table, built on first use and
 * constant from then on.
 */
#include "tools/SettingsKeys.h"

#include <charconv>
#include <limits>

namespace halyard {

namespace {

// Together with kNoMax this makes DescribeForm print a plain "integer". Both ends have to be open
// for that; a key with one open end prints the raw limit as part of its range.
constexpr int32_t kNoMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kNoMax = std::numeric_limits<int32_t>::max();
// Calendar window days: up to a hundred years either way.
constexpr int32_t kMaxDays = 36500;

}  // namespace

const std::vector<SettingKey>& KnownSettingKeys() {
    using F = SettingForm;
    // Built on the first call and shared by later ones. FindSettingKey hands out pointers into
    // this vector, so it has to stay constant and must not turn into a copy per call. The 0, 0 of
    // boolean and text rows is filler: CheckValue reads the limits of integer keys only.
    static const std::vector<SettingKey> keys = {
        {"SyncContacts", F::Boolean, "0", 0, 0, "synchronise contacts (XCARD)"},
        {"SyncTodo", F::Boolean, "0", 0, 0, "synchronise tasks (XTODO)"},
        {"SyncCalendar", F::Boolean, "0", 0, 0, "synchronise calendar events (XEVENT)"},
        {"SyncNotes", F::Boolean, "0", 0, 0, "synchronise notes (XNOTE)"},
        {"SyncMail", F::Boolean, "0", 0, 0, "synchronise mail (XMAIL)"},
        {"Contact.ForceFullSync", F::Boolean, "1", 0, 0, "next contact sync is a slow sync"},
        {"Todo.ForceFullSync", F::Boolean, "1", 0, 0, "next task sync is a slow sync"},
        {"Calendar.ForceFullSync", F::Boolean, "1", 0, 0, "next calendar sync is a slow sync"},
        {"Note.ForceFullSync", F::Boolean, "1", 0, 0, "next note sync is a slow sync"},
        {"Mail.ForceFullSync", F::Boolean, "1", 0, 0, "next mail sync is a slow sync"},
        {"DeleteContactInPim", F::Boolean, "1", 0, 0,
         "a contact deleted on the device is "
         "deleted in the PIM"},
        {"DeleteTodoInPim", F::Boolean, "1", 0, 0, "same for tasks"},
        {"DeleteCalendarInPim", F::Boolean, "1", 0, 0, "same for calendar events"},
        {"DeleteNoteInPim", F::Boolean, "1", 0, 0, "same for notes"},
        {"DeleteMailInPim", F::Boolean, "1", 0, 0, "same for mail"},
        {"ToDoSyncAll", F::Boolean, "0", 0, 0,
         "all tasks go to the device (else completed "
         "tasks stay off it)"},
        {"ToDoSyncPending", F::Text, "", 0, 0, "carried, not interpreted"},
        {"CalSyncAll", F::Boolean, "0", 0, 0, "no calendar window: all events"},
        {"CalSyncFuture", F::Boolean, "0", 0, 0,
         "the calendar window is open towards the "
         "future"},
        {"CalSyncPrior", F::Integer, "30", 0, kMaxDays,
         "days before today where the calendar "
         "window starts"},
        {"CalSyncAfter", F::Integer, "90", 0, kMaxDays,
         "days after today where the calendar "
         "window ends"},
        {"CalSyncPriorFuture", F::Integer, "20", 0, kMaxDays,
         "days before today where the "
         "future-open window starts"},
        {"Mail.DeleteOutsideDateRange", F::Text, "", 0, 0, "carried, not interpreted"},
        {"Mail.UseDayRestriction", F::Text, "", 0, 0, "carried, not interpreted"},
        {"MailSyncRec", F::Text, "", 0, 0, "carried, not interpreted"},
        {"FullSyncType", F::Integer, "0", 0, 2,
         "slow sync rule: 0 merge, 1 keep the PC's data, "
         "2 keep the device's data"},
        {"ConflictRes", F::Integer, "0", 0, 4,
         "fast sync conflict rule: 0 merge, 1 add to "
         "both, 2 none, 3 keep PC, 4 keep device"},
        {"PendingForcedFullSync", F::Boolean, "", 0, 0,
         "set to 0 by the engine when a sync "
         "completes"},
    };
    return keys;
}

const SettingKey* FindSettingKey(const std::string& name) {
    for (const SettingKey& key : KnownSettingKeys()) {
        // key.name is a const char*, but with a std::string on the left the characters are
        // compared, not the pointers. "synctodo" does not match "SyncTodo".
        if (name == key.name) {
            return &key;
        }
    }
    return nullptr;
}

std::string DescribeForm(const SettingKey& key) {
    switch (key.form) {
        case SettingForm::Boolean:
            return "boolean (0 or 1)";
        case SettingForm::Integer:
            if (key.minimum == kNoMin && key.maximum == kNoMax) {
                return "integer";
            }
            // CalSyncPrior, for example, gives "integer 0..36500".
            return "integer " + std::to_string(key.minimum) + ".." + std::to_string(key.maximum);
        case SettingForm::Text:
            return "text";
    }
    return "text";
}

namespace {

// Gives no value when the text suits the key, otherwise the reason. The reason leaves out the
// key's name, which ParseSettingAssignment puts in front.
std::optional<std::string> CheckValue(const SettingKey& key, const std::string& value) {
    switch (key.form) {
        case SettingForm::Boolean:
            if (value == "0" || value == "1") {
                return std::nullopt;
            }
            return "'" + value + "' is not a boolean; use 0 or 1";
        case SettingForm::Integer: {
            int64_t number = 0;
            const char* begin = value.data();
            const char* end = value.data() + value.size();
            // std::from_chars accepts a minus sign but no plus sign, so a leading '+' is stepped
            // over and "+7" is parsed as "7".
            if (!value.empty() && value[0] == '+') {
                ++begin;
            }
            const auto [ptr, ec] = std::from_chars(begin, end, number);
            // ptr != end catches trailing text: "12x" parses as 12 and stops at the 'x'. A number
            // too large for int64_t, such as 99999999999999999999, sets ec and is refused here,
            // before the range check.
            if (value.empty() || ec != std::errc() || ptr != end) {
                return "'" + value + "' is not a decimal integer";
            }
            // The number has 64 bits and the limits 32, so 4294967297 is compared as it is and
            // does not wrap round to 1.
            if (number < key.minimum || number > key.maximum) {
                return "'" + value + "' is out of range (" + DescribeForm(key) + ")";
            }
            return std::nullopt;
        }
        case SettingForm::Text:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<SettingAssignment> ParseSettingAssignment(const std::string& argument,
                                                        bool pimSetting, std::string& error) {
    // The first '=' splits, so the value may hold others: "A=b=c" gives the name "A" and the value
    // "b=c".
    const size_t equals = argument.find('=');
    // equals == 0 means an empty key, refused for PIM settings too. "KEY=" passes this test with
    // an empty value, which CheckValue then refuses for boolean and integer keys and accepts for
    // text.
    if (equals == std::string::npos || equals == 0) {
        error = "'" + argument + "' is not of the form KEY=VALUE";
        return std::nullopt;
    }
    SettingAssignment assignment{argument.substr(0, equals), argument.substr(equals + 1)};
    if (pimSetting) {
        return assignment;
    }
    const SettingKey* key = FindSettingKey(assignment.name);
    if (key == nullptr) {
        error = "unknown sync setting '" + assignment.name +
                "' (halyardctl device keys lists the known ones; --pim sets PIM settings)";
        return std::nullopt;
    }
    if (std::optional<std::string> problem = CheckValue(*key, assignment.value)) {
        error = assignment.name + ": " + *problem;
        return std::nullopt;
    }
    if (key->form == SettingForm::Integer) {
        // Stored the way the engine writes integers ("%d"): "+7" and "007" become "7".
        assignment.value = std::to_string(std::stoll(assignment.value));
    }
    return assignment;
}

}  // namespace halyard
