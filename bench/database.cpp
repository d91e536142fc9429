// The mapping database at 10,000 mapped items: per item UpdatePimData + GetGuid + GetMappedLuid +
// GetLuidStatus through CSyncDatabaseMgr, against the same statements issued straight through
// sqlite3 with prepared statements, one transaction each. The ratio of the two is the cost of
// the handle, the mutex, the access layer and its row buffering. With an argument of 1000 both
// run the operations of 1000 items in one transaction (the handle's batch), each operation in a
// savepoint of its own.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/DatabaseSchema.h"
#include "db/SyncDatabaseMgr.h"

namespace {

using namespace halyard;
namespace fs = std::filesystem;

// Both benchmarks wrap their index at this count. It is a multiple of the batch size 1000, so the
// wrap from 9999 to 0 falls on a batch boundary and one pass makes ten full batches.
constexpr int kRows = 10000;
// The INSERT in BenchDatabase has this value as a literal 4; change both together, or the lookups
// find no rows.
constexpr int32_t kType = 4;

// A temporary folder (environment pointed at it, so no user file is touched) holding a database
// with kRows device rows and their kRows PIM rows.
class BenchDatabase {
public:
    BenchDatabase() {
        std::string pattern = (fs::temp_directory_path() / "halyard-bench-XXXXXX").string();
        m_root = mkdtemp(pattern.data()) ? pattern : "/tmp";
        setenv("XDG_RUNTIME_DIR", m_root.c_str(), 1);
        setenv("XDG_DATA_HOME", m_root.c_str(), 1);
        setenv("HALYARD_REGISTRY", (m_root + "/registry.reg").c_str(), 1);
        m_path = m_root + "/map.mdb";
        std::string error;
        if (!CreateDatabaseSchema(m_path, error)) {
            throw std::runtime_error(error);
        }
        sqlite3* db = nullptr;
        sqlite3_open(m_path.c_str(), &db);
        // One transaction around all 20,000 inserts; without it each insert would commit on its
        // own and the setup would take far longer.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO PIMDATARECORD (DID, DataType, LUID, ItemGUID, Status, "
                           "StartDate, EndDate) VALUES (?1, 4, ?2, ?3, 200, '20240101T100000Z', "
                           "'20240101T110000Z')",
                           -1, &insert, nullptr);
        for (int i = 0; i < kRows; ++i) {
            const std::string guid = Guid(i);
            // The two rows of an item share only the GUID, which is what the mapping lookup joins
            // on. For i = 7 they are device/1000007/guid-7 and pim/pim-7/guid-7.
            for (const auto& [did, luid] : {std::pair{std::string("device"), DeviceLuid(i)},
                                            std::pair{std::string("pim"), PimLuid(i)}}) {
                sqlite3_bind_text(insert, 1, did.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(insert, 2, luid.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(insert, 3, guid.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_step(insert);
                // A statement that has been stepped must be reset before it takes new bindings, or
                // the binds of the next row fail with SQLITE_MISUSE.
                sqlite3_reset(insert);
            }
        }
        // The statement has to go before the close: sqlite3_close refuses with SQLITE_BUSY while a
        // prepared statement is left.
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    ~BenchDatabase() {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }
    const std::string& Path() const { return m_path; }

    static std::string Guid(int i) { return "guid-" + std::to_string(i); }
    static std::string DeviceLuid(int i) { return std::to_string(1000000 + i); }
    static std::string PimLuid(int i) { return "pim-" + std::to_string(i); }

private:
    std::string m_root;
    std::string m_path;
};

void BM_HandlePerItem(benchmark::State& state) {
    BenchDatabase file;
    CSyncDatabaseMgr::SetDatabasePathOverride(file.Path());
    {
        // The handle lives in a scope of its own: it is created after the override is set and gone
        // before the override is changed again and before `file` removes the folder.
        CSyncDatabaseMgr db;
        // The keys are converted to Text ahead of the loop, so the timed part holds the database
        // calls and not the conversion.
        std::vector<Text> luids, guids;
        for (int i = 0; i < kRows; ++i) {
            luids.push_back(FromUtf8(BenchDatabase::DeviceLuid(i)));
            guids.push_back(FromUtf8(BenchDatabase::Guid(i)));
        }
        const int batchSize = static_cast<int>(state.range(0));
        std::unique_ptr<CSyncDatabaseMgr::CBatch> batch;
        int i = 0;
        for (auto _ : state) {
            if (batchSize > 1 && i % batchSize == 0) {
                // The old batch is ended before the new one is constructed; a plain assignment
                // would construct the new one while the old was still open. With an argument of 1
                // no batch is ever made.
                batch.reset();
                batch = std::make_unique<CSyncDatabaseMgr::CBatch>(db);
            }
            Text guid, mapped;
            int32_t status = 0;
            // The results are joined with | and not ||, so all four calls run even if one fails,
            // and any nonzero result makes hr differ from S_OK. C++ does not fix the order of the
            // operands; that does no harm, as the row already holds the GUID that is written and
            // the lookups do not depend on each other.
            const HRESULT hr = db.UpdatePimData(u"device", kType, 200, u"20240101T100000Z",
                                                u"20240101T110000Z", guids[i], luids[i], u"") |
                               db.GetGuid(u"device", kType, luids[i], guid) |
                               db.GetMappedLuid(u"device", kType, luids[i], u"pim", mapped) |
                               db.GetLuidStatus(u"device", luids[i], kType, status);
            if (hr != S_OK || guid != guids[i] || mapped.empty()) {
                state.SkipWithError("a database call failed");
                break;
            }
            i = (i + 1) % kRows;
        }
        // Ends the last batch, also after a break, while the handle it refers to still exists. The
        // loop has ended by then, so this is not timed.
        batch.reset();
    }
    CSyncDatabaseMgr::SetDatabasePathOverride("");
    // One item stands for all four calls, so the rate is items and not calls per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandlePerItem)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The same four operations with sqlite3 alone: the same selects and writes, bound parameters,
// statements prepared once, one IMMEDIATE transaction per operation.
class RawStatements {
public:
    explicit RawStatements(const std::string& path) {
        sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr);
        // A locked database is retried for up to 15 seconds before a statement fails with
        // SQLITE_BUSY. This and the synchronous setting belong to the connection, not to the file.
        sqlite3_busy_timeout(m_db, 15000);
        sqlite3_exec(m_db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        m_begin = Prepare("BEGIN IMMEDIATE");
        m_commit = Prepare("COMMIT");
        m_savepoint = Prepare("SAVEPOINT item");
        m_release = Prepare("RELEASE item");
        // The rowid comes first, so Item can read it as column 0 and address the UPDATE with it.
        // IS behaves like = for the bound text, but would also match a bound NULL.
        m_selectRow = Prepare(
            "SELECT rowid, * FROM PIMDATARECORD WHERE DID IS ?1 AND DataType = ?2 AND LUID IS ?3");
        m_updateRow = Prepare(
            "UPDATE PIMDATARECORD SET ItemGUID = ?1, Status = ?2, StartDate = ?3, EndDate = ?4, "
            "Data = ?5 WHERE rowid = ?6");
        m_selectGuid = Prepare(
            "SELECT ItemGUID FROM PIMDATARECORD WHERE DID IS ?1 AND DataType = ?2 AND LUID IS ?3");
        // The inner select turns the LUID of one side into its GUID, the outer one finds the other
        // side's row with that GUID: 1000007 gives guid-7, which gives pim-7. ?2 occurs twice but
        // is bound once.
        m_selectMapped = Prepare(
            "SELECT LUID FROM PIMDATARECORD WHERE DID IS ?1 AND DataType = ?2 AND ItemGUID IN "
            "(SELECT ItemGUID FROM PIMDATARECORD WHERE DID IS ?3 AND DataType = ?2 AND LUID IS "
            "?4)");
        m_selectStatus = Prepare(
            "SELECT Status FROM PIMDATARECORD WHERE DID IS ?1 AND DataType = ?2 AND LUID IS ?3");
    }
    ~RawStatements() {
        // m_all owns the statements and the named members only point to them. They are finalized
        // before the close, which would fail otherwise.
        for (sqlite3_stmt* s : m_all) {
            sqlite3_finalize(s);
        }
        sqlite3_close(m_db);
    }

    // Inside a batch each operation is a savepoint instead of a transaction of its own.
    void BeginBatch() {
        Run(m_begin);
        // SQLite rejects a BEGIN inside an open transaction, so this flag makes Item use SAVEPOINT
        // and RELEASE until EndBatch commits the whole.
        m_inBatch = true;
    }
    void EndBatch() {
        Run(m_commit);
        m_inBatch = false;
    }

    bool Item(const std::string& luid, const std::string& guid) {
        sqlite3_stmt* const begin = m_inBatch ? m_savepoint : m_begin;
        sqlite3_stmt* const commit = m_inBatch ? m_release : m_commit;
        bool ok = true;
        // UpdatePimData: select the key's rows, then write the one row.
        Run(begin);
        Text(m_selectRow, 1, "device");
        sqlite3_bind_int(m_selectRow, 2, kType);
        Text(m_selectRow, 3, luid);
        sqlite3_int64 rowid = -1;
        int rows = 0;
        // Steps to the end and not just to the first row, so that a duplicate key is noticed as
        // well as a missing one.
        while (sqlite3_step(m_selectRow) == SQLITE_ROW) {
            rowid = sqlite3_column_int64(m_selectRow, 0);
            ++rows;
        }
        sqlite3_reset(m_selectRow);
        // This is the check that catches a missing row: rowid is then still -1, and an UPDATE that
        // matches no row ends with SQLITE_DONE like any other.
        ok = ok && rows == 1;
        Text(m_updateRow, 1, guid);
        sqlite3_bind_int(m_updateRow, 2, 200);
        Text(m_updateRow, 3, "20240101T100000Z");
        Text(m_updateRow, 4, "20240101T110000Z");
        sqlite3_bind_null(m_updateRow, 5);
        sqlite3_bind_int64(m_updateRow, 6, rowid);
        // The call stands to the left of &&, so it runs even after a failure. The same order below
        // makes sure that each transaction or savepoint opened is also ended.
        ok = Run(m_updateRow) && ok;
        ok = Run(commit) && ok;
        // GetGuid, GetMappedLuid, GetLuidStatus.
        for (sqlite3_stmt* select : {m_selectGuid, m_selectStatus}) {
            Run(begin);
            // Both selects take the same three parameters in the same order, so one loop serves
            // them, each in a transaction or savepoint of its own.
            Text(select, 1, "device");
            sqlite3_bind_int(select, 2, kType);
            Text(select, 3, luid);
            // The column has to be looked at before the reset, which invalidates it. A NULL value
            // counts as a failure, like a missing row.
            ok = sqlite3_step(select) == SQLITE_ROW && sqlite3_column_text(select, 0) && ok;
            sqlite3_reset(select);
            ok = Run(commit) && ok;
        }
        Run(begin);
        // The side looked for comes first and the side the LUID belongs to third.
        Text(m_selectMapped, 1, "pim");
        sqlite3_bind_int(m_selectMapped, 2, kType);
        Text(m_selectMapped, 3, "device");
        Text(m_selectMapped, 4, luid);
        ok = sqlite3_step(m_selectMapped) == SQLITE_ROW && ok;
        sqlite3_reset(m_selectMapped);
        ok = Run(commit) && ok;
        return ok;
    }

private:
    sqlite3_stmt* Prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
        m_all.push_back(s);
        return s;
    }
    static void Text(sqlite3_stmt* s, int index, const std::string& value) {
        sqlite3_bind_text(s, index, value.c_str(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT);
    }
    // For statements without result rows: one step completes them, and the reset makes them ready
    // for the next use. A select would stop at SQLITE_ROW, count as failed and lose its row to the
    // reset.
    static bool Run(sqlite3_stmt* s) {
        const int rc = sqlite3_step(s);
        sqlite3_reset(s);
        return rc == SQLITE_DONE;
    }

    sqlite3* m_db = nullptr;
    std::vector<sqlite3_stmt*> m_all;
    sqlite3_stmt* m_begin;
    sqlite3_stmt* m_commit;
    sqlite3_stmt* m_savepoint;
    sqlite3_stmt* m_release;
    bool m_inBatch = false;
    sqlite3_stmt* m_selectRow;
    sqlite3_stmt* m_updateRow;
    sqlite3_stmt* m_selectGuid;
    sqlite3_stmt* m_selectMapped;
    sqlite3_stmt* m_selectStatus;
};

void BM_RawSqlitePerItem(benchmark::State& state) {
    BenchDatabase file;
    // Declared after `file`, so the connection is closed before the folder is removed.
    RawStatements raw(file.Path());
    const int batchSize = static_cast<int>(state.range(0));
    int i = 0;
    bool open = false;
    for (auto _ : state) {
        if (batchSize > 1 && i % batchSize == 0) {
            // At the very first item there is no batch to end; from then on each boundary commits
            // the previous thousand items inside the timed loop.
            if (open) {
                raw.EndBatch();
            }
            raw.BeginBatch();
            open = true;
        }
        if (!raw.Item(BenchDatabase::DeviceLuid(i), BenchDatabase::Guid(i))) {
            state.SkipWithError("a statement failed");
            break;
        }
        i = (i + 1) % kRows;
    }
    if (open) {
        raw.EndBatch();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSqlitePerItem)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
