#!/usr/bin/python3
"""Runs a copy of `dev.sh` in a scratch tree with stand-ins for the package
manager, npm and cmake, which write down how they were called: `serve`
installs what the program needs and nothing more (no test package, no npm
peer) and configures a build without tests; `setup` afterwards brings the
rest and turns the tests on in that build; `fuzz` refuses a time that is
not a positive whole number of seconds, from `--seconds` or the variable,
before it does anything, and hands libFuzzer the one it took. Nothing is
installed or built.

Usage: dev_script_test.py DEV_SH"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

DEV_SH = sys.argv[1]
WORK = tempfile.mkdtemp(prefix="corvane-dev-script-")

STUBS = {
    # Root, so the packages are installed without sudo.
    "id": 'echo 0\n',
    # Nothing is installed yet.
    "dpkg-query": 'exit 1\n',
    "apt-get": 'echo "apt-get $*" >> "$STUB_LOG"\n',
    "npm": 'echo "npm $* in $PWD" >> "$STUB_LOG"\n',
    "cmake": r'''echo "cmake $*" >> "$STUB_LOG"
if [ "$1" = -S ]; then
  dir=$4
  mkdir -p "$dir"
  : > "$dir/build.ninja"
  tests=ON desktop=ON
  [ -f "$dir/CMakeCache.txt" ] && . "$dir/cache.sh"
  for a in "$@"; do
    case $a in
      -DCORVANE_BUILD_TESTS=*) tests=${a#*=};;
      -DCORVANE_BUILD_DESKTOP=*) desktop=${a#*=};;
    esac
  done
  printf 'CORVANE_BUILD_TESTS:BOOL=%s\nCORVANE_BUILD_DESKTOP:BOOL=%s\n' "$tests" "$desktop" > "$dir/CMakeCache.txt"
  printf 'tests=%s desktop=%s\n' "$tests" "$desktop" > "$dir/cache.sh"
elif [ "$1" = --build ]; then
  mkdir -p "$2/host" "$2/app/bundle"
  printf '#!/bin/sh\necho "corvane $*"\n' > "$2/host/corvane"
  printf '#!/bin/sh\necho "corvane-app $*"\n' > "$2/app/bundle/corvane-app"
  chmod +x "$2/host/corvane" "$2/app/bundle/corvane-app"
  # The fuzz programs built write down how they were run.
  for target in "$@"; do
    case $target in
      corvane_fuzz_*)
        mkdir -p "$2/fuzz"
        printf '#!/bin/sh\necho "%s $*" >> "$STUB_LOG"\n' "$target" > "$2/fuzz/$target"
        chmod +x "$2/fuzz/$target";;
    esac
  done
fi
''',
}


class DevScript(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp(dir=WORK)
        shutil.copy(DEV_SH, os.path.join(self.tree, "dev.sh"))
        # A test folder with npm peers to install.
        peer = os.path.join(self.tree, "part", "tests", "peer")
        os.makedirs(peer)
        for name in ("package.json", "package-lock.json"):
            with open(os.path.join(peer, name), "w") as f:
                f.write("{}\n")
        self.peer = peer
        stubs = os.path.join(self.tree, "stubs")
        os.makedirs(stubs)
        for name, body in STUBS.items():
            path = os.path.join(stubs, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + body)
            os.chmod(path, 0o755)
        self.log = os.path.join(self.tree, "calls")
        self.env = {"PATH": f"{stubs}:/usr/bin:/bin", "STUB_LOG": self.log, "CORVANE_JOBS": "1", "HOME": self.tree}

    def dev(self, *args, env=None):
        open(self.log, "w").close()
        result = subprocess.run([os.path.join(self.tree, "dev.sh"), *args], capture_output=True, text=True,
                                env={**self.env, **(env or {})}, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.log) as f:
            return result.stdout, f.read().splitlines()

    def refused(self, *args, env=None):
        """The status and standard error of a command dev.sh refuses, with
        what it called before refusing."""
        open(self.log, "w").close()
        result = subprocess.run([os.path.join(self.tree, "dev.sh"), *args], capture_output=True, text=True,
                                env={**self.env, **(env or {})}, timeout=60)
        with open(self.log) as f:
            return result.returncode, result.stderr, f.read().splitlines()

    def installed(self, calls):
        return {word for call in calls if call.startswith("apt-get ") and " install " in call
                for word in call.split() if not word.startswith("-") and word not in ("apt-get", "install")}

    def test_serve_installs_what_serving_needs_and_setup_the_rest(self):
        out, calls = self.dev("serve", "--bind", "127.0.0.1:1")
        self.assertTrue(out.endswith("corvane serve --bind 127.0.0.1:1\n"), out)
        packages = self.installed(calls)
        self.assertTrue({"g++", "libboost1.81-dev", "libcli11-dev", "libcurl4-openssl-dev", "git"} <= packages, calls)
        self.assertFalse({"libgtest-dev", "libgmock-dev", "chromium", "python3-websockets", "curl",
                          "libwebkit2gtk-4.1-dev", "xvfb"} & packages, calls)
        self.assertEqual([c for c in calls if c.startswith("npm ")], [], "no npm peer is installed for serving")
        configured = [c for c in calls if c.startswith("cmake -S")]
        self.assertEqual(len(configured), 1, calls)
        self.assertIn("-DCORVANE_BUILD_TESTS=OFF", configured[0])
        self.assertIn("-DCORVANE_BUILD_DESKTOP=OFF", configured[0])
        self.assertIn("cmake --build build -j 1 --target corvane", calls)

        # Serving again builds and runs; nothing is configured again.
        _, calls = self.dev("serve")
        self.assertEqual([c for c in calls if c.startswith("cmake -S")], [])

        # Setting up for the tests brings their packages and peers, and turns
        # the tests on in the build that serving made.
        _, calls = self.dev("setup")
        packages = self.installed(calls)
        self.assertTrue({"libgtest-dev", "chromium", "python3-websockets", "libboost1.81-dev",
                         "libwebkit2gtk-4.1-dev", "xvfb"} <= packages, calls)
        self.assertIn(f"npm ci --no-audit --no-fund --loglevel=error in {self.peer}", calls)
        self.assertEqual([c for c in calls if c.startswith("cmake -S")],
                         ["cmake -S . -B build -DCORVANE_BUILD_TESTS=ON -DCORVANE_BUILD_DESKTOP=ON"])

    def test_app_installs_what_the_desktop_program_needs_and_no_test_package(self):
        out, calls = self.dev("app")
        self.assertEqual(out.splitlines()[-1], "corvane-app ", out)
        packages = self.installed(calls)
        self.assertTrue({"g++", "libboost1.81-dev", "libsecret-1-dev", "libwebkit2gtk-4.1-dev",
                         "libayatana-appindicator3-dev"} <= packages, calls)
        self.assertFalse({"libgtest-dev", "libgmock-dev", "chromium", "python3-websockets", "xvfb",
                          "xdotool", "imagemagick"} & packages, calls)
        self.assertEqual([c for c in calls if c.startswith("npm ")], [], "no npm peer is installed for the app")
        configured = [c for c in calls if c.startswith("cmake -S")]
        self.assertEqual(len(configured), 1, calls)
        self.assertIn("-DCORVANE_BUILD_TESTS=OFF", configured[0])
        self.assertNotIn("-DCORVANE_BUILD_DESKTOP=OFF", configured[0])
        self.assertIn("cmake --build build -j 1 --target corvane_app_bundle", calls)

        # In a build that serving made, the desktop program is turned on and
        # the tests stay off; in one with the tests, nothing is configured.
        shutil.rmtree(os.path.join(self.tree, "build"))
        self.dev("serve")
        _, calls = self.dev("app")
        self.assertEqual([c for c in calls if c.startswith("cmake -S")],
                         ["cmake -S . -B build -DCORVANE_BUILD_DESKTOP=ON"])
        self.dev("setup")
        _, calls = self.dev("app")
        self.assertEqual([c for c in calls if c.startswith("cmake -S")], [])
        self.assertIn("cmake --build build -j 1 --target corvane_app_bundle", calls)

    def test_fuzz_takes_only_a_number_of_seconds(self):
        """libFuzzer reads a time of 0 as no limit, so a run for 0 seconds would never end: the option and
        the variable alike take a positive whole number, and anything else is refused before anything is
        installed or built."""
        option = "--seconds takes a positive whole number of seconds, such as --seconds 60\n"
        variable = ("CORVANE_FUZZ_SECONDS takes a positive whole number of seconds, "
                    "such as CORVANE_FUZZ_SECONDS=60\n")
        cases = [
            (["--seconds"], {}, option),
            (["--seconds", "ten"], {}, option),
            (["--seconds", "-5"], {}, option),
            (["--seconds", "", "json"], {}, option),
            (["--seconds", "0"], {}, option),
            (["--seconds", "00", "json"], {}, option),
            (["--seconds", "+5"], {}, option),
            (["--seconds", "5s"], {}, option),
            # Ten digits and more, which a reader could overflow into 0 or below.
            (["--seconds", "18446744073709551616"], {}, option),
            ([], {"CORVANE_FUZZ_SECONDS": "0"}, variable),
            (["json"], {"CORVANE_FUZZ_SECONDS": "000"}, variable),
            ([], {"CORVANE_FUZZ_SECONDS": "ten"}, variable),
            ([], {"CORVANE_FUZZ_SECONDS": " 60"}, variable),
        ]
        for args, env, said in cases:
            with self.subTest(args=args, env=env):
                status, err, calls = self.refused("fuzz", *args, env=env)
                self.assertEqual(status, 2, err)
                self.assertEqual(err, said)
                self.assertEqual(calls, [], "nothing is installed or built before the refusal")

    def test_fuzz_runs_each_target_for_the_seconds_it_was_given(self):
        # (arguments, variables, the seconds libFuzzer is given)
        cases = [
            (["--seconds", "7", "json"], {}, 7),
            (["--seconds", "007", "json"], {}, 7),
            (["json"], {"CORVANE_FUZZ_SECONDS": "30"}, 30),
            (["json"], {}, 60),
            (["json"], {"CORVANE_FUZZ_SECONDS": ""}, 60),
            # The option wins over the variable, whatever the variable holds.
            (["--seconds", "5", "json"], {"CORVANE_FUZZ_SECONDS": "0"}, 5),
        ]
        for args, env, seconds in cases:
            with self.subTest(args=args, env=env):
                out, calls = self.dev("fuzz", *args, env=env)
                self.assertIn(f"fuzzing json for {seconds}s\n", out)
                [run] = [c for c in calls if c.startswith("corvane_fuzz_json ")]
                self.assertIn(f" -max_total_time={seconds} ", run)


if __name__ == "__main__":
    try:
        unittest.main(argv=[sys.argv[0], "-v"])
    finally:
        shutil.rmtree(WORK, True)
