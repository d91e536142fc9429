/*
 * Carries one side of a synchronisation, device or PIM, between an item store and the sync engine.
 * Attach hands the engine a sink, through which its calls arrive here, are applied to the store
 * and are answered with a status. In the other direction StoreChange reads changes from the store,
 * and Transfer serialises and sends them in batches. Both directions share m_failed, which
 * EndStoreSession reads to choose between Commit and Discard. Add also fills m_added, which
 * MapAddedLuids sends to the engine, so ResetSession belongs before a session's first call and
 * EndStoreSession after its last.
 */
#include "connect/RoleCore.h"

#include <cstdio>
#include <ctime>

#include "client/HalyardClient.h"
#include "connect/ItemLabel.h"
#include "connect/SyncDatabases.h"
#include "platform/Clock.h"
#include "toolbox/SyncMLStatus.h"
#include "toolbox/XObject.h"
#include "toolbox/XObjectCapabilities.h"
#include "toolbox/XSerialization.h"
#include "toolbox/XUtils.h"

namespace halyard::connect {

// The formatted text takes 19 characters and a terminator, so it fits the 32-byte buffer.
// localtime_r fills the caller's own struct instead of the C library's shared one.
std::string LocalTimeText() {
    const std::time_t now = Clock().Now();
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// The sink the engine object holds: forwards the engine's calls to the role while the role
// lives, and answers E_UNEXPECTED after it has gone.
class RoleSink final : public ISyncDevice2 {
public:
    explicit RoleSink(RoleCore* role) : m_role(role) {}
    // Needed because the sink is shared with the engine and can outlive the role; from here on no
    // call reaches the role's memory.
    void Detach() { m_role = nullptr; }

    // The pattern of all the forwards below: after Detach the call returns E_UNEXPECTED and leaves
    // the output arguments unwritten, so a caller must look at the HRESULT before it reads the
    // status.
    HRESULT GetDeviceName(int32_t s, Text* n, int32_t t, int32_t* st) override {
        return m_role ? m_role->GetDeviceName(s, n, t, st) : E_UNEXPECTED;
    }
    HRESULT Add(int32_t s, int32_t t, const Blob& b, int32_t* st) override {
        return m_role ? m_role->Add(s, t, b, st) : E_UNEXPECTED;
    }
    HRESULT Update(int32_t s, int32_t t, const Blob& b, int32_t* st) override {
        return m_role ? m_role->Update(s, t, b, st) : E_UNEXPECTED;
    }
    HRESULT Remove(int32_t s, int32_t t, const Text& l, int32_t* st) override {
        return m_role ? m_role->Remove(s, t, l, st) : E_UNEXPECTED;
    }
    HRESULT SyncReq(int32_t s, int32_t* st, int32_t t, const Text& y, const Text& c,
                    const Text& p) override {
        return m_role ? m_role->SyncReq(s, st, t, y, c, p) : E_UNEXPECTED;
    }
    HRESULT GetData(int32_t s, int32_t t, const Text& a, const Text& b, const Text& f,
                    const std::vector<Text>& l, int32_t* st) override {
        return m_role ? m_role->GetData(s, t, a, b, f, l, st) : E_UNEXPECTED;
    }
    HRESULT SyncDone(int32_t s, int32_t st) override {
        return m_role ? m_role->SyncDone(s, st) : E_UNEXPECTED;
    }
    HRESULT Get(int32_t s, const Text& l, int32_t t, Blob* b, int32_t* st) override {
        return m_role ? m_role->Get(s, l, t, b, st) : E_UNEXPECTED;
    }
    HRESULT RemoveAll(int32_t s, int32_t t, int32_t* st) override {
        return m_role ? m_role->RemoveAll(s, t, st) : E_UNEXPECTED;
    }
    HRESULT GetCapabilities(int32_t s, int32_t t, Blob* b, int32_t* st) override {
        return m_role ? m_role->GetCapabilities(s, t, b, st) : E_UNEXPECTED;
    }
    HRESULT AddDeviceId(int32_t s, const Text& d, int32_t* st) override {
        return m_role ? m_role->AddDeviceId(s, d, st) : E_UNEXPECTED;
    }
    HRESULT NotifyChanges(int32_t s, int32_t t, int32_t k, int32_t c) override {
        return m_role ? m_role->NotifyChanges(s, t, k, c) : E_UNEXPECTED;
    }

private:
    // Not owned; null once the role has detached.
    RoleCore* m_role;
};

// The cast matters because HRESULT is signed while %X takes an unsigned value. The result is ten
// characters, for example "0x8000FFFF", and fits the buffer with its terminator.
std::string HexText(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(hr));
    return text;
}

// Store and report are kept as references, so both must outlive the role.
RoleCore::RoleCore(ItemStore& store, SessionReport& report, bool device)
    : m_store(store), m_report(report), m_device(device) {}

RoleCore::~RoleCore() {
    // Detaching comes first, since the engine may keep its own reference to the sink after
    // m_engine is released. The sink is null when Attach failed before making it or was not
    // called.
    if (m_sink) {
        m_sink->Detach();
    }
    // The engine object may have come from the client's connection, so it is released before the
    // client.
    m_engine.reset();
    m_client.reset();
}

bool RoleCore::Attach(const std::string& busAddress) {
    std::unique_ptr<client::CHalyardClient> link;
    HRESULT hr = client::CHalyardClient::Connect(busAddress, &link);
    if (FAILED(hr)) {
        return Fail("cannot connect to the message bus (" + HexText(hr) + ")");
    }
    // The connection is kept in the role before the engine is created, because the engine object
    // is reached through it. A role attached directly to an engine object leaves m_client null.
    m_client = std::move(link);
    std::shared_ptr<client::CRemoteSyncEngine> engine;
    hr = m_client->CreateSyncEngine(&engine);
    if (FAILED(hr)) {
        return Fail("cannot create the engine's SyncEngine object (" + HexText(hr) +
                    "); is the service registered (halyardctl register)?");
    }
    return Attach(std::move(engine));
}

// Engine and sink are stored before the Advise2 call, so the sink is in place if the engine calls
// back during it. When Advise2 fails both stay set, and the destructor still detaches the sink.
bool RoleCore::Attach(std::shared_ptr<ISyncEngine> engine) {
    m_engine = std::move(engine);
    m_sink = std::make_shared<RoleSink>(this);
    uint32_t cookie = 0;
    // The role takes the engine's item calls in batches: one bus round trip for many items.
    const HRESULT hr = m_engine->Advise2(m_sink, ADVISE_ITEM_BATCHES, &cookie);
    if (FAILED(hr)) {
        return Fail("Advise failed (" + HexText(hr) + ")");
    }
    return true;
}

// The flag stays set until ResetSession, whatever succeeds afterwards. The constant false lets a
// caller report and leave in one statement, as Attach and Transfer do.
bool RoleCore::Fail(const std::string& message) {
    m_failed = true;
    m_report.Line("error: " + message);
    return false;
}

// When the store tolerates single failures, m_failed stays as it was, so EndStoreSession can still
// commit the items that did apply.
void RoleCore::ItemFailed(const std::string& message) {
    if (m_store.FailsSessionOnItemFailure()) {
        Fail(message);
    } else {
        m_report.Line("error: " + message);
    }
}

// Clearing m_added matters after a failed MapAddedLuids, which leaves its entries behind; they
// would otherwise be mapped again in the next session. The session id and the report's counts are
// not touched here.
void RoleCore::ResetSession() {
    m_failed = false;
    m_notKept = false;
    m_added.clear();
    m_sessionTypes.clear();
}

void RoleCore::EndStoreSession(const Text& did) {
    if (m_failed) {
        m_store.Discard(did);
        return;
    }
    // The set gives the types in ascending order without duplicates. With no types the list is
    // empty and Commit is still called.
    const std::vector<int32_t> types(m_sessionTypes.begin(), m_sessionTypes.end());
    if (!m_store.Commit(did, types)) {
        // A refused Commit leaves m_failed alone, so HasFailed stays false while Outcome gives
        // NOT_KEPT.
        m_notKept = true;
        m_report.Line("error: " + m_store.LastError());
    }
}

HRESULT RoleCore::GetDeviceName(int32_t, Text* deviceName, int32_t, int32_t* status) {
    *deviceName = m_store.GetNameFor(StoreDeviceId());
    *status = SML_STATUS_OK;
    return S_OK;
}

HRESULT RoleCore::GetCapabilities(int32_t, int32_t objectType, Blob* blob, int32_t* status) {
    std::unique_ptr<CXObjectCapabilities> caps = m_store.GetCapabilities(objectType);
    // A store without capabilities for the type is answered with a default object, so the engine
    // still receives a serialised blob and status OK.
    if (!caps) {
        caps = std::make_unique<CXObjectCapabilities>();
    }
    DoSerialize(*caps, *blob);
    *status = SML_STATUS_OK;
    return S_OK;
}

HRESULT RoleCore::Get(int32_t, const Text& luid, int32_t objectType, Blob* blob, int32_t* status) {
    // The engine asks the device for its copy of the last synchronisation.
    ItemState state = ItemState::UNCHANGED;
    std::unique_ptr<CXObject> item =
        m_store.ReadItem(StoreDeviceId(), objectType, luid,
                         m_device ? ItemVersion::LAST_SYNCED : ItemVersion::CURRENT, &state);
    // An item marked DELETED counts as missing even when the store returned content for it.
    if (!item || state == ItemState::DELETED) {
        m_report.Line("  Get " + TypeName(objectType) + " " + ToUtf8(luid) + ": no such item");
        *status = SML_STATUS_NOT_FOUND;
        // Unlike the failures in Add, Update and Remove, which return S_OK and put the error in
        // the status, a missing item also fails the call itself.
        return E_FAIL;
    }
    *blob = ItemBlob(*item, luid);
    *status = SML_STATUS_OK;
    return S_OK;
}

HRESULT RoleCore::Add(int32_t, int32_t objectType, const Blob& blob, int32_t* status) {
    std::unique_ptr<CXObject> x;
    // The order of the test matters: x is dereferenced only after it was read successfully. A
    // readable item of another type than the call names is refused too.
    if (!UndoSerialize(x, blob) || x->GetType() != objectType) {
        // Fail and not ItemFailed: an unreadable item ends the session as failed even when the
        // store tolerates single failures.
        Fail("the engine's Add carried an unreadable item");
        *status = SML_STATUS_FAILED;
        return S_OK;
    }
    // The engine's temporary LUID travels in the field of this role's own side. It may be empty,
    // and then there is nothing to map later.
    const Text provisional = m_device ? x->GetDeviceLuid() : x->GetPimLuid();
    Text luid;
    bool storeProvisional = false;
    if (!m_store.ApplyAdd(StoreDeviceId(), provisional, *x, luid, storeProvisional)) {
        ItemFailed("the store could not add " + TypeName(objectType) + " " + ItemLabel(*x) +
                   ": " + m_store.LastError());
        *status = SML_STATUS_FAILED;
        return S_OK;
    }
    m_report.Received("Add     " + TypeName(objectType) + " " + ItemLabel(*x) + " as " +
                      ToUtf8(luid) +
                      (provisional.empty() ? "" : " (engine's LUID " + ToUtf8(provisional) + ")"));
    // A provisional LUID of the store is mapped later by the store's owner.
    if (!provisional.empty() && !storeProvisional) {
        // Remembered until MapAddedLuids tells the engine which final LUID replaces the
        // provisional one.
        m_added.push_back({objectType, provisional, luid});
    }
    *status = SML_STATUS_ITEM_ADDED;
    return S_OK;
}

HRESULT RoleCore::Update(int32_t, int32_t objectType, const Blob& blob, int32_t* status) {
    std::unique_ptr<CXObject> x;
    if (!UndoSerialize(x, blob) || x->GetType() != objectType) {
        Fail("the engine's Update carried an unreadable item");
        *status = SML_STATUS_FAILED;
        return S_OK;
    }
    const Text luid = m_device ? x->GetDeviceLuid() : x->GetPimLuid();
    // UNKNOWN counts as success: the report notes that the item was kept as new, and the engine
    // gets status OK. Only FAILED leads to an error status.
    const ApplyResult result = m_store.ApplyUpdate(StoreDeviceId(), luid, *x);
    if (result == ApplyResult::FAILED) {
        ItemFailed("the store could not update " + TypeName(objectType) + " " + ToUtf8(luid) +
                   ": " + m_store.LastError());
        *status = SML_STATUS_FAILED;
        return S_OK;
    }
    m_report.Received(
        "Update  " + TypeName(objectType) + " " + ToUtf8(luid) + " " + ItemLabel(*x) +
        (result == ApplyResult::UNKNOWN ? " (unknown LUID: kept as a new item)" : ""));
    *status = SML_STATUS_OK;
    return S_OK;
}

HRESULT RoleCore::Remove(int32_t, int32_t objectType, const Text& luid, int32_t* status) {
    ItemState state = ItemState::UNCHANGED;
    // Read before the removal, because afterwards the store may no longer have the content that
    // the report line names. A null result only changes that line; the removal is tried all the
    // same.
    std::unique_ptr<CXObject> existing =
        m_store.ReadItem(StoreDeviceId(), objectType, luid, ItemVersion::CURRENT, &state);
    // Only FAILED is an error, so removing an item the store does not hold is answered with OK if
    // the store gives another result for it.
    const ApplyResult result = m_store.ApplyRemove(StoreDeviceId(), objectType, luid);
    if (result == ApplyResult::FAILED) {
        ItemFailed("the store could not remove " + TypeName(objectType) + " " + ToUtf8(luid) +
                   ": " + m_store.LastError());
        *status = SML_STATUS_FAILED;
        return S_OK;
    }
    m_report.Received("Remove  " + TypeName(objectType) + " " + ToUtf8(luid) +
                      (existing ? " " + ItemLabel(*existing) : " (not in the store)"));
    *status = SML_STATUS_OK;
    return S_OK;
}

HRESULT RoleCore::RemoveAll(int32_t, int32_t objectType, int32_t* status) {
    // Reported and counted before the store acts, so the line appears even when the removal fails.
    m_report.Received("RemoveAll " + TypeName(objectType));
    if (!m_store.ApplyRemoveAll(StoreDeviceId(), objectType)) {
        // This fails the session without asking FailsSessionOnItemFailure, since it concerns a
        // whole type and not a single item.
        Fail("the store could not remove every " + TypeName(objectType) + ": " +
             m_store.LastError());
        *status = SML_STATUS_FAILED;
        return S_OK;
    }
    *status = SML_STATUS_OK;
    return S_OK;
}

HRESULT RoleCore::NotifyChanges(int32_t, int32_t objectType, int32_t changeKind, int32_t count) {
    static const char* const kKinds[] = {"?", "add(s)", "update(s)", "remove(s)"};
    // A count of zero or less is accepted silently. A kind outside 1 to 3 falls back to index 0:
    // kind 2 prints "update(s)", kind 7 prints "?".
    if (count > 0) {
        m_report.Line("  announced " + std::to_string(count) + " " +
                      kKinds[changeKind >= 1 && changeKind <= 3 ? changeKind : 0] + " of " +
                      TypeName(objectType));
    }
    return S_OK;
}

// The LUID and origin are written into the caller's item, not into a copy, so they remain on it
// after the call. The LUID of the other side is left as it was.
Blob RoleCore::ItemBlob(CXObject& item, const Text& luid) const {
    item.SetUID(luid);
    if (m_device) {
        item.SetDeviceLuid(luid);
        item.SetOrigin(XORIGIN_DEVICE);
    } else {
        item.SetPimLuid(luid);
        item.SetOrigin(XORIGIN_PIM);
    }
    Blob blob;
    DoSerialize(item, blob);
    return blob;
}

OutgoingChange RoleCore::StoreChange(ChangeKind kind, int32_t objectType, const Text& luid) {
    OutgoingChange change;
    change.kind = kind;
    change.luid = luid;
    change.item = m_store.ReadItem(StoreDeviceId(), objectType, luid, ItemVersion::CURRENT);
    // The empty object gives a removal something to carry its LUID when the store has no content
    // left. Transfer relies on each change having an item.
    if (!change.item) {
        change.item = CreateXObject(objectType);
    }
    return change;
}

bool RoleCore::Transfer(std::vector<OutgoingChange>& changes) {
    // Each run of changes of one kind goes in one batch call (which the client library splits
    // under the bus's size limit); the engine handles a batch exactly as the per-item calls.
    for (size_t begin = 0; begin < changes.size();) {
        // A batch ends where the kind changes or at kBatchItems, so the order of the changes is
        // kept. For example, 7000 adds followed by 10 updates go out as batches of 5000, 2000 and
        // 10. At least one change is taken each time, so the outer loop moves on.
        const ChangeKind kind = changes[begin].kind;
        size_t end = begin;
        std::vector<Blob> blobs;
        while (end < changes.size() && changes[end].kind == kind && blobs.size() < kBatchItems) {
            blobs.push_back(ItemBlob(*changes[end].item, changes[end].luid));
            ++end;
        }
        std::vector<int32_t> statuses(blobs.size(), SML_STATUS_OK);
        std::vector<HRESULT> results;
        // These starting values are those of a removal, which is why the REMOVE case below sets
        // only hr.
        const char* method = "Remove";
        int32_t expected = SML_STATUS_OK;
        HRESULT hr = E_FAIL;
        switch (kind) {
            case ChangeKind::ADD:
                method = "Add";
                // For a device's add both 201 and 200 pass the check below; for the other calls
                // only 200 does.
                expected = m_device ? SML_STATUS_ITEM_ADDED : SML_STATUS_OK;
                hr = m_engine->AddBatch(m_session, blobs, statuses, results);
                break;
            case ChangeKind::UPDATE:
                method = "Update";
                hr = m_engine->UpdateBatch(m_session, blobs, statuses, results);
                break;
            case ChangeKind::REMOVE:
                hr = m_engine->RemoveBatch(m_session, blobs, statuses, results);
                break;
        }
        const std::string name(method);
        std::string failure;
        for (size_t i = begin; i < end; ++i) {
            OutgoingChange& change = changes[i];
            // An item without a result of its own takes the result of the whole call, so a call
            // that failed before giving item results marks its items as failed.
            change.hr = i - begin < results.size() ? results[i - begin] : hr;
            change.status = statuses[i - begin];
            // Pads the method name to eight columns: "Add" gets five spaces, "Update" two. The
            // subtraction is unsigned, so a name must not exceed eight characters.
            m_report.Sent(name + std::string(8 - name.size(), ' ') +
                          TypeName(change.item->GetType()) + " " + ToUtf8(change.luid) + " " +
                          ItemLabel(*change.item) + " -> " + std::to_string(change.status));
            // Only the first failure is kept for the message, but the loop goes on, so each item
            // of the batch gets its answer and its report line.
            if (failure.empty() && (FAILED(change.hr) || (change.status != expected &&
                                                          change.status != SML_STATUS_OK))) {
                failure = name + " of " + ToUtf8(change.luid) + " failed: " + HexText(change.hr) +
                          ", status " + std::to_string(change.status);
            }
        }
        // Covers a call that failed as a whole although none of its items showed a failure.
        if (failure.empty() && FAILED(hr)) {
            failure = name + " failed: " + HexText(hr);
        }
        if (!failure.empty()) {
            // Batches already sent are not taken back; the later changes are not sent and keep
            // their initial hr and status.
            return Fail(failure);
        }
        begin = end;
    }
    return true;
}

bool RoleCore::MapAddedLuids(const Text& did, bool bySmlType) {
    // The engine keeps serving while MapLUID runs, so an Add nested in it may append to
    // m_added: each batch (of one object type) is a copy, and the items added meanwhile go in a
    // later batch.
    const auto typeOf = [bySmlType](const AddedItem& added) {
        // With bySmlType, XTODO and XEVENT both become database 102, so neighbouring entries of
        // the two share a batch; without it they are sent separately.
        return bySmlType ? DatabaseOfType(added.type) : added.type;
    };
    // The size is read again on each round, which is how entries appended during a call are picked
    // up. An index stays valid when the vector grows, where an iterator or reference might not.
    for (size_t next = 0; next < m_added.size();) {
        const int32_t type = typeOf(m_added[next]);
        std::vector<AddedItem> part;
        std::vector<Text> olds;
        std::vector<Text> news;
        for (; next < m_added.size() && typeOf(m_added[next]) == type && part.size() < kBatchItems;
             ++next) {
            part.push_back(m_added[next]);
            olds.push_back(part.back().provisional);
            news.push_back(part.back().luid);
        }
        std::vector<int32_t> statuses(part.size(), SML_STATUS_OK);
        std::vector<HRESULT> results;
        const HRESULT hr =
            m_engine->MapLUIDBatch(m_session, did, type, olds, news, statuses, results);
        for (size_t i = 0; i < part.size(); ++i) {
            m_report.Line("  sent      MapLUID " + TypeName(part[i].type) + " " +
                          ToUtf8(part[i].provisional) + " -> " + ToUtf8(part[i].luid) + " -> " +
                          std::to_string(statuses[i]));
            // As in Transfer, an item without its own result takes that of the call. Here the
            // first failed item ends the loop, so the items after it get no report line.
            const HRESULT itemResult = i < results.size() ? results[i] : hr;
            if (FAILED(itemResult)) {
                return Fail("MapLUID of " + ToUtf8(part[i].provisional) +
                            " failed: " + HexText(itemResult));
            }
        }
        if (FAILED(hr)) {
            return Fail("MapLUID failed: " + HexText(hr));
        }
    }
    // Reached only when all batches succeeded, so a second call in the same session does not map
    // these items again. After a failure the list stays until ResetSession.
    m_added.clear();
    return true;
}

}  // namespace halyard::connect
