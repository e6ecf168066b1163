// The reader of ".env" files and their search up the directory tree.
//
// Line syntax: blank lines and lines whose first non-blank character is "#"
// are skipped; a setting is `[export ]NAME=VALUE` with NAME made of letters,
// digits, "_", "." and "-" (not starting with a digit) and whitespace allowed
// around NAME, "=" and VALUE. VALUE is
//  - '...': literal, may span lines;
//  - "...": may span lines; \\ \" \n \t \r and \$ are escapes, any other
//    backslash is kept;
//  - unquoted: up to the end of the line, a " #" comment and trailing
//    whitespace removed.
// After a quoted value only whitespace and a "#" comment may follow.
// Nothing is expanded ("$NAME" stays as it is).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto {

// The settings of a .env text in file order. ValueError naming `filename`
// and the line (with its text) for a line that is not valid.
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text,
                                                              const std::string& filename);

// The file ".env" in `start_dir` or its nearest ancestor directory up to the
// root (only regular files count), or nullopt when there is none. IOError
// (with path and errno) when `start_dir` does not exist or is not a directory.
std::optional<std::string> find_dotenv(const std::string& start_dir);

// Finds the .env file from `start_dir` and adds its variables to the process
// environment; a variable that is already set keeps its value. Returns the
// file loaded, or nullopt when none was found or the one found is not
// trusted (trusted_file.h: skipped with a WARNING naming it and why). IOError when `start_dir` does
// not exist or the file cannot be read; ValueError when its content is not
// valid. Changes the process environment: call it while no other thread
// reads the environment (at start).
std::optional<std::string> load_dotenv(const std::string& start_dir);

}  // namespace velto
