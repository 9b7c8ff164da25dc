#include "main/startup.hpp"

// The build's settings, from CMake (see src/CMakeLists.txt): its version and
// update server, and where the guided set-up reaches the storage providers
// (their public hosts unless a test build names stand-ins). Nothing at run
// time can redirect them.
int main(int argc, char** argv) {
  tovlane::BuildSettings build;
  build.version = TOVLANE_VERSION;
  build.update_base = TOVLANE_UPDATE_BASE;
  build.update_pubkey = TOVLANE_UPDATE_PUBKEY;
  build.update_ca_file = TOVLANE_UPDATE_CA_FILE;
#ifdef TOVLANE_TRACE_UPDATE_WINDOW
  build.trace_update_window = true;
#endif
  tovlane::SetupSettings setup;
  setup.hosts = tovlane::ProviderHosts{.cloudflare_api = TOVLANE_CLOUDFLARE_API_HOST,
                                       .backblaze_api = TOVLANE_B2_API_HOST,
                                       .r2_storage_domain = TOVLANE_R2_STORAGE_DOMAIN,
                                       .ca_file = TOVLANE_PROVIDER_CA_FILE};
  return tovlane::run_app(argc, argv, build, setup);
}
