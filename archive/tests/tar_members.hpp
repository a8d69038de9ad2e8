// Tar archives made byte by byte: headers of every kind with any name,
// prefix, size field or link target, extended headers, old-style sparse
// members and their maps' extension blocks; plain bytes, for the tests and
// for the fuzz target's seeds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace corvane::archive::testing {

inline constexpr std::size_t kTarBlock = 512;

// The two blocks of zeros that end an archive.
inline const std::string kTarEnd(2 * kTarBlock, '\0');

// `size` in octal, as the 11 digits of a size field.
inline std::string octal(std::uint64_t size) {
  char field[24];
  std::snprintf(field, sizeof field, "%011llo", static_cast<unsigned long long>(size));
  return field;
}

// What a header holds besides its name, kind and size.
struct HeaderFields {
  std::string prefix;    // the ustar prefix, joined before the name with "/"
  std::string linkname;  // a link's target
  std::string mode = "0000644";
  bool gnu = false;      // the old GNU magic ("ustar  ") in place of ustar's
  bool broken = false;   // a checksum one off
};

// Puts the header's checksum in place: the sum of its bytes, the checksum's
// own eight counted as blanks.
inline void seal(std::string& block, bool broken = false) {
  block.replace(148, 8, "        ");
  unsigned sum = 0;
  for (const char c : block) sum += static_cast<unsigned char>(c);
  if (broken) ++sum;
  char field[8];
  std::snprintf(field, sizeof field, "%06o", sum);
  block.replace(148, 7, std::string(field, 6) + '\0');
}

// One tar header: `size_field` in the size field as given.
inline std::string header(const std::string& name, char type, const std::string& size_field,
                          const HeaderFields& fields = {}) {
  std::string block(kTarBlock, '\0');
  block.replace(0, std::min<std::size_t>(name.size(), 100), name.substr(0, 100));
  block.replace(100, 7, fields.mode);
  block.replace(108, 7, "0000000");
  block.replace(116, 7, "0000000");
  block.replace(124, size_field.size(), size_field);
  block.replace(136, 11, "00000000000");
  block[156] = type;
  block.replace(157, std::min<std::size_t>(fields.linkname.size(), 100), fields.linkname.substr(0, 100));
  if (fields.gnu) {
    block.replace(257, 8, std::string("ustar  \0", 8));
  } else {
    block.replace(257, 6, std::string("ustar\0", 6));
    block.replace(263, 2, "00");
  }
  block.replace(345, std::min<std::size_t>(fields.prefix.size(), 155), fields.prefix.substr(0, 155));
  seal(block, fields.broken);
  return block;
}

// A member: its header and its data padded to whole blocks; the size field
// says the data's length unless `size_field` is given.
inline std::string member(const std::string& name, char type, const std::string& data, const HeaderFields& fields = {},
                          const std::string& size_field = {}) {
  std::string bytes = header(name, type, size_field.empty() ? octal(data.size()) : size_field, fields) + data;
  bytes.resize((bytes.size() + kTarBlock - 1) / kTarBlock * kTarBlock, '\0');
  return bytes;
}

// An extended header of `records` ("12 size=600\n"), for the member after it.
inline std::string extension(const std::string& records) { return member("PaxHeaders/x", 'x', records); }

// One pax record: its length counts itself.
inline std::string record(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  std::size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

// A GNU long name for the member after it.
inline std::string long_name(const std::string& name) { return member("././@LongLink", 'L', name + '\0'); }

// An old-style GNU sparse member of `whole` bytes whose one byte of data,
// "x", lies at its end: all but that byte is a hole.
inline std::string sparse_member(const std::string& name, std::uint64_t whole) {
  std::string block = header(name, 'S', octal(1), HeaderFields{.gnu = true});
  block.replace(386, 12, octal(whole - 1) + '\0');  // the first region's offset
  block.replace(398, 12, octal(1) + '\0');          // and its length
  block.replace(483, 12, octal(whole) + '\0');      // the file's whole length
  seal(block);
  return block + "x" + std::string(kTarBlock - 1, '\0');
}

// The header of an old-style GNU sparse member of one byte whose map goes
// on in extension blocks after it (`sparse_extension`): its data follows the
// last of them.
inline std::string sparse_header_extended(const std::string& name) {
  std::string block = header(name, 'S', octal(0), HeaderFields{.gnu = true});
  block.replace(386, 12, octal(0) + '\0');  // the first region: none
  block.replace(398, 12, octal(0) + '\0');
  block[482] = 1;                            // more of the map follows
  block.replace(483, 12, octal(1) + '\0');  // the file's whole length
  seal(block);
  return block;
}

// An extension block of such a map: 21 regions of nothing, and whether
// another block follows.
inline std::string sparse_extension(bool more) {
  std::string block(kTarBlock, '\0');
  for (std::size_t i = 0; i < 21; ++i) {
    block.replace(i * 24, 12, octal(0) + '\0');
    block.replace(i * 24 + 12, 12, octal(0) + '\0');
  }
  block[504] = more ? 1 : 0;
  return block;
}

}  // namespace corvane::archive::testing
