// GDAL in crownmap: its setup, its last error as text, and the checked close
// that finishes a written dataset. Datasets are owned by GDAL's own
// GDALDatasetUniquePtr and geometries by OGRGeometryUniquePtr; a dataset
// that was written is closed through closeWritten, never by the owner's
// destructor alone, which has no way to report a failed final write.
#pragma once

#include <string>

#include <gdal_priv.h>
#include <ogr_geometry.h>
#include <ogrsf_frmts.h>

namespace forest::crownmap {

// GDAL's own setup for every crownmap process (drivers, quiet error handler).
void initialiseGdal();

// GDAL's last error message of this thread, or `fallback` when it has none.
std::string lastGdalError(const std::string& fallback = "");

// "<path>: cannot be written (is the disk full?): <GDAL's last error>"
[[noreturn]] void failWriting(const std::string& path);
// Adds a field to a layer being made; fails naming the file.
void addField(OGRLayer& layer, const char* name, OGRFieldType type, const std::string& path);

// Closes a dataset that was written (its last blocks, its index, its
// transaction reach the file here) and fails naming the file when any of it
// could not be written. The pointer is empty afterwards.
void closeWritten(GDALDatasetUniquePtr& dataset, const std::string& path);

}  // namespace forest::crownmap
