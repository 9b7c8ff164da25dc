// The updater end to end against the HTTPS stand-in: the manifest, the
// signed download and the install into an application folder, with every
// refusal leaving that folder as it was.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/https_stand_in.hpp"
#include "support/release_kit.hpp"
#include "updates/archive.hpp"
#include "updates/updater.hpp"

using namespace tovlane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Builds an archive that has no name on disk and lives as long as the returned descriptor. Writing
// leaves the offset at the end, so it is set back to 0 for the reader.
UniqueFd memory_file(const std::string& bytes) {
  UniqueFd fd(::memfd_create("archive", MFD_CLOEXEC));
  (void)::write(fd.get(), bytes.data(), bytes.size());
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every file under a folder with its bytes (links as "-> target").
std::map<std::string, std::string> tree_of(const fs::path& root) {
  // The map is sorted by relative path, so two snapshots compare with == whatever order the folder
  // was walked in. Permissions are not part of a snapshot; a test that cares about them has to ask
  // for them separately.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = e.path().lexically_relative(root).string();
    // Links must be tested first: is_regular_file follows them, and a link to a file would be
    // recorded as that file's bytes.
    if (e.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[rel] = slurp(e.path());
    } else {
      out[rel] = "/";
    }
  }
  return out;
}

// Owns its folder from construction to destruction. Hold it in place and do not copy it, since a
// copy's destructor would remove the same folder.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tovlane-updater-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

using kit::Entry;

TEST(UpdateArchive, UnpacksTheFolderAndRefusesWhatCouldReachOutside) {
  TempDir tmp;
  const std::string into = tmp.path + "/into";
  fs::create_directory(into);
  // The good archive mixes spellings on purpose: "./Tovlane" and "lib" land side by side, and "./"
  // adds nothing of its own. The link "top" climbs with ".." but ends inside, so it is allowed.
  // Mode 04775 loses the set-user-id bit 04000 and the group's write bit 0020, which leaves 0755.
  // The hard link shows up as a file with the bytes of its target.
  const auto good = kit::tar_gz({{"./", Entry::Type::Dir, "", 0755},
                                 kit::file("./Tovlane", "bin", 04775),
                                 {"lib", Entry::Type::Dir, "", 0755},
                                 kit::file("lib/a.so", "a"),
                                 {"lib/b.so", Entry::Type::Symlink, "a.so"},
                                 {"lib/c.so", Entry::Type::Hardlink, "lib/a.so"},
                                 {"top", Entry::Type::Symlink, "lib/../Tovlane"}});
  auto fd = memory_file(good);
  ASSERT_TRUE(unpack_archive(fd.get(), into).has_value());
  EXPECT_EQ(tree_of(into), (std::map<std::string, std::string>{{"Tovlane", "bin"},
                                                                {"lib", "/"},
                                                                {"lib/a.so", "a"},
                                                                {"lib/b.so", "-> a.so"},
                                                                {"lib/c.so", "a"},
                                                                {"top", "-> lib/../Tovlane"}}));
  // No set-id bits and no writing by others survive.
  EXPECT_EQ(fs::status(into + "/Tovlane").permissions(), fs::perms(0755));

  struct Case {
    std::string what;
    std::vector<Entry> entries;
    // Holds the beginning of the message; the loop compares with starts_with, so a row may leave
    // out the name at the end.
    std::string error;
  };
  // A link's target is judged both as text and by what it passes through. In the row "a link
  // through a link", d/up/.. reduces to d as text, but once d/up leads back to the top folder the
  // same text means the folder above it. The next row brings the pair in the other order, so an
  // entry that turns a folder into a link has to be checked against the links unpacked before it.
  const Case cases[] = {
      {"dot-dot", {kit::file("../escaped", "x")}, "the update holds a path outside its folder: ../escaped"},
      {"dot-dot inside", {kit::file("lib/../../escaped", "x")}, "the update holds a path outside its folder"},
      {"absolute", {kit::file("/tmp/escaped", "x")}, "the update holds a path outside its folder: /tmp/escaped"},
      {"link out", {{"out", Entry::Type::Symlink, "../../etc"}}, "the update holds a link leaving its folder: out"},
      {"absolute link", {{"out", Entry::Type::Symlink, "/etc/passwd"}}, "the update holds a link leaving its folder"},
      {"hard link out", {{"out", Entry::Type::Hardlink, "/etc/passwd"}}, "the update holds a link leaving its folder"},
      // Each link's text alone stays inside; read through the other, "esc"
      // is the folder above.
      {"a link through a link",
       {{"d/up", Entry::Type::Symlink, ".."}, {"esc", Entry::Type::Symlink, "d/up/.."}},
       "the update holds a link that passes through another link: esc"},
      {"a link made where another passes",
       {{"d/up", Entry::Type::Dir, "", 0755},
        {"esc", Entry::Type::Symlink, "d/up/.."},
        {"d/up", Entry::Type::Symlink, ".."}},
       "the update holds a link that passes through another link: d/up"},
      {"a link below a link", {{"d/up", Entry::Type::Symlink, ".."}, {"x", Entry::Type::Symlink, "d/up/d/up/a"}},
       "the update holds a link that passes through another link: x"},
      // The hard link would be a second "../x", one folder higher up: outside.
      {"a hard link to a link",
       {{"a/b", Entry::Type::Symlink, "../x"}, {"esc", Entry::Type::Hardlink, "a/b"}},
       "the update holds a link that passes through another link: esc"},
      // Its target read through the link "d" is "lib/a.so": refused here,
      // whatever the unpacking library would make of it.
      {"a hard link through a link",
       {{"lib", Entry::Type::Dir, "", 0755},
        kit::file("lib/a.so", "a"),
        {"d", Entry::Type::Symlink, "lib"},
        {"h", Entry::Type::Hardlink, "d/a.so"}},
       "the update holds a link that passes through another link: h"},
      {"device", {{"tty", Entry::Type::CharDevice, "", 0644}}, "the update holds a device or other special file: tty"},
      {"pipe", {{"p", Entry::Type::Fifo, "", 0644}}, "the update holds a device or other special file: p"},
      {"empty", {}, "the update is empty"},
  };
  for (const auto& c : cases) {
    // Each row starts with an empty folder, so what a refused archive left behind cannot decide
    // the next row.
    fs::remove_all(into);
    fs::create_directory(into);
    auto bad = memory_file(kit::tar_gz(c.entries));
    const auto r = unpack_archive(bad.get(), into);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.what << ": " << r.error();
    // The name "../escaped" would land here, right beside the unpacking folder.
    EXPECT_FALSE(fs::exists(tmp.path + "/escaped")) << c.what;
    // A refusal may leave earlier entries in place, so the remaining links are followed too. Each
    // is resolved from its own folder and must end inside; weakly_canonical copes with targets
    // that do not exist, and a link it cannot resolve at all passes.
    for (const auto& e : fs::recursive_directory_iterator(into)) {
      if (!e.is_symlink()) continue;
      std::error_code ec;
      const auto leads = fs::weakly_canonical(e.path().parent_path() / fs::read_symlink(e.path()), ec);
      EXPECT_TRUE(ec || leads.string().starts_with(into)) << c.what << ": " << e.path() << " -> " << leads;
    }
  }

  // The entry limit: exactly as many entries as it allows unpack; one more does not.
  for (const std::size_t count : {std::size_t{3}, std::size_t{4}}) {
    fs::remove_all(into);
    fs::create_directory(into);
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < count; ++i) entries.push_back(kit::file("f" + std::to_string(i), "x"));
    auto archive = memory_file(kit::tar_gz(entries));
    // The limit is set to 3 so that a tiny archive can reach it. The designated initializer leaves
    // the remaining limits at their defaults.
    const auto r = unpack_archive(archive.get(), into, UnpackLimits{.max_entries = 3});
    if (count == 3) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "the update holds more than 3 files");
    }
  }

  // Too large in all, or cut short.
  fs::remove_all(into);
  fs::create_directory(into);
  // Each file alone stays under 5000 bytes, but 3000 + 3000 = 6000 does not, so it is the sum over
  // all entries that is limited.
  auto big = memory_file(kit::tar_gz({kit::file("a", std::string(3000, 'a')), kit::file("b", std::string(3000, 'b'))}));
  EXPECT_EQ(unpack_archive(big.get(), into, UnpackLimits{.max_bytes = 5000}).error(),
            "the update unpacks to more than 5000 bytes");
  fs::remove_all(into);
  fs::create_directory(into);
  std::string noise(64 * 1024, '\0');
  // Random bytes hardly compress, so cutting the archive in half cuts deep into the file's
  // content. The zeros the buffer starts with would shrink to almost nothing.
  randombytes_buf(noise.data(), noise.size());
  const auto whole = kit::tar_gz({kit::file("noise", noise)});
  auto cut = memory_file(whole.substr(0, whole.size() / 2));
  const auto cut_result = unpack_archive(cut.get(), into);
  ASSERT_FALSE(cut_result.has_value());
  EXPECT_TRUE(cut_result.error().starts_with("the update could not be unpacked: ")) << cut_result.error();
  // Text with no archive header gets the same opening words as an archive cut short.
  auto junk = memory_file("not an archive at all");
  EXPECT_TRUE(unpack_archive(junk.get(), into).error().starts_with("the update could not be unpacked: "));
}

// The unpacked program still held open for writing a moment (by a process
// another thread was starting as it was written, seen under load): the check
// waits that moment out instead of failing with "Text file busy".
TEST(UpdateArchive, TheNewBuildIsCheckedOnceNothingWritesItAnyMore) {
  TempDir tmp;
  const std::string exe = tmp.path + "/Tovlane";
  std::ofstream(exe) << "#!/bin/sh\necho 'Tovlane 0.9.20'\n";
  fs::permissions(exe, fs::perms(0755));
  // Linux does not start a program while a descriptor is open for writing on it, so holding this
  // one recreates the busy moment.
  UniqueFd writer(::open(exe.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer);
  // The descriptor is closed from a second thread about 300 ms later, while the main thread is
  // inside check_new_build. The main thread must not touch writer in between.
  std::jthread lets_go([&] {
    std::this_thread::sleep_for(300ms);
    writer.reset();
  });
  const auto checked = check_new_build(exe, "0.9.20");
  EXPECT_TRUE(checked.has_value()) << checked.error();
  // After the join the file is certainly closed, so the second call tests the version alone: the
  // script still prints 0.9.20 where 0.9.21 is expected.
  lets_go.join();
  EXPECT_EQ(check_new_build(exe, "0.9.21").error(), "the new build is not Tovlane 0.9.21; nothing was installed");
}

// A published release on the stand-in and an application folder to update.
class Release : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.running()) GTEST_SKIP() << server.why_not();
    app_dir = tmp.path + "/Tovlane.app";
    fs::create_directories(app_dir + "/icons");
    std::ofstream(app_dir + "/Tovlane") << "old build";
    std::ofstream(app_dir + "/icons/32x32.png") << "old png";
    // Taken once the old build is complete; the refusal tests compare the folder with this
    // snapshot.
    before = tree_of(app_dir);
  }

  // Returns a new copy on each call, so a test can change a field without touching the others. The
  // endpoints are tried in order: {{target}} in the first becomes linux-test, and the general
  // latest.json is asked when the first has no answer to give. Temporary files and the application
  // folder share one parent, which lets the tests list whatever is left beside the folder.
  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.endpoints = {server.url("/latest-{{target}}.json"), server.url("/latest.json")};
    s.pubkey = key.pubkey_base64();
    s.target = "linux-test";
    s.running_version = "0.9.19";
    s.ca_file = server.ca_file();
    s.timeout = 15s;
    s.app_dir = app_dir;
    s.temp_dir = tmp.path;
    return s;
  }
  Updater updater() const {
    auto u = Updater::build(settings());
    EXPECT_TRUE(u.has_value());
    return std::move(*u);
  }

  // Publishes a release whose manifest describes `archive`; the server
  // sends `served` (the archive itself when empty) with the answer's other fields.
  void publish(const std::string& version, const std::string& archive, const std::string& signature,
               nlohmann::json answer = nlohmann::json::object(), const std::string& served = "") {
    // The manifest describes the size of the archive, while the bytes on disk may be others. That
    // gap is what the row "shorter than announced" relies on, with one byte missing.
    const std::string file = tmp.path + "/served.tar.gz";
    std::ofstream(file, std::ios::binary) << (served.empty() ? archive : served);
    const auto doc = kit::manifest(version, "linux-test", server.url("/Tovlane.tar.gz"), archive.size(), signature);
    // The file is served unless the answer brings a size of its own, as the "oversized" row does
    // with four times the archive's length.
    if (!answer.contains("size")) answer["body_file"] = file;
    // Just the manifest for this target is scripted, so a check is answered by the first endpoint.
    server.script({{"routes", {{"/latest-linux-test.json", {{"body", doc.dump()}}}, {"/Tovlane.tar.gz", answer}}}});
  }
  // The trusted comment names program, version and target, and the download compares it with the
  // release, so its spelling must match exactly. With prehashed false the signature has the legacy
  // form.
  std::string signed_by(const kit::SigningKey& k, const std::string& archive, const std::string& version,
                        bool prehashed = true) {
    return k.sign(archive, "Tovlane " + version + " linux-test", prehashed);
  }

  fake::HttpsStandIn server;
  kit::SigningKey key;
  TempDir tmp;
  std::string app_dir;
  std::map<std::string, std::string> before;
};

TEST_F(Release, TheCheckReadsTheManifestOfEitherEndpoint) {
  const auto doc = kit::manifest("0.9.20", "linux-test", server.url("/a.tar.gz"), 10, "sig");
  server.script({{"routes", {{"/latest-linux-test.json", {{"body", doc.dump()}}}}}});
  auto found = updater().check();
  ASSERT_TRUE(found.has_value()) << found.error();
  // The result is wrapped twice: the outer layer says whether the check worked, the inner one
  // whether it found an update.
  ASSERT_TRUE(found->has_value());
  // Inside these tests the bare name Release means the fixture, so the updater's own type needs
  // its namespace.
  EXPECT_EQ(**found, (tovlane::Release{"0.9.20", "Fixes", server.url("/a.tar.gz"), 10, "sig"}));

  struct Case {
    std::string what;
    nlohmann::json routes;
    std::optional<std::string> version;  // the update found
    std::string error;                  // or the failure
  };
  const auto same = kit::manifest("0.9.19", "linux-test", server.url("/a.tar.gz"), 10, "sig");
  const auto older = kit::manifest("0.9.18", "linux-test", server.url("/a.tar.gz"), 10, "sig");
  const auto other = kit::manifest("0.9.20", "windows-x86_64", server.url("/a.tar.gz"), 10, "sig");
  // Rows that script /latest.json alone count on a 404 from the first endpoint. The check leaves
  // out the running version but hands on an older one without judging it; turning down a version
  // that is not wanted is left to the update record. A 204 is a valid way of saying that nothing
  // is published, while two missing manifests are an error.
  const Case cases[] = {
      {"404 first, then latest.json", {{"/latest.json", {{"body", doc.dump()}}}}, "0.9.20", ""},
      {"the running version", {{"/latest-linux-test.json", {{"body", same.dump()}}}}, std::nullopt, ""},
      {"an older one is handed on", {{"/latest-linux-test.json", {{"body", older.dump()}}}}, "0.9.18", ""},
      {"nothing published", {{"/latest-linux-test.json", {{"status", 204}}}}, std::nullopt, ""},
      {"no build for us", {{"/latest.json", {{"body", other.dump()}}}}, std::nullopt,
       "None of the fallback platforms [linux-test] were found in the release manifest"},
      {"not a manifest", {{"/latest.json", {{"body", "<html>"}}}}, std::nullopt,
       "the update server's answer is not a release manifest"},
      {"both missing", nlohmann::json::object(), std::nullopt, "the update server answered 404 for latest.json"},
      {"plain http redirect", {{"/latest.json", {{"redirect", "http://127.0.0.1/latest.json"}}}}, std::nullopt,
       "sent the request to an address that is not https"},
  };
  for (const auto& c : cases) {
    server.script({{"routes", c.routes}});
    const auto r = updater().check();
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error();
      EXPECT_EQ(r->has_value() ? std::optional((*r)->version) : std::nullopt, c.version) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      // The expected words may stand anywhere in the message.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
    }
  }
  // The check's own time-out.
  server.answer("/latest-linux-test.json", {{"delay_ms", 3000}, {"body", doc.dump()}});
  auto s = settings();
  // The answer comes after 3000 ms and the limit is one second, so the check has to give up well
  // before the manifest arrives.
  s.timeout = 1s;
  const auto slow = Updater::build(s)->check();
  ASSERT_FALSE(slow.has_value());
  EXPECT_NE(slow.error().find("did not answer within 1 second"), std::string::npos) << slow.error();
}

TEST_F(Release, ASignedBuildIsDownloadedInstalledAndTheOldFolderIsGone) {
  // Both signature forms have to lead to the same result, the prehashed one first and then the
  // legacy one.
  for (const bool prehashed : {true, false}) {
    const auto archive = kit::tar_gz(kit::app_folder("0.9.20"));
    publish("0.9.20", archive, signed_by(key, archive, "0.9.20", prehashed));
    const auto u = updater();
    auto found = u.check();
    ASSERT_TRUE(found.has_value() && found->has_value());
    // The installer does not depend on a name in the temporary folder: no .update file is left
    // after this call, and the install below still works from what it holds.
    auto installer = u.download(**found);
    ASSERT_TRUE(installer.has_value()) << installer.error();
    EXPECT_EQ(installer->version, "0.9.20");
    EXPECT_EQ(installer->notes, "Fixes");
    // No file of the download is left to be swapped under us.
    for (const auto& e : fs::directory_iterator(tmp.path)) EXPECT_FALSE(e.path().filename().string().starts_with(".update"));

    ASSERT_TRUE(u.install(*installer).has_value());
    // Both files of the old folder have a namesake in the new one, so it is their bytes that show
    // which build is in place.
    EXPECT_EQ(tree_of(app_dir), (std::map<std::string, std::string>{{"NOTICE.txt", "new"},
                                                                     {"Tovlane", "#!/bin/sh\necho 'Tovlane 0.9.20'\n"},
                                                                     {"icons", "/"},
                                                                     {"icons/32x32.png", "png"},
                                                                     {"tovlane-server", "#!/bin/sh\n"}}));
    // Nothing of the old folder or of the unpacking is left beside it.
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(tmp.path)) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, (std::vector<std::string>{"Tovlane.app", "served.tar.gz"})) << prehashed;
    // The second round starts with an empty application folder, so the install is also tried where
    // there is no old build to replace.
    fs::remove_all(app_dir);
    fs::create_directories(app_dir);
  }
}

TEST_F(Release, TheCheckHasOneDeadlineAndAQuitEndsTheNetworkAtOnce) {
  // Both manifests are scripted to hang, so each request made here can end by a time-out or a stop
  // and not by an answer.
  server.script({{"routes", {{"/latest-linux-test.json", {{"hang", true}}}, {"/latest.json", {{"hang", true}}}}}});
  // Ten endpoints that hang: the check as a whole keeps to its time-out, so
  // once the first has used it up no other is asked (with a time-out each,
  // all ten would be).
  auto s = settings();
  s.timeout = 2s;
  s.endpoints = std::vector<std::string>(10, server.url("/latest.json"));
  const auto hung = Updater::build(s)->check();
  ASSERT_FALSE(hung.has_value());
  EXPECT_NE(hung.error().find("did not answer within 2 seconds"), std::string::npos) << hung.error();
  EXPECT_LE(server.requests().size(), 2u) << "each endpoint had a time-out of its own";
  // The ten endpoints give way to the usual two before the time-out is removed for the second
  // half.
  s.endpoints = settings().endpoints;

  // A stop ends a check without a time-out, and a download, within about a second.
  s.timeout.reset();
  const auto u = Updater::build(s);
  ASSERT_TRUE(u.has_value());
  // The signature must carry the right key and the right release, because download refuses others
  // before it fetches anything and would then not reach the hanging request. Which bytes were
  // signed does not matter, since none arrive.
  const tovlane::Release hanging{"0.9.20", "", server.url("/latest.json"), 100, signed_by(key, "x", "0.9.20")};
  for (const bool download : {false, true}) {
    std::stop_source quit;
    // The stop comes from another thread after 500 ms, while this one waits inside check or
    // download. The jthread joins at the end of the round, before quit goes away, as quit is
    // declared first.
    std::jthread stopper([&] {
      std::this_thread::sleep_for(500ms);
      quit.request_stop();
    });
    // These words stay in place if the call succeeds, so the expectation below then fails with a
    // readable text.
    std::string error = "no failure";
    if (download) {
      if (auto r = u->download(hanging, quit.get_token()); !r) error = r.error();
    } else {
      if (auto r = u->check(quit.get_token()); !r) error = r.error();
    }
    // Neither has a time-out: only the stop can have ended it.
    EXPECT_NE(error.find("was stopped"), std::string::npos) << download << ": " << error;
  }
}

// A legacy signature is checked as the file streams past: memory stays flat
// whatever the size, and another key is refused before anything is fetched.
TEST_F(Release, ALegacySignatureIsCheckedWithoutHoldingTheDownload) {
  // 64 << 20 is 67108864 bytes, large enough for a download held in memory to stand out clearly in
  // the peak.
  constexpr std::size_t SIZE = 64u << 20;
  std::string signature, other;
  {
    // The content lives in this block alone. It has to be freed before the measurement, or its own
    // 64 MiB would hide what the download needs.
    std::string bytes(SIZE, '\0');
    randombytes_buf(bytes.data(), bytes.size());
    signature = signed_by(key, bytes, "0.9.20", false);
    // A default-constructed key is a new one, so this signature fits the bytes but not the public
    // key in the settings.
    other = signed_by(kit::SigningKey(), bytes, "0.9.20", false);
    std::ofstream(tmp.path + "/big.tar.gz", std::ios::binary) << bytes;
  }
  server.script({{"routes", {{"/big.tar.gz", {{"body_file", tmp.path + "/big.tar.gz"}}}}}});
  const auto u = updater();
  const tovlane::Release stranger{"0.9.20", "", server.url("/big.tar.gz"), SIZE, other};
  const auto refused = u.download(stranger);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the update was signed with another key");
  EXPECT_EQ(server.requests().size(), 0u) << "nothing is fetched for another key";

  // Reads the highest resident size the process has had, in KiB. The first 6 characters are
  // "VmHWM:"; stoull skips the blanks after them and stops before the unit. Without such a line
  // the result is 0.
  const auto peak_kib = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
    }
    return 0ull;
  };
  // The peak is measured from here on.
  std::ofstream("/proc/self/clear_refs") << "5";
  // Writing 5 to clear_refs sets the recorded peak back to the present resident size, so the
  // difference taken later covers the download and not the preparation above.
  const auto before = peak_kib();
  const auto installer = u.download(tovlane::Release{"0.9.20", "", server.url("/big.tar.gz"), SIZE, signature});
  ASSERT_TRUE(installer.has_value()) << installer.error();
  const auto grown = peak_kib() - before;
  // 64 MiB are 65536 KiB and a quarter of that is 16384. Holding the whole file would add about
  // four times the allowed growth.
  EXPECT_LT(grown, (SIZE >> 10) / 4) << "the download's peak grew by " << grown << " KiB";
  std::printf("a %zu MiB download with a legacy signature grew the peak by %llu KiB\n", SIZE >> 20, grown);
}

// What the signature file says of the release is checked before anything is
// fetched: a signature replayed from another release, or a trusted comment
// changed after signing, costs no download.
TEST_F(Release, ASignatureForAnotherReleaseIsRefusedBeforeTheDownload) {
  const auto good = kit::tar_gz(kit::app_folder("0.9.20"));
  std::ofstream(tmp.path + "/served.tar.gz", std::ios::binary) << good;
  server.script({{"routes", {{"/Tovlane.tar.gz", {{"body_file", tmp.path + "/served.tar.gz"}}}}}});
  // Starts as a proper signature for 0.9.18; just the comment line is then changed to name 0.9.20.
  // The comment now fits the release, so the refusal has to come from the part of the signature
  // that covers the comment.
  std::string rewritten = key.sign(good, "Tovlane 0.9.18 linux-test");
  // The + 1 steps over the line break that was found, so the position is that of the word
  // "trusted". The replacement runs up to the next line break and leaves it standing.
  const auto comment = rewritten.find("\ntrusted comment: ") + 1;
  rewritten.replace(comment, rewritten.find('\n', comment) - comment, "trusted comment: Tovlane 0.9.20 linux-test");
  // The first three rows each change one part of the comment, the version, the target or the
  // program's name, while the key and the signed bytes stay right.
  const std::pair<std::string, std::string> cases[] = {
      {key.sign(good, "Tovlane 0.9.18 linux-test"), "the signature is for another release than 0.9.20"},
      {key.sign(good, "Tovlane 0.9.20 linux-other"), "the signature is for another release than 0.9.20"},
      {key.sign(good, "Tovlanx 0.9.20 linux-test"), "the signature is for another release than 0.9.20"},
      {rewritten, "the update's trusted comment does not match its signature"},
  };
  const auto u = updater();
  for (const auto& [signature, error] : cases) {
    const auto refused = u.download(tovlane::Release{"0.9.20", "", server.url("/Tovlane.tar.gz"), good.size(), signature});
    ASSERT_FALSE(refused.has_value()) << signature;
    EXPECT_EQ(refused.error(), error) << signature;
  }
  EXPECT_EQ(server.requests().size(), 0u) << "a refused signature cost a download";
  // The same archive with its own signature is fetched and kept.
  const auto installer = u.download(tovlane::Release{"0.9.20", "", server.url("/Tovlane.tar.gz"), good.size(),
                                                     signed_by(key, good, "0.9.20")});
  ASSERT_TRUE(installer.has_value()) << installer.error();
  // The count was 0 after four refusals, so this one request belongs to the accepted download.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Release, EveryRefusedDownloadOrInstallLeavesTheFolderUntouched) {
  const auto good = kit::tar_gz(kit::app_folder("0.9.20"));
  const kit::SigningKey stranger;
  struct Case {
    std::string what;
    std::string archive;
    std::string signature;
    nlohmann::json answer;  // how the archive is served
    std::string error;
    std::string served = "";  // other bytes served
  };
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  std::string tampered = good;
  // Flipping bits with a value other than 0 changes the byte for certain and keeps the length, so
  // the size check passes and the signature has to find the difference.
  tampered[tampered.size() / 2] ^= 0x55;
  // The archives from here on are signed with the right key for 0.9.20. The download accepts them,
  // and the refusal has to come from the install.
  const auto dotdot = kit::tar_gz({kit::file("Tovlane", "x", 0755), kit::file("../evil", "x")});
  const auto absolute = kit::tar_gz({kit::file("/tmp/evil", "x")});
  const auto link_out = kit::tar_gz({{"Tovlane", Entry::Type::Symlink, "../../../bin/sh"}});
  // Manifest and signature say 0.9.20 but the program inside reports 0.9.18, which shows when the
  // unpacked build is run.
  const auto liar = kit::tar_gz(kit::app_folder("0.9.18"));
  const auto no_program = kit::tar_gz({kit::file("NOTICE.txt", "x")});
  // A null answer means the archive is served in the ordinary way. The messages are beginnings
  // again, as some real ones go on with details after these words.
  const Case cases[] = {
      {"tampered", tampered, signed_by(key, good, "0.9.20"), nullptr,
       "the update's signature does not match the download"},
      {"another key", good, signed_by(stranger, good, "0.9.20"), nullptr, "the update was signed with another key"},
      {"unreadable signature", good, "untrusted comment: x\nnot base64\n", nullptr,
       "the update's signature could not be read"},
      {"signed for another release", good, key.sign(good, "Tovlane 0.9.18 linux-test"), nullptr,
       "the signature is for another release than 0.9.20"},
      {"truncated", good, signed_by(key, good, "0.9.20"), {{"cut_after", 50}},
       "the answer from " + host + " was cut short"},
      {"shorter than announced", good, signed_by(key, good, "0.9.20"), nullptr, "the download was cut short",
       good.substr(1)},
      {"oversized", good, signed_by(key, good, "0.9.20"), {{"size", good.size() * 4}},
       "the answer from " + host + " is larger than"},
      {"stalled", good, signed_by(key, good, "0.9.20"), {{"stall_after", 10}},
       "the transfer from " + host + " stalled"},
      {"missing", good, signed_by(key, good, "0.9.20"), {{"status", 404}},
       "the update server answered 404 for the download"},
      {"dot-dot", dotdot, signed_by(key, dotdot, "0.9.20"), nullptr,
       "the update holds a path outside its folder: ../evil"},
      {"absolute", absolute, signed_by(key, absolute, "0.9.20"), nullptr,
       "the update holds a path outside its folder: /tmp/evil"},
      {"link out", link_out, signed_by(key, link_out, "0.9.20"), nullptr,
       "the update holds a link leaving its folder: Tovlane"},
      {"claims another version", liar, signed_by(key, liar, "0.9.20"), nullptr,
       "the new build is not Tovlane 0.9.20; nothing was installed"},
      {"no program", no_program, signed_by(key, no_program, "0.9.20"), nullptr, "the update holds no Tovlane program"},
  };
  auto s = settings();
  // A limit of 100 bytes over one second lets the "stalled" row end soon after the bytes stop
  // coming.
  s.low_speed_bytes = 100;
  s.low_speed_window = 1s;
  const auto u = Updater::build(s);
  ASSERT_TRUE(u.has_value());
  for (const auto& c : cases) {
    publish("0.9.20", c.archive, c.signature, c.answer.is_null() ? nlohmann::json::object() : c.answer, c.served);
    auto found = u->check();
    ASSERT_TRUE(found.has_value() && found->has_value()) << c.what;
    auto installer = u->download(**found);
    // Whichever step refuses first supplies the error, so one table covers download and install
    // alike. If both succeed the text stays empty, which matches no row.
    std::string error = installer ? "" : installer.error();
    if (installer) {
      auto installed = u->install(*installer);
      error = installed ? "" : installed.error();
    }
    EXPECT_TRUE(error.starts_with(c.error)) << c.what << ": " << error;
    // The folder is not rebuilt between rows, so a change made by one row would also show in those
    // after it.
    EXPECT_EQ(tree_of(app_dir), before) << c.what;
    // Unpacking takes place in a folder beside the application folder, so "../evil" would land
    // here.
    EXPECT_FALSE(fs::exists(tmp.path + "/evil")) << c.what;
    for (const auto& e : fs::directory_iterator(tmp.path)) {
      // The unpacking folder must also be gone after a refusal, at whatever point the install
      // stopped.
      EXPECT_FALSE(e.path().filename().string().starts_with(".Tovlane.app-update-")) << c.what;
    }
  }
}

TEST(Updater, TheManifestTakesOnlyAPlainHttpsAddress) {
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  };
  const std::string not_plain = "the release manifest's download address is not a plain https address";
  // The scheme has a message of its own; the remaining refusals concern characters. A line break
  // in an address could put a made-up line such as "update: 0.9.99 replaced 0.9.19" into a log.
  // Blanks, tabs, carriage returns and the delete character are refused too, as is U+0085, a
  // control character written as the two bytes C2 85. An encoded blank, %20, is fine.
  const Case cases[] = {
      {"https://updates.example/Tovlane-0.9.20.tar.gz?k=%20", ""},
      {"http://updates.example/a.tar.gz", "the release's download address is not https"},
      {"https://evil\nupdate: 0.9.99 replaced 0.9.19\nx/x.tar.gz", not_plain},
      {"https://evil/a b.tar.gz", not_plain},
      {"https://evil/a\tb.tar.gz", not_plain},
      {"https://evil/a\rb", not_plain},
      {"https://evil/a\x7f", not_plain},
      {"https://evil/\xC2\x85x", not_plain},
  };
  for (const auto& c : cases) {
    const auto doc = kit::manifest("0.9.20", "linux-test", c.url, 10, "sig");
    const auto r = parse_manifest(doc.dump(), "linux-test");
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.url;
    if (r) {
      // An accepted address is handed on unchanged, with its query and its percent signs as they
      // were.
      EXPECT_EQ(r->url, c.url);
    }
  }
}

TEST(Updater, ABuildWithoutARealKeyHasNoUpdater) {
  UpdaterSettings s;
  // The placeholder is not a readable key, so build returns an error instead of an updater that
  // could not check a signature. The other settings are left at their defaults, and the key is
  // still what gets reported.
  s.pubkey = "REPLACE_ME_UPDATER_PUBLIC_KEY";
  EXPECT_EQ(Updater::build(s).error(), "the update key of this build could not be read");
}

}  // namespace
