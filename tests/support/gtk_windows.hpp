// Finding the shell's windows in tests that run it in their own process: a
// top-level window by the role the shell gives it ("main" for the settings
// window).
#pragma once

#include <gtk/gtk.h>

#include <string_view>

namespace tovlane::fakes {

inline GtkWindow* toplevel_with_role(std::string_view role) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    const char* r = gtk_window_get_role(GTK_WINDOW(l->data));
    if (r != nullptr && role == r) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

}  // namespace tovlane::fakes
