// What happens when the display goes away (the X server or the Wayland
// compositor ends, as at logout). GDK would end the process at once with
// status 1, leaving the children running; instead the application's handler
// runs on the main thread, which never returns to GTK (nothing can be drawn
// any more), and the process then exits with status 0.
//
// Two ways in lead to that handler: a high-priority watch on the display
// connection's socket, which sees it hang up before GDK's own event source
// looks at it, and, on X11, Xlib's I/O error handler, for an X call that
// meets the closed connection first.
#pragma once

#include <functional>

namespace tovlane {

// Main thread, once, right after the display was opened.
void watch_display_loss();

// Main thread: the handler to run when the display is lost (replacing the
// one before); none: the process just exits.
void set_display_lost_handler(std::function<void()> handler);

}  // namespace tovlane
