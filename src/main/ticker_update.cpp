// The ticker's update steps (the download result, the update step, the update window's step).
#include "ticker.hpp"

namespace tovlane {

void Ticker::update_steps(std::uint64_t now) { (void)now; }

}  // namespace tovlane
