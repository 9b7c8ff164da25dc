#include "startup.hpp"

// Where the guided set-up reaches the storage providers: settings of the
// build (CMake's TOVLANE_* cache values, the providers' public hosts unless a
// test build names stand-ins). Nothing at run time can redirect them.
int main(int argc, char** argv) {
  tovlane::SetupSettings setup;
  setup.hosts = tovlane::ProviderHosts{.cloudflare_api = TOVLANE_CLOUDFLARE_API_HOST,
                                       .backblaze_api = TOVLANE_B2_API_HOST,
                                       .r2_storage_domain = TOVLANE_R2_STORAGE_DOMAIN,
                                       .ca_file = TOVLANE_PROVIDER_CA_FILE};
  return tovlane::run_app(argc, argv, setup);
}
