// The dial with its look-up of the host's name handed in, so that a test can
// stand in for a resolver that is slow to answer.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "corvane/websocket/client.hpp"

namespace corvane::websocket::detail {

using Looked = std::pair<boost::system::error_code, boost::asio::ip::tcp::resolver::results_type>;
// The addresses a host and port resolve to. It runs apart from the dial,
// which stops waiting for it when the dial's time runs out.
using Lookup = std::function<boost::asio::awaitable<Looked>(std::string host, std::string port)>;

// The system's resolver.
boost::asio::awaitable<Looked> system_lookup(std::string host, std::string port);

boost::asio::awaitable<Dialled> dial(const Request& request, Lookup lookup);

}  // namespace corvane::websocket::detail
