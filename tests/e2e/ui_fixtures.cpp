// Writes what the page tests serve and answer, from the program's own code so
// that neither can drift from it:
//   <out>/states.json  the UiState of a few applications, built by the real
//                      view model over the stand-in App (keys in page order);
//   <out>/csp.txt      the pages' content security policy without the shell's
//                      script hashes (the tests inject no script of their own
//                      into the page's text);
//   <out>/words.json   the platforms' words, the table the shell hands the page;
//   <out>/assets/...   every embedded file under its key.
// Usage: ui_fixtures <out folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/platform_words.hpp"
#include "interface/assets.hpp"
#include "interface/csp.hpp"
#include "interface/ui.hpp"
#include "support/ui_scenes.hpp"

using namespace tovlane;
namespace fs = std::filesystem;

namespace {

nlohmann::ordered_json picture(fakes::AppRig& rig) { return build_ui_state(rig.app()).to_json(); }

bool write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ui_fixtures <out folder>\n");
    return 2;
  }
  const fs::path out = argv[1];
  nlohmann::ordered_json states;
  states["fresh"] = picture(*scenes::fresh());
  states["running"] = picture(*scenes::running());
  states["bucket"] = picture(*scenes::bucket());
  auto picked = scenes::bucket();
  scenes::pick_b2(*picked);
  states["picked"] = picture(*picked);
  auto copying = scenes::bucket();
  scenes::copying(*copying);
  states["copying"] = picture(*copying);
  states["kept"] = picture(*scenes::kept());
  bool ok = write(out / "states.json", states.dump(2));
  ok = write(out / "csp.txt", base_content_security_policy()) && ok;
  ok = write(out / "words.json", platform_words_json()) && ok;
  std::error_code ec;
  fs::remove_all(out / "assets", ec);
  for (const Asset& a : asset_table()) {
    const std::string_view bytes(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size());
    ok = write(out / "assets" / std::string(a.key.substr(1)), bytes) && ok;
  }
  if (!ok) std::fprintf(stderr, "ui_fixtures: could not write under %s\n", out.c_str());
  return ok ? 0 : 1;
}
