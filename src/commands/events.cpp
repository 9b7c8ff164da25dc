/*
 * Hands both events to the shell and discards each send's result.
 */
#include "commands/events.hpp"

namespace tovlane {

void emit_changed(ShellApi& shell) { (void)shell.emit(EVENT_CHANGED, nullptr); }

void emit_show_settings(ShellApi& shell) { (void)shell.emit_until_heard(EVENT_SHOW, "settings"); }

}  // namespace tovlane
