/*
 * Collects the changes of each object type and runs the phases of a sync session over all types.
 * Items from the device, the PIM and the last sync are moved into the behaviour's transaction
 * manager, whose containers the filters, the output transformation and the send phase then work
 * on. CBehaviourMap owns one behaviour per type and walks them for each phase; some phases combine
 * the results, others only log a failure and carry on. Session settings can be absent for a type,
 * which makes its filters pass and leaves its sent removals unmarked.
 */
#include "sync/SyncBehaviourContainer.h"

#include <utility>

#include "infra/Logger.h"
#include "session/SyncSessionContext.h"
#include "session/SyncSettings.h"
#include "settings/SyncSessionSettings.h"
#include "toolbox/XObject.h"

namespace halyard {

namespace {
constexpr const char* kCategory = "engine.syncsession.syncbehaviourcontainer";
constexpr const char* kMapCategory = "engine.syncsession.mapbehaviour";
}  // namespace

// --- CSyncBehaviour ---

CSyncBehaviour::CSyncBehaviour(CSyncSessionContext* context, int32_t objectType)
    : m_objectType(objectType), m_fullSync(context->IsFullSync(objectType)), m_context(context) {
    // The context must be present and must outlive the behaviour, which keeps the bare pointer.
    // The full-sync flag, full-sync type and conflict rule are copies taken now; later changes in
    // the context reach them through Renegotiate.
    FunctionTracer trace(kCategory, "CSyncBehaviour");
    m_fullSyncType = context->GetSettings().GetFullSyncType();
    m_conflictRes = context->GetSettings().GetConflictResolution();
    m_sessionSettings = CreateSyncSettings(objectType, context);
    m_transMgr = std::make_unique<CTransactionManager>(context);
}

// Reads again what the constructor copied and builds new session settings from it. The transaction
// manager is left alone, so items collected before the call are kept.
void CSyncBehaviour::Renegotiate() {
    FunctionTracer trace(kCategory, "Renegotiate");
    m_fullSync = m_context->IsFullSync(m_objectType);
    m_fullSyncType = m_context->GetSettings().GetFullSyncType();
    m_conflictRes = m_context->GetSettings().GetConflictResolution();
    m_sessionSettings = CreateSyncSettings(m_objectType, m_context);
}

CSyncBehaviour::~CSyncBehaviour() {
    FunctionTracer trace(kCategory, "~CSyncBehaviour");
    // The explicit resets fix the order of release, whatever the order in which the members are
    // declared.
    m_pblLuid.reset();
    m_sessionSettings.reset();
    m_transMgr.reset();
}

void CSyncBehaviour::SetPIMName(const Text& name) {
    FunctionTracer trace(kCategory, "SetPIMName");
    log::Debug(kCategory, "SetPIMName(%s)", name);
    // The name is the key of the PIM's mapping rows, so it has to be set before removals are
    // marked, rows are written or MapLUID is called.
    m_pimName = name;
}

// Like the other intake methods below, this gives the item away: the caller's pointer is empty
// afterwards. The choice of method decides the origin and kind of change under which the manager
// files it.
void CSyncBehaviour::AddFromPim(std::unique_ptr<CXObject> item) {
    FunctionTracer trace(kCategory, "AddFromPim");
    m_transMgr->InsertAddFromPim(std::move(item));
}

void CSyncBehaviour::UpdateFromPim(std::unique_ptr<CXObject> item) {
    FunctionTracer trace(kCategory, "UpdateFromPim");
    m_transMgr->InsertUpdateFromPim(std::move(item));
}

void CSyncBehaviour::RemoveFromPim(std::unique_ptr<CXObject> item) {
    FunctionTracer trace(kCategory, "RemoveFromPim");
    m_transMgr->InsertRemoveFromPim(std::move(item));
}

void CSyncBehaviour::FailedItemFromPim(std::unique_ptr<CXObject> item) {
    FunctionTracer trace(kCategory, "FailedItemFromPim");
    m_transMgr->InsertFailedItemFromPim(std::move(item));
}

void CSyncBehaviour::AddFromDevice(std::unique_ptr<CXObject> item) {
    FunctionTracer trace(kCategory, "AddFromDevice");
    m_transMgr->InsertAddFromDevice(std::move(item));
}

void CSyncBehaviour::UpdateFromDevice(std::unique_ptr<CXObject> item) {
    FunctionTracer trace(kCategory, "UpdateFromDevice");
    m_transMgr->InsertUpdateFromDevice(std::move(item));
}

void CSyncBehaviour::RemoveFromDevice(std::unique_ptr<CXObject> item) {
    FunctionTracer trace(kCategory, "RemoveFromDevice");
    m_transMgr->InsertRemoveFromDevice(std::move(item));
}

void CSyncBehaviour::FailedItemFromDevice(std::unique_ptr<CXObject> item) {
    FunctionTracer trace(kCategory, "FailedItemFromDevice");
    m_transMgr->InsertFailedItemFromDevice(std::move(item));
}

void CSyncBehaviour::ItemFromLastSync(std::unique_ptr<CXObject> item) {
    FunctionTracer trace(kCategory, "ItemFromLastSync");
    m_transMgr->InsertItemFromLastSync(std::move(item));
}

bool CSyncBehaviour::ApplyPreSynchronisationFilters() {
    FunctionTracer trace(kCategory, "ApplyPreSynchronisationFilters");
    // A type without session settings has nothing to filter and counts as a success, so it does
    // not turn the map's combined result false.
    return !m_sessionSettings ||
           m_sessionSettings->ApplyPreSynchronisationFilters(*m_transMgr, *m_context);
}

bool CSyncBehaviour::ApplyPostSynchronisationFilters() {
    FunctionTracer trace(kCategory, "ApplyPostSynchronisationFilters");
    return !m_sessionSettings ||
           m_sessionSettings->ApplyPostSynchronisationFilters(*m_transMgr, *m_context);
}

bool CSyncBehaviour::TransformOutputItemsBeforeSendOperation() {
    FunctionTracer trace(kCategory, "TransformOutputItemsBeforeSendOperation");
    return m_transMgr->TransformOutputItems();
}

// Only logs; the phase number picks the containers and the wording. 3 shows the input before
// synchronising, 1 and 2 the output around the filters, 0 the output about to be sent and 4 what
// is left afterwards. Other numbers log nothing.
void CSyncBehaviour::LogInternalStatus(int32_t phase) {
    const char* type = GetSyncTypeName(m_objectType);
    CTransactionManager& tm = *m_transMgr;
    // Pairs the four texts with the four containers by position, and each text must take the count
    // first and the type name second.
    auto counts = [&](const char* const lines[4], CObjectContainer& a, CObjectContainer& b,
                      CObjectContainer& c, CObjectContainer& d) {
        log::Debug(kCategory, lines[0], a.GetCount(), type);
        log::Debug(kCategory, lines[1], b.GetCount(), type);
        log::Debug(kCategory, lines[2], c.GetCount(), type);
        log::Debug(kCategory, lines[3], d.GetCount(), type);
    };
    switch (phase) {
        case 3: {
            static const char* const lines[4] = {
                "Will synchronise %d add/updates from device for %s",
                "Will synchronise %d removes from device for %s",
                "Will synchronise %d add/updates from pim for %s",
                "Will synchronise %d removes from pim for %s"};
            counts(lines, tm.GetUpdatedFromDevice(), tm.GetRemovedFromDevice(),
                   tm.GetUpdatedFromPim_Data(), tm.GetRemovedFromPim());
            break;
        }
        case 1: {
            static const char* const lines[4] = {"Will filter %d add/updates to device for %s",
                                                 "Will filter %d removes to device for %s",
                                                 "Will filter %d add/updates to pim for %s",
                                                 "Will filter %d removes to pim for %s"};
            counts(lines, tm.GetUpdatesToDevice(), tm.GetRemovesToDevice(), tm.GetUpdatesToPim(),
                   tm.GetRemovesToPim());
            break;
        }
        case 2: {
            static const char* const lines[4] = {"After filter %d add/updates to device for %s",
                                                 "After filter %d removes to device for %s",
                                                 "After filter %d add/updates to pim for %s",
                                                 "After filter %d removes to pim for %s"};
            counts(lines, tm.GetUpdatesToDevice(), tm.GetRemovesToDevice(), tm.GetUpdatesToPim(),
                   tm.GetRemovesToPim());
            break;
        }
        case 0: {
            static const char* const lines[4] = {"Will send %d add/updates to device for %s",
                                                 "Will send %d removes to device for %s",
                                                 "Will send %d add/updates to pim for %s",
                                                 "Will send %d removes to pim for %s"};
            counts(lines, tm.GetUpdatesToDevice(), tm.GetRemovesToDevice(), tm.GetUpdatesToPim(),
                   tm.GetRemovesToPim());
            break;
        }
        case 4:
            log::Debug(kCategory,
                       "Input list for type %s from device contains %d entries after send.", type,
                       tm.GetUpdatedFromDevice().GetCount());
            log::Debug(kCategory,
                       "Input list for type %s from pim contains %d entries in luid list and %d "
                       "entries in datacompare after send.",
                       type, tm.GetUpdatedFromPim_Luid().GetCount(),
                       tm.GetUpdatedFromPim_Data().GetCount());
            // The two output lines have the same wording: the first is for the device, the second
            // for the PIM. SendItems removes what it handles, so a count above zero means that
            // entries were not reached.
            log::Debug(kCategory, "Output list for type %s contains %d entries after send.", type,
                       tm.GetUpdatesToDevice().GetCount());
            log::Debug(kCategory, "Output list for type %s contains %d entries after send.", type,
                       tm.GetUpdatesToPim().GetCount());
            break;
        default:
            break;
    }
}

// --- CBehaviourMap ---

CBehaviourMap::CBehaviourMap() = default;

CBehaviourMap::~CBehaviourMap() = default;

// The first behaviour for a type stays. A second one is refused with false and destroyed, as the
// map has already taken it over from the caller. The pointer must not be null.
bool CBehaviourMap::Add(std::unique_ptr<CSyncBehaviour> behaviour) {
    const int32_t type = behaviour->GetObjectType();
    if (m_behaviours.count(type) != 0) {
        return false;
    }
    m_behaviours.emplace(type, std::move(behaviour));
    return true;
}

// Null means that the type takes no part in this session. The map keeps ownership of the result.
CSyncBehaviour* CBehaviourMap::Lookup(int32_t objectType) const {
    const auto it = m_behaviours.find(objectType);
    return it == m_behaviours.end() ? nullptr : it->second.get();
}

// The pointers are borrowed and stay valid only while the map holds the behaviours. The order is
// that of the container, so code that needs a fixed order of types uses its own list, as the send
// phase does.
std::vector<CSyncBehaviour*> CBehaviourMap::GetBehaviours() const {
    std::vector<CSyncBehaviour*> behaviours;
    behaviours.reserve(m_behaviours.size());
    for (const auto& [type, behaviour] : m_behaviours) {
        behaviours.push_back(behaviour.get());
    }
    return behaviours;
}

// A type that fails is logged and does not hold up the others; the result is true regardless, so
// callers learn of a failure only from the log.
bool CBehaviourMap::DoPreSynchronizationOperations() {
    FunctionTracer trace(kMapCategory, "DoPreSynchronizationOperations");
    for (CSyncBehaviour* behaviour : GetBehaviours()) {
        if (!behaviour->DoPreSynchronizationOperations()) {
            log::Error(kMapCategory, "Failed to DoPreSynchronizationOperations for type %s",
                       GetSyncTypeName(behaviour->GetObjectType()));
        }
    }
    return true;
}

bool CBehaviourMap::ApplyPreSynchronisationFilters() {
    FunctionTracer trace(kMapCategory, "ApplyPreSynchronisationFilters");
    bool ok = true;
    for (CSyncBehaviour* behaviour : GetBehaviours()) {
        // The call stands to the left of the &&, so the filters run for every type even after one
        // has failed. With the operands swapped, the first false would skip the remaining types.
        ok = behaviour->ApplyPreSynchronisationFilters() && ok;
    }
    return ok;
}

// Works like the preparation phase: failures are logged per type and the result stays true.
bool CBehaviourMap::PerformSynchronisation() {
    FunctionTracer trace(kMapCategory, "PerformSynchronisation");
    for (CSyncBehaviour* behaviour : GetBehaviours()) {
        if (!behaviour->PerformSynchronisation()) {
            log::Error(kMapCategory, "Failed to synchronise objects for type %s",
                       GetSyncTypeName(behaviour->GetObjectType()));
        }
    }
    return true;
}

bool CBehaviourMap::ApplyPostSynchronisationFilters() {
    FunctionTracer trace(kMapCategory, "ApplyPostSynchronisationFilters");
    bool ok = true;
    for (CSyncBehaviour* behaviour : GetBehaviours()) {
        // The call comes first here as well, so that one type's failure does not leave the others
        // unfiltered before the send.
        ok = behaviour->ApplyPostSynchronisationFilters() && ok;
    }
    return ok;
}

bool CBehaviourMap::TransformOutputItemsBeforeSendOperation() {
    FunctionTracer trace(kMapCategory, "TransformOutputItemsBeforeSendOperation");
    bool ok = true;
    for (CSyncBehaviour* behaviour : GetBehaviours()) {
        // Each type's output is transformed even if an earlier one failed; the combined result is
        // false if any of them did.
        ok = behaviour->TransformOutputItemsBeforeSendOperation() && ok;
    }
    return ok;
}

void CBehaviourMap::LogInternalStatus(int32_t phase) {
    for (CSyncBehaviour* behaviour : GetBehaviours()) {
        behaviour->LogInternalStatus(phase);
    }
}

void CBehaviourMap::ForgetSentRemovals() {
    FunctionTracer trace(kMapCategory, "ForgetSentRemovals");
    for (CSyncBehaviour* behaviour : GetBehaviours()) {
        // Types without session settings are passed over, just as in MarkRemovalsAboutToBeSent, so
        // the same set of types is marked and later forgotten.
        if (behaviour->GetSessionSettings() != nullptr) {
            behaviour->ForgetSentRemovals();
        }
    }
}

// Belongs before ProcessSendOperations, because the marking reads the remove containers that
// sending empties.
void CBehaviourMap::MarkRemovalsAboutToBeSent() {
    FunctionTracer trace(kMapCategory, "MarkRemovalsAboutToBeSent");
    for (CSyncBehaviour* behaviour : GetBehaviours()) {
        if (behaviour->GetSessionSettings() != nullptr) {
            behaviour->MarkRemovalsAboutToBeSent();
        }
    }
}

void CBehaviourMap::ChangeFullSyncStatus(bool flag) {
    FunctionTracer trace(kMapCategory, "ChangeFullSyncStatus");
    for (CSyncBehaviour* behaviour : GetBehaviours()) {
        // Sets the flag in the session's settings for each type in the map. The behaviour's own
        // m_fullSync is a copy and is not written here; Renegotiate reads it again from the
        // context.
        behaviour->GetContext()->GetSettings().SetForceFullSync(behaviour->GetObjectType(), flag);
    }
}

}  // namespace halyard
