// The appender that writes to a file, one per process start, with the start date in its name.
#pragma once

#include <string>

#include "infra/LogAppender.h"

namespace halyard::log {

class FileLogAppender : public LogAppender {
public:
    // Opens "<base>_YYYYMMDD<extension>" (see DatedFileName, local date of `now`) for appending,
    // creating it with mode 0600. A file that cannot be opened makes the appender write nothing.
    // Threshold info, standard layout.
    FileLogAppender(const std::string& path, std::time_t now);
    ~FileLogAppender() override;

    // The file name for `path` on the local date of `now`: the text before the last "." of the
    // file's own name (after the last "/"), "_", the date as "%04d%02d%02d", then the text from
    // that "." on; a name without "." gets the date at its end, whatever dots its folders hold
    // (C:/Logs/Kestrel.txt -> C:/Logs/Kestrel_20060315.txt, mylog -> mylog_20060315,
    // /home/me/.local/share/mylog -> /home/me/.local/share/mylog_20060315).
    static std::string DatedFileName(const std::string& path, std::time_t now);

    const std::string& FileName() const { return m_fileName; }
    bool CanWrite() const override { return m_fd >= 0; }

protected:
    // Appends the line and a line feed in one write; the data is in the file when this returns.
    bool WriteLine(const std::string& line) override;

private:
    std::string m_fileName;
    int m_fd = -1;
};

}  // namespace halyard::log
