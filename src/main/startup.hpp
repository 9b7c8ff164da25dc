// The program's start: folders, the "--quit" request, the single-instance
// lock, configuration, log, encoder probe and the one App; then the run loop.
#pragma once

#include <optional>
#include <string>

#include "app/credentials.hpp"
#include "app/paths.hpp"
#include "interface/shell_config.hpp"
#include "storage/providers/http.hpp"
#include "supervision/process_host.hpp"

namespace tovlane {

// What a run that ended without its orderly quit may have left: the copy pass
// it had going (ended only while we hold the instance lock, so a running
// instance's pass is left alone), the picked card's keys and the move files.
// The log line for an ended pass, if any.
std::optional<std::string> remove_leftovers(ProcessHost& host, CredentialStore& credentials, const AppPaths& paths,
                                            bool lock_held);

// Returns the process's exit status (0 on every path that returns).
// "--version" alone prints "Tovlane <version>" and ends (the updater's check
// of a new build runs it). `provider_setup`: where the guided set-up reaches
// the storage providers.
int run_app(int argc, char** argv, const BuildSettings& build, const SetupSettings& provider_setup = {});

}  // namespace tovlane
