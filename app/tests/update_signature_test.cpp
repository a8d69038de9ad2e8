// Signatures made by the system's minisign, checked as minisign checks them.
#include "corvane/app/update_signature.hpp"

#include <gtest/gtest.h>

#include "update_fixture.hpp"

namespace corvane::app::updates {
namespace update_signature_test {

using namespace app::testing;

// The lines of a signature file's text.
std::vector<std::string> lines(const std::string& text) {
  // Splits at newlines only, so a carriage return stays in its line, and a final newline adds no
  // empty entry: "a\nb\n" gives two lines. The tests index the result of a signature file as 0
  // untrusted comment, 1 signature, 2 trusted comment, 3 the comment's signature.
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  // Every line gets its newline back, the last one too, so a text that ended in a newline survives
  // a trip through lines() and joined() unchanged.
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// Members are built in the order they stand: the folder has to exist before the two key pairs are
// made in it, and it is destroyed last, which removes the keys and the file with it.
struct Signed {
  Folder folder;
  KeyPair key{folder / "key"};
  KeyPair other{folder / "other"};
  fs::path file = folder / "archive.tar.gz";
  // 300,007 bytes, with the telling part at the very end, so that a change there is noticed only
  // when the whole file is hashed.
  Signed() { write_file(file, std::string(300'000, 'x') + "the end"); }
};

TEST(UpdateSignature, ChecksAsMinisignDoes) {
  Signed world;
  auto key = PublicKey::read(world.key.setting());
  ASSERT_TRUE(key) << key.error();
  const std::string good = world.key.sign(world.file, "timestamp:1 file:archive.tar.gz");

  struct Case {
    const char* name;
    std::function<std::string()> signature;  // the signature file's text
    std::function<void()> arrange = {};      // changes the file after signing
    // Without a value the signature must verify; with one, verify must refuse with exactly this
    // text.
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"a good signature", [&] { return good; }, {}, std::nullopt},
      {"with carriage returns", [&] {
         std::string text;
         for (const auto& line : lines(good)) text += line + "\r\n";
         return text;
       }, {}, std::nullopt},
      {"a trusted comment whose line ends in two carriage returns", [&] {
         auto text = lines(good);
         // Only the returns are added here; joined() puts the newline after them.
         text[2] += "\r\r";
         return joined(text);
       }, {}, std::nullopt},
      {"a file changed after signing", [&] { return good; },
       [&] { write_file(world.file, std::string(300'000, 'x') + "the End"); },
       "the archive's signature does not verify"},
      {"the signature of another file", [&] {
         const fs::path elsewhere = world.folder / "other.tar.gz";
         write_file(elsewhere, "other bytes");
         // Same key and same comment as the good signature, so the bytes signed are all that
         // differs.
         return world.key.sign(elsewhere, "timestamp:1 file:archive.tar.gz");
       }, {}, "the archive's signature does not verify"},
      {"a trusted comment changed", [&] {
         auto text = lines(good);
         // The signature of the file is left as it was and still verifies; only the signature made
         // over the comment can object.
         text[2] = "trusted comment: timestamp:2 file:archive.tar.gz";
         return joined(text);
       }, {}, "the trusted comment's signature does not verify"},
      // Ed25519 is deterministic: the same file signed again has the same
      // signature, and so a comment signed with it would check. Another
      // file's comment does not.
      {"the trusted comment of another file's signature", [&] {
         auto text = lines(good);
         const fs::path other = world.folder / "other.tar.gz";
         write_file(other, "other bytes");
         const auto elsewhere = lines(world.key.sign(other, "another comment"));
         // The comment and its signature move together and were made by the right key. They fail
         // because that signature also covers the file signature it was issued with, which is not
         // the one left at index 1.
         text[2] = elsewhere[2];
         text[3] = elsewhere[3];
         return joined(text);
       }, {}, "the trusted comment's signature does not verify"},
      {"the legacy form", [&] { return world.key.sign(world.file, "legacy", true); }, {},
       "the signature is of the legacy form, made over the whole file, which is refused"},
      {"another key", [&] { return world.other.sign(world.file); }, {}, "the archive was signed with another key"},
  };
  for (const auto& c : cases) {
    // An earlier case may have changed the file, so it is restored first. Then the signature is
    // made, and only then does arrange alter the file; another order would sign the altered bytes.
    write_file(world.file, std::string(300'000, 'x') + "the end");
    const std::string text = c.signature();
    if (c.arrange) c.arrange();
    auto signature = Signature::read(text);
    // Each case here must be readable as a signature file, so that every refusal comes from verify
    // and none from the reader.
    ASSERT_TRUE(signature) << c.name << ": " << signature.error();
    auto verified = verify(*key, *signature, world.file);
    if (c.refusal) {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_EQ(verified.error(), *c.refusal) << c.name;
    } else {
      EXPECT_TRUE(verified) << c.name << ": " << verified.error();
    }
  }
  // What the trusted comment says, once it checks, whatever carriage returns
  // stood before the line ends.
  EXPECT_EQ(Signature::read(good)->trusted_comment, "timestamp:1 file:archive.tar.gz");
  auto returns = lines(good);
  for (auto& line : returns) line += "\r\r\r";
  // The returns now stand at the end of all four lines, the two base64 ones included, and none may
  // reach the comment that is handed out.
  EXPECT_EQ(Signature::read(joined(returns))->trusted_comment, "timestamp:1 file:archive.tar.gz");
}

TEST(UpdateSignature, ReadsKeysAsTheBuildSettingHoldsThem) {
  Signed world;
  const std::string file = read_file(world.key.public_file());
  // The first line of the key file is its untrusted comment, the second the key itself.
  const std::string key_line = lines(file)[1];
  const auto from_file = PublicKey::read(world.key.setting());
  ASSERT_TRUE(from_file);
  // 152 characters are 38 groups of four, which is 112 to 114 bytes of key file.
  EXPECT_EQ(world.key.setting().size(), 152u);
  const auto from_line = PublicKey::read(key_line);
  ASSERT_TRUE(from_line);
  EXPECT_EQ(from_line->id, from_file->id);
  EXPECT_EQ(from_line->key, from_file->key);

  const std::string refusal = "the public key is neither a minisign public key file in base64 nor its key line";
  // Each text is near to a key without being one. The key line is 56 characters for 42 bytes and
  // so takes no padding, which makes the added "=" wrong; dropping four characters leaves valid
  // base64 that is three bytes short.
  for (const std::string& text : {std::string(), file, base64("untrusted comment: x\n"), key_line + "=",
                                  key_line.substr(0, key_line.size() - 4), base64(read_file(world.key.secret_file())),
                                  "RW" + key_line.substr(2, 10), " " + key_line}) {
    const auto read = PublicKey::read(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), refusal) << text;
  }
}

TEST(UpdateSignature, RefusesWhatIsNoSignatureFile) {
  Signed world;
  const auto good = lines(world.key.sign(world.file));
  auto with = [&](std::size_t line, std::string text) {
    // Works on a copy, so each case differs from the good file in one line only.
    auto changed = good;
    changed[line] = std::move(text);
    return joined(changed);
  };
  struct Case {
    const char* name;
    std::string text;
    std::string refusal;
  };
  // The short lines are still base64, 40 characters being 30 bytes, so their length has to be
  // checked after decoding. The unknown form keeps its length and changes only the leading
  // characters, which encode the algorithm.
  const std::vector<Case> cases = {
      {"empty", "", "the signature is not a minisign signature file"},
      {"three lines", joined({good[0], good[1], good[2]}), "the signature is not a minisign signature file"},
      {"no untrusted comment", with(0, "comment: x"), "the signature is not a minisign signature file"},
      {"a short signature line", with(1, good[1].substr(0, 40)), "the signature's signature line does not read"},
      {"an unknown form", with(1, "RX" + good[1].substr(2)), "the signature is of an unknown form"},
      {"no trusted comment", with(2, "comment: x"), "the signature has no trusted comment"},
      {"a carriage return inside the trusted comment", with(2, good[2] + "\rtrusted comment: forged"),
       "the signature's trusted comment holds a line break"},
      {"a short comment signature", with(3, good[3].substr(0, 20)), "the trusted comment's signature does not read"},
  };
  for (const auto& c : cases) {
    const auto read = Signature::read(c.text);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.refusal) << c.name;
  }
}

}  // namespace update_signature_test
}  // namespace corvane::app::updates
