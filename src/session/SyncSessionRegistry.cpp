#include "session/SyncSessionRegistry.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include "infra/Logger.h"
#include "session/SyncDeviceProxy.h"

namespace halyard {

namespace {
constexpr const char* kCategory = "engine.syncsessionregistry";

// Every SyncEngine object holds the registry it attached to, and every running operation holds
// the one it works with; the registry ends with the last of them.
std::weak_ptr<CSyncSessionRegistry> g_registry;
// The id of the most recently created session in this process run.
int32_t g_sessionCounter = 0;
}  // namespace

std::shared_ptr<CSyncSessionRegistry> CSyncSessionRegistry::Get() {
    std::shared_ptr<CSyncSessionRegistry> registry = g_registry.lock();
    if (!registry) {
        registry.reset(new CSyncSessionRegistry());
        g_registry = registry;
    }
    return registry;
}

std::shared_ptr<CSyncSessionRegistry> CSyncSessionRegistry::Peek() {
    return g_registry.lock();
}

void CSyncSessionRegistry::Destroy() {
    std::shared_ptr<CSyncSessionRegistry> registry = g_registry.lock();
    g_registry.reset();
    if (registry) {
        std::map<int32_t, std::shared_ptr<CSyncSession>> sessions;
        sessions.swap(registry->m_sessions);
    }
}

void CSyncSessionRegistry::ResetSessionCounterForTests() {
    g_sessionCounter = 0;
}

CSyncSessionRegistry::~CSyncSessionRegistry() {
    std::map<int32_t, std::shared_ptr<CSyncSession>> sessions;
    sessions.swap(m_sessions);
    sessions.clear();
}

void CSyncSessionRegistry::AttachSyncDevice(const std::shared_ptr<CSyncDeviceProxy>& sinkPoint) {
    m_sinkPoints.push_back(sinkPoint);
    m_sinkPointIds.push_back(sinkPoint.get());
    m_sinkPointOrder.push_back(m_nextAttachOrder++);
}

void CSyncSessionRegistry::DetachSyncDevice(const CSyncDeviceProxy* sinkPoint) {
    for (size_t i = 0; i < m_sinkPointIds.size(); ++i) {
        if (m_sinkPointIds[i] == sinkPoint) {
            m_sinkPointIds.erase(m_sinkPointIds.begin() + static_cast<std::ptrdiff_t>(i));
            m_sinkPoints.erase(m_sinkPoints.begin() + static_cast<std::ptrdiff_t>(i));
            m_sinkPointOrder.erase(m_sinkPointOrder.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    if (sinkPoint == m_deviceProxyId) {
        m_deviceProxy.reset();
        m_deviceProxyId = nullptr;
    }
    const bool wasPim = sinkPoint == m_pimProxyId;
    if (wasPim) {
        m_pimProxy.reset();
        m_pimProxyId = nullptr;
        m_pimProxyVacant = true;
        m_vacantFrom = m_nextAttachOrder;
    }
    m_deviceClients.erase(sinkPoint);
    // The sessions this client took part in end now (the engine's session layer above does it).
    if (m_events.clientGone) {
        const std::shared_ptr<CSyncSessionRegistry> self = shared_from_this();
        m_events.clientGone(*this, sinkPoint, wasPim);
    }
    // With the last sink point gone the registry ends as soon as the detaching object and the
    // running operations have released it.
}

void CSyncSessionRegistry::SetSessionEvents(SessionEvents events) {
    m_events = std::move(events);
}

std::shared_ptr<CSyncSession> CSyncSessionRegistry::GetOpenSession() const {
    return m_sessions.empty() ? nullptr : m_sessions.begin()->second;
}

bool CSyncSessionRegistry::WasIssued(int32_t sessionId) {
    return sessionId > 0 && sessionId <= g_sessionCounter;
}

CSyncSessionRegistry::ChangeScope::ChangeScope(CSyncSessionRegistry& registry)
    : m_registry(registry.shared_from_this()) {
    ++m_registry->m_changes;
}

CSyncSessionRegistry::ChangeScope::~ChangeScope() {
    --m_registry->m_changes;
}

std::vector<std::shared_ptr<CSyncSession>> CSyncSessionRegistry::GetSessions() const {
    std::vector<std::shared_ptr<CSyncSession>> sessions;
    for (const auto& [id, session] : m_sessions) {
        sessions.push_back(session);
    }
    return sessions;
}

void CSyncSessionRegistry::OnCallOutTimedOut(int32_t sessionId) {
    if (m_events.callOutTimedOut) {
        const std::shared_ptr<CSyncSessionRegistry> self = shared_from_this();
        m_events.callOutTimedOut(*this, sessionId);
    }
}

void CSyncSessionRegistry::MarkDeviceClient(const CSyncDeviceProxy* sinkPoint) {
    m_deviceClients.insert(sinkPoint);
}

std::shared_ptr<CSyncSession> CSyncSessionRegistry::CreateSession(const SessionFactory& make) {
    // Ids stay positive; after the largest one the count starts again at 1.
    g_sessionCounter =
        g_sessionCounter == std::numeric_limits<int32_t>::max() ? 1 : g_sessionCounter + 1;
    const int32_t id = g_sessionCounter;
    std::shared_ptr<CSyncSession> session;
    try {
        session = make(id, weak_from_this());
    } catch (const std::bad_alloc&) {
        log::Error(kCategory, "Could not create session %d", id);
        return nullptr;
    }
    if (!session) {
        return nullptr;
    }
    m_sessions[id] = session;
    return session;
}

std::shared_ptr<CSyncSession> CSyncSessionRegistry::FindSession(int32_t sessionId) const {
    const auto it = m_sessions.find(sessionId);
    return it == m_sessions.end() ? nullptr : it->second;
}

void CSyncSessionRegistry::RemoveSession(int32_t sessionId) {
    const auto it = m_sessions.find(sessionId);
    if (it == m_sessions.end()) {
        return;
    }
    // Erased before the last reference goes, so that a destructor reaching the map sees it
    // without this session.
    std::shared_ptr<CSyncSession> session = std::move(it->second);
    m_sessions.erase(it);
}

void CSyncSessionRegistry::SetDeviceProxy(const std::shared_ptr<CSyncDeviceProxy>& sinkPoint) {
    m_deviceProxy = sinkPoint;
    m_deviceProxyId = sinkPoint.get();
}

std::shared_ptr<CSyncDeviceProxy> CSyncSessionRegistry::GetDeviceProxy() const {
    return m_deviceProxy.lock();
}

std::shared_ptr<CSyncDeviceProxy> CSyncSessionRegistry::GetPimProxy() {
    if (!m_pimProxyId) {
        uint64_t earliest = 0;
        for (size_t i = 0; i < m_sinkPoints.size(); ++i) {
            if (m_pimProxyVacant && m_sinkPointOrder[i] < m_vacantFrom) {
                continue;  // was there when the PIM's sink point detached
            }
            std::shared_ptr<CSyncDeviceProxy> entry = m_sinkPoints[i].lock();
            if (!entry || entry.get() == m_deviceProxyId || m_deviceClients.count(entry.get()) ||
                entry->GetAdviseOrder() == 0) {
                continue;  // a device client's, or an object without a sink
            }
            if (!m_pimProxyId || entry->GetAdviseOrder() < earliest) {
                earliest = entry->GetAdviseOrder();
                m_pimProxy = entry;
                m_pimProxyId = entry.get();
            }
        }
        if (m_pimProxyId) {
            m_pimProxyVacant = false;
        }
    }
    return m_pimProxy.lock();
}

}  // namespace halyard
