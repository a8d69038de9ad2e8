// Where tavix's socket is and which tavix pane this process runs in, both
// read from the environment. Read once, when the bridge is built; safe from
// any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "corvane/protocol/ids.hpp"

namespace corvane::bridge_tavix::socket {

// `TAVIX_SOCKET_PATH` when it is set and not empty (unchanged, a relative
// path stays relative); otherwise under the home directory (`HOME`, "/" when
// unset): ".config/tavix/sessions/<TAVIX_SESSION>/tavix.sock" when
// `TAVIX_SESSION` is set and not empty, else ".config/tavix/tavix.sock".
// Variables that are not valid UTF-8 count as unset.
std::filesystem::path from_env();

// The pane the calling process runs in: `TAVIX_PANE_ID` when `TAVIX_ENV` is
// exactly "1" and the pane id is set, valid UTF-8 and not empty.
std::optional<protocol::SessionHandle> terminal_label();

}  // namespace corvane::bridge_tavix::socket
