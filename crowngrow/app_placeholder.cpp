// Placeholder handlers until the program's logic lands.
#include "crowngrow/app.h"
#include "core/failure.h"

namespace forest::crowngrow {

// Gives seven handlers of the crowngrow application bodies that only throw a Failure with the text
// "not built yet", so a call ends at once and leaves the data, the fields and the host untouched.
void CrowngrowApp::Button5Click() { throw Failure("not built yet"); }
void CrowngrowApp::Button7Click() { throw Failure("not built yet"); }
void CrowngrowApp::Button8Click() { throw Failure("not built yet"); }
void CrowngrowApp::davkaBtnClick() { throw Failure("not built yet"); }
void CrowngrowApp::OTVIRANIMAXIM(const std::string&) { throw Failure("not built yet"); }
void CrowngrowApp::UKLADANIVYSLEDKU(const std::string&) { throw Failure("not built yet"); }
void CrowngrowApp::runBatch(const std::string&) { throw Failure("not built yet"); }

}  // namespace forest::crowngrow
