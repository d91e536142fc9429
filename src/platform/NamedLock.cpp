#include "platform/NamedLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/Folders.h"

namespace halyard {

// The state of one name in this process. `owner`/`count` say which thread holds the lock and how
// often; only the holding thread touches `fd`, so the file part needs no further guard.
struct NamedLock::Shared {
    std::string name;
    std::mutex mutex;
    std::condition_variable released;
    std::thread::id owner;
    int count = 0;
    int fd = -1;
    bool fileTried = false;
    std::string path;
};

namespace {

std::shared_ptr<NamedLock::Shared> SharedFor(const std::string& name) {
    static std::mutex registryMutex;
    static std::map<std::string, std::shared_ptr<NamedLock::Shared>> registry;
    std::lock_guard<std::mutex> guard(registryMutex);
    std::shared_ptr<NamedLock::Shared>& s = registry[name];
    if (!s) {
        s = std::make_shared<NamedLock::Shared>();
        s->name = name;
    }
    return s;
}

// Lock names may hold any character; the file name keeps letters, digits, "-", "_" and ".".
std::string FileNameFor(const std::string& name) {
    std::string file;
    for (char c : name) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '.';
        file += plain ? c : '_';
    }
    return file + ".lock";
}

// Opens the lock file once; a failure is not retried, so a broken folder costs one attempt.
void OpenFile(NamedLock::Shared& s) {
    if (s.fileTried) {
        return;
    }
    s.fileTried = true;
    std::string folder = folders::RuntimeFolder();
    if (folder.empty()) {
        return;
    }
    std::string path = folder + "/" + FileNameFor(s.name);
    s.fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (s.fd >= 0) {
        std::lock_guard<std::mutex> guard(s.mutex);
        s.path = path;
    }
}

void LockFile(NamedLock::Shared& s) {
    OpenFile(s);
    if (s.fd < 0) {
        return;
    }
    while (flock(s.fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

}  // namespace

NamedLock::NamedLock(const std::string& name) : m_shared(SharedFor(name)) {}

NamedLock::~NamedLock() = default;

void NamedLock::Lock() {
    Shared& s = *m_shared;
    std::thread::id me = std::this_thread::get_id();
    {
        std::unique_lock<std::mutex> guard(s.mutex);
        if (s.count > 0 && s.owner == me) {
            ++s.count;
            return;
        }
        s.released.wait(guard, [&] { return s.count == 0; });
        s.owner = me;
        s.count = 1;
    }
    LockFile(s);
}

bool NamedLock::TryLock() {
    Shared& s = *m_shared;
    std::thread::id me = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        if (s.count > 0) {
            if (s.owner != me) {
                return false;
            }
            ++s.count;
            return true;
        }
        s.owner = me;
        s.count = 1;
    }
    OpenFile(s);
    if (s.fd >= 0) {
        int rc;
        while ((rc = flock(s.fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            std::lock_guard<std::mutex> guard(s.mutex);
            s.count = 0;
            s.owner = std::thread::id();
            s.released.notify_one();
            return false;
        }
    }
    return true;
}

void NamedLock::Unlock() {
    Shared& s = *m_shared;
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.count == 0 || s.owner != std::this_thread::get_id()) {
        return;  // not held by this thread: nothing to release
    }
    if (--s.count > 0) {
        return;
    }
    if (s.fd >= 0) {
        flock(s.fd, LOCK_UN);
    }
    s.owner = std::thread::id();
    s.released.notify_one();
}

const std::string& NamedLock::Name() const {
    return m_shared->name;
}

std::string NamedLock::FilePath() const {
    std::lock_guard<std::mutex> guard(m_shared->mutex);
    return m_shared->path;
}

}  // namespace halyard
