// The handlers of treespot's own buttons; each forwards to its step.
#include "treespot/app.h"

#include "frame/batch_steps.h"

#include "frame/maxima.h"
#include "treespot/batch.h"
#include "treespot/steps.h"

namespace forest::treespot {

void TreespotApp::Button5Click()
{
    detectLocalMaxima(data, fields.HminSpin.get());
    paintMaxima(data, fields.Image1);
    host.replaced(Replaced::Maxima);
}

void TreespotApp::Button13Click()
{
    const CleanupWeights weights{fields.raloSpin.get(), fields.rslbSpin.get(), fields.rsmvSpin.get()};
    const CleanupResult result = computeCleanup(data, weights, fields.psSpin.get());
    // The display comes before the list changes, so that a failing display
    // leaves the list as it was.
    fields.showRadio.select(1);
    forest::Button2Click(data, fields);
    applyCleanup(data, result);
    paintMaxima(data, fields.Image1);
}

void TreespotApp::Button18Click()
{
    computeMapCoordinates(data, fields.psSpin.get(), fields.ltxSpin.get(), fields.ltySpin.get());
}

void TreespotApp::Button14Click() { forest::Button14Click(data, host); }

void TreespotApp::UKLADANIMAXIM(const std::string& path) { forest::UKLADANIMAXIM(data, path); }

void TreespotApp::davkaBtnClick() { runBatchFromDialog(*this); }

void TreespotApp::runBatch(const std::string& controlFile) { runDetectionBatch(*this, controlFile); }

}  // namespace forest::treespot
