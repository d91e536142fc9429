/*
 * Translates between SyncML data types and the engine's object types. Both constructors pass their
 * settings to Build, which keeps only the object types that are switched on, and GetText names the
 * result. SmlTypeFromObjectType goes the other way and needs no settings.
 */
#include "sync/SMLTypeToXObjects.h"

#include "infra/Logger.h"
#include "session/SyncSessionContext.h"
#include "session/SyncSettings.h"
#include "toolbox/XObject.h"

namespace halyard {

namespace {
constexpr const char* kCategory = "engine.syncsession.smltypetoxobject";
}

CSMLTypeToXObjects::CSMLTypeToXObjects(const CSyncSettings& settings, int32_t smlType)
    : m_smlType(smlType) {
    Build(settings);
}

CSMLTypeToXObjects::CSMLTypeToXObjects(CSyncSessionContext* context, int32_t smlType)
    : m_smlType(smlType) {
    Build(context->GetSettings());
}

// Calendar is the one type that can yield two entries, tasks before events, and GetText keeps that
// order. Mail, an unknown type or a type that is switched off leaves the list empty.
void CSMLTypeToXObjects::Build(const CSyncSettings& settings) {
    FunctionTracer trace(kCategory, "CSMLTypeToXObjects");
    m_types.reserve(10);
    auto addIfEnabled = [&](int32_t type) {
        if (settings.ShouldSync(type)) {
            m_types.push_back(type);
        }
    };
    switch (m_smlType) {
        case SML_TYPE_CONTACTS:
            addIfEnabled(XCARD);
            break;
        case SML_TYPE_CALENDAR:
            addIfEnabled(XTODO);
            addIfEnabled(XEVENT);
            break;
        case SML_TYPE_NOTES:
            addIfEnabled(XNOTE);
            break;
        case SML_TYPE_MAIL:
            // Mail is gathered by no behaviour that sends it: a request for it is answered as
            // for a type that is not switched on.
            if (settings.ShouldSync(XMAIL)) {
                log::Info(kCategory,
                          "SyncMail is set, but the engine does not send mail: mail is not "
                          "synchronised.");
            }
            break;
        default:
            break;
    }
}

std::string CSMLTypeToXObjects::GetText() const {
    return JoinTypeNames(m_types);
}

// The separator goes before each name but the first, so one type gives its bare name and an empty
// list gives an empty text.
std::string JoinTypeNames(const std::vector<int32_t>& types) {
    std::string text;
    for (size_t i = 0; i < types.size(); ++i) {
        if (i > 0) {
            text += " and ";
        }
        text += GetSyncTypeName(types[i]);
    }
    return text;
}

int32_t SmlTypeFromObjectType(int32_t objectType) {
    switch (objectType) {
        case XCARD:
            return SML_TYPE_CONTACTS;
        case XTODO:
        case XEVENT:
            return SML_TYPE_CALENDAR;
        case XNOTE:
            return SML_TYPE_NOTES;
        case XMAIL:
            return SML_TYPE_MAIL;
        default:
            break;
    }
    // A value that is already a SyncML type passes through unchanged. The range test relies on
    // contacts being the lowest of these constants and mail the highest.
    if (objectType >= SML_TYPE_CONTACTS && objectType <= SML_TYPE_MAIL) {
        return objectType;
    }
    return SML_TYPE_NONE;
}

}  // namespace halyard
