/*
 * Finds a published release, fetches its archive, puts the new build in the application folder's
 * place and starts it. A Release from `check` goes into `download`, which yields an Installer
 * holding an open file, and that goes into `install`; the restart is a separate, later call.
 * Failures in these steps come back as sentences in std::expected. The Updater's methods are const
 * and read only its settings and key, and the plugin builds a new Updater for each check, download
 * or install. Nothing in the application folder changes until the swap near the end of `install`.
 */
#include "updates/updater.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/text.hpp"
#include "supervision/run_once.hpp"
#include "updates/archive.hpp"
#include "updates/update.hpp"

namespace tovlane {
namespace {

// 256 KiB, or 262144 bytes. This bounds the reply in `check`; a download is bounded by the
// release's own size instead.
constexpr std::uint64_t MANIFEST_MAX_BYTES = 256u << 10;
// Each run of the new build gets this limit afresh, so a retry begun just before TEXT_BUSY_WAIT
// ends may still take its full 20 seconds.
constexpr std::chrono::seconds VERSION_CHECK_LIMIT{20};
constexpr std::chrono::seconds TEXT_BUSY_WAIT{10};
constexpr std::string_view NOT_A_MANIFEST = "the update server's answer is not a release manifest";

std::string last_segment(std::string_view url) {
  // The query is cut off first, because a slash inside it would otherwise count as the last one:
  // "a/latest.json?x=1/2" gives "latest.json". Without any slash, rfind's npos plus 1 wraps to 0
  // and the whole text is kept.
  url = url.substr(0, url.find_first_of("?#"));
  return std::string(url.substr(url.rfind('/') + 1));
}

// An address is plain when every byte is printable ASCII other than a blank:
// one with a line break, a control or a blank in it travels on into error
// texts, the log and the owner's note.
bool is_plain_address(std::string_view url) {
  return std::ranges::all_of(url, [](char c) { return c > 0x20 && c < 0x7F; });
}

// "/opt/app" gives "/opt", "/app" gives "/" and "app" gives ".". A trailing slash would make the
// folder its own parent, which is why `build` strips them.
std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string with_target(std::string endpoint, std::string_view target) {
  constexpr std::string_view slot = "{{target}}";
  // The search resumes behind the inserted text, so a target that itself contained the slot could
  // not loop forever. In "latest-{{target}}.json" the slot is at 7; after "linux-x86_64" (12
  // bytes) goes in, the search goes on from 19.
  for (auto at = endpoint.find(slot); at != std::string::npos; at = endpoint.find(slot, at + target.size())) {
    endpoint.replace(at, slot.size(), target);
  }
  return endpoint;
}

// Removes what an earlier, interrupted install left beside the folder.
void remove_leftovers(const std::string& parent, const std::string& prefix) {
  std::error_code ec;
  // A parent that cannot be opened gives an empty iteration, and failed removals are passed over:
  // clearing up must not stop an install.
  for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
    if (entry.path().filename().string().starts_with(prefix)) std::filesystem::remove_all(entry.path(), ec);
  }
}

}  // namespace

std::expected<void, std::string> check_new_build(const std::string& exe, const std::string& version) {
  struct stat st{};
  // stat follows symbolic links, so a link to an executable regular file passes too.
  if (::stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return std::unexpected(std::string("the update holds no Tovlane program"));
  }
  // A process another thread started while the program was being written
  // holds a copy of its descriptor until that process has started its own
  // program; meanwhile the system refuses to run the file ("Text file busy").
  const std::string busy = errno_text(ETXTBSY);
  const auto busy_until = std::chrono::steady_clock::now() + TEXT_BUSY_WAIT;
  auto ran = run_once(exe, {"--version"}, {}, RunLimit{VERSION_CHECK_LIMIT});
  // Only the busy failure is retried, and it is recognised by its text, so this relies on run_once
  // reporting exactly errno_text(ETXTBSY). Any other failure, or a file still busy at the
  // deadline, falls through to the error below.
  while (!ran && ran.error() == busy && std::chrono::steady_clock::now() < busy_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ran = run_once(exe, {"--version"}, {}, RunLimit{VERSION_CHECK_LIMIT});
  }
  if (!ran) return std::unexpected("the new build does not start: " + ran.error());
  if (ran->code != 0) return std::unexpected("the new build does not start (exit " + std::to_string(ran->code) + ")");
  const std::string expected = "Tovlane " + version;
  // The whole trimmed output must match, not just its start: a build printing "Tovlane 0.9.20" is
  // refused when 0.9.2 was announced.
  if (trim(ran->stdout_text) != expected) {
    return std::unexpected("the new build is not " + expected + "; nothing was installed");
  }
  return {};
}

// Chosen when compiling. The same text fills the endpoint's slot, selects the manifest's platform
// entry and ends the signature's trusted comment, so a changed name must change on the publishing
// side too.
std::string update_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#else
  return "linux-unknown";
#endif
}

std::expected<Release, std::string> parse_manifest(std::string_view json, std::string_view target) {
  // With exceptions off, malformed JSON gives a discarded value, which is not an object, so it
  // fails on the next line just as a valid array or number does.
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_object()) return std::unexpected(std::string(NOT_A_MANIFEST));
  Release r;
  const auto version = doc.find("version");
  // The type test must come before get_ref, which throws on a value that is not a string. The
  // later fields keep the same order of tests.
  if (version == doc.end() || !version->is_string() || !is_version(version->get_ref<const std::string&>())) {
    return std::unexpected(std::string("the release manifest names no valid version"));
  }
  r.version = version->get<std::string>();
  // Notes are optional: when missing or of another type they stay empty and the release is still
  // accepted.
  if (const auto notes = doc.find("notes"); notes != doc.end() && notes->is_string()) r.notes = notes->get<std::string>();
  const auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return std::unexpected(std::string(NOT_A_MANIFEST));
  const auto entry = platforms->find(std::string(target));
  if (entry == platforms->end()) {
    return std::unexpected("None of the fallback platforms [" + std::string(target) +
                           "] were found in the release manifest");
  }
  if (!entry->is_object()) return std::unexpected(std::string(NOT_A_MANIFEST));
  const auto url = entry->find("url");
  if (url == entry->end() || !url->is_string() || !url->get_ref<const std::string&>().starts_with("https://")) {
    return std::unexpected(std::string("the release's download address is not https"));
  }
  r.url = url->get<std::string>();
  if (!is_plain_address(r.url)) {
    return std::unexpected(std::string("the release manifest's download address is not a plain https address"));
  }
  const auto size = entry->find("size");
  // The parser stores only non-negative integers as unsigned, so -5, 1.5 and "123" are all refused
  // before the value is read. Accepted sizes run from 1 to 1073741824 inclusive.
  if (size == entry->end() || !size->is_number_unsigned() || size->get<std::uint64_t>() == 0 ||
      size->get<std::uint64_t>() > MAX_INSTALLER_BYTES) {
    return std::unexpected(std::string("the release's size is missing or larger than 1 GiB"));
  }
  r.size = size->get<std::uint64_t>();
  const auto signature = entry->find("signature");
  // Only presence is tested here; `download` parses the signature and checks it against the key.
  if (signature == entry->end() || !signature->is_string() || signature->get_ref<const std::string&>().empty()) {
    return std::unexpected(std::string("the release has no signature"));
  }
  r.signature = signature->get<std::string>();
  return r;
}

std::expected<Updater, std::string> Updater::build(UpdaterSettings settings) {
  // The key is parsed once here, so an Updater that exists has a readable one. Trailing slashes
  // then come off the folder ("/opt/app//" becomes "/opt/app", "/" stays), since `install` takes
  // the text after the last slash as the folder's name.
  auto key = minisign::parse_public_key_base64(settings.pubkey);
  if (!key) return std::unexpected(key.error());
  while (settings.app_dir.size() > 1 && settings.app_dir.ends_with('/')) settings.app_dir.pop_back();
  return Updater(std::move(settings), *key);
}

std::expected<std::optional<Release>, std::string> Updater::check(std::stop_token stop) const {
  // When every endpoint fails, the first failure that is not a plain "not
  // here" tells the owner most; otherwise the last "not here".
  std::string error = "the update server has no endpoint";
  bool telling = false;
  // A 404, then a 500, then another 404 reports the 500: the first 404 is overwritten, the 500
  // sets `telling`, and the last 404 is ignored.
  const auto fail = [&](std::string why, bool not_here) {
    if (!telling) error = std::move(why);
    telling = telling || !not_here;
  };
  // The time-out bounds the whole check, not each endpoint: a server that
  // hangs on both holds the caller once.
  using Clock = std::chrono::steady_clock;
  const bool bounded = settings_.timeout.has_value();
  const auto deadline = Clock::now() + settings_.timeout.value_or(std::chrono::seconds(0));
  for (const auto& endpoint : settings_.endpoints) {
    http::Request r;
    r.url = with_target(endpoint, settings_.target);
    r.ca_file = settings_.ca_file;
    if (bounded) {
      // Rounded up so that a remaining 0.3 ms becomes 1 ms, not 0; zero or less therefore means
      // that the deadline has really passed.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        fail(http::host_of(r.url) + " did not answer within " + std::to_string(settings_.timeout->count()) +
                 (settings_.timeout->count() == 1 ? " second" : " seconds"),
             false);
        break;
      }
      r.total_timeout = left;
      r.connect_timeout = left;
    }
    r.low_speed = {settings_.low_speed_bytes, settings_.low_speed_window};
    r.max_reply_bytes = MANIFEST_MAX_BYTES;
    r.follow_redirects = true;
    r.stop = stop;
    const auto reply = http::perform(r);
    if (!reply) {
      fail(reply.error(), false);
      // The remaining endpoints are skipped once a stop is requested, since the caller no longer
      // wants an answer.
      if (stop.stop_requested()) break;
      continue;
    }
    if (reply->status == 204) return std::nullopt;
    if (reply->status != 200) {
      fail("the update server answered " + std::to_string(reply->status) + " for " + last_segment(r.url),
           reply->status == 404);
      continue;
    }
    auto release = parse_manifest(reply->body.view(), settings_.target);
    if (!release) {
      fail(release.error(), false);
      continue;
    }
    // Versions are compared for equality only, so an older published version is returned as a
    // release as well. The first endpoint with a readable manifest decides; later ones are not
    // asked.
    if (release->version == settings_.running_version) return std::nullopt;
    return std::move(*release);
  }
  return std::unexpected(error);
}

std::expected<Installer, std::string> Updater::download(const Release& release, std::stop_token stop) const {
  // Tested again because a caller can fill in a Release without parse_manifest, and this size
  // becomes the transfer's limit below.
  if (release.size == 0 || release.size > MAX_INSTALLER_BYTES) {
    return std::unexpected(std::string("the release's size is missing or larger than 1 GiB"));
  }
  const auto signature = minisign::parse_signature(release.signature);
  if (!signature) return std::unexpected(signature.error());
  // Everything the signature file says without the file is checked before a
  // byte is fetched (its key, its trusted comment's own signature, and that
  // the comment names this release), so a replayed or mismatched signature
  // costs no download. The file is then checked as it streams into the
  // anonymous file, in either form, so memory stays the same whatever the
  // announced size.
  auto verifier = minisign::Verifier::begin(key_, *signature);
  if (!verifier) return std::unexpected(verifier.error());
  if (signature->trusted_comment != "Tovlane " + release.version + " " + settings_.target) {
    return std::unexpected("the signature is for another release than " + release.version);
  }

  // An anonymous file: nothing is left behind, and nobody can open it by name
  // between its check and its install.
  std::string pattern = join_path(settings_.temp_dir.empty() ? "/tmp" : settings_.temp_dir, ".update-download-XXXXXX");
  // mkostemp writes the real name into `pattern`, which the unlink then needs. O_CLOEXEC keeps the
  // descriptor out of programs this process starts.
  UniqueFd file(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!file) return std::unexpected("the download could not be stored: " + errno_text(errno));
  ::unlink(pattern.c_str());

  http::Request r;
  r.url = release.url;
  r.ca_file = settings_.ca_file;
  r.follow_redirects = true;
  r.low_speed = {settings_.low_speed_bytes, settings_.low_speed_window};
  r.max_reply_bytes = release.size;
  r.stop = stop;
  // The verifier gets the same bytes in the same order as the file. The sink holds references to
  // both, so they must outlive the request.
  r.sink = [&](std::string_view chunk) {
    verifier->update(chunk);
    return write_fully(file.get(), chunk);
  };
  r.sink_error = "the download could not be stored (is the disk full?)";
  const auto reply = http::perform(r);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) {
    return std::unexpected("the update server answered " + std::to_string(reply->status) + " for the download");
  }
  // The limit above stops a reply that is too long; this catches one that is too short.
  if (reply->body_bytes != release.size) {
    return std::unexpected("the download was cut short (" + std::to_string(reply->body_bytes) + " of " +
                           std::to_string(release.size) + " bytes)");
  }

  const auto verdict = verifier->finish();
  if (!verdict) return std::unexpected(verdict.error());
  return Installer{release.version, release.notes, std::move(file), release.size};
}

std::expected<void, std::string> Updater::install(const Installer& installer) const {
  const std::string& app_dir = settings_.app_dir;
  const std::string parent = folder_of(app_dir);
  // For "/opt/tovlane" the parent is "/opt" and the prefix ".tovlane-update-". Staging folders
  // share this prefix, which is how a later install finds and removes them.
  const std::string prefix = "." + app_dir.substr(app_dir.rfind('/') + 1) + "-update-";
  remove_leftovers(parent, prefix);

  struct stat old{};
  if (::stat(app_dir.c_str(), &old) != 0) return std::unexpected("the app's folder cannot be found: " + errno_text(errno));
  if (!S_ISDIR(old.st_mode)) return std::unexpected("the app's folder cannot be found: " + errno_text(ENOTDIR));
  std::string staging = join_path(parent, prefix + "XXXXXX");
  if (!::mkdtemp(staging.data())) return std::unexpected("the app's folder cannot be changed: " + errno_text(errno));
  // For failures between creating the staging folder and the swap. The cleanup has its own error
  // code, so the original reason is what gets reported.
  const auto abandon = [&](std::string why) -> std::expected<void, std::string> {
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
    return std::unexpected(std::move(why));
  };
  (void)::chmod(staging.c_str(), old.st_mode & 07777);
  // The download left the file's offset at its end, so unpacking without this would read nothing.
  if (::lseek(installer.file.get(), 0, SEEK_SET) != 0) return abandon("the download could not be read back");
  if (auto unpacked = unpack_archive(installer.file.get(), staging); !unpacked) return abandon(unpacked.error());
  if (auto checked = check_new_build(join_path(staging, settings_.exe_name), installer.version); !checked) {
    return abandon(checked.error());
  }
  if (auto swapped = swap_folders(staging, app_dir); !swapped) return abandon(swapped.error());
  // `staging` now holds the old build; the running process keeps its open files.
  std::error_code ec;
  // A failed removal is ignored because the new build is already in place; the next install's
  // remove_leftovers tries again.
  std::filesystem::remove_all(staging, ec);
  return {};
}

std::string restart_self(const std::string& executable) {
  // Blocked signals and ignored ones stay so across execv, unlike handlers, which are reset.
  // Without this the new build would start with whatever this thread had blocked.
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  char* const argv[] = {const_cast<char*>(executable.c_str()), const_cast<char*>(AFTER_UPDATE_ARG), nullptr};
  ::execv(executable.c_str(), argv);
  return "the new build could not be started: " + errno_text(errno);
}

std::expected<std::optional<Release>, std::string> BuiltUpdatePlugin::check(
    std::optional<std::chrono::seconds> timeout, std::stop_token stop) {
  // The time-out goes into a copy, so calls on several threads never write to the shared settings.
  UpdaterSettings s = settings_;
  s.timeout = timeout;
  auto updater = Updater::build(std::move(s));
  if (!updater) return std::unexpected(updater.error());
  return updater->check(std::move(stop));
}

std::expected<Installer, std::string> BuiltUpdatePlugin::download(const Release& release, std::stop_token stop) {
  auto updater = Updater::build(settings_);
  if (!updater) return std::unexpected(updater.error());
  return updater->download(release, std::move(stop));
}

std::expected<void, std::string> BuiltUpdatePlugin::install(const Installer& installer) {
  // An unreadable public key fails here too, although installing itself does not use the key.
  auto updater = Updater::build(settings_);
  if (!updater) return std::unexpected(updater.error());
  return updater->install(installer);
}

std::string BuiltUpdatePlugin::restart() { return restart_self(join_path(settings_.app_dir, settings_.exe_name)); }

}  // namespace tovlane
