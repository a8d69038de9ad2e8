/*
 * Reads minisign public keys and signature files, and checks an archive against them with
 * libsodium. PublicKey::read and Signature::read turn text into fixed-size fields and refuse text
 * of another shape; both they and prehash start libsodium before using it. verify asks checkable
 * whether the form and key id fit, hashes the file through prehash, then tests two signatures with
 * the one key: that of the digest and that of the trusted comment. Failures come back as sentences
 * in std::expected.
 */
#include "corvane/app/update_signature.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

namespace corvane::app::updates {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// The two bytes that open a key and each form of signature.
constexpr std::string_view kKeyAlgorithm = "Ed";
constexpr std::string_view kPrehashed = "ED";
constexpr std::string_view kLegacy = "Ed";
// Algorithm, key id and key: 42 bytes, which make 56 characters of base64 without padding.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
// Algorithm, key id and signature: 74 bytes, which make 100 characters of base64, the last one
// padding.
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
// A piece the processor's cache still holds while it is hashed: pieces of
// 1 MiB made the check of a large file a third slower.
constexpr std::size_t kReadPiece = 64 * 1024;

// Strict base64 (with padding, nothing else in the text) of exactly `size`
// bytes.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text, std::size_t size) {
  std::vector<std::uint8_t> bytes(size + 1);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder can succeed although it stopped early at a foreign
  // character, so `end` has to be compared with the text's end. The length test then refuses text
  // that decodes whole but to another size.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length != size) {
    return std::nullopt;
  }
  bytes.resize(size);
  return bytes;
}

// The text's lines, every carriage return at a line's end dropped, and no
// empty last line after a final line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // "a\r\nb\n" gives the two lines "a" and "b", while a blank line in the middle stays as an
    // empty one and so counts for the callers. The views point into the text, whose buffer must
    // outlive them.
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    while (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

std::optional<PublicKey> key_line(std::string_view line) {
  // The exact length is settled here, so the fixed offsets below, 2 for the id and 10 for the key,
  // stay within the bytes.
  const auto bytes = from_base64(line, kKeyBytes);
  if (!bytes || !std::equal(kKeyAlgorithm.begin(), kKeyAlgorithm.end(), bytes->begin())) return std::nullopt;
  PublicKey key;
  std::copy_n(bytes->begin() + 2, key.id.size(), key.id.begin());
  std::copy_n(bytes->begin() + 2 + key.id.size(), key.key.size(), key.key.begin());
  return key;
}

// sodium_init returns 1 when the library is already started, so calling this again counts as
// success.
bool sodium_ready() { return sodium_init() >= 0; }

}  // namespace

std::expected<PublicKey, std::string> PublicKey::read(std::string_view text) {
  if (!sodium_ready()) return std::unexpected("libsodium could not be started");
  // The bare key line is tried first. A whole key file in base64 decodes to more than 42 bytes, so
  // it fails here and goes on to the second decoding.
  if (auto key = key_line(text)) return *key;
  // The key file's text, base64-encoded whole: at most a few hundred bytes.
  // One byte more, so that an empty text still decodes into a buffer.
  std::vector<char> file(text.size() + 1);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) == 0 &&
      end == text.data() + text.size()) {
    const auto lines = lines_of(std::string_view(file.data(), length));
    if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) {
      if (auto key = key_line(lines[1])) return *key;
    }
  }
  return std::unexpected("the public key is neither a minisign public key file in base64 nor its key line");
}

std::expected<Signature, std::string> Signature::read(std::string_view text) {
  if (!sodium_ready()) return std::unexpected("libsodium could not be started");
  const auto lines = lines_of(text);
  // The four lines stand in a fixed order: untrusted comment, signature, trusted comment, and the
  // signature over that comment.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted)) {
    return std::unexpected("the signature is not a minisign signature file");
  }
  const auto signed_bytes = from_base64(lines[1], kSignatureBytes);
  if (!signed_bytes) return std::unexpected("the signature's signature line does not read");
  Signature signature;
  // The case of one letter tells the forms apart. The legacy form is still read, so that checkable
  // can refuse it with a sentence of its own.
  const std::string_view form(reinterpret_cast<const char*>(signed_bytes->data()), 2);
  if (form == kPrehashed) {
    signature.form = Form::prehashed;
  } else if (form == kLegacy) {
    signature.form = Form::legacy;
  } else {
    return std::unexpected("the signature is of an unknown form");
  }
  std::copy_n(signed_bytes->begin() + 2, signature.id.size(), signature.id.begin());
  std::copy_n(signed_bytes->begin() + 2 + signature.id.size(), signature.signature.size(),
              signature.signature.begin());
  if (!lines[2].starts_with(kTrusted)) return std::unexpected("the signature has no trusted comment");
  // lines_of drops carriage returns only at a line's end, so one in the middle of the comment gets
  // this far and meets the test below.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  // The comment is one line of what minisign vouches for: a line break left
  // inside it would let it be shown as more than it says.
  if (signature.trusted_comment.find_first_of("\r\n") != std::string::npos) {
    return std::unexpected("the signature's trusted comment holds a line break");
  }
  const auto comment_bytes = from_base64(lines[3], signature.comment_signature.size());
  if (!comment_bytes) return std::unexpected("the trusted comment's signature does not read");
  std::ranges::copy(*comment_bytes, signature.comment_signature.begin());
  return signature;
}

std::expected<std::array<std::uint8_t, 64>, std::string> prehash(const std::filesystem::path& file) {
  if (!sodium_ready()) return std::unexpected("libsodium could not be started");
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::generic_category().message(errno));
  crypto_generichash_state state;
  // An unkeyed BLAKE2b hash of 64 bytes; the final call below has to ask for the same length.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<std::uint8_t> piece(kReadPiece);
  while (true) {
    const ssize_t got = ::read(fd, piece.data(), piece.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // close may overwrite errno, so the read's own error is kept first.
      const int error = errno;
      ::close(fd);
      return std::unexpected(std::generic_category().message(error));
    }
    if (got == 0) break;
    crypto_generichash_update(&state, piece.data(), static_cast<unsigned long long>(got));
  }
  ::close(fd);
  std::array<std::uint8_t, 64> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

// Needs no archive, which lets Updater::install refuse a signature before any download. A matching
// id only says which key was named; the proof is left to verify.
std::expected<void, std::string> checkable(const PublicKey& key, const Signature& signature) {
  if (signature.form == Signature::Form::legacy) {
    return std::unexpected("the signature is of the legacy form, made over the whole file, which is refused");
  }
  if (signature.id != key.id) return std::unexpected("the archive was signed with another key");
  return {};
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        const std::filesystem::path& file) {
  if (auto usable = checkable(key, signature); !usable) return usable;
  auto digest = prehash(file);
  if (!digest) return std::unexpected("the archive could not be read: " + digest.error());
  // The signature covers the 64 bytes of the digest, not the file's own bytes, which is why
  // another form must be turned away before this point.
  if (crypto_sign_verify_detached(signature.signature.data(), digest->data(), digest->size(), key.key.data()) != 0) {
    return std::unexpected("the archive's signature does not verify");
  }
  // The second signature covers the 64 signature bytes followed by the comment without its prefix:
  // a comment of 20 characters makes 84 bytes. This ties the comment to this one signature, so a
  // comment line and its signature copied from another file fail.
  std::vector<std::uint8_t> commented(signature.signature.begin(), signature.signature.end());
  commented.insert(commented.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.comment_signature.data(), commented.data(), commented.size(),
                                  key.key.data()) != 0) {
    return std::unexpected("the trusted comment's signature does not verify");
  }
  return {};
}

}  // namespace corvane::app::updates
