// Named system-wide lock: an flock on "<runtime folder>/<name>.lock" (see folders::RuntimeFolder),
// shared by every process of this user that uses the same name, released by the kernel if the
// holder dies. Re-entrant for the thread that holds it: each Lock needs its Unlock.
//
// All NamedLock objects of one process with the same name share one state, so two objects for the
// same name exclude each other across threads and never deadlock the holding thread.
// When the lock file cannot be created or locked the lock still excludes the threads of this
// process; it never fails its caller.
#pragma once

#include <memory>
#include <string>

namespace halyard {

class NamedLock {
public:
    explicit NamedLock(const std::string& name);
    ~NamedLock();
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    // Waits without time limit.
    void Lock();
    // Takes the lock if no other thread or process holds it. True when taken.
    bool TryLock();
    // REQUIRES: the calling thread holds the lock.
    void Unlock();

    const std::string& Name() const;
    // The lock file's path; empty when only the in-process part is in use.
    std::string FilePath() const;

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

// Holds a NamedLock for a scope.
class NamedLockGuard {
public:
    explicit NamedLockGuard(NamedLock& lock) : m_lock(lock) { m_lock.Lock(); }
    ~NamedLockGuard() { m_lock.Unlock(); }
    NamedLockGuard(const NamedLockGuard&) = delete;
    NamedLockGuard& operator=(const NamedLockGuard&) = delete;

private:
    NamedLock& m_lock;
};

}  // namespace halyard
