/*
 * Builds Windows command lines from a program and its arguments, and checks program paths before
 * they are started. crt_command_line quotes the program and escapes each argument with
 * append_crt_argument, so that the C runtime splits them back unchanged. batch_command_line wraps
 * a batch file and its always-quoted arguments in one cmd.exe /c line, and refuses characters
 * cmd.exe cannot pass through. resolved_program_path trims a file name as Windows would, and
 * is_batch_file tells batch files by their extension. Failures come back as readable messages, and
 * lines are checked against kMaxCommandLine or kMaxCmdLine.
 */
#include "conversion/process/command_line_win32.hpp"

#include <string>

namespace corvessa::win32 {
namespace {

// One-based in the text, so index 0 is reported as the first argument.
std::string argument_name(std::size_t index) { return "第 " + std::to_string(index + 1) + " 个参数"; }

// Only A to Z are folded, so non-ASCII letters must match exactly.
wchar_t ascii_lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c; }

std::unexpected<std::string> too_long(const char* what, std::size_t length, std::size_t limit, const char* taker) {
    return std::unexpected(std::string(what) + "有 " + std::to_string(length) + " 个字符，超过 " + taker + " 可接受的 " +
                           std::to_string(limit) + " 个");
}

}  // namespace

bool ends_with_ignoring_ascii_case(std::wstring_view text, std::wstring_view suffix) {
    if (text.size() < suffix.size()) return false;
    const auto tail = text.substr(text.size() - suffix.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        if (ascii_lower(tail[i]) != ascii_lower(suffix[i])) return false;
    }
    return true;
}

void append_crt_argument(std::wstring& line, std::wstring_view arg, bool always_quote) {
    // Plain text passes bare, but an empty argument must be quoted, or it would vanish from argv.
    if (!always_quote && !arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // Backslashes are only counted until the next character shows whether they precede a
            // quote; for two backslashes then a quote, 2*2+1 = 5 backslashes are written before
            // the quote.
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    // Before the closing quote, backslashes must be doubled to stay literal.
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::expected<std::wstring, std::string> crt_command_line(std::wstring_view program,
                                                          std::span<const std::wstring> args) {
    // A NUL would end the wide string early, dropping everything after it.
    if (program.find(L'\0') != std::wstring_view::npos) {
        return std::unexpected("程序路径含有空字符");
    }
    if (program.find(L'"') != std::wstring_view::npos) {
        return std::unexpected("程序路径含有双引号");
    }
    // The program is quoted without any escaping, which is why a quote inside it is refused above.
    std::wstring line = L"\"";
    line += program;
    line += L'"';
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].find(L'\0') != std::wstring::npos) {
            return std::unexpected(argument_name(i) + "含有空字符");
        }
        line += L' ';
        append_crt_argument(line, args[i]);
    }
    // Measured after the whole line is built, so the limit covers quotes, escapes and separators.
    if (line.size() > kMaxCommandLine) return too_long("命令行", line.size(), kMaxCommandLine, "Windows");
    return line;
}

bool is_batch_file(std::wstring_view path) {
    return ends_with_ignoring_ascii_case(path, L".bat") || ends_with_ignoring_ascii_case(path, L".cmd");
}

std::expected<std::wstring, std::string> resolved_program_path(std::wstring_view path) {
    // https://learn.microsoft.com/windows/win32/fileio/naming-a-file
    const bool literal = path.starts_with(L"\\\\?\\");
    // For \\?\C:\x.cmd, start becomes 4 past the prefix, then 6 past the drive's colon, and with
    // no later colon the path passes.
    std::size_t start = literal || path.starts_with(L"\\\\.\\") ? 4 : 0;
    if (path.size() >= start + 2 && path[start + 1] == L':' && ascii_lower(path[start]) >= L'a' &&
        ascii_lower(path[start]) <= L'z') {
        start += 2;  // the drive's colon
    }
    // Any colon beyond the drive's names a stream, as in x.cmd::$DATA.
    if (path.find(L':', start) != std::wstring_view::npos) {
        return std::unexpected("程序路径指向文件的数据流");
    }
    std::wstring resolved(path);
    if (!literal) {
        const auto separator = resolved.find_last_of(L"\\/");
        // Without a separator, the name begins after any prefix and drive.
        const std::size_t name = separator == std::wstring::npos ? start : separator + 1;
        // For C:\dir\x.bat. the loop drops the trailing dot to give x.bat; if only dots or blanks
        // remain, end reaches name and nothing is cut.
        std::size_t end = resolved.size();
        while (end > name && (resolved[end - 1] == L'.' || resolved[end - 1] == L' ')) --end;
        // "." and ".." name folders and stay as they are.
        if (end > name) resolved.resize(end);
    }
    return resolved;
}

std::expected<std::wstring, std::string> batch_command_line(std::wstring_view batch,
                                                            std::span<const std::wstring> args) {
    // Yields the name of the first offending character, or null when the text can pass through
    // cmd.exe.
    const auto refusal = [](std::wstring_view text) -> const char* {
        if (text.find(L'\0') != std::wstring_view::npos) return "空字符";
        if (text.find_first_of(L"\r\n") != std::wstring_view::npos) return "换行符";
        if (text.find(L'"') != std::wstring_view::npos) return "双引号";
        if (text.find(L'%') != std::wstring_view::npos) return "百分号";
        return nullptr;
    };
    if (const char* what = refusal(batch)) {
        return std::unexpected(std::string("批处理文件路径含有") + what +
                               "，cmd.exe 无法原样传递");
    }
    // /d skips AutoRun commands, /e:ON enables extensions and /v:OFF disables delayed expansion;
    // the first quote opens an outer pair that /c strips, closed after the last argument.
    std::wstring line = L"cmd.exe /d /e:ON /v:OFF /c \"\"";
    line += batch;
    line += L'"';
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (const char* what = refusal(args[i])) {
            return std::unexpected(argument_name(i) + "含有" + what +
                                   "，cmd.exe 无法原样传给批处理文件");
        }
        line += L' ';
        // Always quoted, so that metacharacters such as & stay inside quotes even in arguments
        // without blanks.
        append_crt_argument(line, args[i], true);
    }
    line += L'"';
    // Checked against cmd.exe's shorter limit, not the CreateProcessW one.
    if (line.size() > kMaxCmdLine) return too_long("cmd.exe 的命令行", line.size(), kMaxCmdLine, "cmd.exe");
    return line;
}

}  // namespace corvessa::win32
