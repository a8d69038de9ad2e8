// The plug daemon against a host written here (Beast, synchronous, on the
// benchmark's thread), the daemon itself running in this process as
// `corvane plug` runs it, stopped by the termination signal.
//
// Ask to answer: a `view_at` of a 1 MB file, from the host writing the ask to
// its reading the answer; beside it, the floor measured in the same run: the
// same view read in this process, with no plug in between.
//
// Changed frames: batches of one changed path handed to the session by its
// folder watcher (here a stand-in the benchmark drives), 1,000 a second for
// three seconds, with the time each spent on its way; and as many as the
// session takes, beside the ceiling: a bare WebSocket client writing the same
// frames to the same host.
//
// Redial: the host drops the connection and listens again after 0 ms and
// after 1,200 ms; the time until the plug greets it again, beside the pause
// the daemon takes after a session that ended (0.5 s).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "corvane/folder/views.hpp"
#include "corvane/plug/daemon.hpp"
#include "corvane/plug/wire.hpp"
#include "wait_support.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
namespace websocket = beast::websocket;
using namespace corvane;
using namespace corvane::plug;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Socket = websocket::stream<tcp::socket>;

constexpr auto kWaitLimit = std::chrono::seconds(60);

[[noreturn]] void fail(const char* what) { corvane::bench::fail("plug_daemon_bench", what); }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// A lent folder with a 1 MB text file.
struct Lent {
  fs::path root;
  fs::path file;
  Lent() {
    std::string pattern = (fs::temp_directory_path() / "corvane-plug-bench-XXXXXX").string();
    root = fs::canonical(::mkdtemp(pattern.data()));
    file = root / "big.txt";
    std::ofstream out(file, std::ios::binary);
    const std::string line(99, 'x');
    for (int i = 0; i < 10'486; ++i) out << line << '\n';
  }
  ~Lent() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

// The watcher the daemon's session gets: the benchmark hands it batches.
class Flood {
 public:
  daemon::WatcherMaker maker() {
    return [this](folder::ChangedPaths callback) -> std::expected<std::unique_ptr<folder::Watcher>, std::error_code> {
      std::lock_guard lock(mutex_);
      callback_ = std::move(callback);
      return std::make_unique<Stand>(*this);
    };
  }

  // One batch of one path, naming the moment it was handed over.
  void emit() {
    const auto now = Clock::now().time_since_epoch().count();
    std::lock_guard lock(mutex_);
    if (callback_) callback_({fs::path("/lent/changed-" + std::to_string(now))});
  }

 private:
  class Stand final : public folder::Watcher {
   public:
    explicit Stand(Flood& flood) : flood_(flood) {}
    ~Stand() override {
      std::lock_guard lock(flood_.mutex_);
      flood_.callback_ = nullptr;
    }
    std::error_code watch(const fs::path&) override { return {}; }
    std::error_code unwatch(const fs::path&) override { return {}; }
    std::vector<fs::path> take_dropped() override { return {}; }

   private:
    Flood& flood_;
  };

  std::mutex mutex_;
  folder::ChangedPaths callback_;
};

// The host's end: accepts plugs, greets them as plugged, asks and reads.
class Host {
 public:
  Host() { listen(0); }

  std::string link() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Takes the next plug and admits it.
  void admit() {
    tcp::socket socket(io_);
    acceptor_->accept(socket);
    socket_ = std::make_unique<Socket>(std::move(socket));
    socket_->read_message_max(kFrameLimit);
    socket_->accept();
    auto hello = read_from_machine(read());
    if (!hello || !std::holds_alternative<FromMachine::Hello>(*hello)) fail("the first frame was no hello");
    write(write_frame(ToMachine{ToMachine::Plugged{protocol::MachineId("mch_bench"), protocol::ProjectId("prj_bench")}}));
  }

  // Drops the plug and stops listening.
  void drop() {
    beast::error_code ignored;
    socket_->next_layer().close(ignored);
    socket_.reset();
    acceptor_->close(ignored);
  }
  void listen_again() { listen(port_); }

  std::string read() {
    buffer_.consume(buffer_.size());
    socket_->read(buffer_);
    return beast::buffers_to_string(buffer_.data());
  }
  void write(const std::string& text) {
    socket_->text(true);
    socket_->write(asio::buffer(text));
  }

  // The answer to one ask, other frames passed over.
  MachineAnswer ask(std::uint64_t number, MachineAsk asked) {
    write(write_frame(ToMachine{ToMachine::Ask{number, std::move(asked)}}));
    for (;;) {
      auto frame = read_from_machine(read());
      if (!frame) fail("a frame the host could not read");
      if (auto* answer = std::get_if<FromMachine::Answer>(&*frame); answer && answer->ask == number) {
        return std::move(answer->answer);
      }
    }
  }

 private:
  void listen(unsigned short port) {
    acceptor_ = std::make_unique<tcp::acceptor>(io_);
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
    acceptor_->open(at.protocol());
    acceptor_->set_option(asio::socket_base::reuse_address(true));
    acceptor_->bind(at);
    acceptor_->listen();
    port_ = acceptor_->local_endpoint().port();
  }

  asio::io_context io_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  unsigned short port_ = 0;
  std::unique_ptr<Socket> socket_;
  beast::flat_buffer buffer_;
};

// `corvane plug`'s run on a thread of its own, until the termination signal.
class Running {
 public:
  Running(const Lent& lent, const std::string& link, daemon::WatcherMaker watcher = folder::watcher) {
    daemon::Plug plug;
    plug.folder = lent.root;
    plug.identity_dir = lent.root / ".identity";
    plug.watcher = std::move(watcher);
    thread_ = std::thread([plug = std::move(plug), link]() mutable {
      if (!daemon::run(std::move(plug), link)) fail("the plug run failed");
    });
  }
  ~Running() {
    ::kill(::getpid(), SIGTERM);  // it listens from before its first dial
    thread_.join();
  }

 private:
  std::thread thread_;
};

// The daemon's lines go nowhere while it runs here.
struct Quiet {
  std::streambuf* kept = std::cout.rdbuf(nullptr);
  ~Quiet() {
    std::cout.clear();
    std::cout.rdbuf(kept);
  }
};

void BM_ViewAtThroughThePlug(benchmark::State& state) {
  Quiet quiet;
  Lent lent;
  Host host;
  Running plug(lent, host.link());
  host.admit();
  std::uint64_t number = 0;
  std::vector<double> took;
  for (auto _ : state) {
    const auto start = Clock::now();
    MachineAnswer answer = host.ask(++number, MachineAsk::ViewAt{lent.file.string()});
    took.push_back(ms(Clock::now() - start));
    const auto* view = std::get_if<MachineAnswer::View>(&answer);
    if (view == nullptr || view->said.status != protocol::FileStatus::ok) fail("the view was not answered");
  }
  state.counters["median_ms"] = percentile(took, 0.5);
  state.counters["p90_ms"] = percentile(took, 0.9);
  state.SetLabel("view_at of a 1 MB file: the host's ask to its answer");
}
BENCHMARK(BM_ViewAtThroughThePlug)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ViewAtInProcess(benchmark::State& state) {
  Lent lent;
  std::vector<double> took;
  for (auto _ : state) {
    const auto start = Clock::now();
    protocol::FileView view = folder::view_at(lent.file.string());
    benchmark::DoNotOptimize(view);
    took.push_back(ms(Clock::now() - start));
  }
  state.counters["median_ms"] = percentile(took, 0.5);
  state.counters["p90_ms"] = percentile(took, 0.9);
  state.SetLabel("floor: the same view read in this process");
}
BENCHMARK(BM_ViewAtInProcess)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

// Counts changed frames at the host until `count` have come; the time each
// spent on its way, from the path it names.
std::vector<double> receive_changes(Host& host, int count) {
  std::vector<double> lags;
  lags.reserve(count);
  while (static_cast<int>(lags.size()) < count) {
    auto frame = read_from_machine(host.read());
    if (!frame) fail("a frame the host could not read");
    const auto* changed = std::get_if<FromMachine::Changed>(&*frame);
    if (changed == nullptr) continue;
    const std::string& path = changed->paths.at(0);
    const long long sent = std::stoll(path.substr(path.rfind('-') + 1));
    lags.push_back(ms(Clock::now().time_since_epoch() - Clock::duration(sent)));
  }
  return lags;
}

void BM_ChangedFramesAtAThousandASecond(benchmark::State& state) {
  Quiet quiet;
  Lent lent;
  Host host;
  Flood flood;
  Running plug(lent, host.link(), flood.maker());
  host.admit();
  constexpr int kFrames = 3'000;
  for (auto _ : state) {
    std::thread emitter([&] {
      const auto start = Clock::now();
      for (int i = 0; i < kFrames; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1'000) * i);
        flood.emit();
      }
    });
    const auto start = Clock::now();
    std::vector<double> lags = receive_changes(host, kFrames);
    const double seconds = ms(Clock::now() - start) / 1000;
    emitter.join();
    state.counters["received_per_s"] = kFrames / seconds;
    state.counters["median_lag_ms"] = percentile(lags, 0.5);
    state.counters["max_lag_ms"] = percentile(lags, 1.0);
  }
  state.SetLabel("1,000 changed frames a second for 3 s, offered by the watcher");
}
BENCHMARK(BM_ChangedFramesAtAThousandASecond)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ChangedFramesFlatOut(benchmark::State& state) {
  Quiet quiet;
  Lent lent;
  Host host;
  Flood flood;
  Running plug(lent, host.link(), flood.maker());
  host.admit();
  constexpr int kFrames = 50'000;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::thread emitter([&] {
      for (int i = 0; i < kFrames; ++i) flood.emit();
    });
    receive_changes(host, kFrames);
    const double seconds = ms(Clock::now() - start) / 1000;
    emitter.join();
    state.counters["frames_per_s"] = kFrames / seconds;
  }
  state.SetLabel("as many changed frames as the session takes");
}
BENCHMARK(BM_ChangedFramesFlatOut)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ChangedFramesBareWriter(benchmark::State& state) {
  Host host;
  constexpr int kFrames = 50'000;
  for (auto _ : state) {
    std::thread writer([&] {
      asio::io_context io;
      Socket socket(io);
      tcp::resolver resolver(io);
      asio::connect(socket.next_layer(), resolver.resolve("127.0.0.1", host.link().substr(host.link().rfind(':') + 1)));
      socket.handshake("127.0.0.1", "/v0/machines/plug");
      socket.text(true);
      FromMachine::Hello hello;
      socket.write(asio::buffer(write_frame(FromMachine{hello})));
      beast::flat_buffer plugged;
      socket.read(plugged);
      for (int i = 0; i < kFrames; ++i) {
        const auto now = Clock::now().time_since_epoch().count();
        socket.write(asio::buffer(
            write_frame(FromMachine{FromMachine::Changed{{"/lent/changed-" + std::to_string(now)}}})));
      }
      socket.close(websocket::close_code::normal);
    });
    host.admit();
    const auto start = Clock::now();
    receive_changes(host, kFrames);
    const double seconds = ms(Clock::now() - start) / 1000;
    try {
      host.read();  // the close
    } catch (const std::exception&) {
    }
    writer.join();
    state.counters["frames_per_s"] = kFrames / seconds;
  }
  state.SetLabel("ceiling: a bare WebSocket client writing the same frames");
}
BENCHMARK(BM_ChangedFramesBareWriter)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Redial(benchmark::State& state) {
  Quiet quiet;
  Lent lent;
  Host host;
  Running plug(lent, host.link());
  host.admit();
  const auto away = std::chrono::milliseconds(state.range(0));
  std::vector<double> whole, after_listening;
  for (auto _ : state) {
    const auto dropped = Clock::now();
    host.drop();
    std::this_thread::sleep_for(away);
    host.listen_again();
    const auto listening = Clock::now();
    host.admit();
    whole.push_back(ms(Clock::now() - dropped));
    after_listening.push_back(ms(Clock::now() - listening));
  }
  state.counters["drop_to_hello_ms"] = percentile(whole, 0.5);
  state.counters["listening_to_hello_ms"] = percentile(after_listening, 0.5);
  state.counters["first_pause_ms"] = static_cast<double>(daemon::Backoff::kFirst.count());
  state.SetLabel("the host away for " + std::to_string(away.count()) + " ms, then listening again");
}
BENCHMARK(BM_Redial)->Arg(0)->Arg(1200)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
