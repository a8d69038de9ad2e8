// A fuzz target as a plain program, for the tests: runs the target once over
// each input named, every file of a directory included (read recursively,
// in name order, so that runs are alike); a directory that is not there adds
// nothing. `--kept-below=DIR` adds every folder below DIR named after the
// target (its inputs kept in the tree: findings and seeds written by hand).
// A target that finds a fault aborts, and the input it was given is named
// first; a run that found no input at all fails too, since a corpus that is
// no longer written would otherwise pass unseen. The target runs with a
// temp folder of its own (TMPDIR), which must be empty once the program
// ends: whatever a target makes there it removes again.
#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The input being run, for the signal handler to name.
char current[4096];

// The temp folder made for the run.
char own_temp[4096];

extern "C" void name_the_input(int signal) {
  constexpr std::string_view before = "the fuzz target " CORVANE_FUZZ_TARGET " failed on ";
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, before.data(), before.size());
  ignored = ::write(STDERR_FILENO, current, std::strlen(current));
  ignored = ::write(STDERR_FILENO, "\n", 1);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void add_files(const fs::path& path, std::vector<fs::path>& inputs) {
  std::error_code error;
  if (fs::is_regular_file(path, error)) {
    inputs.push_back(path);
    return;
  }
  if (!fs::is_directory(path, error)) return;
  std::vector<fs::path> found;
  for (fs::recursive_directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file(error)) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  inputs.insert(inputs.end(), found.begin(), found.end());
}

// The folders named after the target below `root`, in name order.
std::vector<fs::path> kept_below(const fs::path& root) {
  std::vector<fs::path> folders;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (it->is_directory(error) && it->path().filename() == CORVANE_FUZZ_TARGET) {
      folders.push_back(it->path());
      it.disable_recursion_pending();
    }
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

// Runs at the program's end, after the statics the target made while it ran
// (made after this was registered, so gone before it runs).
extern "C" void check_own_temp() {
  std::error_code error;
  std::string left;
  for (const fs::directory_entry& entry : fs::directory_iterator(own_temp, error)) {
    left += " " + entry.path().filename().string();
  }
  fs::remove_all(own_temp, error);
  if (!left.empty()) {
    std::fprintf(stderr, "the fuzz target %s left in the temp folder:%s\n", CORVANE_FUZZ_TARGET, left.c_str());
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

// A fresh temp folder for the target, checked when the program ends.
bool give_own_temp() {
  std::error_code error;
  const std::string pattern = (fs::temp_directory_path(error) / "corvane-fuzz-run-XXXXXX").string();
  if (error || pattern.size() >= sizeof own_temp) return false;
  std::snprintf(own_temp, sizeof own_temp, "%s", pattern.c_str());
  if (::mkdtemp(own_temp) == nullptr) return false;
  ::setenv("TMPDIR", own_temp, 1);
  return std::atexit(check_own_temp) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--kept-below=")) {
      for (const fs::path& folder : kept_below(fs::path(arg.substr(13)))) add_files(folder, inputs);
    } else {
      add_files(fs::path(arg), inputs);
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "the fuzz target %s found no input\n", CORVANE_FUZZ_TARGET);
    return 1;
  }
  if (!give_own_temp()) {
    std::fprintf(stderr, "the fuzz target %s could not be given a temp folder of its own\n", CORVANE_FUZZ_TARGET);
    return 1;
  }
  for (const int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(signal, name_the_input);
  for (const fs::path& input : inputs) {
    std::snprintf(current, sizeof current, "%s", input.c_str());
    std::ifstream in(input, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "%s could not be read\n", input.c_str());
      return 1;
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("the fuzz target %s ran over %zu inputs\n", CORVANE_FUZZ_TARGET, inputs.size());
  return 0;
}
