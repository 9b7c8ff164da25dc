/*
 * Finds windows by listing the root's children afresh on each call and matching their WM_CLASS.
 * Counting and closing both build on that listing, so a window may vanish before the next request.
 * The process-wide error handler absorbs this. Callers need open() to be true first.
 */
#include "integration/x_desktop.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tovlane::test {
namespace {
Display* dpy(void* d) { return static_cast<Display*>(d); }

XErrorHandler earlier_handler = nullptr;

// A window listed a moment ago may be gone when it is asked about (WebKit
// makes and drops windows of its own): that window is simply not counted.
// Xlib's own handler would end the test process over it.
int ignore_gone_windows(Display* d, XErrorEvent* e) {
  if (e->error_code == BadWindow) return 0;
  return earlier_handler != nullptr ? earlier_handler(d, e) : 0;
}
}  // namespace

XDesktop::XDesktop() : display_(XOpenDisplay(nullptr)) {
  if (display_ != nullptr) {
    const XErrorHandler before = XSetErrorHandler(ignore_gone_windows);
    // A second XDesktop gets this same handler back as the previous one; storing it would make the
    // handler call itself endlessly on any error but BadWindow.
    if (before != ignore_gone_windows) earlier_handler = before;
  }
}

XDesktop::~XDesktop() {
  if (display_ != nullptr) XCloseDisplay(dpy(display_));
}

std::vector<unsigned long> XDesktop::windows_of(const std::string& wm_class) {
  std::vector<unsigned long> found;
  Display* d = dpy(display_);
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &count) == 0) return found;
  for (unsigned i = 0; i < count; ++i) {
    XClassHint hint{};
    // Zero means no WM_CLASS or a window already gone.
    if (XGetClassHint(d, kids[i], &hint) == 0) continue;
    if (hint.res_class != nullptr && wm_class == hint.res_class) found.push_back(kids[i]);
    // Xlib allocates both strings for the caller, so they are freed on a mismatch too.
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
  }
  if (kids != nullptr) XFree(kids);
  return found;
}

int XDesktop::shown(const std::string& wm_class) {
  int n = 0;
  for (unsigned long w : windows_of(wm_class)) {
    XWindowAttributes a{};
    // IsViewable also requires every ancestor to be mapped.
    if (XGetWindowAttributes(dpy(display_), w, &a) != 0 && a.map_state == IsViewable) ++n;
  }
  return n;
}

void XDesktop::close_all(const std::string& wm_class) {
  Display* d = dpy(display_);
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  for (unsigned long w : windows_of(wm_class)) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = protocols;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(del);
    e.xclient.data.l[1] = CurrentTime;
    // With an empty mask the event goes to the client that created the window.
    XSendEvent(d, w, False, NoEventMask, &e);
  }
  // No reply is awaited, so the queued events are pushed out here.
  XFlush(d);
}

}  // namespace tovlane::test
