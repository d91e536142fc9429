// The mapping database as halyardctl reaches it: the file chosen by --db (or the engine's own
// file), a check that it exists, and read or write access under the engine's database mutex so
// that the tool never interleaves with a running engine.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "db/ADODataBase.h"

namespace halyard {

// The file that the tool works on: the --db path when one was given, else the engine's default.
std::string ToolDatabasePath();
// Sets the --db path (also for CSyncDatabaseMgr handles of this process). Empty: the default.
void SetToolDatabasePath(const std::string& path);

// Checks that the database file exists; otherwise writes "halyardctl CMD: ..." to `err` and
// returns false.
bool RequireToolDatabase(const std::string& command, std::ostream& err);

// Opens the file, holds the database mutex and runs `work` inside one transaction, committed when
// `work` returns true. A failure to open, an access layer error or `work` returning false gives
// false; the error (if any) goes to `err` prefixed with "halyardctl CMD: ".
bool WithToolDatabase(const std::string& command, std::ostream& err,
                      const std::function<bool(CADODataBase& db)>& work);

}  // namespace halyard
