// Placeholder handlers until the program's logic lands.
#include "crownflood/app.h"
#include "core/failure.h"

namespace forest::crownflood {

void CrownfloodApp::Button5Click() { throw Failure("not built yet"); }
void CrownfloodApp::Button7Click() { throw Failure("not built yet"); }
void CrownfloodApp::Button8Click() { throw Failure("not built yet"); }
void CrownfloodApp::davkaBtnClick() { throw Failure("not built yet"); }
void CrownfloodApp::OTVIRANIMAXIM(const std::string&) { throw Failure("not built yet"); }
void CrownfloodApp::UKLADANIVYSLEDKU(const std::string&) { throw Failure("not built yet"); }
void CrownfloodApp::runBatch(const std::string&) { throw Failure("not built yet"); }

}  // namespace forest::crownflood
