// The end of a command-line program's standard output. A full disk or a
// closed file behind stdout would otherwise pass unseen: the C library writes
// the last buffer at exit and drops its error, and the run ends with 0 and an
// empty or cut file.
#pragma once

#include <string>

namespace forest {

// Writes out what std::cout and stdout still hold. When that or an earlier
// write failed, prints "PROGRAM: standard output cannot be written: REASON"
// on stderr and returns 1; otherwise returns exitCode.
int finishStandardOutput(const std::string& program, int exitCode);

}  // namespace forest
