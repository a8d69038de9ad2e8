// Checks a file's minisign signature with the desktop program's update
// check, as a whole process, and says how long the check itself took
// (bench/update_signature_bench.py times it beside `minisign -V`).
//
// Usage: corvane_verify_update PUBLIC_KEY_FILE SIGNATURE_FILE FILE
// Prints the check's milliseconds on standard output; exit status 1 when it
// does not verify.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "corvane/app/update_signature.hpp"

namespace {

std::string text_of(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane::app::updates;
  if (argc != 4) {
    std::fprintf(stderr, "usage: corvane_verify_update PUBLIC_KEY_FILE SIGNATURE_FILE FILE\n");
    return 2;
  }
  // The key file's second line is its key.
  std::istringstream key_file(text_of(argv[1]));
  std::string line;
  std::getline(key_file, line);
  std::getline(key_file, line);
  const auto started = std::chrono::steady_clock::now();
  const auto key = PublicKey::read(line);
  const auto signature = Signature::read(text_of(argv[2]));
  if (!key || !signature) {
    std::fprintf(stderr, "%s\n", !key ? key.error().c_str() : signature.error().c_str());
    return 1;
  }
  const auto verified = verify(*key, *signature, argv[3]);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
  if (!verified) {
    std::fprintf(stderr, "%s\n", verified.error().c_str());
    return 1;
  }
  std::printf("%.3f\n", took.count());
  return 0;
}
