// Scratch folders for the tests of the folder facts and of the plug: a fresh
// temporary directory removed at the end of the test, files written into it,
// and shell commands run in it (only with texts the tests write themselves).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace corvane::folder::scratch {

namespace fs = std::filesystem;

class Dir {
 public:
  Dir() {
    std::string pattern = (fs::temp_directory_path() / "corvane-folder-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = fs::canonical(pattern);
    ::chmod(root_.c_str(), 0755);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    // Give back permissions a test took away, so that everything can go.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(root_.c_str(), 0755);
    fs::remove_all(root_, ec);
  }

  const fs::path& path() const { return root_; }
  fs::path operator/(std::string_view relative) const { return root_ / relative; }

  // Writes `content` to the file at `relative`, making its folders.
  fs::path write(std::string_view relative, std::string_view content) const {
    const fs::path file = root_ / relative;
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    return file;
  }

  // Runs `command` with sh in the folder `relative`; true when it succeeded.
  bool sh(std::string_view command, std::string_view relative = ".") const {
    const std::string line = "cd '" + (root_ / relative).string() + "' && { " + std::string(command) +
                             "; } >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
  }

  // A git command with a fixed identity and nothing read from the person's
  // own settings that could change the outcome.
  bool git(std::string_view args, std::string_view relative = ".") const {
    return sh("git -c user.name=Tester -c user.email=tester@example.invalid -c init.defaultBranch=main "
              "-c commit.gpgsign=false -c protocol.file.allow=always " +
                  std::string(args),
              relative);
  }

  // An executable shell script at `relative`.
  fs::path script(std::string_view relative, std::string_view body) const {
    const fs::path file = write(relative, "#!/bin/sh\n" + std::string(body) + "\n");
    fs::permissions(file, fs::perms::owner_all, fs::perm_options::add);
    return file;
  }

 private:
  fs::path root_;
};

}  // namespace corvane::folder::scratch

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace corvane::folder::scratch {

// Runs `check` in a child process without root's privileges (as "nobody"
// when the tests run as root), so that permission bits hold; returns the
// text it produced, or "child failed".
inline std::string unprivileged(const std::function<std::string()>& check) {
  int ends[2];
  if (::pipe(ends) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const std::string out = check();
    const ssize_t written = ::write(ends[1], out.data(), out.size());
    ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 4);
  }
  ::close(ends[1]);
  std::string out;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(got));
  ::close(ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

}  // namespace corvane::folder::scratch
