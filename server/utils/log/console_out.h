#pragma once
// Standard output as the console: whole lines written without ever blocking
// behind a reader that stopped reading (a full pipe, a stopped terminal), so
// no thread that logs or prints waits for it.

#include <string_view>

namespace nimbo::log {

// Writes `lines` (whole lines, each with its newline) to standard output.
// When a pipe, terminal or socket takes no more within a short wait, up to
// 64 KiB is kept for the next write and later lines are dropped, counted in a
// note written once it takes lines again. A reader that left (EPIPE) or a
// failing device drops the lines. Thread-safe.
void write_console(std::string_view lines);

}  // namespace nimbo::log
