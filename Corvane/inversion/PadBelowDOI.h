#pragma once
// Padding a model below its depth of investigation. Keeps no state and logs
// nothing.
#include <memory>
#include <vector>

#include "Corvane/records/Dataclasses.h"

namespace Corvane {

// Replaces the resistivity some metres below each model's DOI by a low value
// derived from the resistivity at the DOI (see the constants in the source).
// Every model and DOI is checked before any model is changed.
void Pad_Model_belowDOI(std::vector<std::shared_ptr<ModelIteration_1D>>& models, const std::vector<double>& DOI_init);

}  // namespace Corvane
