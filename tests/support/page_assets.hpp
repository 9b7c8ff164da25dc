// The embedded pages as the program serves them, with one script of a test's
// or benchmark's own added first in the settings page's head (served as
// "/extra.js", so the pages' policy lets it run).
#pragma once

#include <string>
#include <vector>

#include "interface/assets.hpp"
#include "support/gui_pump.hpp"

namespace tovlane::fakes {

struct PageWithScript {
  explicit PageWithScript(std::string extra) : script(std::move(extra)) {
    for (const Asset& a : asset_table()) {
      if (a.key != "/index.html") {
        table.push_back(a);
        continue;
      }
      page.assign(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size());
      const auto head = page.find("<head>");
      if (head != std::string::npos) page.insert(head + 6, "\n<script src=\"extra.js\"></script>");
      table.push_back({a.key, a.mime, bytes_of(page)});
    }
    table.push_back({"/extra.js", "text/javascript", bytes_of(script)});
  }
  PageWithScript(const PageWithScript&) = delete;
  PageWithScript& operator=(const PageWithScript&) = delete;

  bool has_script() const { return page.find("extra.js") != std::string::npos; }

  std::string script;
  std::string page;
  std::vector<Asset> table;
};

}  // namespace tovlane::fakes
