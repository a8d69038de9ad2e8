#include "corvane/file/content_hash.hpp"

#include <openssl/evp.h>

#include <array>
#include <istream>
#include <new>

namespace corvane::file {
namespace {

// SHA-256 from the default provider fails only when memory runs out, so a
// failing digest call is reported as exactly that.
void check(int result) {
  if (result != 1) {
    throw std::bad_alloc();
  }
}

std::string to_hex(std::span<const unsigned char> digest) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const unsigned char byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

}  // namespace

std::string hash(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  check(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr));
  return to_hex(std::span(digest).first(length));
}

std::string hash(std::span<const std::uint8_t> bytes) {
  return hash(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void ContentHasher::ContextDeleter::operator()(evp_md_ctx_st* context) const noexcept {
  EVP_MD_CTX_free(context);
}

ContentHasher::ContentHasher() : context_(EVP_MD_CTX_new()) {
  if (!context_) {
    throw std::bad_alloc();
  }
  check(EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr));
}

ContentHasher::ContentHasher(ContentHasher&&) noexcept = default;
ContentHasher& ContentHasher::operator=(ContentHasher&&) noexcept = default;
ContentHasher::~ContentHasher() = default;

void ContentHasher::update(std::string_view bytes) {
  check(EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()));
}

void ContentHasher::update(std::span<const std::uint8_t> bytes) {
  check(EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()));
}

std::string ContentHasher::finish() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(context_.get(), digest.data(), &length));
  check(EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr));
  return to_hex(std::span(digest).first(length));
}

std::optional<std::string> hash_stream(std::istream& in) {
  ContentHasher hasher;
  std::array<char, 64 * 1024> chunk{};
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    hasher.update(std::string_view(chunk.data(), static_cast<std::size_t>(in.gcount())));
  }
  // Only a read that reached the end counts: a stream that failed to open
  // stops without eof, and a read error sets badbit.
  if (!in.eof() || in.bad()) {
    return std::nullopt;
  }
  return hasher.finish();
}

}  // namespace corvane::file
