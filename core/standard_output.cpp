#include "core/standard_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "core/messages.h"

namespace forest {

int finishStandardOutput(const std::string& program, int exitCode)
{
    errno = 0;
    std::cout.flush();
    const bool flushed = std::fflush(stdout) == 0;
    int reason = errno;
    if (flushed && std::cout && std::ferror(stdout) == 0) return exitCode;
    if (reason == 0) {
        // An error met by an earlier write (output longer than the buffer)
        // leaves no errno behind: one more byte, on output cut anyway, asks
        // the file again why.
        std::clearerr(stdout);
        errno = 0;
        if (std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0) reason = errno;
    }
    const std::string why = reason != 0 ? std::strerror(reason) : translate("forest", "a write failed");
    std::fprintf(stderr, "%s: %s\n", program.c_str(),
                 format(translate("forest", "standard output cannot be written: %1"), {why}).c_str());
    return 1;
}

}  // namespace forest
