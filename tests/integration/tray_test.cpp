// The tray's StatusNotifierItem on a real (private) session bus. The test
// plays the desktop: the StatusNotifierWatcher the item registers with, and
// the host that reads its properties and menu and sends clicks. Run it through
// run_dbus_test.sh, which starts the private bus; on its own it skips rather
// than put an icon into the tray of whoever runs it.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "interface/tray_model.hpp"
#include "shell/sni_tray.hpp"
#include "supervision/status.hpp"

using namespace tovlane;

namespace {

// Drops one reference, so a Variant must be handed a full reference, such as a call result or a
// value read with "@" or get_child_value. A null Variant never gets here, because unique_ptr skips
// its deleter for null.
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;
// Takes void* so that one deleter serves GDBusConnection, GdkPixbufLoader and other GObject types
// alike.
struct ObjectUnref {
  void operator()(void* o) const { g_object_unref(o); }
};
// Takes over the reference it is given and adds none. An object that belongs to someone else, such
// as the pixbuf inside a loader, must not be put in one.
template <typename T>
using Ref = std::unique_ptr<T, ObjectUnref>;

// Runs the main context until the condition holds or the time is up.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds succeeds at once
  // without dispatching anything.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The iteration does not block: a blocking one could sleep past the deadline when no event
    // comes. The 1 ms sleep applies only when nothing was dispatched, so a burst of messages is
    // worked off at full speed.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

// The condition is never true, so this keeps dispatching for the whole time; the false that comes
// back is expected and dropped.
void spin_for(std::chrono::milliseconds time) {
  spin_until([] { return false; }, time);
}

// A method call from the host's connection. Asynchronous, with the main
// context running meanwhile: the item answers from this same thread.
struct CallResult {
  // Null only when the call failed. A method without results still yields an empty tuple, so tests
  // use this pointer as the sign of success.
  Variant value;
  std::string error;
};

// Consumes args when they are floating, as g_variant_new returns them, so a caller that repeats a
// call must build them anew.
CallResult call(GDBusConnection* conn, const std::string& dest, const char* path, const char* interface,
                const char* method, GVariant* args) {
  // The callback writes here through a raw pointer, so this stack frame has to outlive the pending
  // call.
  struct State {
    bool done = false;
    CallResult result;
  } state;
  g_dbus_connection_call(
      conn, dest.c_str(), path, interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
        // The finish function returns a full reference, which the result now owns.
        if (v != nullptr) s->result.value.reset(v);
        if (error != nullptr) {
          s->result.error = error->message;
          g_error_free(error);
        }
        s->done = true;
      },
      &state);
  // The call's own time-out (5 s) ends it before this wait does.
  spin_until([&] { return state.done; }, std::chrono::seconds(30));
  // The move is required: a member of a local is not moved implicitly on return, and CallResult
  // cannot be copied because of its unique_ptr.
  return std::move(state.result);
}

// The desktop's StatusNotifierWatcher, on a connection of its own.
class FakeWatcher {
 public:
  // Opens a private connection instead of the process's shared one, so that watcher and item are
  // separate peers on the bus. On failure the connection stays null, which the fixture checks
  // through connection().
  explicit FakeWatcher(const std::string& address) {
    GError* error = nullptr;
    conn_.reset(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    if (error != nullptr) {
      ADD_FAILURE() << "watcher connection: " << error->message;
      g_error_free(error);
    }
  }
  // Runs before the members are destroyed, so the name is given back while the connection still
  // exists.
  ~FakeWatcher() { stop(); }

  // Exports the object first and asks for the name second, so whoever reacts to the name appearing
  // finds the object in place. Returns true only when the name was really obtained, and can be
  // called again after stop().
  bool start() {
    static const char* xml = R"(<node>
      <interface name='org.kde.StatusNotifierWatcher'>
        <method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>
        <method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>
        <property name='RegisteredStatusNotifierItems' type='as' access='read'/>
        <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>
        <property name='ProtocolVersion' type='i' access='read'/>
      </interface></node>)";
    GError* error = nullptr;
    node_ = g_dbus_node_info_new_for_xml(xml, &error);
    if (node_ == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return false;
    }
    // The lambdas capture nothing, as C function pointers require; the watcher arrives as the user
    // data. They run from the main context, so registrations grows only while a test spins it and
    // needs no lock.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* args,
           GDBusMethodInvocation* invocation, gpointer self) {
          if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* service = nullptr;
            // "&s" borrows the text from args, which go away after the call; the push_back below
            // copies it.
            g_variant_get(args, "(&s)", &service);
            static_cast<FakeWatcher*>(self)->registrations.push_back({service, sender});
          }
          // Both methods are answered, the host registration with nothing else done. An unanswered
          // call would leave its sender waiting for a time-out; null stands for an empty tuple.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
           gpointer) -> GVariant* {
          // Claims a host although none has registered, since the test itself plays that part.
          if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
          if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
          // Only the list of registered items is left here. It is always empty, even after
          // registrations; the tests look at the registrations member instead.
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    object_id_ = g_dbus_connection_register_object(conn_.get(), "/StatusNotifierWatcher", node_->interfaces[0],
                                                   &vtable, this, nullptr, &error);
    if (object_id_ == 0) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return false;
    }
    // The bus daemon answers this itself, so a blocking call cannot stall.
    Variant reply{g_dbus_connection_call_sync(conn_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error)};
    if (!reply) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return false;
    }
    guint32 answer = 0;
    g_variant_get(reply.get(), "(u)", &answer);
    // In the bus protocol 1 means primary owner. The flag 4 in the request means "do not queue",
    // so a name held by someone else gives another answer and false here instead of a place in the
    // queue.
    return answer == 1;
  }

  // Undoes start() in reverse: first the name, then the object. The zero check makes a second call
  // do nothing, which matters because the destructor calls this after a test may have done so.
  void stop() {
    if (object_id_ == 0) return;
    Variant reply{g_dbus_connection_call_sync(conn_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "ReleaseName",
                                              g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)};
    g_dbus_connection_unregister_object(conn_.get(), object_id_);
    object_id_ = 0;
    g_dbus_node_info_unref(node_);
    node_ = nullptr;
  }

  // A borrowed pointer, valid as long as the watcher object. stop() leaves the connection open, so
  // the host can go on using it while no watcher name is on the bus.
  GDBusConnection* connection() const { return conn_.get(); }

  // The service is what the item passed as its argument; the sender is the unique name the bus put
  // on the message.
  struct Registration {
    std::string service;
    std::string sender;
  };
  // Kept across stop() and start(), so a registration after a restart shows as a second entry.
  std::vector<Registration> registrations;

 private:
  Ref<GDBusConnection> conn_;
  GDBusNodeInfo* node_ = nullptr;
  // Zero means not exported; GDBus returns zero only for a failed registration.
  guint object_id_ = 0;
};

// One menu entry as the host sees it in the menu layout.
struct HostEntry {
  int id = 0;
  std::string label;
  bool enabled = true;  // the menu protocol's default when the property is absent
};

// The menu library puts the menu on the bus a moment after the item (it looks
// the bus up asynchronously) and announces it with LayoutUpdated; like a host,
// this waits for it rather than give up at the first "no such object".
std::vector<HostEntry> menu_layout(GDBusConnection* host, const std::string& item) {
  CallResult got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // Parent 0 is the root, depth -1 means all levels, and an empty name list asks for all
    // properties. The arguments are built inside the loop because each call consumes them.
    got = call(host, item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    // Three ways out: a reply, an error of another kind, or the deadline. Only UnknownMethod is
    // worth another try, as it is what a missing object answers with; other errors are reported at
    // once.
    if (got.value || got.error.find("UnknownMethod") == std::string::npos ||
        std::chrono::steady_clock::now() > deadline) {
      break;
    }
    spin_for(std::chrono::milliseconds(20));
  }
  std::vector<HostEntry> out;
  if (!got.value) {
    ADD_FAILURE() << "GetLayout: " << got.error;
    return out;
  }
  guint32 revision = 0;
  GVariant* root = nullptr;
  // The reply is a revision and the root node, itself a tuple of id, properties and children. "@"
  // returns the root as a value of its own that has to be released.
  g_variant_get(got.value.get(), "(u@(ia{sv}av))", &revision, &root);
  Variant root_ref{root};
  Variant children{g_variant_get_child_value(root, 2)};
  for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
    Variant boxed{g_variant_get_child_value(children.get(), i)};
    // Children travel as an array of variants, so each has to be unboxed before its tuple can be
    // read.
    Variant child{g_variant_get_variant(boxed.get())};
    HostEntry e;
    GVariant* props = nullptr;
    // The null skips the entry's own children: the list holds just the top level of the menu.
    g_variant_get(child.get(), "(i@a{sv}@av)", &e.id, &props, nullptr);
    Variant props_ref{props};
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) e.label = label;
    // "b" writes a gboolean, which is an int, so it cannot go straight into the bool field.
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
    out.push_back(e);
  }
  return out;
}

// Asks the item anew each time instead of keeping a proxy with cached properties, so a test sees
// the value as it is now. On failure it records a test failure and returns null, which callers
// must check.
Variant item_property(GDBusConnection* host, const std::string& item, const char* name) {
  auto got = call(host, item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (!got.value) {
    ADD_FAILURE() << "Get " << name << ": " << got.error;
    return nullptr;
  }
  GVariant* inner = nullptr;
  // Get wraps the value in a variant; "(v)" takes it out, so callers see the property's own type.
  g_variant_get(got.value.get(), "(v)", &inner);
  return Variant{inner};
}

std::string tooltip_title(GDBusConnection* host, const std::string& item) {
  Variant tip = item_property(host, item, "ToolTip");
  if (!tip) return "";
  const gchar* title = nullptr;
  // The tooltip consists of icon name, pixmaps, title and description; only the third is read. The
  // title is borrowed from tip and copied into the returned string before tip is released.
  g_variant_get(tip.get(), "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
  return title;
}

// Four bytes a pixel without row padding, so 44 by 44 pixels take 7744 bytes.
struct HostPixmap {
  int width = 0, height = 0;
  std::vector<std::uint8_t> bytes;
};

HostPixmap icon_pixmap(GDBusConnection* host, const std::string& item) {
  HostPixmap out;
  Variant pixmaps = item_property(host, item, "IconPixmap");
  // A failed read and a wrong number of images both end in a recorded failure and an empty pixmap
  // of size 0 by 0.
  if (!pixmaps || g_variant_n_children(pixmaps.get()) != 1) {
    ADD_FAILURE() << "IconPixmap should hold one image";
    return out;
  }
  Variant first{g_variant_get_child_value(pixmaps.get(), 0)};
  GVariant* bytes = nullptr;
  g_variant_get(first.get(), "(ii@ay)", &out.width, &out.height, &bytes);
  Variant bytes_ref{bytes};
  gsize n = 0;
  // The pointer belongs to the variant, hence the copy on the next line.
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
  out.bytes.assign(data, data + n);
  return out;
}

// What the PNG holds, as ARGB32 in network byte order (alpha, red, green, blue).
std::vector<std::uint8_t> expected_argb(const std::vector<std::uint8_t>& png) {
  Ref<GdkPixbufLoader> loader{gdk_pixbuf_loader_new_with_type("png", nullptr)};
  gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr);
  // Closing marks the end of the data and completes the decoding, so it has to come before the
  // pixbuf is fetched.
  gdk_pixbuf_loader_close(loader.get(), nullptr);
  // The loader keeps ownership of the pixbuf, so it is not released here and is valid only while
  // the loader lives.
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader.get());
  std::vector<std::uint8_t> out;
  // An image that fails to decode or has no alpha channel gives an empty vector, which cannot
  // equal a real icon's bytes.
  if (pb == nullptr || gdk_pixbuf_get_n_channels(pb) != 4) return out;
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  for (int y = 0; y < gdk_pixbuf_get_height(pb); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(pb); ++x) {
      // Rows may be padded, so they are stepped by the row stride, not by width times four.
      const guchar* p = px + y * gdk_pixbuf_get_rowstride(pb) + x * 4;
      // GdkPixbuf stores red, green, blue, alpha: 10 20 30 ff becomes ff 10 20 30.
      out.insert(out.end(), {p[3], p[0], p[1], p[2]});
    }
  }
  return out;
}

int entry_id(const std::vector<HostEntry>& layout, const std::string& label_prefix) {
  for (const auto& e : layout) {
    // A search from position 0 backwards can match only at the start. "Quit" thus finds the long
    // quit label, while "Settings" would not find "Update available — Settings".
    if (e.label.rfind(label_prefix, 0) == 0) return e.id;
  }
  ADD_FAILURE() << "no menu entry starts with " << label_prefix;
  return -1;
}

// The tray lives on the process's shared session connection, while watcher and host share a second
// one. Handlers and signals only count or record, and they do so while a test runs the main
// context.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves the members below null or zero, and TearDown still runs, so it has to cope
    // with that.
    if (std::getenv("TOVLANE_PRIVATE_BUS") == nullptr) {
      GTEST_SKIP() << "no private session bus: run this test through run_dbus_test.sh";
    }
    GError* error = nullptr;
    bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    ASSERT_TRUE(bus_) << error->message;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(address, nullptr);
    address_ = address;
    g_free(address);
    watcher_ = std::make_unique<FakeWatcher>(address_);
    host_ = watcher_->connection();
    ASSERT_NE(host_, nullptr);
    // Sender and signal name are left open: signals of this interface on this path are counted by
    // name, whoever sends them.
    signal_id_ = g_dbus_connection_signal_subscribe(
        host_, nullptr, "org.kde.StatusNotifierItem", nullptr, "/StatusNotifierItem", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*, gpointer self) {
          ++static_cast<TrayTest*>(self)->signals_[signal];
        },
        this, nullptr);
  }

  void TearDown() override {
    // The order matters: the tray goes while both connections are open, and the subscription ends
    // before the watcher takes the host's connection with it.
    tray_.reset();
    if (host_ != nullptr && signal_id_ != 0) g_dbus_connection_signal_unsubscribe(host_, signal_id_);
    watcher_.reset();
    spin_for(std::chrono::milliseconds(50));  // let the released names settle before the next test
  }

  // The handlers hold a pointer to the fixture, so the tray must not outlive it. The id is copied
  // into a string because a view need not stay valid after the handler returns.
  std::unique_ptr<SniTray> make_tray() {
    return std::make_unique<SniTray>(
        bus_.get(), [this](std::string_view id) { menu_clicks_.emplace_back(id); }, [this] { ++activations_; });
  }

  static StatusSnapshot running() {
    StatusSnapshot s;
    s.code = StatusCode::Online;
    return s;
  }

  // With process id 4242 this is "org.kde.StatusNotifierItem-4242-1". Tests in one process share
  // the name, so a tray left alive would clash with the next test.
  std::string expected_name() const { return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1"; }

  Ref<GDBusConnection> bus_;
  std::string address_;
  std::unique_ptr<FakeWatcher> watcher_;
  GDBusConnection* host_ = nullptr;
  guint signal_id_ = 0;
  // Reading a signal not yet seen creates an entry of zero, so waits can simply compare with 0.
  std::map<std::string, int> signals_;
  std::unique_ptr<SniTray> tray_;
  std::vector<std::string> menu_clicks_;
  int activations_ = 0;
};

TEST_F(TrayTest, RegistersAndShowsItsIconTooltipAndMenu) {
  ASSERT_TRUE(watcher_->start());
  tray_ = make_tray();
  const auto snap = running();
  const auto& png = tray_icon_png(tray_icon(snap));
  ASSERT_TRUE(tray_->build(tray_entries(tray_menu(snap)), tray_tooltip(snap), png).has_value());
  EXPECT_EQ(tray_->bus_name(), expected_name());

  // Registration is waited for separately, since a successful build does not mean that the
  // watcher's handler has run.
  ASSERT_TRUE(spin_until([&] { return !watcher_->registrations.empty(); })) << "no registration with the watcher";
  EXPECT_EQ(watcher_->registrations[0].service, expected_name());

  auto all = call(host_, expected_name(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                  g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  ASSERT_TRUE(all.value) << all.error;
  Variant props{g_variant_get_child_value(all.value.get(), 0)};
  const gchar* text = nullptr;
  const std::map<std::string, std::string> strings = {
      {"Category", "ApplicationStatus"}, {"Id", "tovlane"}, {"Title", "Tovlane"}, {"Status", "Active"},
      {"Menu", "/MenuBar"}};
  for (const auto& [key, want] : strings) {
    // "Menu" is an object path and the others are strings. A lookup with the wrong type fails
    // without touching text, so the second form is tried.
    ASSERT_TRUE(g_variant_lookup(props.get(), key.c_str(), "&s", &text) ||
                g_variant_lookup(props.get(), key.c_str(), "&o", &text))
        << key;
    EXPECT_EQ(text, want) << key;
  }
  gboolean is_menu = TRUE;
  ASSERT_TRUE(g_variant_lookup(props.get(), "ItemIsMenu", "b", &is_menu));
  // False tells the desktop that a left click should call Activate and not open the menu.
  EXPECT_FALSE(is_menu);

  EXPECT_EQ(tooltip_title(host_, expected_name()), "Tovlane · on this computer");
  const HostPixmap icon = icon_pixmap(host_, expected_name());
  EXPECT_EQ(icon.width, 44);
  EXPECT_EQ(icon.height, 44);
  ASSERT_EQ(icon.bytes.size(), 44u * 44u * 4u);
  EXPECT_EQ(icon.bytes, expected_argb(png)) << "pixels must be ARGB32 in network byte order";

  const auto layout = menu_layout(host_, expected_name());
  // Fatal on purpose: the loop below indexes the layout by the five expected entries.
  ASSERT_EQ(layout.size(), 5u);
  const std::vector<std::pair<std::string, bool>> want = {
      {"Open Tovlane", false},
      {"Open on this computer", true},
      {"Settings", true},
      {"Check for updates", true},
      {"Quit — your address goes offline until you open Tovlane again", true},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(layout[i].label, want[i].first) << "entry " << i;
    EXPECT_EQ(layout[i].enabled, want[i].second) << "entry " << i;
  }
}

TEST_F(TrayTest, ChangesReachTheHost) {
  ASSERT_TRUE(watcher_->start());
  tray_ = make_tray();
  ASSERT_TRUE(
      tray_->build(tray_entries(tray_menu(running())), "Tovlane · on this computer", tray_icon_png("tray-running")));
  // Kept to show later that the icon really changed.
  const HostPixmap before = icon_pixmap(host_, expected_name());

  tray_->set_tooltip("clips.example.net · online");
  ASSERT_TRUE(spin_until([&] { return signals_["NewToolTip"] > 0; })) << "no NewToolTip signal";
  EXPECT_EQ(tooltip_title(host_, expected_name()), "clips.example.net · online");

  tray_->set_entry({"open", "Open Tovlane", true});
  tray_->set_entry({"settings", "Update available — Settings", true});
  tray_->set_entry({"update", "Installing…", false});
  // An unknown id has to be ignored: the count stays at five and the quit entry keeps its label
  // and state.
  tray_->set_entry({"no-such-entry", "Nothing", false});
  const auto layout = menu_layout(host_, expected_name());
  ASSERT_EQ(layout.size(), 5u);
  EXPECT_EQ(layout[0].label, "Open Tovlane");
  EXPECT_TRUE(layout[0].enabled);
  EXPECT_EQ(layout[2].label, "Update available — Settings");
  EXPECT_EQ(layout[3].label, "Installing…");
  EXPECT_FALSE(layout[3].enabled);
  EXPECT_EQ(layout[4].label, "Quit — your address goes offline until you open Tovlane again");
  EXPECT_TRUE(layout[4].enabled);

  EXPECT_TRUE(tray_->set_icon(tray_icon_png("tray-update-paper")));
  ASSERT_TRUE(spin_until([&] { return signals_["NewIcon"] > 0; })) << "no NewIcon signal";
  const HostPixmap after = icon_pixmap(host_, expected_name());
  EXPECT_EQ(after.bytes, expected_argb(tray_icon_png("tray-update-paper")));
  // Without this, two identical images would let the comparison above pass with no change made.
  EXPECT_NE(after.bytes, before.bytes);

  // An image that does not decode leaves the icon as it was.
  EXPECT_FALSE(tray_->set_icon({0x89, 'P', 'N', 'G', 1, 2, 3}));
  EXPECT_FALSE(tray_->set_icon({}));
  EXPECT_EQ(icon_pixmap(host_, expected_name()).bytes, after.bytes);
}

TEST_F(TrayTest, ClicksReachTheApplication) {
  ASSERT_TRUE(watcher_->start());
  tray_ = make_tray();
  auto snap = running();
  snap.ready_to_install = true;  // "Install update", greyed out: the server is not quiet
  ASSERT_TRUE(tray_->build(tray_entries(tray_menu(snap)), tray_tooltip(snap), tray_icon_png("tray-running")));

  auto activated = call(host_, expected_name(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                        g_variant_new("(ii)", 10, 20));
  ASSERT_TRUE(activated.value) << activated.error;
  EXPECT_TRUE(spin_until([&] { return activations_ == 1; })) << "Activate did not reach the handler";
  // Both calls must get a normal reply, yet leave the activation count at 1.
  for (const char* other : {"SecondaryActivate", "ContextMenu"}) {
    auto r = call(host_, expected_name(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", other,
                  g_variant_new("(ii)", 10, 20));
    EXPECT_TRUE(r.value) << other << ": " << r.error;
  }
  EXPECT_EQ(activations_, 1) << "only a left click shows the window";

  const auto layout = menu_layout(host_, expected_name());
  ASSERT_EQ(layout.size(), 5u);
  const int install = entry_id(layout, "Install update");
  const int quit = entry_id(layout, "Quit");
  const int settings = entry_id(layout, "Settings");
  auto click = [&](int id) {
    // An event carries the entry's id, its kind, extra data and a time; the last two are mere
    // fillers here.
    auto r = call(host_, expected_name(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                  g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    EXPECT_TRUE(r.value) << "Event: " << r.error;
  };
  // Clicks are handled in order: once "quit" arrives, the greyed-out entry's
  // click has been dealt with too (and must have done nothing).
  click(install);
  click(settings);
  click(quit);
  // At least two, not exactly two: if the greyed-out click got through, the first two would be
  // "install"-like and "settings", and the short wait below lets the third arrive for the exact
  // comparison.
  ASSERT_TRUE(spin_until([&] { return menu_clicks_.size() >= 2; })) << "menu clicks did not reach the handler";
  spin_for(std::chrono::milliseconds(50));
  EXPECT_EQ(menu_clicks_, (std::vector<std::string>{"settings", "quit"}));
}

TEST_F(TrayTest, AWatcherThatAppearsLaterGetsARegistration) {
  tray_ = make_tray();
  // No watcher on the bus: the tray is built all the same.
  ASSERT_TRUE(tray_->build(tray_entries(tray_menu(running())), "Tovlane · on this computer", tray_icon_png("tray-running")));
  EXPECT_EQ(tooltip_title(host_, expected_name()), "Tovlane · on this computer");

  ASSERT_TRUE(watcher_->start());
  ASSERT_TRUE(spin_until([&] { return watcher_->registrations.size() == 1; })) << "no registration after appearing";
  EXPECT_EQ(watcher_->registrations[0].service, expected_name());

  // The desktop's watcher restarts: the item registers again.
  watcher_->stop();
  // Gives the item time to notice that the name is gone before a new owner takes it.
  spin_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(watcher_->start());
  ASSERT_TRUE(spin_until([&] { return watcher_->registrations.size() == 2; })) << "no registration after a restart";
  EXPECT_EQ(watcher_->registrations[1].service, expected_name());
}

TEST_F(TrayTest, BuildFailsOnABrokenImageAndExportsNothing) {
  tray_ = make_tray();
  auto built = tray_->build(tray_entries(tray_menu(running())), "x", {1, 2, 3});
  ASSERT_FALSE(built.has_value());
  EXPECT_NE(built.error().find("tray image"), std::string::npos) << built.error();
  // The bus daemon is asked directly, so the answer does not depend on the tray's own account of
  // its state.
  auto owner = call(host_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                    g_variant_new("(s)", expected_name().c_str()));
  ASSERT_TRUE(owner.value) << owner.error;
  gboolean has = TRUE;
  g_variant_get(owner.value.get(), "(b)", &has);
  EXPECT_FALSE(has);

  // A second build on a built tray is refused.
  auto tray = make_tray();
  // A fresh tray with a valid image, so the refusal below can only come from building twice.
  ASSERT_TRUE(tray->build(tray_entries(tray_menu(running())), "x", tray_icon_png("tray-running")));
  EXPECT_FALSE(tray->build(tray_entries(tray_menu(running())), "x", tray_icon_png("tray-running")));
}

}  // namespace
