/*
 * Builds an OBS profile, mints a ShareX upload document and checks it, and writes files to disk.
 * mint_sxcu puts the command's output into a Secret before is_sxcu_document streams it through
 * SxcuCheck. That checker keeps a depth, the current top-level key and one bit per required field,
 * and returning false from any of its callbacks stops the parse. A document is accepted only when
 * the parse completes and every required field was seen.
 */
#include "admin/capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "admin/admin.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "supervision/server_values.hpp"

namespace tovlane {
namespace {

constexpr std::string_view NOT_A_SHAREX_FILE = "that did not come back as a ShareX file; nothing was saved";

// Checks a ShareX document while the reader walks it, building nothing: each
// string value is looked at and wiped at once (the document carries a token).
class SxcuCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Meaningful only after the whole document was parsed: all field bits must be set and the
  // headers must have held "Authorization".
  bool ok() const { return seen_ == ALL && headers_auth_; }

  bool null() override { return value_of_kind(false); }
  bool boolean(bool) override { return value_of_kind(false); }
  bool number_integer(number_integer_t) override { return value_of_kind(false); }
  bool number_unsigned(number_unsigned_t) override { return value_of_kind(false); }
  bool number_float(number_float_t, const string_t&) override { return value_of_kind(false); }
  bool binary(binary_t&) override { return false; }
  // The value is judged before it is wiped, since top_string needs its text. A string given for
  // "Headers" is refused there, because no comparison fits it.
  bool string(string_t& value) override {
    bool fits = true;
    if (depth_ == 1) fits = top_string(value);
    wipe(value);
    return fits && value_of_kind(true);
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0 && started_) return false;  // a second document
    started_ = true;
    if (depth_ == 2 && in_headers_) return false;  // header values are strings
    if (depth_ == 1) {
      // Passing is_object lets "Headers" through, while an object given for a string field such as
      // "Name" is refused.
      if (!value_of_kind(false, true)) return false;
      // Set anew for each top-level object, so the strings-only rule does not apply inside the
      // others.
      in_headers_ = key_ == "Headers";
    }
    keys_.emplace_back();
    ++depth_;
    // Bounds the nesting: opening a 64th level ends the parse.
    return depth_ < 64;
  }
  bool end_object() override {
    keys_.pop_back();
    --depth_;
    if (depth_ == 1) in_headers_ = false;
    return true;
  }
  bool start_array(std::size_t) override {
    // Refuses an array as the whole document, as a listed field's value or inside "Headers"; under
    // other keys arrays are allowed.
    if (depth_ == 0 || !value_of_kind(false)) return false;
    ++depth_;
    keys_.emplace_back();  // arrays have no keys; keeps the stack even
    return depth_ < 64;
  }
  bool end_array() override {
    keys_.pop_back();
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    // Each open object has its own set, so the same name may appear again in a different object.
    if (!keys_.back().insert(k).second) return false;  // a key given twice
    // Recorded at the top level only, so the keys of nested objects do not replace the field whose
    // value is being judged.
    if (depth_ == 1) key_ = k;
    if (depth_ == 2 && in_headers_ && k == "Authorization") headers_auth_ = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  static constexpr std::array<std::string_view, 7> FIELDS = {"Version", "Name", "DestinationType", "RequestMethod",
                                                             "RequestURL", "Headers", "FileFormName"};
  // Seven fields give (1 << 7) - 1 = 127. A field's bit follows its position, so "Name" at index 1
  // sets bit value 2.
  static constexpr unsigned ALL = (1u << FIELDS.size()) - 1;

  int field_index() const {
    for (std::size_t i = 0; i < FIELDS.size(); ++i)
      if (key_ == FIELDS[i]) return static_cast<int>(i);
    return -1;
  }

  // A value (other than a top-level string, handled before) arrived: inside
  // "Headers" only strings may stand; at the top a listed field must have its
  // type (`is_object` for the headers object itself).
  bool value_of_kind(bool is_string, bool is_object = false) {
    if (depth_ == 0) return false;  // the document is not an object
    if (depth_ == 2 && in_headers_) return is_string;
    if (depth_ != 1) return true;
    const int i = field_index();
    if (i < 0) return true;  // other keys may hold anything
    if (FIELDS[static_cast<std::size_t>(i)] == "Headers") {
      if (!is_object) return false;
      seen_ |= 1u << i;
      return true;
    }
    // Any other kind is refused here, so "Version": 15 fails where "Version": "15" passes.
    return is_string;  // string fields were judged by top_string
  }

  // "RequestMethod" with "POST" has index 3 and sets bit value 8; with "GET" it returns false and
  // the parse stops. A string field added to FIELDS also needs a comparison here, or every
  // document holding it would be refused.
  bool top_string(std::string_view v) {
    const int i = field_index();
    if (i < 0) return true;
    const auto field = FIELDS[static_cast<std::size_t>(i)];
    bool fits = false;
    if (field == "Version") fits = !v.empty();
    if (field == "Name") fits = v == "Tovlane";
    if (field == "DestinationType") fits = v == "FileUploader";
    if (field == "RequestMethod") fits = v == "POST";
    if (field == "RequestURL") fits = v.ends_with("/api/upload");
    if (field == "FileFormName") fits = v == "file";
    if (fits) seen_ |= 1u << i;
    return fits;
  }

  int depth_ = 0;
  bool started_ = false;
  bool in_headers_ = false;
  bool headers_auth_ = false;
  unsigned seen_ = 0;
  std::string key_;
  // One set for each open object or array, pushed and popped together with depth_.
  std::vector<std::set<std::string>> keys_;
};

}  // namespace

// Just the value 3 selects "jim_nvenc"; any other state gets "x264".
std::string_view encoder_word(GpuState gpu) { return gpu.value == 3 ? "jim_nvenc" : "x264"; }

// Only FilePath and RecEncoder depend on the arguments; the remaining settings are fixed.
std::string obs_profile(std::string_view capture_folder, GpuState gpu) {
  std::string text;
  text += "[General]\nName=Tovlane\n\n";
  text += "[Output]\nMode=Simple\n\n";
  text += "[SimpleOutput]\n";
  text += "FilePath=" + std::string(capture_folder) + "\n";
  text += "RecFormat2=mp4\nRecQuality=Small\n";
  text += "RecEncoder=" + std::string(encoder_word(gpu)) + "\n";
  text += "RecAudioEncoder=aac\nRecTracks=1\nVBitrate=12000\nABitrate=160\nUseAdvanced=false\n\n";
  text += "[Video]\nFPSType=0\nFPSCommon=60\n";
  return text;
}

bool is_sxcu_document(std::string_view text) {
  SxcuCheck check;
  // The last two arguments demand that the whole input is one document and refuse comments.
  // Parsing alone is not enough: "{}" is valid JSON but sets no field bit.
  const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &check, nlohmann::json::input_format_t::json,
                                                true, false);
  return parsed && check.ok();
}

namespace admin {

std::expected<Secret, std::string> mint_sxcu(const std::string& program, const EnvMap& env, std::string_view account) {
  if (auto ok = check(is_account_name(account), AdminError::Kind::AccountName); !ok) {
    return std::unexpected(ok.error().sentence());
  }
  auto out = run_whole(program, env, {"admin", "tokens", "mint", std::string(trim(account)), "--sxcu"});
  if (!out) return std::unexpected(out.error().sentence());
  Secret document = Secret::adopt(std::move(*out));
  // The failure is a fixed sentence, so nothing of the rejected output, which may hold a token,
  // reaches the message.
  if (!is_sxcu_document(document.view())) return std::unexpected(std::string(NOT_A_SHAREX_FILE));
  return document;
}

}  // namespace admin

std::expected<void, std::string> write_file_creating_parent(const std::string& path, std::string_view bytes,
                                                            bool private_file) {
  // "/a/b.txt" creates "/a" first. "b.txt" has no folder part and "/b.txt" lies in the root, so
  // neither creates anything.
  if (const auto slash = path.rfind('/'); slash != std::string::npos && slash != 0) {
    if (auto made = make_dirs(path.substr(0, slash)); !made) return made;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, private_file ? 0600 : 0666);
  if (fd < 0) return std::unexpected(errno_text(errno));
  int err = 0;
  // The mode given to open applies only to a newly created file. This narrows one that already
  // existed, and it happens before any byte is written.
  if (private_file && ::fchmod(fd, 0600) != 0) err = errno;
  // write may take only part of the bytes, so the rest is offered again. An interrupted call is
  // retried, and a result of 0 becomes EIO so that the loop cannot spin for ever.
  while (err == 0 && !bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Runs after a failed write too, so the descriptor is released. Its own error is reported only
  // when no earlier one was recorded.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return std::unexpected(errno_text(err));
  return {};
}

}  // namespace tovlane
