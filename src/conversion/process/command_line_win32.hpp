// Building Windows command lines so that every argument arrives unchanged.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace corvessa::win32 {

// The longest command line that CreateProcessW takes, its terminating NUL
// not counted.
inline constexpr std::size_t kMaxCommandLine = 32766;
// The longest line that cmd.exe runs.
inline constexpr std::size_t kMaxCmdLine = 8191;

// Appends arg as the Microsoft C runtime's argv splitting reads it back:
// quoted when empty or holding a blank, tab, line break or double quote;
// backslashes doubled where they precede a quote; quotes escaped.
// https://learn.microsoft.com/cpp/c-language/parsing-c-command-line-arguments
void append_crt_argument(std::wstring& line, std::wstring_view arg, bool always_quote = false);

// The program in quotes (argv[0] knows no escapes) followed by each argument.
// Fails, naming the reason, for a NUL character or a quote in the program,
// and for a line longer than kMaxCommandLine, which would run cut short.
std::expected<std::wstring, std::string> crt_command_line(std::wstring_view program,
                                                          std::span<const std::wstring> args);

// True for a path ending in suffix, ASCII letters compared ignoring case.
bool ends_with_ignoring_ascii_case(std::wstring_view text, std::wstring_view suffix);

// True for a path ending in .bat or .cmd, in any letter case.
bool is_batch_file(std::wstring_view path);

// The program path as Windows resolves it: trailing dots and blanks of its
// file name dropped ("x.bat." runs x.bat), except in a \\?\ path, which the
// system takes literally. Fails for the name of a file stream
// ("x.cmd::$DATA"), which no converter needs.
std::expected<std::wstring, std::string> resolved_program_path(std::wstring_view path);

// cmd.exe /d /e:ON /v:OFF /c ""<batch>" "<arg>" ..."
// Every argument is quoted by the C runtime rules, so that cmd.exe's
// metacharacters (& | < > ^ ( )) all stand inside quotes, where cmd.exe takes
// them literally and carets would stay in the text. Refused, because cmd.exe
// cannot pass them intact: a NUL, CR or LF (ends the command), a double quote
// (would end cmd.exe's quoting and expose what follows) and a percent sign
// (variable expansion, which no quoting stops on the cmd.exe command line).
// Also refused: a line longer than kMaxCmdLine, which cmd.exe does not run
// at all although it ends with code 0.
std::expected<std::wstring, std::string> batch_command_line(std::wstring_view batch,
                                                            std::span<const std::wstring> args);

}  // namespace corvessa::win32
