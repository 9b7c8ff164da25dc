// The ticker's storage-move step.
#include "ticker.hpp"

namespace tovlane {

void Ticker::move_step() {}

}  // namespace tovlane
