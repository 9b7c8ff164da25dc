// The desktop's colour-scheme preference, from the settings portal
// (org.freedesktop.portal.Settings, "org.freedesktop.appearance"
// "color-scheme": 0 no preference, 1 dark, 2 light), followed through the
// portal's SettingChanged signal. The portal is watched by name, so one that
// starts later, or starts again, is read again; while there is none, no
// preference is known.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <optional>

namespace tovlane {

class ColorSchemeWatch {
 public:
  // Main thread; the answers arrive on its main loop.
  explicit ColorSchemeWatch(GDBusConnection* bus);
  ~ColorSchemeWatch();
  ColorSchemeWatch(const ColorSchemeWatch&) = delete;
  ColorSchemeWatch& operator=(const ColorSchemeWatch&) = delete;

  // True: the desktop prefers dark; false: light; none: no preference known.
  std::optional<bool> prefers_dark() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  GDBusConnection* bus_;
  guint name_watch_ = 0;
  guint subscription_ = 0;
};

}  // namespace tovlane
