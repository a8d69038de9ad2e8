// The signatures of update archives: minisign public keys and signature
// files, and the check of a file against them, as minisign itself checks it
// (Ed25519 through libsodium). Only the prehashed form is taken, whose
// signature is over the file's BLAKE2b-512 digest; the legacy form, signed
// over the whole file, is refused. The trusted comment counts only with its
// own signature, over the signature and the comment together.
//
// Plain values and free functions; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::app::updates {

// The id that ties a signature to the key that made it: eight bytes.
using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId id{};
  std::array<std::uint8_t, 32> key{};

  // Reads a public key given as the base64 text of a public key file (its
  // comment line and its key line), or as the key line alone. An error
  // sentence when it is neither.
  static std::expected<PublicKey, std::string> read(std::string_view text);
};

struct Signature {
  enum class Form {
    prehashed,  // "ED": over the file's BLAKE2b-512 digest
    legacy,     // "Ed": over the file itself
  };
  Form form = Form::prehashed;
  KeyId id{};
  std::array<std::uint8_t, 64> signature{};
  // The text after "trusted comment: ".
  std::string trusted_comment;
  // Over `signature` followed by `trusted_comment`.
  std::array<std::uint8_t, 64> comment_signature{};

  // Reads the text of a signature file: the untrusted comment, the
  // signature, the trusted comment and its signature, one a line. An error
  // sentence when it is not one.
  static std::expected<Signature, std::string> read(std::string_view text);
};

// The file's BLAKE2b-512 digest, read piece by piece.
std::expected<std::array<std::uint8_t, 64>, std::string> prehash(const std::filesystem::path& file);

// Whether `signature` can be checked with `key` at all: the prehashed form,
// made by that key. An error sentence naming which it is not.
std::expected<void, std::string> checkable(const PublicKey& key, const Signature& signature);

// Whether `signature`, made by `key`, signs `file` and its trusted comment.
// An error sentence names what does not check: the legacy form, another
// key, the file's signature, or the trusted comment's.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        const std::filesystem::path& file);

}  // namespace corvane::app::updates
