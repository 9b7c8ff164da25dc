// Drives the GTK/WebKit shell in a virtual X display with a private session
// bus (run_gui_test.sh): the hidden settings window and its lazily made page,
// the bridge between pages and application, events, the refusals, the closing
// rules, the folder chooser, and keep-awake against a stand-in logind on the
// private bus. Skips, saying why, where the display or WebKit cannot start.
#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "interface/assets.hpp"
#include "interface/csp.hpp"
#include "interface/shell_config.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/keep_awake.hpp"
#include "shell/webkit_api.hpp"
#include "support/gui_pump.hpp"

using namespace tovlane;
using namespace std::chrono_literals;
using nlohmann::json;
using fakes::bytes_of;
using fakes::pump_for;
using fakes::pump_until;

namespace {

// Written by main before the first test and only read afterwards, through NEED_DISPLAY. The text
// in g_display_error means something only while this is false.
bool g_display = false;
std::string g_display_error;


// Whether WebKit can show a page here at all, found once with a web view of
// the test's own (nothing of the shell but the loader), so that a shell fault
// is never mistaken for a machine that cannot run WebKit.
std::optional<std::string> webkit_unavailable() {
  // The outer optional says whether the probe has run, the inner one holds its answer: empty for
  // "WebKit works", a text for the reason it does not. So emplace(std::nullopt) below records a
  // success; assigning std::nullopt would instead forget the verdict and probe again.
  static std::optional<std::optional<std::string>> verdict;
  if (verdict) return *verdict;
  // Asking for the function table brings WebKit into the process. The first test checks that the
  // library is not yet mapped, so nothing may call this function before those checks are done.
  const auto api = webkit_api();
  if (!api) {
    verdict.emplace(api.error());
    return *verdict;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The type comes from the loaded table, so the view is made with g_object_new rather than with a
  // direct call to a WebKit function.
  GtkWidget* view = GTK_WIDGET(g_object_new((*api)->webkit_web_view_get_type(), nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  // Lives on the stack while both signal handlers hold its address, so the window and its view are
  // destroyed before this function returns.
  struct Seen {
    bool finished = false, crashed = false;
  } seen;
  // The signal comes at several stages of a load; the finished stage alone counts. The unary plus
  // turns the lambda into a plain function pointer, which G_CALLBACK can cast.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer s) {
                     if (e == WEBKIT_LOAD_FINISHED) static_cast<Seen*>(s)->finished = true;
                   }),
                   &seen);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer s) {
                     static_cast<Seen*>(s)->crashed = true;
                   }),
                   &seen);
  gtk_widget_show_all(window);
  (*api)->webkit_web_view_load_html(reinterpret_cast<WebKitWebView*>(view), "<p>probe</p>", nullptr);
  // Ends on whichever comes first, the finished load or the crash, or after 30 s with neither.
  // That gives three outcomes: finished and not crashed is a success, crashed names the dead web
  // process, and neither flag set means no page was shown in time.
  pump_until([&] { return seen.finished || seen.crashed; }, 30s);
  if (seen.finished && !seen.crashed) {
    verdict.emplace(std::nullopt);
  } else {
    verdict.emplace(seen.crashed ? "WebKit's web process died at start here" : "WebKit showed no page within 30 s");
  }
  gtk_widget_destroy(window);
  return *verdict;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave the helper and the test would run on.
#define NEED_DISPLAY()                                                      \
  do {                                                                      \
    if (!g_display) GTEST_SKIP() << "no display here: " << g_display_error; \
  } while (0)

// The display is checked first because the probe makes a GTK window. Without a display the inner
// macro has already returned from the test, so the probe is not reached.
#define NEED_WEBKIT()                                          \
  do {                                                         \
    NEED_DISPLAY();                                            \
    if (auto why = webkit_unavailable()) GTEST_SKIP() << *why; \
  } while (0)

// --- the test pages ---------------------------------------------------------

constexpr std::string_view TEST_HTML = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>test</title><script src="test.js"></script></head>
<body><p id="styled" style="display: none">styled</p>
<script>window.__TOVLANE__.invoke("inline_script_ran", null);</script></body></html>
)";

// run() awaits its steps one after another, so its reports arrive in a fixed order with "ready"
// last; a test that has seen "ready" can read the earlier ones without waiting. attempt() adds
// _resolved or _rejected to the name, so a single call leaves one of two reports. A refused listen
// is caught and still leads on to "ready". The reports "hashchange", "heard" and "after_navigate"
// come from events and may follow later.
constexpr std::string_view TEST_JS = R"JS("use strict";
(() => {
  const T = window.__TOVLANE__;
  const report = (what, data) => T.invoke("report", { what, data: data === undefined ? null : data });
  const attempt = async (what, promise) => {
    try {
      await report(what + "_resolved", await promise);
    } catch (error) {
      await report(what + "_rejected", String(error));
    }
  };
  window.addEventListener("hashchange", () => report("hashchange", location.hash));
  const run = async () => {
    await attempt("hello", T.invoke("hello", { n: 41 }));
    await attempt("fail", T.invoke("fail", null));
    await attempt("slow", T.invoke("slow", null));
    await attempt("dropped", T.invoke("dropped", null));
    await attempt("set_size", T.invoke("shell:window.set_size", { width: 1 }));
    await report("platform", T.platform);
    await report("words", { linux: T.words.linux, frozen: Object.isFrozen(T.words) && Object.isFrozen(T.words.linux) });
    await report("home", T.home);
    // The same picture answered twice is read once: the page is handed the
    // value it has, frozen; a changed picture is read anew.
    const first = await T.invoke("ui_state", null);
    const again = await T.invoke("ui_state", null);
    await report("picture_kept", first === again && Object.isFrozen(first) && Object.isFrozen(first.inner));
    await T.invoke("change_picture", null);
    const changed = await T.invoke("ui_state", null);
    await report("picture_read_anew", changed !== again && changed.n === 2 && changed.inner.k === "w");
    // On the wire: a call that holds nothing, one that holds the picture as
    // it stands, one that holds a tag never sent.
    const raw = (call) => window.webkit.messageHandlers.tovlane.postMessage(JSON.stringify(call)).then(JSON.parse);
    const whole = await raw({ cmd: "ui_state", args: null });
    const same = await raw({ cmd: "ui_state", args: null, holds: whole.tag });
    const unknown = await raw({ cmd: "ui_state", args: null, holds: whole.tag + 1 });
    await report("picture_wire", [whole, same, unknown]);
    await report("inline_style", getComputedStyle(document.getElementById("styled")).display);
    await report("window_open_blocked", window.open("tovlane://app/index.html") === null);
    const page = await fetch(location.href);
    await report("csp", page.headers.get("content-security-policy"));
    await attempt("loopback_fetch", fetch("http://127.0.0.1:9/").then(() => "fetched"));
    try {
      await T.listen("test:navigate", (e) => {
        location.href = e.payload;
        setTimeout(() => report("after_navigate", location.href), 400);
      });
      await T.listen("tovlane://changed", (e) => report("heard", e.payload));
      await report("listening");
    } catch (error) {
      await report("listen_rejected", String(error));
    }
    await report("ready");
  };
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", run);
  } else {
    run();
  }
})();
)JS";

// A page that listens for the show and then behaves as a hostile page would:
// raw bridge messages with a repeated key, deep nesting, endless listening.
constexpr std::string_view LISTEN_JS = R"JS("use strict";
(() => {
  const T = window.__TOVLANE__;
  const report = (what, data) => T.invoke("report", { what, data: data === undefined ? null : data });
  const raw = (text) => window.webkit.messageHandlers.tovlane.postMessage(text).then((t) => JSON.parse(t));
  const listen = (event) => raw(JSON.stringify({ cmd: "shell:event.listen", args: { event, id: 1 } }));
  const run = async () => {
    await T.listen("tovlane://show", (e) => report("shown", e.payload));
    await report("repeated", await raw('{"cmd":"report","args":{"what":"ran"},"cmd":"hello"}'));
    await report("deep", await raw('{"cmd":"hello","args":' + "[".repeat(100000) + "]".repeat(100000) + "}"));
    for (let i = 0; i < 300; i++) await listen("tovlane://changed");
    const answers = [];
    for (let i = 0; i < 70; i++) answers.push(await listen("test:event-" + i));
    await report("listens_refused", answers.filter((a) => "error" in a).map((a) => a.error));
    await report("done");
  };
  run();
})();
)JS";

// The link's address arrives with an event because it holds a port known only at run time. The
// link is fixed over the whole viewport, so a click at any point of the page lands on it, and
// "link_set" tells the test that it is in the document.
constexpr std::string_view LINK_JS = R"JS("use strict";
(() => {
  const T = window.__TOVLANE__;
  const report = (what, data) => T.invoke("report", { what, data: data === undefined ? null : data });
  const run = async () => {
    await T.listen("test:link", (e) => {
      const a = document.createElement("a");
      a.href = e.payload;
      a.textContent = "away";
      Object.assign(a.style, { display: "block", position: "fixed", left: "0", top: "0", width: "100%", height: "100%" });
      document.body.appendChild(a);
      report("link_set");
    });
    await report("listening");
  };
  run();  // the link goes into the body once the event comes, long after it was parsed
})();
)JS";

// The same HTML is served with another script under the same path, so choosing an asset table
// chooses how the page behaves.
const Asset LINK_ASSETS[] = {
    {"/index.html", "text/html", bytes_of(TEST_HTML)},
    {"/test.js", "text/javascript", bytes_of(LINK_JS)},
};

// Here /test.js is the script that sends raw bridge messages; its last report is "done", not
// "ready".
const Asset LISTEN_ASSETS[] = {
    {"/index.html", "text/html", bytes_of(TEST_HTML)},
    {"/test.js", "text/javascript", bytes_of(LISTEN_JS)},
};

// update.html carries the same HTML and so runs the same script as index.html. The two windows'
// reports then differ by label, which is how the tests tell them apart.
const Asset TEST_ASSETS[] = {
    {"/index.html", "text/html", bytes_of(TEST_HTML)},
    {"/test.js", "text/javascript", bytes_of(TEST_JS)},
    {"/update.html", "text/html", bytes_of(TEST_HTML)},
};

// --- a shell with a recording application ------------------------------------

struct Call {
  // The window label comes from the shell and not from the page: the scripts send a command and
  // its arguments, nothing that says which window they are in.
  std::string label, name;
  json args;
};

// The type is checked at each step, so arguments that are null, an array or an object without a
// text under "what" give an empty string and no exception. For example {"n": 41} gives "", which
// matches no named report.
std::string what_of(const Call& c) {
  return c.args.is_object() && c.args.contains("what") && c.args["what"].is_string() ? c.args["what"].get<std::string>()
                                                                                     : std::string();
}

// Holds a GtkShell together with an application that records what the shell asks of it and gives
// scripted answers. The recorded lists have no lock: the tests read them on the thread that pumps
// the main loop, so the handlers have to run on that thread too.
class Fixture {
 public:
  // `close` answers whether the application keeps a window that is being closed: true keeps it,
  // false lets it go. Without a function each close is let go.
  explicit Fixture(std::span<const Asset> assets, bool (*close)(std::string_view) = nullptr,
                   const ShellConfig& config = build_shell_config()) {
    ShellHandlers h;
    // The handlers capture `this`, so the fixture has to stay where it was made; its unique_ptr
    // member and its declared destructor rule out copies and moves.
    h.command = [this](std::string label, std::string name, json args, Reply reply) {
      // Recorded before the command is looked at, so calls that fail or are never answered are
      // counted as well.
      calls_.push_back({label, name, args});
      // Shows that arguments go in and an answer comes back: the page sends 41 and gets 42
      // together with its own window's label. value() needs an object and throws for other JSON
      // types, so a script must send one with this command.
      if (name == "hello") return reply(json{{"n", args.value("n", 0) + 1}, {"label", label}});
      if (name == "fail") return reply(std::unexpected(std::string("nope")));
      if (name == "slow") {
        // The thread keeps its own copy of the reply and uses it 50 ms after the handler has
        // returned, so this covers an answer that is both late and from another thread. The
        // destructor joins it.
        workers_.emplace_back([reply] {
          std::this_thread::sleep_for(50ms);
          reply(json("from another thread"));
        });
        return;
      }
      // The handler's reply is let go without a call. The page is not left waiting: the test
      // expects its promise to be rejected with "the application gave no answer".
      if (name == "dropped") return;  // never answered
      // Tests that load the real page wait on this count, since that page does not run the test
      // script that reports "ready".
      if (name == "ui_state") {
        ++ui_reads_;
        return reply(picture_);
      }
      // Both the outer number and the inner text change (1 to 2, "v" to "w"), so the script can
      // check that the nested part was read anew too.
      if (name == "change_picture") {
        picture_ = json{{"n", 2}, {"inner", {{"k", "w"}}}};
        return reply(nullptr);
      }
      // Commands not handled above, "report" among them, are answered with null. The scripts await
      // their reports, so without an answer here they would not get on to the next step.
      reply(nullptr);
    };
    // The close is noted whatever the answer is, so a test can check both that the application was
    // asked and in which order.
    h.close_requested = [this, close](std::string_view label) {
      closes_.emplace_back(label);
      return close != nullptr && close(label);
    };
    shell_ = std::make_unique<GtkShell>(config, assets, std::move(h));
  }
  // The workers are joined first because they still hold replies to calls made through the shell.
  // The shell goes next, and the short pump then lets the main loop run what the teardown left in
  // it before the next test begins.
  ~Fixture() {
    for (auto& t : workers_) t.join();
    shell_.reset();
    pump_for(50ms);
  }

  GtkShell& shell() { return *shell_; }
  const std::vector<Call>& calls() const { return calls_; }
  const std::vector<std::string>& closes() const { return closes_; }
  int ui_reads() const { return ui_reads_; }

  // The data of the first report `what` from the window, once it came.
  std::optional<json> report(std::string_view label, std::string_view what) const {
    // Gives the first match in order of arrival; repeats can only be seen through count(). The
    // scripts always send a "data" key, with null when there is nothing to say, and the const
    // operator[] relies on it being there. A null still makes the optional non-empty, so a report
    // without data counts as having come.
    for (const Call& c : calls_)
      if (c.label == label && c.name == "report" && what_of(c) == what) return c.args["data"];
    return std::nullopt;
  }
  // With an empty `what` all calls of that name count, otherwise just the reports so named. Each
  // comparison adds 0 or 1.
  int count(std::string_view label, std::string_view name, std::string_view what = {}) const {
    int n = 0;
    for (const Call& c : calls_) n += c.label == label && c.name == name && (what.empty() || what_of(c) == what);
    return n;
  }
  // Looks through everything recorded so far at each turn, so a report that came before the wait
  // began counts as well. False means that the limit passed.
  bool wait_report(std::string_view label, std::string_view what, std::chrono::milliseconds limit = 60s) {
    return pump_until([&] { return report(label, what).has_value(); }, limit);
  }

 private:
  std::vector<Call> calls_;
  std::vector<std::string> closes_;
  std::vector<std::thread> workers_;
  int ui_reads_ = 0;
  json picture_ = json{{"n", 1}, {"inner", {{"k", "v"}}}};
  std::unique_ptr<GtkShell> shell_;
};

// Finds a window by its GTK role, which for the shell's windows is their label. A window may have
// no role, hence the null check before the comparison. The list belongs to the caller and is
// freed; the window returned is borrowed, and is null when none matches.
GtkWindow* toplevel_with_role(std::string_view role) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    const char* r = gtk_window_get_role(GTK_WINDOW(l->data));
    if (r != nullptr && role == r) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

// Direct children of this process only, found by comparing each process's parent id with our own.
// A /proc that cannot be opened gives an empty list.
std::vector<pid_t> child_processes() {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    // Entries of /proc that are not processes, such as "self" or "meminfo", turn into 0 here and
    // are skipped.
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself hold blanks or a ")", so reading
    // starts after the last one: "12 (a) b) S 7 ..." gives state S and parent 7. A process that
    // ended between the listing and the read leaves an empty line, finds no ")" and is skipped.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    // Children that ended and wait to be reaped are not running any more.
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid() && state != 'Z') {
      out.push_back(pid);
    }
  }
  ::closedir(proc);
  return out;
}

// Whether a library whose file name contains `name` is mapped into this process.
bool library_mapped(std::string_view name) {
  // The memory map names each mapped file by its path, and a part of the name is enough:
  // "libwebkit2gtk" matches whatever version suffix follows it.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(name) != std::string::npos) return true;
  return false;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The 6 skipped characters are the length of "VmRSS:". atol passes over the blanks and stops at
  // the unit, so "VmRSS:   51234 kB" gives 51234.
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// --- tests ------------------------------------------------------------------

// Runs first: nothing of WebKit may have started in this process before it.
TEST(Shell, HiddenSettingsWindowStartsNoWebKitUntilShown) {
  NEED_DISPLAY();
  Fixture f(asset_table());
  // Gives anything that was wrongly put off to the main loop the time to start, so that the checks
  // for "no page" and "no child process" mean something.
  pump_for(300ms);
  EXPECT_TRUE(f.shell().window_exists("main"));
  EXPECT_FALSE(f.shell().window_visible("main"));
  EXPECT_FALSE(f.shell().window_has_page("main"));
  EXPECT_TRUE(child_processes().empty()) << "a web process started for a window nobody opened";
  EXPECT_FALSE(library_mapped("libwebkit2gtk")) << "WebKit was loaded for a window nobody opened";
  const long kib = resident_kib();
  // The bound is 60 * 1024 = 61440 KiB, that is 60 MiB. It can only be measured here, before
  // WebKit is loaded into the process.
  EXPECT_LT(kib, 60 * 1024) << "resident size with the window never shown: " << kib << " KiB";
  std::printf("resident with the settings window hidden: %ld KiB\n", kib);

  GtkWindow* window = toplevel_with_role("main");
  ASSERT_NE(window, nullptr);
  EXPECT_STREQ(gtk_window_get_title(window), "Tovlane");
  EXPECT_TRUE(gtk_window_get_resizable(window));
  int w = 0, h = 0;
  gtk_window_get_default_size(window, &w, &h);
  EXPECT_EQ(w, 760);
  EXPECT_EQ(h, 640);
  // Windows that name no icon get the built-in 32 x 32 RGBA one.
  GList* icons = gtk_window_get_default_icon_list();
  ASSERT_EQ(g_list_length(icons), 1u);
  auto* icon = static_cast<GdkPixbuf*>(icons->data);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
  EXPECT_EQ(gdk_pixbuf_get_n_channels(icon), 4);
  // Frees the list alone; the icons in it still belong to GTK.
  g_list_free(icons);

  // The probe loads WebKit and starts its helper processes, so it has to stand after the checks
  // above. On a machine without WebKit the test ends here with those checks already made.
  if (auto why = webkit_unavailable()) GTEST_SKIP() << *why;
  // No pumping stands between the show and the next three checks: the window, its page and the
  // library must be there by the time the call returns.
  f.shell().window_show("main");
  EXPECT_TRUE(f.shell().window_visible("main"));
  EXPECT_TRUE(f.shell().window_has_page("main"));
  EXPECT_TRUE(library_mapped("libwebkit2gtk"));
  // The real page reads the state once it loads.
  EXPECT_TRUE(pump_until([&] { return f.ui_reads() >= 1; }));
}

// Hidden long enough, the window lets its page and WebKit's helper processes
// go; shown again sooner, it keeps them; the next show makes them again.
TEST(Shell, AWindowHiddenLongEnoughReleasesItsPageAndItsHelpers) {
  NEED_WEBKIT();
  ShellConfig config = build_shell_config();
  // Hidden for 400 ms of a 3 s allowance: a busy machine that stretches the
  // 400 ms still shows it again in time.
  config.main_window.release_hidden_after_ms = 3000;
  Fixture f(asset_table(), nullptr, config);
  f.shell().window_show("main");
  // A state read is the sign that the page really runs, so the helper processes have to exist from
  // here on.
  ASSERT_TRUE(pump_until([&] { return f.ui_reads() >= 1; }));
  EXPECT_FALSE(child_processes().empty());

  f.shell().window_hide("main");
  pump_for(400ms);
  f.shell().window_show("main");
  // The release would be due 3000 ms after the hide. With 400 ms already spent, 3000 ms more reach
  // 3400 ms, so a timer that the second show did not cancel would have fired about 2600 ms into
  // this wait.
  pump_for(3000ms);  // past the moment the release would have come
  EXPECT_TRUE(f.shell().window_has_page("main")) << "a window shown again in time lost its page";
  EXPECT_EQ(f.shell().webkit_pages_returned(), 0u) << "pages were given back while a page was shown";

  // This time no show follows, so the allowance runs out. Page, helpers and resident memory are
  // awaited one by one, since each goes in its own time.
  f.shell().window_hide("main");
  EXPECT_TRUE(pump_until([&] { return !f.shell().window_has_page("main"); }, 60s));
  EXPECT_TRUE(pump_until([&] { return child_processes().empty(); }, 60s)) << "WebKit's helpers outlived the page";
  // WebKit stays loaded, but the pages it left resident go back to the
  // system (what that frees depends on what else maps WebKit's libraries;
  // MappedFiles tests the giving back itself).
  EXPECT_TRUE(pump_until([&] { return f.shell().webkit_pages_returned() > 0; }, 60s))
      << "WebKit's pages were not given back";

  // The old page is gone by now and cannot add to the count, so any read beyond this number comes
  // from the page made by the next show.
  const int reads = f.ui_reads();
  f.shell().window_show("main");
  EXPECT_TRUE(f.shell().window_has_page("main"));
  EXPECT_TRUE(pump_until([&] { return f.ui_reads() > reads; })) << "the page made again never read the state";
  EXPECT_FALSE(child_processes().empty());
}

TEST(Shell, SettingsPageReadsStateAgainWhenTheApplicationSaysSomethingChanged) {
  NEED_WEBKIT();
  Fixture f(asset_table());
  f.shell().window_show("main");
  ASSERT_TRUE(pump_until([&] { return f.ui_reads() >= 1; })) << "the settings page never asked for ui_state";
  // The page subscribes right after its first read; give the listen call its turn.
  pump_for(300ms);
  ASSERT_TRUE(f.shell().emit("tovlane://changed", nullptr));
  EXPECT_TRUE(pump_until([&] { return f.ui_reads() >= 2; })) << "tovlane://changed did not reach the page";
  for (const Call& c : f.calls()) EXPECT_EQ(c.label, "main");
}

TEST(Shell, BridgeAnswersWithTheCallingWindowsLabelAndRefusesWhatIsNotGranted) {
  NEED_WEBKIT();
  Fixture f(TEST_ASSETS);
  f.shell().window_show("main");
  // "ready" is the last report of the script's run, so the reports checked below have already come
  // or will not come at all.
  ASSERT_TRUE(f.wait_report("main", "ready")) << "the test page never finished";

  EXPECT_EQ(f.report("main", "hello_resolved"), (json{{"n", 42}, {"label", "main"}}));
  EXPECT_EQ(f.report("main", "fail_rejected"), json("nope"));
  EXPECT_EQ(f.report("main", "slow_resolved"), json("from another thread"));
  EXPECT_EQ(f.report("main", "dropped_rejected"), json("the application gave no answer"));
  EXPECT_EQ(f.report("main", "set_size_rejected"), json("not allowed"));
  EXPECT_EQ(f.report("main", "platform"), json("linux"));
  // The words' table the page speaks from, as the shell hands it over.
  EXPECT_EQ(f.report("main", "words"), json::parse(R"({"linux": {"this_computer": "this computer", "tray": "the tray",
    "key_store": "the keyring", "key_store_log": "the keyring", "system": "the system"}, "frozen": true})"));
  // An unset HOME and an empty one look the same to the page: both are expected as an empty
  // string.
  const char* home = std::getenv("HOME");
  EXPECT_EQ(f.report("main", "home"), json(std::string(home != nullptr ? home : "")));
  EXPECT_EQ(f.report("main", "picture_kept"), json(true));
  EXPECT_EQ(f.report("main", "picture_read_anew"), json(true));
  {
    // A missing report becomes a JSON null here, so the assertion below fails and prints it
    // instead of an empty optional being read.
    const json wire = f.report("main", "picture_wire").value_or(json());
    ASSERT_TRUE(wire.is_array() && wire.size() == 3 && wire[0].contains("tag")) << wire.dump();
    const json tag = wire[0]["tag"];
    EXPECT_TRUE(tag.is_number_unsigned() && tag.get<std::uint64_t>() > 0) << wire.dump();
    // With the tag written t, the three answers are: the whole picture with t for a call that
    // holds nothing, just {"same": t} for a call that holds t, and the whole picture again for t +
    // 1, which was never sent. The picture has n = 2 because the script changed it before these
    // calls.
    const json whole{{"ok", {{"n", 2}, {"inner", {{"k", "w"}}}}}, {"tag", tag}};
    EXPECT_EQ(wire, json::array({whole, json{{"same", tag}}, whole}));
  }
  // Checks only that the report came. Its data is null, and the optional around a null is still
  // non-empty.
  EXPECT_TRUE(f.report("main", "listening"));
  EXPECT_EQ(f.report("main", "window_open_blocked"), json(true));
  EXPECT_FALSE(f.report("main", "loopback_fetch_resolved")) << "the policy let a page reach the network";
  // Neither the inline script nor the inline style of the page took effect.
  EXPECT_EQ(f.count("main", "inline_script_ran"), 0);
  // The paragraph carries style="display: none". Had the policy let the inline style through, the
  // computed value would be "none"; "block" is what a paragraph has by default.
  EXPECT_EQ(f.report("main", "inline_style"), json("block"));
  // No shell command reached the application.
  for (const Call& c : f.calls()) EXPECT_FALSE(c.name.starts_with("shell:")) << c.name;

  // The served policy: the fixed text plus the hashes of the injected scripts.
  std::vector<std::string> hashes;
  // The expected policy is built from the same scripts the shell injects, then compared both with
  // the text the shell reports and with the header the page read from its own response. Changing
  // an injected script therefore changes both sides.
  for (std::string_view s : GtkShell::injected_scripts()) hashes.push_back(csp_hash_source(s));
  ASSERT_EQ(hashes.size(), 2u);
  const std::string expected = content_security_policy(hashes);
  EXPECT_EQ(f.shell().content_security_policy(), expected);
  EXPECT_EQ(f.report("main", "csp"), json(expected));
}

TEST(Shell, EventsFromAnyThreadReachListeningPages) {
  NEED_WEBKIT();
  Fixture f(TEST_ASSETS);
  f.shell().window_show("main");
  ASSERT_TRUE(f.wait_report("main", "listening"));
  bool sent = false;
  // The main thread sits in join() during this call and pumps nothing, so emit must return without
  // waiting for the main loop. The join also makes it right to read `sent` afterwards. U+2028 is a
  // line separator, which older JavaScript did not accept inside a string literal, so the payload
  // shows that such text arrives whole.
  std::thread worker([&] { sent = f.shell().emit("tovlane://changed", json{{"x", 1}, {"text", "a\u2028b"}}); });
  worker.join();
  EXPECT_TRUE(sent);
  ASSERT_TRUE(f.wait_report("main", "heard"));
  EXPECT_EQ(f.report("main", "heard"), (json{{"x", 1}, {"text", "a\u2028b"}}));
  // An event nobody listens for reaches nobody; a malformed name is refused.
  EXPECT_TRUE(f.shell().emit("tovlane://show", "settings"));
  // The quote and the parenthesis in this name would end a string literal if it were pasted into a
  // script. The refusal shows as false, not as an exception.
  EXPECT_FALSE(f.shell().emit("bad name\");alert(1);//", nullptr));
  pump_for(200ms);
  // Still one: neither the event with no listener nor the refused name came through as a second
  // "heard".
  EXPECT_EQ(f.count("main", "report", "heard"), 1);
}

TEST(Shell, AShowSentAsThePageIsMadeIsHeardOnceItListens) {
  NEED_WEBKIT();
  Fixture f(LISTEN_ASSETS);
  // As the tray's "settings" does: the first show makes the page, the event
  // follows at once; only the last one kept is delivered.
  f.shell().window_show("main");
  EXPECT_TRUE(f.shell().emit_until_heard("tovlane://show", "first"));
  EXPECT_TRUE(f.shell().emit_until_heard("tovlane://show", "settings"));
  ASSERT_TRUE(f.wait_report("main", "done"));
  pump_for(200ms);
  EXPECT_EQ(f.report("main", "shown"), json("settings"));
  EXPECT_EQ(f.count("main", "report", "shown"), 1);
  // A page that listens hears every show at once, and a plain event is never kept.
  EXPECT_TRUE(f.shell().emit_until_heard("tovlane://show", "again"));
  // This show comes while the page already listens, so it is heard as the second one, after the
  // single "settings" that was kept for it.
  ASSERT_TRUE(pump_until([&] { return f.count("main", "report", "shown") == 2; }));
  EXPECT_TRUE(f.shell().emit("test:unheard", nullptr));
  // Shows the window once more to see that nothing is delivered late: a show already heard is not
  // repeated, so the count stays at 2.
  f.shell().window_show("main");
  pump_for(200ms);
  EXPECT_EQ(f.count("main", "report", "shown"), 2);
}

TEST(Shell, BridgeRefusesRepeatedKeysDeepNestingAndEndlessListening) {
  NEED_WEBKIT();
  Fixture f(LISTEN_ASSETS);
  f.shell().window_show("main");
  ASSERT_TRUE(f.wait_report("main", "done"));
  EXPECT_EQ(f.report("main", "repeated"), (json{{"error", "malformed call: a key appears twice in one object"}}));
  // The raw text names "report" first and "hello" second. Whichever key a lenient parser kept, one
  // of the two calls would have been recorded: this line rules out the first, and the count of
  // "hello" below rules out the second.
  EXPECT_EQ(f.count("main", "report", "ran"), 0);
  // The script nests 100000 arrays, far beyond the limit of 32. The page gets an answer saying so,
  // and later reports show that the bridge still works.
  EXPECT_EQ(f.report("main", "deep"), (json{{"error", "malformed call: the value is nested deeper than 32 levels"}}));
  EXPECT_EQ(f.count("main", "hello"), 0);
  // 300 listens to one event are one listener; distinct events stop at 64.
  EXPECT_EQ(f.shell().events_listened("main"), 64u);
  const auto refused = f.report("main", "listens_refused");
  ASSERT_TRUE(refused && refused->is_array());
  EXPECT_EQ(refused->size(), 70u - 62u);
  EXPECT_EQ(refused->at(0), "this page listens for too many events");
}

// A loopback port of the test's own that counts the connections made to it.
class CountingListener {
 public:
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. If
  // any step fails the port stays 0, and the test asserts that it is not. The socket does not
  // block, so accepted() can be called when nobody has connected.
  CountingListener() {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_.get(), 16) == 0 &&
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &size) == 0)
      port_ = ntohs(addr.sin_port);
  }
  int port() const { return port_; }
  // The kernel completes connections on its own and queues them, so one made at any time since the
  // constructor is still counted by a call at the end. The loop empties the queue until accept4
  // fails for want of more, and the total carries over between calls.
  int accepted() {
    for (int c; (c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      ::close(c);
      ++accepted_;
    }
    return accepted_;
  }

 private:
  UniqueFd fd_;
  int port_ = 0;
  int accepted_ = 0;
};

// A left click at (x, y) inside the window's page, as the pointer would give it.
void click_page(GtkWindow* window, double x, double y) {
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(window));
  if (GTK_IS_OVERLAY(view)) view = gtk_bin_get_child(GTK_BIN(view));  // under the window's buttons
  // An ASSERT returns from this function alone, which is also why it returns void; the test that
  // called it goes on.
  ASSERT_NE(view, nullptr);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    // The event owns a reference to its window and gdk_event_free gives it back, so one has to be
    // taken here. Without it the view's window would lose a reference with each event.
    event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
    event->button.x = x;
    event->button.y = y;
    event->button.button = GDK_BUTTON_PRIMARY;
    event->button.time = GDK_CURRENT_TIME;
    // An event made by hand carries no device, so the seat's pointer is set to make it look like
    // real input.
    gdk_event_set_device(event, gdk_seat_get_pointer(seat));
    // Handed straight to GTK in this process, press first and release second; the real pointer
    // does not move.
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

TEST(Shell, AClickedLinkOpensNoConnectionToItsHost) {
  NEED_WEBKIT();
  CountingListener host;
  ASSERT_NE(host.port(), 0);
  Fixture f(LINK_ASSETS);
  f.shell().window_show("main");
  ASSERT_TRUE(f.wait_report("main", "listening"));
  ASSERT_TRUE(f.shell().emit("test:link", "http://127.0.0.1:" + std::to_string(host.port()) + "/away"));
  ASSERT_TRUE(f.wait_report("main", "link_set"));
  // Lets the page lay out and paint the new link before the click, which would otherwise land on
  // the page without it.
  pump_for(300ms);
  click_page(toplevel_with_role("main"), 40, 40);
  // There is no event to wait for when nothing should happen, so this gives a connection 1.5 s in
  // which to show itself.
  pump_for(1500ms);
  EXPECT_EQ(host.accepted(), 0) << "the web view connected to the link's host";
}

TEST(Shell, SecondWindowIsKnownByItsOwnLabelAndIsGrantedNothing) {
  NEED_WEBKIT();
  Fixture f(TEST_ASSETS);
  const WindowLook splash{
      .resizable = false, .decorated = false, .always_on_top = true, .take_focus = false, .background = 0x191816};
  // The address has a fragment while the asset table lists just /update.html, so the fragment must
  // not take part in finding the page.
  ASSERT_TRUE(f.shell().window_open_with("update", "update.html#s=one", "Tovlane", 360, 176, splash));
  EXPECT_TRUE(f.shell().window_exists("update"));
  EXPECT_TRUE(f.shell().window_visible("update"));
  GtkWindow* update = toplevel_with_role("update");
  ASSERT_NE(update, nullptr);
  EXPECT_FALSE(gtk_window_get_resizable(update));
  EXPECT_FALSE(gtk_window_get_decorated(update));
  EXPECT_FALSE(gtk_window_get_focus_on_map(update));
  ASSERT_TRUE(f.wait_report("update", "ready"));
  EXPECT_EQ(f.report("update", "hello_resolved"), (json{{"n", 42}, {"label", "update"}}));
  // The same script may listen when it runs in "main". Here the listen is refused, though "hello"
  // was answered: the grants concern the shell's own commands, not those of the application.
  EXPECT_EQ(f.report("update", "listen_rejected"), json("not allowed"));
  EXPECT_EQ(f.count("main", "hello"), 0) << "the hidden settings window never loaded, so nothing came from it";

  // Re-pointing at a new fragment repaints without a reload.
  ASSERT_TRUE(f.shell().window_open("update", "update.html#s=two", "Tovlane", 360, 176));
  ASSERT_TRUE(f.wait_report("update", "hashchange"));
  EXPECT_EQ(f.report("update", "hashchange"), json("#s=two"));
  pump_for(300ms);
  // A reload would have run the script again and recorded a second "hello"; a changed fragment
  // only fires "hashchange".
  EXPECT_EQ(f.count("update", "hello"), 1);

  // Pages that are not assets are not opened.
  EXPECT_FALSE(f.shell().window_open("other", "missing.html", "x", 100, 100));
  EXPECT_FALSE(f.shell().window_exists("other"));

  f.shell().window_close("update");
  EXPECT_FALSE(f.shell().window_exists("update"));
  // The application's own close is final and does not go through the close handler, unlike a close
  // that comes from the window.
  EXPECT_TRUE(f.closes().empty()) << "closing from the application does not ask the application";
}

TEST(Shell, NavigationAwayFromTheAppsPagesIsRefused) {
  NEED_WEBKIT();
  Fixture f(TEST_ASSETS);
  f.shell().window_show("main");
  ASSERT_TRUE(f.wait_report("main", "listening"));
  ASSERT_TRUE(f.shell().emit("test:navigate", "file:///etc/hostname"));
  // The script reports its address 400 ms after it tried to leave. That the report comes at all
  // shows the page still lives, and its content shows that the address did not change.
  ASSERT_TRUE(f.wait_report("main", "after_navigate"));
  EXPECT_EQ(f.report("main", "after_navigate"), json("tovlane://app/index.html"));
  EXPECT_EQ(f.count("main", "hello"), 1) << "the page was replaced or reloaded";
}

TEST(Shell, ClosingAWindowAsksTheApplication) {
  NEED_DISPLAY();
  // The application keeps "main" (it hides it) and lets any other window go.
  Fixture f(TEST_ASSETS, [](std::string_view label) { return label == "main"; });
  f.shell().window_show("main");
  ASSERT_TRUE(f.shell().window_open("update", "update.html", "Tovlane", 360, 176));
  // Asks as the window's own close button would. The request is carried out by the main loop, so
  // nothing can be checked before the pump below.
  gtk_window_close(toplevel_with_role("main"));
  gtk_window_close(toplevel_with_role("update"));
  pump_for(200ms);
  EXPECT_EQ(f.closes(), (std::vector<std::string>{"main", "update"}));
  EXPECT_TRUE(f.shell().window_exists("main"));
  // The close handler returned false for this label, so the window is gone, while "main", for
  // which it returned true, is still there and can be hidden and shown again.
  EXPECT_FALSE(f.shell().window_exists("update"));
  f.shell().window_hide("main");
  EXPECT_FALSE(f.shell().window_visible("main"));
  f.shell().window_show("main");
  EXPECT_TRUE(f.shell().window_visible("main"));
}

// Every widget inside `root`, internal children too.
void each_widget(GtkWidget* root, const std::function<void(GtkWidget*)>& visit) {
  visit(root);
  if (!GTK_IS_CONTAINER(root)) return;
  GList* children = nullptr;
  // The children are gathered into a list first and visited after the walk has ended, so a visit
  // does not run inside GTK's own iteration. forall is used because foreach leaves out internal
  // children, such as a title bar's buttons.
  gtk_container_forall(
      GTK_CONTAINER(root),
      [](GtkWidget* w, gpointer list) {
        auto* all = static_cast<GList**>(list);
        *all = g_list_append(*all, w);
      },
      &children);
  for (GList* l = children; l != nullptr; l = l->next) each_widget(GTK_WIDGET(l->data), visit);
  g_list_free(children);
}

// The settings window draws no title bar and no title text; its own buttons
// (here where a layout of close, minimise, maximise at the left puts them)
// float over the page's top-left corner, centred on the page's 40-pixel top
// bar, each a drawn button face rather than a bare glyph; its close button
// asks the application. (window_chrome_test follows other layouts.)
TEST(Shell, TheSettingsWindowKeepsItsButtonsOverThePageAndDrawsNoTitle) {
  NEED_DISPLAY();
  // The part before the colon lists the buttons at the left; the empty part after it means none at
  // the right.
  g_object_set(gtk_settings_get_default(), "gtk-decoration-layout", "close,minimize,maximize:", nullptr);
  Fixture f(TEST_ASSETS, [](std::string_view label) { return label == "main"; });
  f.shell().window_show("main");
  GtkWindow* window = toplevel_with_role("main");
  ASSERT_NE(window, nullptr);
  // Where the page lies: the window's frame, when it draws one, is outside.
  GtkWidget* page_area = gtk_bin_get_child(GTK_BIN(window));
  ASSERT_TRUE(GTK_IS_OVERLAY(page_area));
  // Sizes and positions exist only after the main loop has laid the window out, so the
  // measurements below have to wait for this.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_allocated_width(page_area) >= 520; }, 60s))
      << "the window was never laid out";
  pump_for(100ms);
  GtkWidget* titlebar = gtk_window_get_titlebar(window);
  ASSERT_NE(titlebar, nullptr) << "the window manager's title bar, with its title text, is drawn";
  EXPECT_FALSE(gtk_widget_get_visible(titlebar));
  EXPECT_STREQ(gtk_window_get_title(window), "Tovlane");  // still named for the desktop's window lists

  // Buttons are recognised by GTK's "titlebutton" style class and by being visible. The same walk
  // fails the test for any visible label, which is how a drawn title would show up.
  std::vector<GtkWidget*> buttons;
  each_widget(GTK_WIDGET(window), [&](GtkWidget* w) {
    if (GTK_IS_LABEL(w) && gtk_widget_is_visible(w)) {
      ADD_FAILURE() << "a text is drawn over the page: " << gtk_label_get_text(GTK_LABEL(w));
    }
    if (GTK_IS_BUTTON(w) && gtk_widget_is_visible(w) &&
        gtk_style_context_has_class(gtk_widget_get_style_context(w), "titlebutton")) {
      buttons.push_back(w);
    }
  });
  ASSERT_EQ(buttons.size(), 3u);
  // The walk follows the widget tree, which need not be the order on screen. Sorted by x, button i
  // can be compared with order[i].
  std::ranges::sort(buttons, {}, [](GtkWidget* b) {
    GtkAllocation a;
    gtk_widget_get_allocation(b, &a);
    return a.x;
  });
  const char* order[] = {"close", "minimize", "maximize"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(gtk_style_context_has_class(gtk_widget_get_style_context(buttons[i]), order[i])) << order[i];
    int x = 0, y = 0;
    ASSERT_TRUE(gtk_widget_translate_coordinates(buttons[i], page_area, 0, 0, &x, &y));
    const int height = gtk_widget_get_allocated_height(buttons[i]);
    // The middle of the button should lie at the middle of the 40-pixel bar: a button 24 pixels
    // high at y = 8 gives 8 + 12 = 20. Two pixels either way are allowed.
    EXPECT_NEAR(y + height / 2.0, 20.0, 2.0) << order[i];
    // The first button keeps at least 12 pixels from the page's left edge and the last one ends by
    // pixel 100, so the group as a whole has to fit between the two.
    if (i == 0) {
      EXPECT_GE(x, 12);
    } else if (i == 2) {
      EXPECT_LE(x + gtk_widget_get_allocated_width(buttons[i]), 100);
    }
  }

  // Each reads as a button: most of its square is drawn (a round tinted face
  // around the glyph), not a bare glyph of a few pixels over the page.
  pump_for(300ms);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  ASSERT_NE(gdk, nullptr);
  for (std::size_t i = 0; i < 3; ++i) {
    int x = 0, y = 0;
    // Measured from the window this time and not from the page area, because the pixels are read
    // from the window's own surface, where a frame would shift the page.
    ASSERT_TRUE(gtk_widget_translate_coordinates(buttons[i], GTK_WIDGET(window), 0, 0, &x, &y));
    const int w = gtk_widget_get_allocated_width(buttons[i]);
    const int h = gtk_widget_get_allocated_height(buttons[i]);
    EXPECT_GE(std::min(w, h), 20) << order[i];
    // The page beside the buttons, right of the last one, is the ground.
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, x, y, w, h);
    // The sample for the background is a single pixel, 3 to the right of the last button and half
    // a button's height down, so it lies on the bar but outside every button.
    int gx = 0, gy = 0;
    ASSERT_TRUE(gtk_widget_translate_coordinates(buttons[2], GTK_WIDGET(window),
                                                 gtk_widget_get_allocated_width(buttons[2]) + 3, 0, &gx, &gy));
    GdkPixbuf* ground = gdk_pixbuf_get_from_window(gdk, gx, gy + h / 2, 1, 1);
    ASSERT_NE(shot, nullptr);
    ASSERT_NE(ground, nullptr);
    const guchar* g = gdk_pixbuf_get_pixels(ground);
    const int n = gdk_pixbuf_get_n_channels(shot);
    // Rows in a pixbuf may be padded, so a pixel is found at row * stride + col * n and not at
    // (row * w + col) * n.
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* px = gdk_pixbuf_get_pixels(shot);
    int drawn = 0;
    for (int row = 0; row < h; ++row)
      for (int col = 0; col < w; ++col) {
        const guchar* p = px + row * stride + col * n;
        // A pixel counts as drawn when its three colour differences add up to more than 12.
        // Against a ground of (25, 24, 22), (30, 29, 27) differs by 15 and counts, while (28, 27,
        // 25) differs by 9 and does not. This leaves out slight shading.
        if (std::abs(p[0] - g[0]) + std::abs(p[1] - g[1]) + std::abs(p[2] - g[2]) > 12) ++drawn;
      }
    // At least half the square has to be drawn: 288 of 576 pixels for a button of 24 by 24. A full
    // circle covers about 78 percent of its square, while a thin glyph alone falls well short.
    EXPECT_GE(drawn * 2, w * h) << order[i] << ": " << drawn << " of " << w * h << " pixels drawn";
    // `g` points into this picture's memory, so it is let go only after the pixels have been
    // compared.
    g_object_unref(ground);
    g_object_unref(shot);
  }

  gtk_button_clicked(GTK_BUTTON(buttons[0]));
  pump_for(200ms);
  // The click reached the close handler exactly once. The handler keeps "main", so the window
  // still exists afterwards.
  EXPECT_EQ(f.closes(), (std::vector<std::string>{"main"}));
  EXPECT_TRUE(f.shell().window_exists("main"));
}

TEST(Shell, RunEndsWithTheExitCodeAskedForFromAnyThread) {
  NEED_DISPLAY();
  Fixture f(TEST_ASSETS);
  bool ran = false;
  // The job is posted before the loop runs and is carried out once run() starts it. From there a
  // second thread asks for the exit, so both ways into the main loop are covered.
  EXPECT_TRUE(f.shell().post_main([&] {
    ran = true;
    std::thread([&] { f.shell().exit(7); }).detach();
  }));
  // Blocks until the exit is asked for and returns its code. Nothing else ends this loop, so a
  // lost exit would show as a hang.
  EXPECT_EQ(f.shell().run(), 7);
  EXPECT_TRUE(ran);
  // Once the loop is over, a chooser cannot open; it answers none at once.
  std::optional<std::string> picked = "unset";
  // Done on a worker because a call on the main thread is turned away for a reason of its own. The
  // main thread only joins here, so a chooser that waited for the ended loop would never return.
  // The starting value "unset" shows that an answer was really given.
  std::thread([&] { picked = f.shell().pick_folder_blocking("Folder", "/"); }).join();
  EXPECT_EQ(picked, std::nullopt);
}

// Gives a chooser dialog that is visible now, or null, so it can be polled while the loop is
// pumped. The pointer is borrowed from GTK and is of no use once the dialog is destroyed.
GtkWidget* open_chooser_dialog() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

TEST(Shell, FolderChooserAnswersTheWaitingThread) {
  NEED_DISPLAY();
  Fixture f(TEST_ASSETS);
  // On the main thread it would wait for itself: none, at once.
  EXPECT_EQ(f.shell().pick_folder_blocking("Folder", "/"), std::nullopt);

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tovlane-pick-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "inner");

  // Filled by the picking thread and polled by the main one. `done` and `path` change under one
  // lock, so whoever sees `done` also sees the path; after the join the path is read without the
  // lock.
  struct Outcome {
    std::mutex m;
    bool done = false;
    std::optional<std::string> path;
  };
  // The dialog lives on the main loop, so the caller has to keep pumping until finished() is true
  // and join only then. Joining at once would leave both threads waiting for each other.
  auto pick_in_thread = [&](Outcome& out) {
    return std::thread([&] {
      auto p = f.shell().pick_folder_blocking("Folder", dir.string());
      std::lock_guard l(out.m);
      out.done = true;
      out.path = p;
    });
  };
  auto finished = [](Outcome& out) {
    std::lock_guard l(out.m);
    return out.done;
  };

  Outcome cancelled;
  std::thread t1 = pick_in_thread(cancelled);
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(pump_until([&] { return (dialog = open_chooser_dialog()) != nullptr; }, 60s));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Folder");
  // The dialog is open but unanswered, so the thread that asked for it must still be waiting.
  EXPECT_FALSE(finished(cancelled));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  EXPECT_TRUE(pump_until([&] { return finished(cancelled); }, 60s));
  t1.join();
  EXPECT_EQ(cancelled.path, std::nullopt);

  Outcome chosen;
  std::thread t2 = pick_in_thread(chosen);
  ASSERT_TRUE(pump_until([&] { return (dialog = open_chooser_dialog()) != nullptr; }, 60s));
  const std::string inner = (dir / "inner").string();
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), inner.c_str());
  // The chooser reads a folder in the background, so it gets time to arrive there before the
  // answer is given.
  pump_for(200ms);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  EXPECT_TRUE(pump_until([&] { return finished(chosen); }, 60s));
  t2.join();
  // The pick began in `dir`, so getting `inner` shows that the answer is the folder chosen in the
  // dialog and not the one passed in.
  EXPECT_EQ(chosen.path, inner);
  std::filesystem::remove_all(dir);
}

// The test for a second dialog needs the number of visible choosers; open_chooser_dialog gives one
// and cannot tell one from two.
int open_chooser_dialogs() {
  int n = 0;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next)
    n += GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data));
  g_list_free(all);
  return n;
}

// The page's dialogs hold the page: the chooser is modal to the shown settings
// window, and a pick asked for while one is open (a second press of the button
// behind it) opens nothing and answers as a cancel, while the first stays
// open and still answers its own caller. Once it is answered, the next pick
// opens a dialog again.
TEST(Shell, OneModalChooserAtATimeAndASecondPickAnswersAsACancel) {
  NEED_WEBKIT();
  Fixture f(TEST_ASSETS);
  f.shell().window_show("main");
  ASSERT_TRUE(f.shell().window_visible("main"));
  GtkWindow* main = toplevel_with_role("main");
  ASSERT_NE(main, nullptr);

  // `path` starts as "unset" so that a cancel, which gives an empty optional, can be told from an
  // answer that was never written.
  struct Outcome {
    std::mutex m;
    bool done = false;
    std::optional<std::string> path = "unset";
  };
  auto pick_in_thread = [&](Outcome& out) {
    return std::thread([&] {
      auto p = f.shell().pick_folder_blocking("Folder", "/");
      std::lock_guard l(out.m);
      out.done = true;
      out.path = p;
    });
  };
  auto finished = [](Outcome& out) {
    std::lock_guard l(out.m);
    return out.done;
  };

  // The second round shows that the answered pick left nothing behind that would turn away the
  // next one.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Outcome first;
    std::thread t1 = pick_in_thread(first);
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(pump_until([&] { return (dialog = open_chooser_dialog()) != nullptr; }, 60s));
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog))) << "the page behind the dialog still takes input";
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), main);

    Outcome second;
    std::thread t2 = pick_in_thread(second);
    // Nobody has touched the first dialog yet, so the second pick has to be answered by the shell
    // itself and not by a press on a dialog.
    EXPECT_TRUE(pump_until([&] { return finished(second); }, 60s)) << "the second pick waits for a dialog";
    EXPECT_EQ(open_chooser_dialogs(), 1) << "a second dialog opened";
    EXPECT_FALSE(finished(first)) << "the open dialog's caller was answered before the owner";

    // Every dialog open is cancelled (once), so that no waiting thread is
    // left behind whatever the shell did.
    std::set<GtkWidget*> cancelled;
    EXPECT_TRUE(pump_until(
        [&] {
          GList* all = gtk_window_list_toplevels();
          for (GList* l = all; l != nullptr; l = l->next) {
            auto* open = GTK_WIDGET(l->data);
            // insert() comes last in the condition, so just the visible choosers are remembered.
            // It is true the first time a dialog is seen, so one that is still closing at the next
            // poll is not answered again.
            if (GTK_IS_FILE_CHOOSER_DIALOG(open) && gtk_widget_get_visible(open) && cancelled.insert(open).second)
              gtk_dialog_response(GTK_DIALOG(open), GTK_RESPONSE_CANCEL);
          }
          g_list_free(all);
          return finished(first) && finished(second);
        },
        60s));
    t1.join();
    t2.join();
    EXPECT_EQ(first.path, std::nullopt);
    EXPECT_EQ(second.path, std::nullopt);
    // The next round looks for any visible chooser and could take a leftover one for its own, so
    // this round ends only when none is left.
    EXPECT_TRUE(pump_until([&] { return open_chooser_dialogs() == 0; }, 60s));
  }
}

TEST(Shell, AppearanceFollowsTheGtkThemePreference) {
  NEED_DISPLAY();
  Fixture f(TEST_ASSETS);
  GtkSettings* settings = gtk_settings_get_default();
  // With both settings light the answer is light. The steps below turn on one at a time, showing
  // that either a dark theme name or the dark preference alone is enough.
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, "gtk-theme-name", "Adwaita", nullptr);
  EXPECT_EQ(f.shell().appearance_name(), "Light");
  g_object_set(settings, "gtk-theme-name", "Adwaita-dark", nullptr);
  EXPECT_EQ(f.shell().appearance_name(), "Dark");
  g_object_set(settings, "gtk-theme-name", "Adwaita", "gtk-application-prefer-dark-theme", TRUE, nullptr);
  EXPECT_EQ(f.shell().appearance_name(), "Dark");
  // These settings belong to the whole process, so the preference is put back for the tests that
  // follow.
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
}

// --- stand-in desktop services on the private bus ------------------------------

// Owns a well-known name on the private session bus and answers the calls of
// one object on a thread of its own.
class FakeService {
 public:
  using Handler = std::function<void(const gchar* method, GVariant* params, GDBusMethodInvocation* invocation)>;

  // Returns only after start() has run on the service's thread, so ok() can be read without the
  // lock. The three text pointers are used in start() alone and therefore need to live no longer
  // than this call. Whether the name was won is not reported here: callers have to check ok().
  FakeService(const char* name, const char* path, const char* introspection, Handler handler)
      : handler_(std::move(handler)) {
    // With a context and thread of its own the service can answer while the test's thread is
    // blocked in a call to it.
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this, name, path, introspection] {
      // GDBus delivers an object's calls to the context that is the thread's default when the
      // object is registered, so this has to come before start().
      g_main_context_push_thread_default(context_);
      start(name, path, introspection);
      {
        // Set even when start() gave up early, so the constructor does not wait for ever; a
        // failure shows through ok().
        std::lock_guard l(m_);
        started_ = true;
      }
      cv_.notify_all();
      g_main_loop_run(loop_);
      // Either step of start() may have been missed, hence the two checks. Closing the connection
      // makes the bus give up the name, which is how a client sees the service disappear.
      if (bus_ != nullptr) {
        if (object_ != 0) g_dbus_connection_unregister_object(bus_, object_);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
      }
      g_main_context_pop_thread_default(context_);
    });
    std::unique_lock l(m_);
    // The condition is checked under the lock, so a notification sent before this wait began is
    // not lost.
    cv_.wait(l, [&] { return started_; });
  }
  ~FakeService() {
    g_main_loop_quit(loop_);
    // The thread uses the loop and the context up to its end, so they are released only after the
    // join.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool ok() const { return owned_; }
  // Any thread: a signal from the service's own connection.
  void emit(const char* path, const char* interface, const char* signal, GVariant* params) {
    // No receiver is named, so the signal goes to whoever subscribed to it. The flush returns once
    // the message has left this process. There must be a connection, so ok() has to be true before
    // this is called.
    g_dbus_connection_emit_signal(bus_, nullptr, path, interface, signal, params, nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  void start(const char* name, const char* path, const char* introspection) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr) return;
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_ == nullptr) return;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, nullptr);
    static const GDBusInterfaceVTable vtable{&FakeService::on_call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so a client that sees the name finds
    // something behind it. Just the first interface of the XML is served.
    object_ = g_dbus_connection_register_object(bus_, path, info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r != nullptr) {
      guint32 code = 0;
      g_variant_get(r, "(u)", &code);
      // Reply code 1 alone counts as owning the name. A failed call or any other code leaves it
      // false, and the test then stops with a message of its own.
      owned_ = code == 1;
      g_variant_unref(r);
    }
  }

  // Runs on the service's thread, so whatever a handler shares with the test needs a lock or an
  // atomic. The handler has to answer the invocation, or the caller is left waiting.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer data) {
    static_cast<FakeService*>(data)->handler_(method, params, invocation);
  }

  Handler handler_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
  bool owned_ = false;
  std::mutex m_;
  std::condition_variable cv_;
  bool started_ = false;
};

// logind's Inhibit, answered with the write end of a pipe; the read end shows
// when the hold is let go.
class FakeLogind {
 public:
  FakeLogind()
      : service_("org.freedesktop.login1", "/org/freedesktop/login1",
                 "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
                 "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
                 "<arg type='s' direction='in'/><arg type='h' direction='out'/></method></interface></node>",
                 [this](const gchar*, GVariant* params, GDBusMethodInvocation* invocation) {
                   inhibit(params, invocation);
                 }) {}
  bool ok() const { return service_.ok(); }
  // Counts the holds ever taken. Released ones stay in the list, so their indexes remain valid for
  // released().
  int inhibits() {
    std::lock_guard l(m_);
    return static_cast<int>(holds_.size());
  }
  std::vector<std::string> last_args() {
    std::lock_guard l(m_);
    return args_;
  }
  // True when the hold's last descriptor outside logind was closed.
  bool released(std::size_t index) {
    std::lock_guard l(m_);
    // Nothing is ever written to the pipe. Its read end reports a hang-up once the last copy of
    // the write end is closed, which is the sign looked for here. The time-out of 0 makes this a
    // look and not a wait.
    pollfd p{holds_.at(index).get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLIN)) != 0;
  }

 private:
  void inhibit(GVariant* params, GDBusMethodInvocation* invocation) {
    const gchar *what, *who, *why, *mode;
    // The "&s" strings are borrowed from `params` and are valid just during the call; args_ stores
    // copies of them.
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no pipe");
      return;
    }
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    GUnixFDList* list = g_unix_fd_list_new();
    // The list makes its own duplicate of the descriptor. Ours closes when this function ends and
    // the list's goes once the reply is sent, so the caller's copy is in the end the only one that
    // keeps the pipe open. What the reply carries is an index into the list, not a descriptor
    // number.
    const gint index = g_unix_fd_list_append(list, write_end.get(), nullptr);
    {
      // Recorded before the reply goes out, so a test whose call has returned already finds the
      // hold and its arguments.
      std::lock_guard l(m_);
      args_ = {what, who, why, mode};
      holds_.push_back(std::move(read_end));
    }
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), list);
    g_object_unref(list);
  }

  std::mutex m_;
  std::vector<std::string> args_;
  std::vector<UniqueFd> holds_;
  FakeService service_;  // last: it calls into the members above until it is gone
};

// The desktop's notification server: records what it was asked to show.
class FakeNotifications {
 public:
  struct Shown {
    std::string app, summary, body;
  };
  FakeNotifications()
      : service_("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                 "<node><interface name='org.freedesktop.Notifications'>"
                 "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
                 "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
                 "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
                 "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
                 "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
                 "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
                 "<arg type='u' direction='out'/></method>"
                 "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
                 "</interface></node>",
                 [this](const gchar* method, GVariant* params, GDBusMethodInvocation* invocation) {
                   call(method, params, invocation);
                 }) {}
  bool ok() const { return service_.ok(); }
  std::vector<Shown> shown() {
    std::lock_guard l(m_);
    return shown_;
  }

 private:
  void call(std::string_view method, GVariant* params, GDBusMethodInvocation* invocation) {
    if (method == "GetCapabilities") {
      // The closing null ends the list for the "^as" format, which reads until it meets one.
      const gchar* caps[] = {"body", "body-markup", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (method == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tovlane", "1", "1.2"));
    } else if (method == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces = 0;
      // The fields are picked out by position. Those after the body are not read, and just the
      // application, summary and body are kept, as copies, since the texts are borrowed from
      // `params`.
      g_variant_get_child(params, 0, "&s", &app);
      g_variant_get_child(params, 1, "u", &replaces);
      g_variant_get_child(params, 2, "&s", &icon);
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      {
        std::lock_guard l(m_);
        shown_.push_back({app, summary, body});
      }
      // Each notification gets the same id, 1. It is recorded first and answered second, so a
      // client that has its answer can rely on shown() holding it.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    } else {
      // CloseNotification has no return value, so an empty answer is enough.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  std::mutex m_;
  std::vector<Shown> shown_;
  FakeService service_;
};

// The desktop's settings portal: answers the colour scheme as the portals of
// Debian 12 do (the value wrapped twice) and announces changes.
class FakePortal {
 public:
  explicit FakePortal(guint32 scheme)
      : scheme_(scheme),
        service_("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                 "<node><interface name='org.freedesktop.portal.Settings'><method name='Read'>"
                 "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='out'/></method>"
                 "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
                 "</interface></node>",
                 [this](const gchar*, GVariant* params, GDBusMethodInvocation* invocation) { read(params, invocation); }) {}
  bool ok() const { return service_.ok(); }
  void change(guint32 scheme) {
    // Stored before the signal is sent, so a client that answers the signal by reading again gets
    // the new value.
    scheme_ = scheme;
    service_.emit("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged",
                  g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(scheme)));
  }

 private:
  void read(GVariant* params, GDBusMethodInvocation* invocation) {
    const gchar *space, *key;
    g_variant_get(params, "(&s&s)", &space, &key);
    if (std::string_view(space) != "org.freedesktop.appearance" || std::string_view(key) != "color-scheme") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound", "no such key");
      return;
    }
    // The reply holds a variant inside a variant around the number, while the signal in change()
    // wraps it once. A client has to unwrap both forms to follow the first read and the later
    // changes.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(scheme_.load()))));
  }

  // Written by the test's thread in change() and read by the service's thread in read(), hence
  // atomic.
  std::atomic<guint32> scheme_;
  FakeService service_;
};

TEST(Shell, AppearanceFollowsTheDesktopsColourSchemeBeforeTheGtkTheme) {
  NEED_DISPLAY();
  Fixture f(TEST_ASSETS);
  GtkSettings* settings = gtk_settings_get_default();
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, "gtk-theme-name", "Adwaita", nullptr);
  // The answer and the signals of the portal arrive through the main loop, so each expected name
  // is waited for and not read just once.
  auto shows = [&](const char* name) { return pump_until([&] { return f.shell().appearance_name() == name; }, 60s); };
  {
    FakePortal portal(1);
    ASSERT_TRUE(portal.ok()) << "the stand-in could not take org.freedesktop.portal.Desktop";
    EXPECT_TRUE(shows("Dark")) << "the desktop's dark preference was not read";
    // Theme and portal are set against each other so that each result has one possible source.
    // With a dark theme, portal value 2 gives Light, which only the portal can cause; value 0
    // gives Dark, from the theme alone. With the light theme back, value 1 gives Dark from the
    // portal again, and after the portal has gone the theme gives Light.
    g_object_set(settings, "gtk-theme-name", "Adwaita-dark", nullptr);
    portal.change(2);
    EXPECT_TRUE(shows("Light")) << "a change to light was not followed";
    portal.change(0);  // no preference: GTK's theme decides
    EXPECT_TRUE(shows("Dark"));
    g_object_set(settings, "gtk-theme-name", "Adwaita", nullptr);
    portal.change(1);
    EXPECT_TRUE(shows("Dark"));
  }
  // The portal gone: GTK's settings again.
  EXPECT_TRUE(shows("Light"));
}

TEST(Shell, ProgramsTheOpenerStartsDoNotGetTheShellsOwnVariables) {
  NEED_DISPLAY();
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  if (data_home == nullptr || config_home == nullptr) GTEST_SKIP() << "needs run_gui_test.sh's own XDG folders";
  ASSERT_STREQ(g_getenv("GDK_GL"), "disable") << "the shell sets it for itself";
  namespace fs = std::filesystem;
  const fs::path data(data_home), config(config_home);
  const fs::path out = data / "opener-env.txt";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  {
    std::ofstream probe(data / "opener-probe.sh");
    // The environment is written under another name and then renamed, so the file the test waits
    // for appears only when it is complete.
    probe << "#!/bin/sh\nenv > '" << out.string() << ".part' && mv '" << out.string() << ".part' '" << out.string()
          << "'\n";
  }
  fs::permissions(data / "opener-probe.sh", fs::perms::owner_all);
  std::ofstream(data / "applications" / "tovlane-opener-probe.desktop")
      << "[Desktop Entry]\nType=Application\nName=Opener probe\nExec=" << (data / "opener-probe.sh").string()
      << " %u\nMimeType=x-scheme-handler/x-tovlane-probe;\nNoDisplay=true\n";
  // Makes the probe the default program for a scheme invented for this test, so the opener has no
  // other program to choose.
  std::ofstream(config / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/x-tovlane-probe=tovlane-opener-probe.desktop\n";

  Fixture f(TEST_ASSETS);
  const auto opened = f.shell().open_uri("x-tovlane-probe:env");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  ASSERT_TRUE(pump_until([&] { return fs::exists(out); }, 60s)) << "the opener started nothing";
  std::ifstream in(out);
  const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The line break put in front lets one search also find the variable on the first line, and
  // keeps a name that merely ends in GDK_GL from matching.
  EXPECT_EQ(("\n" + env).find("\nGDK_GL="), std::string::npos) << env;
  EXPECT_NE(env.find("XDG_DATA_HOME="), std::string::npos) << "the rest of the environment is passed on";
}

TEST(Shell, NotificationsShowTheBodyAsPlainText) {
  NEED_DISPLAY();
  Fixture f(TEST_ASSETS);
  FakeNotifications server;
  ASSERT_TRUE(server.ok()) << "the stand-in could not take org.freedesktop.Notifications";
  EXPECT_TRUE(f.shell().notify("Clip <saved>", "<b>bold</b> & <a href=\"x\">link</a>"));
  // The main thread is held in join() and pumps nothing meanwhile, so notify has to finish on the
  // worker without the main loop's help.
  std::thread([&] { EXPECT_TRUE(f.shell().notify("From a worker", "plain")); }).join();
  ASSERT_TRUE(pump_until([&] { return server.shown().size() == 2; }, 60s));
  const auto shown = server.shown();
  EXPECT_EQ(shown[0].app, "Tovlane");
  EXPECT_EQ(shown[0].summary, "Clip <saved>");
  // The body is escaped once and character by character: "<b>" becomes "&lt;b&gt;", the lone "&"
  // becomes "&amp;" and quotes become "&quot;". A server that reads markup then shows the original
  // text. The summary above is expected unescaped.
  EXPECT_EQ(shown[0].body, "&lt;b&gt;bold&lt;/b&gt; &amp; &lt;a href=&quot;x&quot;&gt;link&lt;/a&gt;");
  EXPECT_EQ(shown[1].summary, "From a worker");
  EXPECT_EQ(shown[1].body, "plain");
}

bool private_system_bus() {
  const char* system = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return system != nullptr && session != nullptr && std::string_view(system) == session;
}

TEST(KeepAwake, HoldsOneLogindInhibitorAndLetsItGo) {
  if (!private_system_bus()) GTEST_SKIP() << "needs run_gui_test.sh's private bus as the system bus";
  // No logind on the bus: keep-awake could not turn on.
  EXPECT_FALSE(set_keep_awake(true));
  EXPECT_TRUE(set_keep_awake(false)) << "nothing was held, so nothing to let go";

  FakeLogind logind;
  ASSERT_TRUE(logind.ok()) << "the stand-in could not take org.freedesktop.login1";
  ASSERT_TRUE(set_keep_awake(true));
  EXPECT_EQ(logind.last_args(),
            (std::vector<std::string>{"idle:sleep", "Tovlane", "keeping the clip server reachable", "block"}));
  // Turning on what is already on succeeds without another call to logind, so the count stays at
  // 1.
  EXPECT_TRUE(set_keep_awake(true));
  EXPECT_EQ(logind.inhibits(), 1) << "a second on must not take a second hold";
  EXPECT_FALSE(logind.released(0));

  EXPECT_TRUE(set_keep_awake(false));
  // The stand-in's own copy of the descriptor goes when its reply is sent.
  EXPECT_TRUE(pump_until([&] { return logind.released(0); }, 60s));
  EXPECT_TRUE(set_keep_awake(false));

  ASSERT_TRUE(set_keep_awake(true));
  // Two in all: the first hold, let go above, is still counted, and the new one has index 1. This
  // shows that a release does not prevent a later hold.
  EXPECT_EQ(logind.inhibits(), 2);
  EXPECT_TRUE(set_keep_awake(false));
  EXPECT_TRUE(pump_until([&] { return logind.released(1); }, 60s));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A missing display does not end the run. The reason is kept, the tests that need a display skip
  // with it, and the keep-awake test, which needs only the bus, can still run.
  if (auto opened = GtkShell::open_display()) {
    g_display = true;
  } else {
    g_display_error = opened.error();
  }
  return RUN_ALL_TESTS();
}
