// Asks every top-level window with the given title to close, as a window
// manager's close button does (WM_DELETE_WINDOW): the benchmarks hide the
// settings window this way, on a display that has no window manager.
//   close_window TITLE     (exit 1 when no such window was found)
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>

#include "window_title.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: close_window TITLE\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "close_window: no display\n");
    return 2;
  }
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned count = 0;
  int closed = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &count) != 0) {
    for (unsigned i = 0; i < count; ++i) {
      if (!titled(d, kids[i], argv[1])) continue;
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = kids[i];
      e.xclient.message_type = protocols;
      e.xclient.format = 32;
      e.xclient.data.l[0] = static_cast<long>(del);
      e.xclient.data.l[1] = CurrentTime;
      XSendEvent(d, kids[i], False, NoEventMask, &e);
      ++closed;
    }
    if (kids != nullptr) XFree(kids);
  }
  XCloseDisplay(d);
  return closed > 0 ? 0 : 1;
}
