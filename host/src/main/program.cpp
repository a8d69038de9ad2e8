// `corvane`, the command-line program.
#include "entry.hpp"

int main(int argc, char** argv) { return corvane::host::cli::entry(argc, argv); }
