#include "infra/Logger.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "infra/FileLogAppender.h"
#include "infra/LogConfiguration.h"
#include "infra/LogText.h"
#include "infra/PathUtil.h"
#include "infra/TraceLogAppender.h"
#include "platform/Clock.h"
#include "platform/NamedLock.h"

namespace halyard::log {

namespace {

// The process's appenders, and for each category the list it writes to. A category's list is a
// copy of the appender list, made on the category's first written line and made again after the
// appender list changes, so a category first used before set-up still reaches the appenders
// added by set-up.
class Logger {
public:
    void AddFileAppender(const std::string& path, std::time_t now) {
        std::string fileName = FileLogAppender::DatedFileName(path, now);
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto& a : m_appenders) {
            auto* file = dynamic_cast<FileLogAppender*>(a.get());
            if (file != nullptr && file->FileName() == fileName) {
                return;
            }
        }
        m_appenders.push_back(std::make_unique<FileLogAppender>(path, now));
        m_categories.clear();
    }

    void AddTraceAppender(std::string_view enabled) {
        std::lock_guard<std::mutex> guard(m_lock);
        auto existing = std::find_if(m_appenders.begin(), m_appenders.end(), [](const auto& a) {
            return dynamic_cast<TraceLogAppender*>(a.get()) != nullptr;
        });
        if (!TraceLogAppender::IsEnabledText(enabled)) {
            if (existing != m_appenders.end()) {
                m_appenders.erase(existing);
                m_categories.clear();
            }
            return;
        }
        if (existing == m_appenders.end()) {
            m_appenders.push_back(std::make_unique<TraceLogAppender>());
            m_categories.clear();
        }
    }

    void SetThresholds(int32_t level) {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto& a : m_appenders) {
            a->SetThreshold(level);
        }
    }

    // Whether some appender can write; a file that could not be opened cannot, so lines meant
    // only for it cost nothing after the first attempt.
    bool CanWrite() {
        std::lock_guard<std::mutex> guard(m_lock);
        return std::any_of(m_appenders.begin(), m_appenders.end(),
                           [](const auto& a) { return a->CanWrite(); });
    }

    // Steps 4 and 5 of a written line.
    void Dispatch(std::string_view category, int32_t level, std::string_view message) {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_categories.find(category);
        if (it == m_categories.end()) {
            std::vector<LogAppender*> list;
            for (const auto& a : m_appenders) {
                list.push_back(a.get());
            }
            it = m_categories.emplace(std::string(category), std::move(list)).first;
        }
        for (LogAppender* a : it->second) {
            if (!a->Append(category, level, message)) {
                break;
            }
        }
    }

private:
    std::mutex m_lock;  // the logger's own lock, for the appender lists
    std::vector<std::unique_ptr<LogAppender>> m_appenders;
    std::map<std::string, std::vector<LogAppender*>, std::less<>> m_categories;
};

enum State : int { STATE_NEW = 0, STATE_READY = 1, STATE_TORN_DOWN = 2 };

struct Globals {
    std::mutex initLock;
    std::atomic<int> state{STATE_NEW};
    std::unique_ptr<LogConfiguration> config;
    std::unique_ptr<Logger> logger;
    // True when a written line has somewhere to go: an appender or the capture.
    std::atomic<bool> hasSink{false};
    std::mutex captureLock;
    CaptureFn capture;
    std::atomic<bool> hasCapture{false};
    NamedLock lock{"LOGGER_LOG_LOCK"};
};

// Never destroyed, so lines logged from static destructors find a valid (torn-down) state.
Globals& G() {
    static Globals* g = new Globals;
    return *g;
}

void UpdateHasSink(Globals& g) {
    bool appenders = g.logger && g.logger->CanWrite();
    g.hasSink.store(appenders || g.hasCapture.load(), std::memory_order_release);
}

// The configuration, read on first use; nullptr after tear-down.
LogConfiguration* Config(Globals& g) {
    int state = g.state.load(std::memory_order_acquire);
    if (state == STATE_READY) {
        return g.config.get();
    }
    if (state == STATE_TORN_DOWN) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(g.initLock);
    if (g.state.load(std::memory_order_relaxed) == STATE_NEW) {
        auto config = std::make_unique<LogConfiguration>();
        config->Load();
        g.config = std::move(config);
        g.logger = std::make_unique<Logger>();
        g.state.store(STATE_READY, std::memory_order_release);
    }
    return g.state.load(std::memory_order_relaxed) == STATE_READY ? g.config.get() : nullptr;
}

bool Admits(LogConfiguration& config, std::string_view category, int32_t level) {
    if (level < config.Level()) {
        return false;
    }
    return level >= LEVEL_INFO || config.IsCategoryAdmitted(category);
}

}  // namespace

const char* LevelText(int32_t level) {
    switch (level) {
        case LEVEL_DEBUG:
            return "debug  ";
        case LEVEL_INFO:
            return "info   ";
        case LEVEL_WARNING:
            return "warning";
        case LEVEL_ERROR:
            return "error  ";
        case LEVEL_FATAL:
            return "fatal  ";
        default:
            return "unknown";
    }
}

bool IsEnabled(std::string_view category, int32_t level) {
    Globals& g = G();
    LogConfiguration* config = Config(g);
    if (config == nullptr || !g.hasSink.load(std::memory_order_acquire)) {
        return false;
    }
    return Admits(*config, category, level);
}

bool IsLevelEnabled(int32_t level) {
    Globals& g = G();
    LogConfiguration* config = Config(g);
    if (config == nullptr || !g.hasSink.load(std::memory_order_acquire)) {
        return false;
    }
    return level >= config->Level();
}

void Write(std::string_view category, int32_t level, std::string_view text) {
    try {
        Globals& g = G();
        if (Config(g) == nullptr) {
            return;
        }
        // A record is one line: a text that holds a line break cannot forge another record.
        const std::string escaped = EscapeControlCharacters(text);
        const std::string_view message = escaped;
        NamedLockGuard guard(g.lock);
        // Tear-down and reset take the lock too: inside it the state cannot change.
        if (g.state.load(std::memory_order_acquire) != STATE_READY ||
            !Admits(*g.config, category, level)) {
            return;
        }
        if (g.hasCapture.load(std::memory_order_acquire)) {
            CaptureFn capture;
            {
                std::lock_guard<std::mutex> c(g.captureLock);
                capture = g.capture;
            }
            if (capture) {
                capture(category, level, message);
            }
        }
        g.logger->Dispatch(category, level, message);
    } catch (...) {
        // Logging never fails its caller.
    }
}

void SetUpLogging() {
    Globals& g = G();
    LogConfiguration* config = Config(g);
    if (config == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> init(g.initLock);
        if (g.state.load(std::memory_order_acquire) != STATE_READY) {
            return;
        }
        uint32_t output = config->Output();
        if (output & OUTPUT_FILE) {
            std::string path = config->Directory();
            AddTrailingBackslash(path);
            path += config->FileName();
            g.logger->AddFileAppender(path, Clock().Now());
        }
        if (output & OUTPUT_TRACE) {
            g.logger->AddTraceAppender("1");
        }
        g.logger->SetThresholds(config->Level());
        UpdateHasSink(g);
    }
    Debug("Logger", "SetUpLoggin completed.");
}

void TearDownLogging() {
    Globals& g = G();
    Config(g);  // a tear-down without any earlier use still ends in the torn-down state
    std::lock_guard<std::mutex> init(g.initLock);
    NamedLockGuard guard(g.lock);
    g.state.store(STATE_TORN_DOWN, std::memory_order_release);
    g.hasSink.store(false, std::memory_order_release);
    g.logger.reset();
    g.config.reset();
}

void SetCapture(CaptureFn sink) {
    Globals& g = G();
    {
        std::lock_guard<std::mutex> c(g.captureLock);
        g.capture = std::move(sink);
        g.hasCapture.store(static_cast<bool>(g.capture), std::memory_order_release);
    }
    std::lock_guard<std::mutex> init(g.initLock);
    UpdateHasSink(g);
}

void ResetForTests() {
    Globals& g = G();
    std::lock_guard<std::mutex> init(g.initLock);
    NamedLockGuard guard(g.lock);
    g.logger.reset();
    g.config.reset();
    g.state.store(STATE_NEW, std::memory_order_release);
    g.hasSink.store(g.hasCapture.load(), std::memory_order_release);
}

}  // namespace halyard::log
