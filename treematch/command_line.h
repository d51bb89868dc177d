// The command line of treematch:
//   treematch [OPTIONS] REFERENCE MAXIMA [MAXIMA ...]
// main() only calls runTreematch; tests call it directly.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace forest::match {

std::string usageText();
// The arguments and options for forms built from them (the QGIS plugin), in
// the layout of crownmap --options-json.
std::string optionsJsonText();

// Prints the table on out and returns 0; or prints "treematch: <message>" on
// err and returns 1. Nothing is printed on out unless every file was scored.
int runTreematch(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace forest::match
