#include "crownmap/support/gdal_support.h"

#include <mutex>

#include <sqlite3.h>

#include <cpl_conv.h>
#include <cpl_error.h>

#include "core/failure.h"

namespace forest::crownmap {

void initialiseGdal()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // SQLite counts every allocation under a process-wide lock unless told
        // not to, before its first use: the GeoPackages' writes pay for it.
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        GDALAllRegister();
        CPLSetErrorHandler(CPLQuietErrorHandler);  // messages reach the user through Failure
        CPLSetConfigOption("GDAL_CACHEMAX", "128");
    });
}

std::string lastGdalError(const std::string& fallback)
{
    const char* message = CPLGetLastErrorMsg();
    return message && *message ? std::string(message) : fallback;
}

void failWriting(const std::string& path)
{
    throw Failure::inFile(path, "cannot be written (is the disk full?): " + lastGdalError("GDAL gives no reason"));
}

void closeWritten(GDALDatasetUniquePtr& dataset, const std::string& path)
{
    CPLErrorReset();
#if GDAL_VERSION_NUM >= GDAL_COMPUTE_VERSION(3, 8, 0)
    const bool closed = GDALClose(GDALDataset::ToHandle(dataset.release())) == CE_None;
#else
    GDALClose(GDALDataset::ToHandle(dataset.release()));
    const bool closed = true;
#endif
    if (!closed || CPLGetLastErrorType() >= CE_Failure) failWriting(path);
}

void addField(OGRLayer& layer, const char* name, OGRFieldType type, const std::string& path)
{
    OGRFieldDefn field(name, type);
    if (layer.CreateField(&field) != OGRERR_NONE) throw Failure::inFile(path, "cannot create field " + std::string(name));
}

}  // namespace forest::crownmap
