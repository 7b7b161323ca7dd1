// The web engine's content processes that this process started: its
// children named WebKitWebProcess, read from /proc. Shared by the engine's
// tests and its benchmark.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvessa::test {

inline std::vector<int> own_web_processes() {
    std::vector<int> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (!std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The command name may hold spaces and parentheses: the fields start after the last ')'.
        const auto close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        char state = 0;
        int parent = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2 || parent != ::getpid() ||
            state == 'Z') {
            continue;
        }
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string command;
        std::getline(cmdline, command, '\0');
        if (command.ends_with("WebKitWebProcess")) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

}  // namespace corvessa::test
