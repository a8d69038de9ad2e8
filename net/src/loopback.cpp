/*
 * Decides from the text alone, without a name lookup: first the one accepted name, then IPv4, then
 * IPv6.
 */
#include "corvane/net/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>

namespace corvane::net {
namespace {

bool same_letters(std::string_view text, std::string_view lower) {
  return std::ranges::equal(text, lower, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

}  // namespace

bool is_loopback(std::string_view host) {
  if (same_letters(host, "localhost")) return true;
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  const std::string bare(bracketed ? host.substr(1, host.size() - 2) : host);
  if (bare.find('\0') != std::string::npos) return false;
  // inet_pton reads IPv4 only as four decimal parts, without leading zeros
  // (which some resolvers read as octal).
  in_addr v4{};
  if (!bracketed && ::inet_pton(AF_INET, bare.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // Byte 12 holds the first IPv4 part: in ::ffff:7f00:1 it is 0x7f, which is 127.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace corvane::net
