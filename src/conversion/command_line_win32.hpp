// Building Windows command lines so that every argument arrives unchanged.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace corvessa::win32 {

// Appends arg as the Microsoft C runtime's argv splitting reads it back:
// quoted when empty or holding a blank, tab, line break or double quote;
// backslashes doubled where they precede a quote; quotes escaped.
// https://learn.microsoft.com/cpp/c-language/parsing-c-command-line-arguments
void append_crt_argument(std::wstring& line, std::wstring_view arg, bool always_quote = false);

// The program in quotes (argv[0] knows no escapes) followed by each argument.
// Fails, naming the reason, for a NUL character or a quote in the program.
std::expected<std::wstring, std::string> crt_command_line(std::wstring_view program,
                                                          std::span<const std::wstring> args);

// True for a path ending in .bat or .cmd, in any letter case.
bool is_batch_file(std::wstring_view path);

// cmd.exe /d /e:ON /v:OFF /c ""<batch>" "<arg>" ..."
// Every argument is quoted by the C runtime rules, so that cmd.exe's
// metacharacters (& | < > ^ ( )) all stand inside quotes, where cmd.exe takes
// them literally and carets would stay in the text. Refused, because cmd.exe
// cannot pass them intact: a NUL, CR or LF (ends the command), a double quote
// (would end cmd.exe's quoting and expose what follows) and a percent sign
// (variable expansion, which no quoting stops on the cmd.exe command line).
std::expected<std::wstring, std::string> batch_command_line(std::wstring_view batch,
                                                            std::span<const std::wstring> args);

}  // namespace corvessa::win32
