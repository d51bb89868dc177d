// treematch: scores maxima text files against reference trees.
#include <clocale>
#include <iostream>
#include <string>
#include <vector>

#include "core/standard_output.h"
#include "treematch/command_line.h"

int main(int argc, char** argv)
{
    std::setlocale(LC_ALL, "");
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return forest::finishStandardOutput("treematch", forest::match::runTreematch(arguments, std::cout, std::cerr));
}
