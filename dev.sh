#!/usr/bin/env bash
# Corvane's one entry point for set-up, building and testing on Debian 12.
# `./dev.sh --help` prints the usage below.
set -euo pipefail
cd "$(dirname "$0")"

BUILD_DIR=${CORVANE_BUILD_DIR:-build}
JOBS=${CORVANE_JOBS:-$(nproc)}

# What building and running `corvane` needs: all that `serve` installs.
PACKAGES=(
  g++ cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libsqlite3-dev libsqlitecpp-dev libssl-dev
  libspdlog-dev libfmt-dev libcli11-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev libicu-dev libcurl4-openssl-dev libzip-dev
  zlib1g-dev libdeflate-dev libsimdjson-dev libtomlplusplus-dev
  # The archive reader, which the desktop program's updates unpack with; only that program links it.
  libarchive-dev
  # The desktop modules' update signatures, and the keychain tests' reader of what it kept: every build directory is configured with them.
  libsecret-1-dev libsodium-dev
)
# What building the desktop program `corvane-app` needs besides: GTK, WebKit, the tray.
DESKTOP_PACKAGES=(libwebkit2gtk-4.1-dev libayatana-appindicator3-dev)
# What the tests need besides: GoogleTest and the programs the process tests drive or compare with,
# the desktop program's among them (an X server, a session bus, screenshots, input, the tray over the bus).
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  cmark-gfm python3 python3-markdown-it python3-mdit-py-plugins sqlite3 openssl unzip
  curl chromium python3-websockets iproute2 gnome-keyring dbus-daemon libglib2.0-bin
  xvfb xauth minisign desktop-file-utils xdg-utils imagemagick x11-apps xdotool python3-gi
  # libFuzzer's header of typed values, for the fuzz targets built as plain programs.
  libclang-rt-16-dev
)
# The benchmarks' build needs these besides: the JSON kit's peers (simdjson is in PACKAGES).
# A test build compiles the benchmarks too.
BENCH_BUILD_PACKAGES=(rapidjson-dev)
# Only running the benchmarks needs these.
BENCH_PACKAGES=(wrk)
# Only the fuzz build needs these: clang with libFuzzer and the sanitizers' runtime.
FUZZ_PACKAGES=(clang-16 libclang-rt-16-dev llvm-16)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# Test folders that hold npm peers (a package.json with its package-lock.json)
# get their node_modules from `npm ci`, again whenever the lock file changes.
# With `bench`, the benchmark folders' peers instead.
install_npm_peers() {
  local lock dir pattern='*/tests/*/package-lock.json'
  [ "${1:-}" = bench ] && pattern='./bench/*/package-lock.json'
  while IFS= read -r lock; do
    dir=$(dirname "$lock")
    if [ ! -d "$dir/node_modules" ] || [ "$lock" -nt "$dir/node_modules" ]; then
      if ! command -v npm >/dev/null; then
        as_root apt-get update -qq
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nodejs npm
      fi
      echo "npm ci in $dir"
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) && touch "$dir/node_modules"
    fi
  done < <(find . -path ./build -prune -o -path '*/node_modules' -prune -o -path "$pattern" -print)
}

configure() {
  local dir=$1; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja "$@"
  fi
}

# Sets `seconds`, how long each fuzz target runs, from $1 (said as $2, with
# $3 as an example), or ends with the usage: a positive whole number, since
# libFuzzer reads -max_total_time=0 as no limit and would never end, and of
# at most nine digits, so that no reader of it overflows into the same.
fuzz_seconds() {
  if ! [[ $1 =~ ^0*[1-9][0-9]{0,8}$ ]]; then
    echo "$2 takes a positive whole number of seconds, such as $3" >&2
    exit 2
  fi
  seconds=$((10#$1))
}

usage() {
  cat <<'USAGE'
usage: ./dev.sh [command] [option...]

  setup            install missing Debian packages and npm test peers, configure build/
                   with the tests
  build            setup, then build everything: the programs, the tests, the benchmarks
                   (compiled, not run) and the fuzz targets as plain programs
  test             build, then run every test through ctest (the default command), each
                   fuzz target's run over its seeds and the inputs kept under fuzz/ among them
  serve [option...]
                   install only what `corvane` needs, build it and run `corvane serve`
                   with the options (`./dev.sh serve --help` lists them)
  app              install only what the desktop program needs, build its bundle
                   (build/app/bundle/) and run its `corvane-app` (needs a graphical
                   session with a session bus)
  bench            build the benchmarks in Release (build-bench/) and run them, then the
                   /ws fan-out beside a y-websocket server (bench/README.md)
  fanout [option...]
                   build `corvane` in Release (build-bench/) and run only the /ws fan-out,
                   with the options of bench/ws_fanout/fanout.mjs (--clients 10,100,1000 ...)
  tsan [component...]
                   build and run the tests of the components (default: async) under
                   ThreadSanitizer, in build-tsan/
  fuzz [--seconds N] [target...]
                   build the fuzz targets of fuzz/ (default: reducer markdown
                   markdown_document json messages toml persistent wire mcp hook
                   agent_answers acp tavix transcripts mcp_headers refusal
                   mcp_endpoint acp_connection tavix_start setup_link update_signature
                   own_pages update_manifest archive) with clang, libFuzzer,
                   ASan and UBSan in build-fuzz/
                   and run each for N seconds (a positive whole number) over a
                   corpus seeded from the tests and the inputs kept in the tree (any
                   folder TARGET below fuzz/, such as fuzz/findings/TARGET/ or
                   fuzz/seeds/TARGET/);
                   findings land in build-fuzz/findings/TARGET/ (keep one by moving
                   it to fuzz/findings/TARGET/, where `test` runs it from then on)
  help, -h, --help print this

environment:
  CORVANE_JOBS       parallel build and test jobs (default: the number of processors, nproc)
  CORVANE_BUILD_DIR  the build directory of setup, build, test and serve (default: build)
  CORVANE_FUZZ_SECONDS  how long fuzz runs each target, in seconds (default: 60)
USAGE
}

cmd=${1:-test}
case "$cmd" in
  setup)
    install_packages "${PACKAGES[@]}" "${DESKTOP_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${BENCH_BUILD_PACKAGES[@]}"
    install_npm_peers
    configure "$BUILD_DIR"
    # A build directory that `serve` made has no tests and no desktop program yet.
    if grep -qs '^CORVANE_BUILD_TESTS:BOOL=OFF$' "$BUILD_DIR/CMakeCache.txt"; then
      cmake -S . -B "$BUILD_DIR" -DCORVANE_BUILD_TESTS=ON -DCORVANE_BUILD_DESKTOP=ON
    fi
    # Nor does one configured before the test build compiled the benchmarks.
    if grep -qs '^CORVANE_BUILD_BENCH:BOOL=OFF$' "$BUILD_DIR/CMakeCache.txt"; then
      cmake -S . -B "$BUILD_DIR" -DCORVANE_BUILD_BENCH=ON
    fi
    ;;
  build)
    "$0" setup
    cmake --build "$BUILD_DIR" -j "$JOBS"
    ;;
  test)
    "$0" build
    ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"
    ;;
  serve)
    # The program alone: the tests' packages and npm peers wait for `test`.
    install_packages "${PACKAGES[@]}"
    configure "$BUILD_DIR" -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_DESKTOP=OFF
    cmake --build "$BUILD_DIR" -j "$JOBS" --target corvane
    shift
    exec "$BUILD_DIR/host/corvane" serve "$@"
    ;;
  app)
    # The desktop program alone: the tests' packages and npm peers wait for `test`.
    install_packages "${PACKAGES[@]}" "${DESKTOP_PACKAGES[@]}"
    configure "$BUILD_DIR" -DCORVANE_BUILD_TESTS=OFF
    # A build directory that `serve` made has no desktop program yet.
    if grep -qs '^CORVANE_BUILD_DESKTOP:BOOL=OFF$' "$BUILD_DIR/CMakeCache.txt"; then
      cmake -S . -B "$BUILD_DIR" -DCORVANE_BUILD_DESKTOP=ON
    fi
    cmake --build "$BUILD_DIR" -j "$JOBS" --target corvane_app_bundle
    exec "$BUILD_DIR/app/bundle/corvane-app"
    ;;
  bench)
    install_packages "${PACKAGES[@]}" "${DESKTOP_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${BENCH_BUILD_PACKAGES[@]}" \
      "${BENCH_PACKAGES[@]}"
    install_npm_peers
    install_npm_peers bench
    configure build-bench -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=ON
    # A benchmark build that `fanout` made has no desktop program yet.
    if grep -qs '^CORVANE_BUILD_DESKTOP:BOOL=OFF$' build-bench/CMakeCache.txt; then
      cmake -S . -B build-bench -DCORVANE_BUILD_DESKTOP=ON
    fi
    cmake --build build-bench -j "$JOBS"
    shift
    for b in build-bench/bench/corvane_bench_*; do
      [ -x "$b" ] && "$b" "$@"
    done
    # Plugged machines through the real server, driven by wrk and fake plugs.
    /usr/bin/python3 bench/plug_serve_bench.py build-bench/host/corvane_host_plug_test_server
    # An ACP agent started from a canvas through the real host, beside the agent started bare.
    /usr/bin/python3 bench/acp_serve_bench.py build-bench/host/corvane
    # The agent operations and blob routes of the real host, beside raw SQLite and plain files.
    /usr/bin/python3 bench/agent_routes_bench.py build-bench/host/corvane build-bench/host/corvane_host_seed \
      build-bench/bench/corvane_raw_sqlite
    # A card placed by the real host on a canvas of 1,000 and of 10,000 cards, beside the same
    # card sent with its geometry and sent with no placement.
    /usr/bin/python3 bench/placement_bench.py build-bench/host/corvane build-bench/host/corvane_host_seed
    # Many projects in the real host: its start-up beside each store's open alone, and
    # its memory per live object beside the checkpoint's share.
    /usr/bin/python3 bench/host_start_memory.py build-bench/host/corvane build-bench/bench/corvane_store_logs
    # The git word of the real host at about 1 GiB beside a fresh host: a program's start costs the
    # same whatever the host holds.
    /usr/bin/python3 bench/host_git_bench.py build-bench/host/corvane build-bench/bench/corvane_seed_projects
    # The real host's memory with /ws clients that lag, large file views, and workspace.db's size.
    /usr/bin/python3 bench/store_hub_memory.py build-bench/host/corvane build-bench/host/corvane_host_seed
    # The real host's /ws fan-out beside a y-websocket server, and its greeting time.
    node bench/ws_fanout/fanout.mjs build-bench/host/corvane build-bench/bench/corvane_seed_projects
    # `corvane hook` and `corvane status` as whole processes beside `corvane --version`.
    /usr/bin/python3 bench/command_bench.py build-bench/host/corvane
    # MCP serving over /mcp and stdio beside a server made with the SDK's own transports.
    node bench/mcp_serve/mcp_bench.mjs build-bench/host/corvane build-bench/host/corvane_host_seed
    # The peak memory of a long batch refused on /mcp and by `corvane mcp`.
    /usr/bin/python3 bench/mcp_batch_memory.py build-bench/host/corvane
    # An agent's tool call to ten canvas clients, and a person's answer to the agent.
    /usr/bin/python3 bench/agents_bench.py build-bench/host/corvane
    # The desktop program's signature check of a 100 MB update archive beside minisign -V.
    /usr/bin/python3 bench/update_signature_bench.py build-bench/bench/corvane_verify_update
    # The desktop program's start and idle memory beside corvane serve and a bare WebKit window
    # (in a network namespace, an X server and a session bus of their own).
    app/tests/process/run_display_tests.sh /usr/bin/python3 bench/app_bench.py build-bench/app/bundle \
      build-bench/bench/corvane_bare_webview
    # The desktop program's full setup run against the fakes, beside the sum of its fixed waits.
    app/tests/process/run_display_tests.sh /usr/bin/python3 bench/setup_bench.py build-bench/app/bundle
    ;;
  fanout)
    install_packages "${PACKAGES[@]}" "${BENCH_BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
    install_npm_peers bench
    configure build-bench -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=ON \
      -DCORVANE_BUILD_DESKTOP=OFF
    cmake --build build-bench -j "$JOBS" --target corvane corvane_seed_projects
    shift
    node bench/ws_fanout/fanout.mjs build-bench/host/corvane build-bench/bench/corvane_seed_projects "$@"
    ;;
  tsan)
    install_packages "${PACKAGES[@]}" "${DESKTOP_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    configure build-tsan -DCORVANE_SANITIZE_THREAD=ON -DCORVANE_BUILD_BENCH=OFF
    shift
    components=("${@:-async}")
    targets=()
    for c in "${components[@]}"; do targets+=("corvane_${c//-/_}_tests"); done
    cmake --build build-tsan -j "$JOBS" --target "${targets[@]}"
    pattern=$(IFS='|'; echo "${components[*]}")
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
      ctest --test-dir build-tsan --output-on-failure -R "^(${pattern})\$"
    ;;
  fuzz)
    shift
    # Read before anything is installed or built.
    if [ "${1:-}" = --seconds ]; then
      fuzz_seconds "${2:-}" --seconds "--seconds 60"
      shift 2
    else
      fuzz_seconds "${CORVANE_FUZZ_SECONDS:-60}" CORVANE_FUZZ_SECONDS CORVANE_FUZZ_SECONDS=60
    fi
    install_packages "${PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
    configure build-fuzz -DCMAKE_CXX_COMPILER=clang++-16 -DCORVANE_FUZZ=ON -DCORVANE_BUILD_TESTS=OFF \
      -DCORVANE_PRECOMPILED_HEADERS=OFF -DCORVANE_BUILD_DESKTOP=OFF
    [ $# -gt 0 ] || set -- reducer markdown markdown_document json messages toml persistent wire mcp hook \
      agent_answers acp tavix transcripts mcp_headers refusal mcp_endpoint acp_connection tavix_start setup_link update_signature \
      own_pages update_manifest archive
    fuzz_targets=("$@")
    targets=(corvane_fuzz_seeds)
    for t in "${fuzz_targets[@]}"; do targets+=("corvane_fuzz_$t"); done
    cmake --build build-fuzz -j "$JOBS" --target "${targets[@]}"
    build-fuzz/fuzz/corvane_fuzz_seeds build-fuzz/corpus
    export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
    for t in "${fuzz_targets[@]}"; do
      dict=(); [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
      # A reducer run shows tens of thousands of features, and libFuzzer looks
      # each one up in its list of rare features on every run; a feature
      # stops being rare after 16 sightings instead of 255, which keeps that
      # list short and doubles the runs a second.
      tuning=(); [ "$t" = reducer ] && tuning=(-entropic_feature_frequency_threshold=16)
      # The inputs kept in the tree: every folder named after the target below fuzz/.
      mapfile -t kept < <(find fuzz -mindepth 1 -type d -name "$t" | sort)
      mkdir -p "build-fuzz/findings/$t"
      echo "fuzzing $t for ${seconds}s"
      build-fuzz/fuzz/corvane_fuzz_"$t" "${dict[@]}" "${tuning[@]}" -max_total_time="$seconds" -timeout=20 \
        -print_final_stats=1 -artifact_prefix="build-fuzz/findings/$t/" "build-fuzz/corpus/$t" "${kept[@]}"
    done
    ;;
  help | -h | --help)
    usage
    ;;
  *)
    echo "unknown command: $cmd" >&2
    usage >&2
    exit 2
    ;;
esac
