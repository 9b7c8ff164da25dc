// The Cloudflare and Backblaze B2 API stand-in (provider_stand_in.py) from a
// test: seed its accounts, tokens and keys, read what it holds after a
// conversation, script failures as with any HTTPS stand-in, and the hosts and
// CA a set-up client is given to reach it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/https_stand_in.hpp"
#include "storage/providers/http.hpp"

namespace tovlane::fake {

class ProviderStandIn : public HttpsStandIn {
 public:
  explicit ProviderStandIn(std::string dir = "", int port = 0)
      : HttpsStandIn(std::move(dir), port, "provider_stand_in.py") {
    std::error_code ec;
    for (const char* f : {"state.json", "state-now.json"}) std::filesystem::remove(this->dir() + "/" + f, ec);
  }

  // Replaces the providers' state in one step (see provider_stand_in.py),
  // even with the same state as before.
  void seed(nlohmann::json state) {
    state["seeded"] = ++seeded_;
    const auto tmp = dir() + "/state.json.tmp";
    std::ofstream(tmp) << state.dump();
    std::filesystem::rename(tmp, dir() + "/state.json");
  }
  // The state after the last change the stand-in made (null before any).
  nlohmann::json state() const {
    std::ifstream in(dir() + "/state-now.json");
    if (!in) return nullptr;
    return nlohmann::json::parse(in, nullptr, false);
  }
  // The raw request records, to search for what must never be sent in the clear.
  std::string records_text() const {
    std::ifstream in(dir() + "/requests.jsonl");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  ProviderHosts hosts() const {
    const std::string host = "127.0.0.1:" + std::to_string(port());
    return ProviderHosts{.cloudflare_api = host,
                         .backblaze_api = host,
                         .r2_storage_domain = "r2.stand-in.test",
                         .ca_file = ca_file()};
  }

 private:
  int seeded_ = 0;
};

}  // namespace tovlane::fake
