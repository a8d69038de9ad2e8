// `NoWebClient`: what a host without a web client answers on the paths the
// client's files would take. Set once before serving.
#pragma once

#include <functional>
#include <string>

namespace corvane::host::server {

struct NoWebClient {
  // Makes the page "/" answers with 200, of `content_type`: anew for each
  // answer, on any of the host's threads, so that it may say what holds at
  // that moment. None for the host's own, which tells how to start
  // `corvane serve` with a web client.
  std::function<std::string()> page;
  std::string content_type = "text/plain; charset=utf-8";
  // Whether every other GET and HEAD of such a path answers the page too,
  // with 404, for a program whose window would otherwise show a blank page;
  // otherwise they are answered an empty 404.
  bool on_every_path = false;
};

}  // namespace corvane::host::server
