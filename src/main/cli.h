// The program's entry point: parses the command line, runs one subcommand,
// prints progress and errors, and returns the exit status. Runs on the main
// thread only.
#pragma once

#include <string>
#include <string_view>

namespace quor {

// Exit statuses of the program.
enum ExitStatus : int {
  kExitOk = 0,
  kExitFailed = 1,      // a subcommand returned an error
  kExitUsage = 2,       // the command line was rejected
  kExitDiffTrouble = 2, // diff could not compare (its 1 means "changes found", as diff(1) has it)
  kExitTerminal = 101,  // a terminal line could not be written
};

int run_cli(int argc, char** argv);

// `path` with its file name's last extension replaced by `suffix`
// ("out/sheet.svg" -> "out/sheet.meta.json", "sheet" -> "sheet.meta.json",
// ".svg" -> ".svg.meta.json"). Paths are raw bytes.
std::string replace_extension(std::string_view path, std::string_view suffix);

// The file name of `path` without its extension ("boards/main.kicad_sch" ->
// "main", ".hidden" -> ".hidden"); "sheet" when there is none or it is not
// valid UTF-8.
std::string sheet_name(std::string_view path);

}  // namespace quor
