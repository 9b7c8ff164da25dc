// Whether an X window carries a given title: how the benches find the settings
// window on a display that has no window manager.
#pragma once

#include <X11/Xlib.h>

#include <cstring>

inline bool titled(Display* d, Window w, const char* title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) == 0 || name == nullptr) return false;
  const bool same = std::strcmp(name, title) == 0;
  XFree(name);
  return same;
}
