#include "platform/Uuid.h"

#include <pthread.h>
#include <sys/random.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace halyard {

namespace {

// Random bytes from the kernel, fetched for many UUIDs at once instead of one system call each,
// per thread. The child of a fork drops what the forking thread held, so that it never repeats
// its parent's UUIDs (the other threads do not exist in the child).
struct RandomPool {
    unsigned char bytes[16 * 256];
    size_t used = sizeof(bytes);
};

thread_local RandomPool t_pool;

RandomPool& Pool() {
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, [] { t_pool.used = sizeof(t_pool.bytes); });
        return true;
    }();
    static_cast<void>(registered);
    return t_pool;
}

bool Refill(RandomPool& pool) {
    size_t filled = 0;
    while (filled < sizeof(pool.bytes)) {
        const ssize_t got = getrandom(pool.bytes + filled, sizeof(pool.bytes) - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        filled += static_cast<size_t>(got);
    }
    pool.used = 0;
    return true;
}

}  // namespace

std::string NewUuid() {
    uuid_t id;
    {
        RandomPool& pool = Pool();
        if (pool.used + sizeof(id) <= sizeof(pool.bytes) || Refill(pool)) {
            std::memcpy(id, pool.bytes + pool.used, sizeof(id));
            pool.used += sizeof(id);
            // Version 4 (random) and the variant of RFC 4122, as libuuid sets them.
            id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);
            id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);
        } else {
            uuid_generate_random(id);
        }
    }
    char text[37];
    uuid_unparse_lower(id, text);
    return std::string(text, 36);
}

}  // namespace halyard
