// Fuzz target: the signature file of an update archive, and a public key, as the desktop
// program reads them from its manifest and its build. The first byte's low bit says whether
// the rest splits into a key text and a signature text (the byte's other bits say where);
// otherwise the rest is a signature read against a key of the tests' own. A text is read the
// same way twice; a signature that reads has a trusted comment of one line, without the line's end; one the key can
// check is checked against a small file, and verifies only with the signature that was made
// for it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvane/app/update_signature.hpp"
#include "round_trip.hpp"
#include "run_folder.hpp"

namespace {

namespace updates = corvane::app::updates;
using corvane::fuzz::report;

constexpr std::string_view kKey =
    "untrusted comment: minisign public key A11773C68E184AA0\n"
    "RWSgShiOxnMXof7U3vxAopvD/lQhNwinKF+Uz3zZ//TI5yKl6/CdjxDN\n";
// The only signature of "hello\n" by that key that verifies here.
constexpr std::string_view kSigned =
    "untrusted comment: signature from minisign secret key\n"
    "RUSgShiOxnMXoQtRJ4tWWgHm1Kv3H1wm1St9aZ/GsI+wLY276P0jMGqb4LMXMrBscrkEb6l0+cCDkSq4njvSslmtEig2OIvKNg0=\n"
    "trusted comment: timestamp:1 file:f\n"
    "ZYaBVzOEYuTL69sj5Id8+lbBXhy/9jvnDlPq+gfu4hNsU5Iyo8fI1epmXcl079AXcIGk3ZYYGL0ueqI2TZyiCA==\n";

const std::filesystem::path& signed_file() {
  static const corvane::fuzz::RunFolder folder("corvane-fuzz-update-");
  static const std::filesystem::path file = [] {
    std::filesystem::path path = folder.path() / "signed";
    if (std::FILE* out = std::fopen(path.c_str(), "wb")) {
      std::fputs("hello\n", out);
      std::fclose(out);
    }
    return path;
  }();
  return file;
}

bool same(const std::expected<updates::Signature, std::string>& a,
          const std::expected<updates::Signature, std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  return a->form == b->form && a->id == b->id && a->signature == b->signature &&
         a->trusted_comment == b->trusted_comment && a->comment_signature == b->comment_signature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view key_text = kKey;
  std::string_view signature_text = rest;
  if (data[0] & 1) {
    const std::size_t split = std::min<std::size_t>(data[0] >> 1, rest.size());
    key_text = rest.substr(0, split);
    signature_text = rest.substr(split);
  }
  const auto key = updates::PublicKey::read(key_text);
  const auto key_again = updates::PublicKey::read(key_text);
  if (key.has_value() != key_again.has_value() || (key && (key->id != key_again->id || key->key != key_again->key))) {
    report("update_signature", "a key is read otherwise the second time", key_text, "", "");
  }
  const auto signature = updates::Signature::read(signature_text);
  if (!same(signature, updates::Signature::read(signature_text))) {
    report("update_signature", "a signature is read otherwise the second time", signature_text, "", "");
  }
  if (!signature) return 0;
  if (signature->trusted_comment.find_first_of("\r\n") != std::string::npos) {
    report("update_signature", "a trusted comment holds a line break", signature_text, signature->trusted_comment, "");
  }
  if (!key || !updates::checkable(*key, *signature)) return 0;
  const auto verified = updates::verify(*key, *signature, signed_file());
  if (verified && key_text == kKey) {
    const auto made = updates::Signature::read(kSigned);
    if (!made || made->signature != signature->signature || made->comment_signature != signature->comment_signature ||
        made->trusted_comment != signature->trusted_comment) {
      report("update_signature", "a signature not made for the file verifies", signature_text, "", "");
    }
  }
  return 0;
}
