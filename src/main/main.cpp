#include "startup.hpp"

// The build's settings, from CMake (see the top-level CMakeLists.txt): its
// version and update server, and where the guided set-up reaches the storage
// providers (their public hosts unless a test build names stand-ins).
// Nothing at run time can redirect them.
int main(int argc, char** argv) {
  tovlane::SetupSettings setup;
  setup.hosts = tovlane::ProviderHosts{.cloudflare_api = TOVLANE_CLOUDFLARE_API_HOST,
                                       .backblaze_api = TOVLANE_B2_API_HOST,
                                       .r2_storage_domain = TOVLANE_R2_STORAGE_DOMAIN,
                                       .ca_file = TOVLANE_PROVIDER_CA_FILE};
  return tovlane::run_app(argc, argv,
                          tovlane::BuildSettings{.version = TOVLANE_VERSION,
                                                 .update_base = TOVLANE_UPDATE_BASE,
                                                 .update_pubkey = TOVLANE_UPDATE_PUBKEY,
                                                 .update_ca_file = TOVLANE_UPDATE_CA_FILE},
                          setup);
}
