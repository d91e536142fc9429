#include "platform/NamedLock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/TempEnvironment.h"

namespace halyard {
namespace {

// Whether another process can take the lock file right now (a forked child tries once with its
// own open file description; it touches nothing else of this process).
bool OtherProcessCanTake(const std::string& lockFile) {
    pid_t child = fork();
    if (child == 0) {
        int fd = open(lockFile.c_str(), O_RDWR);
        _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(NamedLock, IsReentrantForTheHoldingThread) {
    testing::TempEnvironment env;
    NamedLock lock("TEST_REENTRANT");
    lock.Lock();
    lock.Lock();
    EXPECT_TRUE(lock.TryLock());
    NamedLock sameName("TEST_REENTRANT");
    sameName.Lock();  // another object of the same name does not deadlock its holder
    sameName.Unlock();
    lock.Unlock();
    lock.Unlock();
    bool otherThreadTook = true;
    std::thread([&] { otherThreadTook = NamedLock("TEST_REENTRANT").TryLock(); }).join();
    EXPECT_FALSE(otherThreadTook);  // still held once
    lock.Unlock();
    std::thread([&] {
        NamedLock other("TEST_REENTRANT");
        otherThreadTook = other.TryLock();
        other.Unlock();
    }).join();
    EXPECT_TRUE(otherThreadTook);
}

TEST(NamedLock, ExcludesOtherThreadsUntilReleased) {
    testing::TempEnvironment env;
    NamedLock lock("TEST_THREADS");
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            NamedLock mine("TEST_THREADS");
            for (int i = 0; i < 200; ++i) {
                NamedLockGuard guard(mine);
                int now = ++inside;
                int seen = maxInside.load();
                while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
                }
                --inside;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(maxInside.load(), 1);
}

TEST(NamedLock, ExcludesOtherProcessesThroughTheLockFile) {
    testing::TempEnvironment env;
    // A name first used in this environment, so that its file lies in this runtime folder.
    static int run = 0;
    const std::string suffix = std::to_string(++run);
    NamedLock lock("TEST_PROCESS/with:odd chars " + suffix);
    lock.Lock();
    ASSERT_FALSE(lock.FilePath().empty());
    EXPECT_EQ(lock.FilePath().find(env.Root()), 0u) << lock.FilePath();  // in $XDG_RUNTIME_DIR
    EXPECT_NE(lock.FilePath().find("TEST_PROCESS_with_odd_chars_" + suffix + ".lock"),
              std::string::npos);
    EXPECT_FALSE(OtherProcessCanTake(lock.FilePath()));
    lock.Unlock();
    EXPECT_TRUE(OtherProcessCanTake(lock.FilePath()));
}

TEST(NamedLock, WithoutAUsableFolderStillExcludesThreads) {
    testing::TempEnvironment env;
    env.SetEnv("XDG_RUNTIME_DIR", env.Root() + "/missing");
    env.SetEnv("TMPDIR", env.Root() + "/missing");
    NamedLock lock("TEST_NO_FOLDER_" + std::to_string(getpid()));
    lock.Lock();  // the /tmp fallback or no file at all: never fails
    bool otherThreadTook = true;
    std::thread([&] { otherThreadTook = NamedLock(lock.Name()).TryLock(); }).join();
    EXPECT_FALSE(otherThreadTook);
    lock.Unlock();
}

}  // namespace
}  // namespace halyard
