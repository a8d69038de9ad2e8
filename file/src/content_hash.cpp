#include "corvane/file/content_hash.hpp"

// SHA-256 through its own functions rather than the generic digest interface,
// which OpenSSL 3 lists as outdated: the generic interface's first use reads
// the library's configuration and sets up every provider and algorithm,
// about 1 ms of CPU that a short-lived process (a hook callback hashing its
// command list) would spend for one digest. Both give the same digest from
// the same code.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <array>
#include <istream>
#include <new>

namespace corvane::file {
namespace {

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
  SHA256_CTX context;
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256_Init(&context);
  SHA256_Update(&context, bytes.data(), bytes.size());
  SHA256_Final(digest.data(), &context);
  return to_hex(digest);
}

std::string hash(std::span<const std::uint8_t> bytes) {
  return hash(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void ContentHasher::ContextDeleter::operator()(SHA256state_st* context) const noexcept { delete context; }

ContentHasher::ContentHasher() : context_(new SHA256_CTX) { SHA256_Init(context_.get()); }

ContentHasher::ContentHasher(ContentHasher&&) noexcept = default;
ContentHasher& ContentHasher::operator=(ContentHasher&&) noexcept = default;
ContentHasher::~ContentHasher() = default;

void ContentHasher::update(std::string_view bytes) { SHA256_Update(context_.get(), bytes.data(), bytes.size()); }

void ContentHasher::update(std::span<const std::uint8_t> bytes) {
  SHA256_Update(context_.get(), bytes.data(), bytes.size());
}

std::string ContentHasher::finish() {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256_Final(digest.data(), context_.get());
  SHA256_Init(context_.get());
  return to_hex(digest);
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
