/*
 * Makes outgoing D-Bus calls wait by running the thread's main context, and keeps released objects
 * until no incoming call is being dispatched. The two depths, the hook and the deferred list are
 * thread-local, so a hook set on one thread is not seen by waits on another.
 */
#include "service/NestedCall.h"

#include <utility>
#include <vector>

namespace halyard::bus {

namespace {

struct ThreadState {
    int waitDepth = 0;
    int dispatchDepth = 0;
    std::function<void()> waitEndedHook;
    std::vector<std::shared_ptr<void>> deferred;
};

ThreadState& State() {
    thread_local ThreadState state;
    return state;
}

struct PendingCall {
    GVariant* reply = nullptr;
    GError* error = nullptr;
    bool done = false;
};

void OnReply(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<PendingCall*>(data);
    pending->reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &pending->error);
    pending->done = true;
}

}  // namespace

CallResult CallAndWait(GDBusConnection* connection, const char* destination, const char* path,
                       const char* interfaceName, const char* method, GVariant* params,
                       const GVariantType* replyType, GDBusCallFlags flags, int timeoutMs,
                       GCancellable* cancellable) {
    GMainContextPtr context(g_main_context_ref_thread_default());
    PendingCall pending;
    ThreadState& state = State();
    ++state.waitDepth;
    g_dbus_connection_call(connection, destination, path, interfaceName, method, params, replyType,
                           flags, timeoutMs, cancellable, OnReply, &pending);
    // OnReply writes into pending on this stack frame, so the loop may end only once it has run,
    // for a timeout or a cancellation too.
    while (!pending.done) {
        g_main_context_iteration(context.get(), TRUE);
    }
    --state.waitDepth;
    // A call served during a wait may itself wait: the depth then goes 1, 2, 1, 0, and the hook
    // runs only at 0.
    if (state.waitDepth == 0 && state.waitEndedHook) {
        state.waitEndedHook();
    }
    CallResult result;
    result.reply.reset(pending.reply);
    result.error.reset(pending.error);
    return result;
}

int NestedWaitDepth() {
    return State().waitDepth;
}

void SetOutermostWaitEndedHook(std::function<void()> hook) {
    State().waitEndedHook = std::move(hook);
}

DispatchScope::DispatchScope() {
    ++State().dispatchDepth;
}

DispatchScope::~DispatchScope() {
    ThreadState& state = State();
    if (--state.dispatchDepth == 0) {
        // Destroying one object may release others; take the list in rounds until it stays
        // empty.
        while (!state.deferred.empty()) {
            std::vector<std::shared_ptr<void>> doomed;
            doomed.swap(state.deferred);
            // With the depth raised, a destructor that calls DeferRelease adds to the list for the
            // next round instead of destroying at once. The swap keeps that list apart from the
            // one being cleared.
            ++state.dispatchDepth;
            doomed.clear();
            --state.dispatchDepth;
        }
    }
}

int DispatchDepth() {
    return State().dispatchDepth;
}

void DeferRelease(std::shared_ptr<void> object) {
    ThreadState& state = State();
    if (state.dispatchDepth == 0) {
        object.reset();
        return;
    }
    state.deferred.push_back(std::move(object));
}

}  // namespace halyard::bus
