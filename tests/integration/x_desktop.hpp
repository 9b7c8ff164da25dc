// The test's X display seen as the desktop sees it: the top-level windows of
// one WM_CLASS class, whether they show, and a close as a window manager's
// close button sends it (WM_DELETE_WINDOW). Meant for a display without a
// window manager, where the top-level windows are the root's children. Xlib's
// headers stay in the .cpp (their macros clash with ordinary names).
#pragma once

#include <string>
#include <vector>

namespace tovlane::test {

class XDesktop {
 public:
  XDesktop();  // the display named by DISPLAY
  ~XDesktop();
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;

  bool open() const { return display_ != nullptr; }
  // The top-level windows whose class is `wm_class`, shown or not.
  std::vector<unsigned long> windows_of(const std::string& wm_class);
  // How many of them show (are viewable).
  int shown(const std::string& wm_class);
  // Asks each of them to close.
  void close_all(const std::string& wm_class);

 private:
  void* display_;
};

}  // namespace tovlane::test
