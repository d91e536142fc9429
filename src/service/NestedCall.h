// The apartment rule of the engine and its clients: one thread, and every outgoing call is an
// asynchronous GDBus call plus iterating the thread's main context until the reply arrives, so
// that calls coming in meanwhile (from the same peer or another one) are served and may re-enter.
//
// Objects that a nested call releases must outlive the outer call that still uses them: they are
// handed to DeferRelease and destroyed once no incoming call is being dispatched any more.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>

#include "service/GLibPtr.h"

namespace halyard::bus {

// Timeout meaning "no time limit" for CallAndWait.
inline constexpr int kNoTimeout = G_MAXINT;

struct CallResult {
    GVariantPtr reply;  // the reply's body when the call succeeded
    GErrorPtr error;    // set when it failed
    bool ok() const { return error == nullptr; }
};

// Calls `method` of `interfaceName` at `path` on `destination` and waits for the reply while the
// thread-default main context keeps dispatching. `params` may be floating; it is consumed.
// `replyType` is checked by GDBus (a mismatching reply fails with an error). `timeoutMs` is in
// milliseconds, kNoTimeout for none. A triggered `cancellable` ends the wait with an error.
// REQUIRES: called on the thread that owns the thread-default main context.
CallResult CallAndWait(GDBusConnection* connection, const char* destination, const char* path,
                       const char* interfaceName, const char* method, GVariant* params,
                       const GVariantType* replyType, GDBusCallFlags flags, int timeoutMs,
                       GCancellable* cancellable = nullptr);

// The number of CallAndWait waits running on this thread (0 outside any wait).
int NestedWaitDepth();
// Called on the thread each time its outermost wait has ended (the depth is back at 0).
void SetOutermostWaitEndedHook(std::function<void()> hook);

// Marks the dispatch of one incoming call for its whole lifetime. While any is alive, objects
// handed to DeferRelease are kept; the last one to end destroys them.
class DispatchScope {
public:
    DispatchScope();
    ~DispatchScope();
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;
};
// The number of incoming calls being dispatched on this thread.
int DispatchDepth();
// Drops the caller's reference to `object`: at once when no call is being dispatched, else when
// the outermost dispatch ends.
void DeferRelease(std::shared_ptr<void> object);

}  // namespace halyard::bus
