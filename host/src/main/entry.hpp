// The command line of `corvane` as one call: parses `argv`, sets up logging,
// runs the subcommand and reports a failure on standard error; answers the
// exit status. The desktop program runs it too, for the `mcp` and `hook`
// commands agents start it with when `corvane` is not beside it.
#pragma once

namespace corvane::host::cli {

int entry(int argc, char** argv);

}  // namespace corvane::host::cli
