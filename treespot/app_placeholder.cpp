// Placeholder handlers until the program's logic lands.
#include "treespot/app.h"
#include "core/failure.h"

namespace forest::treespot {

void TreespotApp::Button5Click() { throw Failure("not built yet"); }
void TreespotApp::Button13Click() { throw Failure("not built yet"); }
void TreespotApp::Button18Click() { throw Failure("not built yet"); }
void TreespotApp::Button14Click() { throw Failure("not built yet"); }
void TreespotApp::davkaBtnClick() { throw Failure("not built yet"); }
void TreespotApp::UKLADANIMAXIM(const std::string&) { throw Failure("not built yet"); }
void TreespotApp::runBatch(const std::string&) { throw Failure("not built yet"); }

}  // namespace forest::treespot
