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

}  // namespace forest
