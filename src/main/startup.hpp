// The program's start: folders, the "--quit" request, the single-instance
// lock, configuration, log, encoder probe and the one App; then the run loop.
#pragma once

namespace tovlane {

// Returns the process's exit status (0 on every path that returns).
int run_app(int argc, char** argv);

}  // namespace tovlane
