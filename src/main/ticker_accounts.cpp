// The ticker's account-listing step (the application's own check whether the server has accounts yet).
#include "ticker.hpp"

namespace tovlane {

void Ticker::account_listing_step(std::uint64_t now) { (void)now; }

}  // namespace tovlane
