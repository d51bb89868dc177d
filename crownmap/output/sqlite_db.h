// GDAL's own SQLite connection to a GeoPackage it has open, for writing it
// straight through SQLite. Every failure names the file and says what was
// being done.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <gdal_priv.h>
#include <sqlite3.h>

#include "core/failure.h"

namespace forest::crownmap {

using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

class SqliteDb {
public:
    // `doing` begins the message of a failure ("cannot write the spatial index").
    SqliteDb(GDALDataset& gpkg, std::string path, std::string doing) : path_(std::move(path)), doing_(std::move(doing))
    {
        db_ = static_cast<sqlite3*>(gpkg.GetInternalHandle("SQLITE_HANDLE"));
        if (!db_) throw Failure::inFile(path_, "cannot reach the GeoPackage's database");
    }
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    void exec(const std::string& sql) const
    {
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail();
    }
    Statement prepare(const std::string& sql) const
    {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) fail();
        return {s, &sqlite3_finalize};
    }
    // Runs s, which gives no rows, and makes it ready to run again.
    void done(sqlite3_stmt* s) const
    {
        if (sqlite3_step(s) != SQLITE_DONE) fail();
        sqlite3_reset(s);
    }
    // Steps through the rows of s; false after the last.
    bool row(sqlite3_stmt* s) const
    {
        const int step = sqlite3_step(s);
        if (step != SQLITE_ROW && step != SQLITE_DONE) fail();
        return step == SQLITE_ROW;
    }
    [[noreturn]] void fail() const
    {
        const std::string why = doing_ + ": " + std::string(db_ ? sqlite3_errmsg(db_) : "out of memory");
        // A write the file system refused, as GDAL's own writes say it.
        const int code = db_ ? sqlite3_errcode(db_) : SQLITE_NOMEM;
        if (code == SQLITE_FULL || code == SQLITE_IOERR) throw Failure::inFile(path_, "cannot be written (is the disk full?): " + why);
        throw Failure::inFile(path_, why);
    }

private:
    sqlite3* db_ = nullptr;
    std::string path_, doing_;
};

}  // namespace forest::crownmap
