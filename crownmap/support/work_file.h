// Files of the work folder read whole, never trusted to be what their names
// say: a FIFO, a device or a folder put in a file's place is refused at once
// (opened without blocking, then looked at through the open handle), and a
// file beyond the size it can have is refused before it is read.
#pragma once

#include <cstdint>
#include <string>

namespace forest::crownmap {

// The bytes of the regular file `path`, at most `limit` of them; throws
// Failure naming the file when it is missing, not a regular file, larger
// than `limit` or cannot be read.
std::string readWorkFile(const std::string& path, std::uint64_t limit);

}  // namespace forest::crownmap
