/*
 * Turns the saved configuration, the credential store and the hardware reading into the
 * environments and command lines of the child processes. The served environment is the base: the
 * one-shot environment is cut from it, and the bucket probe and the move each overlay a picked
 * target on that. A change to the served variables, or to the conditions that refuse it, therefore
 * reaches the one-shot runs too. Later writes replace earlier ones under the same name, so an
 * overlay must also erase what its target does not set. Nothing is kept between calls, and every
 * failure returns a CommandError instead of a partial environment.
 */
#include "supervision/env.hpp"

#include "supervision/server_values.hpp"

#include <algorithm>

#include "app/config.hpp"
#include "app/credentials.hpp"
#include "app/paths.hpp"
#include "base/build_settings.hpp"
#include "base/files.hpp"
#include "base/path_forms.hpp"
#include "base/text.hpp"
#include "supervision/supervisor.hpp"

namespace tovlane {
namespace {

// Shared by the listen address, the local URL and the pass edge's ports, so these stay on the same
// interface.
constexpr std::string_view LOOPBACK = "127.0.0.1";

// Anything but the exact word "local" after trimming counts as a bucket, an empty or unknown
// provider included.
bool is_local(const Storage& storage) { return trim(storage.provider) == "local"; }

// The STORAGE_PRICING word of a provider; "other" (and any unknown word) has none.
std::optional<std::string_view> pricing_word(std::string_view provider) {
  const auto word = trim(provider);
  // Returns the matching literal rather than the trimmed input, so the view stays valid after the
  // provider string is gone.
  for (std::string_view known : {"r2", "b2", "s3", "local"})
    if (word == known) return known;
  return std::nullopt;
}

// Erases as well as sets, because the map may already hold the live store's word: going from "r2"
// to "other" must not leave "r2" behind.
void put_pricing(EnvMap& env, std::string_view provider) {
  if (const auto word = pricing_word(provider))
    put_env(env, "STORAGE_PRICING", *word);
  else
    env.erase("STORAGE_PRICING");
}

// Puts a secret from the credential store under the variable name.
std::expected<void, CommandError> put_secret(EnvMap& env, CredentialStore& credentials, std::string_view name,
                                             std::string_view entry) {
  // The map is changed only after a successful read. The value is stored as sensitive, where
  // put_env would store it as plain.
  auto secret = read_secret(credentials, entry);
  if (!secret) return std::unexpected(CommandError::text(std::move(secret.error())));
  env.insert_or_assign(std::string(name), EnvValue::sensitive(std::move(*secret)));
  return {};
}

// Half the cores from four up, otherwise one, so the result is never 0: 8 gives 4, 4 gives 2, 3
// gives 1 and 0 gives 1.
std::uint64_t transcode_threads(std::uint64_t cores) { return cores > 3 ? cores / 2 : 1; }

}  // namespace

std::string CommandError::message() const {
  return kind == Kind::NotSetYet ? detail + " is not set yet" : detail;
}

std::string server_program(const AppPaths& paths) {
  return join_path(paths.exe_dir, std::string(SERVER_PROGRAM));
}

void put_env(EnvMap& env, std::string_view name, std::string_view value) {
  env.insert_or_assign(std::string(name), EnvValue::plain(value));
}

std::expected<Secret, std::string> read_secret(CredentialStore& credentials, std::string_view entry) {
  // The outer result carries a store error and the inner optional a missing entry. An empty secret
  // is treated like a missing one, so callers never receive an empty key.
  auto value = credentials.get(entry);
  if (!value) return std::unexpected(value.error().text());
  if (!*value || (*value)->empty())
    return std::unexpected("nothing is stored under " + std::string(CREDENTIAL_SERVICE) + "/" + std::string(entry));
  return std::move(**value);
}

void put_store_env(EnvMap& env, std::string_view prefix, const Storage& storage) {
  const std::string p(prefix);
  put_env(env, p + "ENDPOINT", trim(storage.endpoint));
  put_env(env, p + "BUCKET", trim(storage.bucket));
  put_env(env, p + "REGION", storage.region_to_send());
  put_env(env, p + "FORCE_PATH_STYLE", storage.force_path_style ? "true" : "false");
  // A target without a key prefix has to remove the variable: in a map built by serve_command it
  // may still hold the live store's prefix, which would then apply to the target.
  if (const auto key_prefix = trim(storage.key_prefix); !key_prefix.empty())
    put_env(env, p + "KEY_PREFIX", key_prefix);
  else
    env.erase(p + "KEY_PREFIX");
}

std::optional<std::string> registration_value(const Config& config) {
  // Comes before the mode is looked at, so even "open" has no effect until an account was seen.
  if (!config.accounts_seen) return "closed";
  const auto& mode = config.registration;
  if (mode == "open" || mode == "members") return mode;
  // A role whose trimmed id is not a valid Discord id falls through to none. No REGISTRATION is
  // then set and the server's closed default applies, so a bad id never opens registration.
  if (mode == "role") {
    const auto role = trim(config.registration_role);
    if (is_discord_id(role)) return "role:" + std::string(role);
  }
  return std::nullopt;  // "closed" (the server's default) and anything unknown
}

std::expected<CommandSpec, CommandError> serve_command(const Config& config, const AppPaths& paths,
                                                       CredentialStore& credentials, const HardwareInfo& hardware) {
  // Only the presence of the token matters here. It selects the public URL, the session cookie
  // name and the Discord variables; its value is read in pass_edge_command.
  const bool token = pass_token_stored(credentials);
  const auto name = trim(config.name);
  const auto& store = config.storage;
  const bool local = is_local(store);
  if (token && name.empty()) return std::unexpected(CommandError::not_set_yet("the Pass name"));
  if (!store.complete()) return std::unexpected(CommandError::not_set_yet(local ? "the folder" : "the bucket"));

  CommandSpec spec;
  auto& env = spec.env;
  put_env(env, "TOVLANE_LISTEN", std::string(LOOPBACK) + ":" + std::to_string(config.port));
  put_env(env, "DATA_DIR", decode_lossy(paths.data));
  put_env(env, "SCRATCH_DIR", decode_lossy(paths.scratch));
  put_env(env, "STORAGE_BACKEND", local ? "fs" : "s3");
  if (local) {
    put_env(env, "STORAGE_DIR", trim(store.dir));
  } else {
    put_env(env, "S3_ENDPOINT", trim(store.endpoint));
    put_env(env, "S3_BUCKET", trim(store.bucket));
    put_env(env, "S3_REGION", store.region_to_send());
    put_env(env, "S3_FORCE_PATH_STYLE", store.force_path_style ? "true" : "false");
  }
  if (const auto key_prefix = trim(store.key_prefix); !key_prefix.empty()) put_env(env, "S3_KEY_PREFIX", key_prefix);
  put_pricing(env, store.provider);
  put_env(env, "MEDIA_DELIVERY", local ? "proxy" : "redirect");
  put_env(env, "PUBLIC_BASE_URL", token ? public_url(name) : local_url(config.port));
  // Browsers accept a "__Host-" cookie only with the Secure attribute, so the name is set only
  // together with the https base URL.
  if (token) put_env(env, "SESSION_COOKIE_NAME", "__Host-tovlane_session");
  // Written out separately from LOOPBACK; the two must be changed together.
  put_env(env, "TRUSTED_PROXIES", "127.0.0.1/32");
  if (token && DISCORD_AVAILABLE) {
    put_env(env, "DISCORD_APP_ID", DISCORD_APP_ID);
    put_env(env, "DISCORD_PUBLIC_KEY", DISCORD_PUBLIC_KEY);
    put_env(env, "DISCORD_BOT_TOKEN", "managed");
    // Each switch is sent only when it is off (the form) or on (enriching); in the other state the
    // variable is absent.
    if (!config.discord.upload_form) put_env(env, "DISCORD_UPLOAD_FORM", "off");
    if (config.discord.enrich_upload) put_env(env, "DISCORD_ENRICH_UPLOAD", "on");
  }
  put_env(env, "FFMPEG_PATH", decode_lossy(join_path(paths.exe_dir, "ffmpeg")));
  put_env(env, "FFPROBE_PATH", decode_lossy(join_path(paths.exe_dir, "ffprobe")));
  put_env(env, "JOBS_UNSTICK_AFTER", "2m");
  put_env(env, "TRANSCODE_THREADS", std::to_string(transcode_threads(hardware.cores)));
  // probe_encoder fills this only when ffmpeg lists h264_nvenc and the driver libraries are found;
  // otherwise the variable is left out.
  if (hardware.hwaccel && !hardware.hwaccel->empty()) put_env(env, "TRANSCODE_HWACCEL", *hardware.hwaccel);
  if (const auto owner = trim(config.drop_folder_owner); !owner.empty()) put_env(env, "DROP_FOLDER_OWNER", owner);
  // A cap of 0 bytes means no budget variables at all, so the hard flag counts only beside a
  // non-zero cap.
  if (config.cap.bytes != 0) {
    put_env(env, "STORAGE_BUDGET_BYTES", std::to_string(config.cap.bytes));
    if (config.cap.hard) put_env(env, "STORAGE_BUDGET_HARD", "1");
  }
  if (const auto registration = registration_value(config)) put_env(env, "REGISTRATION", *registration);

  if (!local) {
    // On failure the map (and any key already read) is wiped as it goes out of scope.
    if (auto ok = put_secret(env, credentials, "S3_ACCESS_KEY", "s3-access"); !ok) return std::unexpected(ok.error());
    if (auto ok = put_secret(env, credentials, "S3_SECRET_KEY", "s3-secret"); !ok) return std::unexpected(ok.error());
  }

  spec.program = server_program(paths);
  spec.args = {"serve"};
  spec.current_dir = paths.root;
  spec.piped = true;
  return spec;
}

std::expected<CommandSpec, CommandError> pass_edge_command(std::uint16_t port, const AppPaths& paths,
                                                           CredentialStore& credentials) {
  CommandSpec spec;
  // Without a stored token the command is refused before anything else is built. The token travels
  // in the environment, not in the arguments, which process listings can show.
  if (auto ok = put_secret(spec.env, credentials, "TOVLANE_PASS_TOKEN", "pass-token"); !ok)
    return std::unexpected(ok.error());
  put_env(spec.env, "TOVLANE_PASS_WATCH_PARENT", "1");
  spec.program = join_path(paths.exe_dir, std::string(PASS_EDGE_PROGRAM));
  spec.current_dir = paths.root;
  spec.piped = true;
  // Flags and values alternate. The port behind "--app" must be the one serve_command puts in
  // TOVLANE_LISTEN, or the edge would not reach the server.
  spec.args = {
      "--state",         decode_lossy(paths.state),
      "--cloudflared",   decode_lossy(join_path(paths.exe_dir, "cloudflared")),
      "--app",           local_url(port),
      "--listen-verify", std::string(LOOPBACK) + ":" + "8081",
      "--listen-proxy",  std::string(LOOPBACK) + ":" + "8082",
      "--log",           "json",
  };
  return spec;
}

std::expected<EnvMap, CommandError> oneshot_env(const Config& config, const AppPaths& paths,
                                                CredentialStore& credentials, const HardwareInfo& hardware) {
  // Inherits every refusal of serve_command, so a one-shot run also fails with "the bucket is not
  // set yet". Only the environment is kept; program, arguments and folder are dropped.
  auto spec = serve_command(config, paths, credentials, hardware);
  if (!spec) return std::unexpected(std::move(spec.error()));
  spec->env.erase("TOVLANE_LISTEN");
  return std::move(spec->env);
}

std::expected<EnvMap, CommandError> probe_next_env(const Config& config, const AppPaths& paths,
                                                   CredentialStore& credentials, const HardwareInfo& hardware,
                                                   const Storage& target) {
  // The live store must still be complete and its keys readable, although the target's values
  // replace them below.
  auto env = oneshot_env(config, paths, credentials, hardware);
  if (!env) return env;
  put_env(*env, "STORAGE_BACKEND", "s3");
  env->erase("STORAGE_DIR");
  put_env(*env, "MEDIA_DELIVERY", "redirect");
  // Has to follow the base environment, since it overwrites the live bucket's S3 variables in
  // place.
  put_store_env(*env, "S3_", target);
  put_pricing(*env, target.provider);
  if (auto ok = put_secret(*env, credentials, "S3_ACCESS_KEY", "s3-access-next"); !ok)
    return std::unexpected(ok.error());
  if (auto ok = put_secret(*env, credentials, "S3_SECRET_KEY", "s3-secret-next"); !ok)
    return std::unexpected(ok.error());
  return env;
}

std::expected<EnvMap, CommandError> migrate_env(const Config& config, const AppPaths& paths,
                                                CredentialStore& credentials, const HardwareInfo& hardware,
                                                const Storage& target) {
  auto env = oneshot_env(config, paths, credentials, hardware);
  if (!env) return env;
  if (is_local(target)) {
    // A move never copies into a folder the server would resolve in its own.
    if (auto refusal = relative_folder_refusal(trim(target.dir))) return std::unexpected(CommandError::text(*refusal));
    put_env(*env, "STORAGE_DIR", trim(target.dir));
    return env;
  }
  // From a folder the destination takes the S3 variables the live store left
  // free; from a bucket it gets its own set.
  const std::string prefix = is_local(config.storage) ? "S3_" : "MIGRATE_S3_";
  // STORAGE_BACKEND and STORAGE_PRICING keep describing the live store, unlike in probe_next_env.
  // From a bucket the live S3 keys stay too, with the target's beside them as
  // MIGRATE_S3_ACCESS_KEY and MIGRATE_S3_SECRET_KEY.
  put_store_env(*env, prefix, target);
  if (auto ok = put_secret(*env, credentials, prefix + "ACCESS_KEY", "s3-access-next"); !ok)
    return std::unexpected(ok.error());
  if (auto ok = put_secret(*env, credentials, prefix + "SECRET_KEY", "s3-secret-next"); !ok)
    return std::unexpected(ok.error());
  return env;
}

std::string local_url(std::uint16_t port) {
  return std::string("http") + "://" + std::string(LOOPBACK) + ":" + std::to_string(port);
}

// Neither trims nor checks the name; callers pass a trimmed one.
std::string public_host(std::string_view name) { return std::string(name) + "." + std::string(PUBLIC_DOMAIN); }

std::string public_url(std::string_view name) { return std::string("https") + "://" + public_host(name); }

std::optional<std::string> local_setup_url(std::uint16_t port, std::string_view provider) {
  const auto word = trim(provider);
  // Accepts "other", which pricing_word does not. For port 8080 and " r2 " the result is the local
  // URL followed by "/setup?view=steps&store=r2".
  for (std::string_view cloud : {"r2", "b2", "s3", "other"})
    if (word == cloud) return local_url(port) + "/setup?view=steps&store=" + std::string(cloud);
  return std::nullopt;
}

std::optional<std::string> pass_settings_url(std::string_view name) {
  const auto t = trim(name);
  if (!is_pass_name(t)) return std::nullopt;
  return public_url(t) + "/settings";
}

}  // namespace tovlane
