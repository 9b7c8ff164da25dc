// Tests' own releases: a minisign key pair made with libsodium (the format the
// minisign command writes: "Ed" + key id + key, signatures "ED" over the
// BLAKE2b-512 digest or legacy "Ed" over the file, and the global signature
// over the trusted comment), gzip-compressed tar archives made with
// libarchive (including the hostile entries a release must never carry), and
// release manifests.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovlane::kit {

inline std::string b64(const unsigned char* data, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

class SigningKey {
 public:
  SigningKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk_.data(), sk_.data());
    randombytes_buf(id_.data(), id_.size());
  }

  // The public-key document, as a build carries it (Base64 of the two lines).
  std::string pubkey_base64() const {
    std::array<unsigned char, 42> raw{};
    raw[0] = 'E';
    raw[1] = 'd';
    std::copy(id_.begin(), id_.end(), raw.begin() + 2);
    std::copy(pk_.begin(), pk_.end(), raw.begin() + 10);
    const std::string doc = "untrusted comment: minisign public key\n" + b64(raw.data(), raw.size()) + "\n";
    return b64(reinterpret_cast<const unsigned char*>(doc.data()), doc.size());
  }

  // A signature file for the bytes.
  std::string sign(const std::string& file, const std::string& trusted_comment, bool prehashed = true) const {
    std::array<unsigned char, 64> digest{};
    const unsigned char* msg = reinterpret_cast<const unsigned char*>(file.data());
    std::size_t msg_len = file.size();
    if (prehashed) {
      crypto_generichash(digest.data(), digest.size(), msg, msg_len, nullptr, 0);
      msg = digest.data();
      msg_len = digest.size();
    }
    std::array<unsigned char, 74> raw{};
    raw[0] = 'E';
    raw[1] = prehashed ? 'D' : 'd';
    std::copy(id_.begin(), id_.end(), raw.begin() + 2);
    crypto_sign_detached(raw.data() + 10, nullptr, msg, msg_len, sk_.data());
    std::string global_input(reinterpret_cast<const char*>(raw.data() + 10), 64);
    global_input += trusted_comment;
    std::array<unsigned char, 64> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), sk_.data());
    return "untrusted comment: signature from a test key\n" + b64(raw.data(), raw.size()) +
           "\ntrusted comment: " + trusted_comment + "\n" + b64(global.data(), global.size()) + "\n";
  }

 private:
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk_{};
  std::array<unsigned char, 8> id_{};
};

// One archive entry.
struct Entry {
  enum class Type { File, Dir, Symlink, Hardlink, Fifo, CharDevice };
  std::string path;
  Type type = Type::File;
  std::string data;    // a file's bytes, or a link's target
  unsigned mode = 0644;
};

inline Entry file(std::string path, std::string data, unsigned mode = 0644) {
  return {std::move(path), Entry::Type::File, std::move(data), mode};
}

// A gzip-compressed pax tar of the entries, in order.
inline std::string tar_gz(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.path.c_str());
    archive_entry_set_perm(ae, e.mode);
    switch (e.type) {
      case Entry::Type::File:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::Type::Dir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case Entry::Type::Symlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.data.c_str());
        break;
      case Entry::Type::Hardlink:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.data.c_str());
        break;
      case Entry::Type::Fifo:
        archive_entry_set_filetype(ae, AE_IFIFO);
        break;
      case Entry::Type::CharDevice:
        archive_entry_set_filetype(ae, AE_IFCHR);
        archive_entry_set_rdev(ae, 0x0103);
        break;
    }
    archive_write_header(a, ae);
    if (e.type == Entry::Type::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The application folder of a build that answers "--version" with its version.
inline std::vector<Entry> app_folder(const std::string& version, const std::string& extra = "new") {
  return {file("Tovlane", "#!/bin/sh\necho 'Tovlane " + version + "'\n", 0755),
          file("tovlane-server", "#!/bin/sh\n", 0755),
          {"icons", Entry::Type::Dir, "", 0755},
          file("icons/32x32.png", "png"),
          file("NOTICE.txt", extra)};
}

// A manifest naming the archive for one target.
inline nlohmann::json manifest(const std::string& version, const std::string& target, const std::string& url,
                               std::uint64_t size, const std::string& signature) {
  return {{"version", version},
          {"notes", "Fixes"},
          {"pub_date", "2026-01-01T00:00:00Z"},
          {"platforms", {{target, {{"url", url}, {"size", size}, {"signature", signature}}}}}};
}

}  // namespace tovlane::kit
