// The program's start: folders, the "--quit" request, the single-instance
// lock, configuration, log, encoder probe and the one App; then the run loop.
#pragma once

#include "provider_http.hpp"

namespace tovlane {

// Returns the process's exit status (0 on every path that returns).
// `provider_setup`: where the guided set-up reaches the storage providers.
int run_app(int argc, char** argv, const SetupSettings& provider_setup = {});

}  // namespace tovlane
