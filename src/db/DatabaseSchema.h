// The mapping database file: its eight tables, their indexes, creation and checking.
//
// Tables (text columns hold UTF-16 text stored as UTF-8, an empty text as NULL; integer columns
// hold 32-bit values; the tables are STRICT, so a value of the wrong type is refused):
//   SYNCINFO          (DID, DataType, LastSync, SyncDone)
//   SERVERDATARECORD  (ItemGUID, Status, ItemDate)
//   PIMDATARECORD     (DID, DataType, LUID, ItemGUID, Status, StartDate, EndDate, Data)
//   DEVICEDATARECORD  (DID, DataType, LUID)
//   RECURRENCYMAPPING (INTERNALLUID)
//   DEVICEINFO        (DID, DeviceName, User, Pass, nounce)
//   SYNCSETTINGS      (DID, Name, Value)
//   PIMSETTINGS       (DID, Name, Value)
// No key is declared unique: other components of the product write some of these tables, and
// the engine's methods detect duplicate rows themselves.
#pragma once

#include <string>
#include <vector>

namespace halyard {

// "<application data folder>/F3B3EFF5-A0CD-42D3-B97C-F493BD5A91C3.mdb"; empty when the folder
// cannot be determined.
std::string DefaultDatabasePath();

// Creates the database file (mode 0600, its folder with 0700 when missing) with every table and
// index that is missing, and switches it to the WAL journal. Existing rows are kept. False with
// `error` set on failure.
bool CreateDatabaseSchema(const std::string& path, std::string& error);

struct DatabaseCheckResult {
    // Faults that keep the engine from working: no file, not a database, a failed integrity
    // check, a missing table or column, a column of the wrong type.
    std::vector<std::string> problems;
    // What works but deserves attention: missing indexes, a file others can read, duplicate
    // mapping keys, a journal other than WAL.
    std::vector<std::string> warnings;
    bool Ok() const { return problems.empty(); }
};
// Checks the file read-only; never changes it.
DatabaseCheckResult CheckDatabaseSchema(const std::string& path);

// A quick look, read-only, at whether the file can serve as the mapping database: Ok when it is
// an SQLite database holding every table; NotADatabase when SQLite cannot read it as one;
// MissingTable with `table` set to the first table that is absent.
enum class DatabaseProbe { Ok, NotADatabase, MissingTable };
DatabaseProbe ProbeDatabaseFile(const std::string& path, std::string& table);

}  // namespace halyard
