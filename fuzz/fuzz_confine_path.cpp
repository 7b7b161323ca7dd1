// Path confinement over a fixed tree of folders and links (inside, outside,
// dangling, looping, climbing): nothing accepted resolves outside the root.
// Input not starting with "/" is taken relative to the tree's base folder.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "main/facilities/fs_facility.hpp"

namespace {

namespace fs = std::filesystem;

struct Tree {
    fs::path base;
    fs::path root;  // the one folder paths are confined to

    Tree() {
        std::string pattern =
            (fs::temp_directory_path() / "corvessa-fuzz-confine-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        base = fs::canonical(pattern.c_str());
        root = base / "app";
        fs::create_directories(root / "sub" / "deep");
        fs::create_directories(base / "outside" / "dir");
        fs::create_directories(base / "app-sibling");
        std::ofstream(root / "file") << "in";
        std::ofstream(base / "outside" / "secret") << "out";
        fs::create_symlink("file", root / "link-in");
        fs::create_symlink("sub/deep", root / "link-deep");
        fs::create_symlink("../outside", root / "link-out");
        fs::create_symlink(base / "outside" / "secret", root / "link-secret");
        fs::create_symlink(base / "outside" / "missing", root / "dangling-out");
        fs::create_symlink("../outside/nodir/x", root / "dangling-out-rel");
        fs::create_symlink("not-yet", root / "dangling-in");
        fs::create_symlink("loop-b", root / "loop-a");
        fs::create_symlink("loop-a", root / "loop-b");
        fs::create_symlink("sub/../../outside", root / "climb");
        fs::create_symlink("link-deep/../..", root / "sub" / "up-twice");
        fs::create_symlink("../app-sibling", root / "sub" / "sibling");
        fs::create_symlink("/", root / "slash");
        fs::create_symlink("..", root / "dotdot");
        fs::create_symlink(root, base / "outside" / "back-in");
    }
};

bool within(const fs::path& path, const fs::path& root) {
    auto [root_end, path_end] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return root_end == root.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Tree tree;
    std::string request(reinterpret_cast<const char*>(data), size);
    if (!request.starts_with('/')) {
        request = tree.base.string() + "/" + request;
    }
    const auto accepted = corvessa::confine_path(request, {tree.root});
    if (!accepted) {
        return 0;
    }
    const fs::path& resolved = *accepted;
    if (request.find('\0') != std::string::npos || !within(resolved, tree.root)) {
        std::abort();
    }
    // What the system opens for the accepted path is that path: no link in
    // any existing part of it leads elsewhere.
    fs::path prefix = resolved.root_path();
    for (const auto& part : resolved.relative_path()) {
        prefix /= part;
        if (part == "." || part == "..") {
            std::abort();
        }
        struct stat st {};
        if (lstat(prefix.c_str(), &st) != 0) {
            break;
        }
        if (S_ISLNK(st.st_mode)) {
            std::abort();
        }
    }
    // Where the system itself resolves the request, it lands on the same place.
    const std::string normal = fs::path(request).lexically_normal().string();
    char real[PATH_MAX];
    if (normal.size() < PATH_MAX && realpath(normal.c_str(), real) != nullptr &&
        fs::path(real) != resolved) {
        std::abort();
    }
    return 0;
}
