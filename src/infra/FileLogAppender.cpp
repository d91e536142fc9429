/*
 * Writes log lines to a file that is named once, at construction: the name gets the date of `now`,
 * the folder is created and the descriptor stays open until destruction. The base class's Append
 * checks CanWrite before it calls WriteLine, so after a failed open records are skipped. The name
 * is not dated again, so a process that runs past midnight stays in the file of its start date.
 */
#include "infra/FileLogAppender.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/Folders.h"

namespace halyard::log {

FileLogAppender::FileLogAppender(const std::string& path, std::time_t now)
    : LogAppender(LEVEL_INFO, kStandardLayout), m_fileName(DatedFileName(path, now)) {
    size_t slash = m_fileName.rfind('/');
    // A slash at index 0 means the file lies in the root folder, which needs no creating.
    if (slash != std::string::npos && slash > 0) {
        folders::CreateDirectories(m_fileName.substr(0, slash));
    }
    m_fd = open(m_fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

FileLogAppender::~FileLogAppender() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

std::string FileLogAppender::DatedFileName(const std::string& path, std::time_t now) {
    struct tm local {};
    localtime_r(&now, &local);
    // Only the file's own name is dated: a dot in a folder name ("~/.local/share") is not the
    // start of an extension.
    size_t slash = path.rfind('/');
    size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    // A dot at nameStart itself still counts: "logs/.hidden" becomes "logs/_20060315.hidden".
    if (dot != std::string::npos && dot < nameStart) {
        dot = std::string::npos;
    }
    std::string base = dot == std::string::npos ? path : path.substr(0, dot);
    std::string extension = dot == std::string::npos ? std::string() : path.substr(dot);
    char date[40];
    std::snprintf(date, sizeof date, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
    return base + "_" + date + extension;
}

bool FileLogAppender::WriteLine(const std::string& line) {
    std::string record = line + "\n";
    size_t done = 0;
    while (done < record.size()) {
        ssize_t n = write(m_fd, record.data() + done, record.size() - done);
        // The interrupted call wrote nothing, so the same bytes are tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;  // a full disk loses the line, never the caller's work
        }
        // A short write is not an error; the loop goes on with the remaining bytes.
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace halyard::log
