// Inputs must be regular files: a folder, a device or a FIFO named where a
// raster, a maxima file, a control file or a tree list is expected would read
// as an empty file, block for ever or never end.
#pragma once

#include <string>

namespace forest {

// Throws Failure naming the file when the path exists and is not a regular
// file (a symbolic link counts as what it points to). A missing path passes,
// so that the caller's own open reports it.
void requireRegularFile(const std::string& path);

// What the path is when it exists and is no regular file ("a folder", "a FIFO
// (named pipe)", "a socket", "a device"); empty for a regular file or none.
std::string specialFileKind(const std::string& path);

// True when the file's text, after blanks, starts with `tag` ("<VRTDataset").
bool startsWithTag(const std::string& path, const std::string& tag);

// Throws Failure naming the file when a file beside `path` that a reader may
// open with it (its name followed by a dot and more: stands.shp's stands.dbf,
// chm.bin's chm.hdr and chm.bin.aux.xml, a GeoPackage's -wal) is a FIFO, a
// device or a socket, whose opening would wait for a writer or never end.
void requireOrdinarySidecars(const std::string& path);

}  // namespace forest
