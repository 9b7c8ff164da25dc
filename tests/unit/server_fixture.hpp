// A test fixture for code that runs the stand-in server's "admin" command
// lines for real: the fake sidecars in a folder of their own, the app's
// folders below it, a folder store and the one-shot environment the app
// builds from them.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/config.hpp"
#include "app/credentials.hpp"
#include "app/paths.hpp"
#include "base/files.hpp"
#include "fakes/fake_env.hpp"
#include "supervision/env.hpp"
#include "supervision/gpu.hpp"

namespace tovlane::fake {

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ServerFixture : public ::testing::Test {
 protected:
  ServerFixture() : paths(AppPaths::derive(fakes.dir() + "/home", fakes.dir())) {
    store = std::make_unique<Cached>(std::make_unique<MemoryKeyring>());
    config.storage.provider = "local";
    config.storage.dir = fakes.dir() + "/clips";
    for (const auto* dir : {&paths.data, &paths.scratch, &paths.state}) EXPECT_TRUE(make_dirs(*dir));
  }

  EnvMap env() {
    auto built = oneshot_env(config, paths, *store, HardwareInfo{});
    EXPECT_TRUE(built) << built.error().message();
    return built ? std::move(*built) : EnvMap{};
  }
  std::string server() const { return fakes.server(); }
  // The words after the program of the last call the fake recorded.
  nlohmann::json last_argv() const {
    const auto calls = fakes.calls();
    if (calls.empty()) return nullptr;
    auto argv = calls.back()["argv"];
    argv.erase(argv.begin());
    return argv;
  }

  FakeSidecars fakes;
  AppPaths paths;
  std::unique_ptr<Cached> store;
  Config config;
};

}  // namespace tovlane::fake
