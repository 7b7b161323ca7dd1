// The built program's resources, read from the file as data: icon group,
// version record, manifest, and the subsystem in its PE header.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "app_test_support.hpp"
#include "platform/text_win32.hpp"

namespace corvessa::test {
namespace {

// The built program is mapped as a data file, so none of its code runs, and its resources are read
// straight from the image.
class ProgramResources : public ::testing::Test {
protected:
    void SetUp() override {
        const std::wstring path = program_path();
        ASSERT_FALSE(path.empty()) << "CORVESSA_EXE is not set";
        module_ = LoadLibraryExW(path.c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module_, nullptr) << "cannot load " << win32::narrow(path) << " as data";
    }
    void TearDown() override {
        // SetUp may stop at its assertion with module_ still null, so only a loaded module is
        // freed.
        if (module_ != nullptr) FreeLibrary(module_);
    }

    // Gives the resource's bytes copied out, or an empty string when it is missing or cannot be
    // locked, so callers test size or emptiness.
    std::string resource(LPCWSTR name, LPCWSTR type) const {
        HRSRC found = FindResourceW(module_, name, type);
        if (found == nullptr) return {};
        HGLOBAL loaded = LoadResource(module_, found);
        const auto* data = static_cast<const char*>(LockResource(loaded));
        return data == nullptr ? std::string{} : std::string(data, SizeofResource(module_, found));
    }

    HMODULE module_ = nullptr;
};

#pragma pack(push, 2)
// pack(2) keeps the stored layout: a 6-byte header and 14-byte entries, where natural alignment
// would pad each entry to 16 because of the DWORD.
struct GroupIconHeader {
    WORD reserved;
    WORD type;
    WORD count;
};
struct GroupIconEntry {
    BYTE width;
    BYTE height;
    BYTE colors;
    BYTE reserved;
    WORD planes;
    WORD bit_count;
    DWORD bytes;
    // id names the RT_ICON resource that holds this entry's image.
    WORD id;
};
#pragma pack(pop)

TEST_F(ProgramResources, IconGroup32512HoldsFourPngImagesOf16To256Pixels) {
    const std::string group = resource(MAKEINTRESOURCEW(32512), RT_GROUP_ICON);
    ASSERT_GE(group.size(), sizeof(GroupIconHeader));
    GroupIconHeader header;
    std::memcpy(&header, group.data(), sizeof header);
    EXPECT_EQ(header.type, 1);
    ASSERT_EQ(header.count, 4);
    // Exactly 6 + 4 × 14 = 62 bytes: nothing may follow the four entries.
    ASSERT_EQ(group.size(), sizeof header + 4 * sizeof(GroupIconEntry));
    std::vector<int> sizes;
    for (int i = 0; i < 4; ++i) {
        GroupIconEntry entry;
        std::memcpy(&entry, group.data() + sizeof header + i * sizeof entry, sizeof entry);
        // A byte cannot hold 256, so width 0 stands for it.
        const int size = entry.width == 0 ? 256 : entry.width;
        sizes.push_back(size);
        EXPECT_EQ(entry.width, entry.height);
        EXPECT_EQ(entry.bit_count, 32) << size << " px";
        const std::string image = resource(MAKEINTRESOURCEW(entry.id), RT_ICON);
        ASSERT_EQ(image.size(), entry.bytes) << size << " px";
        ASSERT_GE(image.size(), 24u);
        // Each image is stored as a PNG, recognised by its fixed 8-byte signature.
        EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << size << " px";
        // The PNG's own header says the size the group promises.
        const auto be32 = [&](std::size_t at) {
            // Bytes are cast to unsigned char before shifting so values from 0x80 up do not
            // sign-extend into the high bits.
            return (static_cast<unsigned char>(image[at]) << 24) |
                   (static_cast<unsigned char>(image[at + 1]) << 16) |
                   (static_cast<unsigned char>(image[at + 2]) << 8) |
                   static_cast<unsigned char>(image[at + 3]);
        };
        // After the 8-byte signature come the IHDR chunk's length and type, then its width at
        // offset 16 and height at 20, both big-endian.
        EXPECT_EQ(be32(16), size);
        EXPECT_EQ(be32(20), size);
        // Colour type 6: RGBA, 8 bits a sample.
        EXPECT_EQ(image[24], 8);
        // Bit depth sits at offset 24 and colour type at 25.
        EXPECT_EQ(image[25], 6);
    }
    // The entries must also come in this order, smallest first.
    EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 256}));
}

// One node of a version record: key, value bytes, children.
struct VersionNode {
    std::wstring key;
    std::string value;
    // Read from the node's third WORD; 1 marks a text value.
    WORD type = 0;
    std::vector<VersionNode> children;
};

// Rounds up to a multiple of 4, as version nodes are padded: 13 becomes 16, 16 stays 16.
std::size_t align4(std::size_t offset) {
    return (offset + 3) & ~std::size_t{3};
}

// A node is three WORDs (total length, value length, type), a NUL-ended UTF-16 key, padding to 4,
// the value, padding again, then children until the total length is used; end is set to the node's
// end for the caller.
VersionNode parse_version_node(const std::string& data, std::size_t at, std::size_t& end) {
    VersionNode node;
    WORD length = 0;
    WORD value_length = 0;
    std::memcpy(&length, data.data() + at, 2);
    std::memcpy(&value_length, data.data() + at + 2, 2);
    std::memcpy(&node.type, data.data() + at + 4, 2);
    // The total length covers the children as well, so end bounds every read of this node.
    end = at + length;
    std::size_t cursor = at + 6;
    // The bound keeps both bytes of each key character inside the node; a key without its NUL
    // stops at end.
    while (cursor + 1 < end) {
        wchar_t c = 0;
        std::memcpy(&c, data.data() + cursor, 2);
        cursor += 2;
        if (c == 0) break;
        node.key += c;
    }
    cursor = align4(cursor);
    // Text values count characters, binary ones bytes.
    const std::size_t value_bytes = node.type == 1 ? value_length * 2u : value_length;
    // The value is clipped to the node; min(end, cursor) keeps end - cursor from wrapping when
    // padding pushed cursor past end, giving an empty value instead.
    node.value = data.substr(cursor, std::min(value_bytes, end - std::min(end, cursor)));
    cursor = align4(cursor + value_bytes);
    while (cursor < end) {
        std::size_t child_end = 0;
        node.children.push_back(parse_version_node(data, cursor, child_end));
        // A child that does not move past cursor would repeat forever, so parsing stops there.
        if (child_end <= cursor) break;
        cursor = align4(child_end);
    }
    return node;
}

// Pairs of bytes are read as UTF-16 units, an odd last byte is dropped, and trailing NULs, which
// string values carry in their length, are cut.
std::wstring text_value(const std::string& bytes) {
    std::wstring text(bytes.size() / 2, L'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * 2);
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}

TEST_F(ProgramResources, VersionRecordHoldsExactlyTheIdentityInOneNeutralUnicodeTable) {
    const std::string data = resource(MAKEINTRESOURCEW(1), RT_VERSION);
    ASSERT_FALSE(data.empty());
    std::size_t end = 0;
    const VersionNode root = parse_version_node(data, 0, end);
    EXPECT_EQ(root.key, L"VS_VERSION_INFO");
    // The root's value is exactly one VS_FIXEDFILEINFO.
    ASSERT_EQ(root.value.size(), sizeof(VS_FIXEDFILEINFO));
    VS_FIXEDFILEINFO fixed;
    std::memcpy(&fixed, root.value.data(), sizeof fixed);
    EXPECT_EQ(fixed.dwSignature, 0xFEEF04BDu);
    // The high word is the major version and the low word the minor: 0x00010000 is 1.0, and with 0
    // in the LS word the whole version is 1.0.0.0.
    EXPECT_EQ(fixed.dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed.dwFileVersionLS, 0u);
    EXPECT_EQ(fixed.dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed.dwProductVersionLS, 0u);
    EXPECT_EQ(fixed.dwFileType, static_cast<DWORD>(VFT_APP));
    EXPECT_EQ(fixed.dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));

    std::map<std::wstring, const VersionNode*> blocks;
    // Keyed by name: a size of two with both names present leaves no third block name.
    for (const auto& child : root.children) blocks[child.key] = &child;
    ASSERT_EQ(blocks.size(), 2u);
    ASSERT_TRUE(blocks.contains(L"StringFileInfo"));
    ASSERT_TRUE(blocks.contains(L"VarFileInfo"));

    const VersionNode& strings = *blocks[L"StringFileInfo"];
    ASSERT_EQ(strings.children.size(), 1u) << "one string table";
    EXPECT_EQ(strings.children[0].key, L"000004b0") << "language neutral, Unicode code page";
    std::map<std::wstring, std::wstring> values;
    for (const auto& entry : strings.children[0].children) values[entry.key] = text_value(entry.value);
    // value() throws if the UTF-8 literal cannot be widened.
    const std::wstring product = win32::widen("Corvessa 万能文档转换").value();
    const std::map<std::wstring, std::wstring> expected{
        {L"CompanyName", L"Corvessa"},   {L"FileDescription", product},
        {L"FileVersion", L"1.0.0"},      {L"ProductName", product},
        {L"ProductVersion", L"1.0.0"},
    };
    // Comparing whole maps fails on a missing or an extra string as well as a wrong one.
    EXPECT_EQ(values, expected);

    const VersionNode& vars = *blocks[L"VarFileInfo"];
    ASSERT_EQ(vars.children.size(), 1u);
    EXPECT_EQ(vars.children[0].key, L"Translation");
    ASSERT_EQ(vars.children[0].value.size(), 4u);
    // Translation holds language and code page, matching the table's key: 0x0000 is neutral and
    // 1200 is 0x04b0, the code page in "000004b0".
    WORD translation[2];
    std::memcpy(translation, vars.children[0].value.data(), 4);
    EXPECT_EQ(translation[0], 0x0000);
    EXPECT_EQ(translation[1], 1200);
}

TEST_F(ProgramResources, ManifestAsksOnlyForCommonControls6) {
    const std::string manifest = resource(MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_FALSE(manifest.empty());
    EXPECT_NE(manifest.find(R"(name="Microsoft.Windows.Common-Controls")"), std::string::npos);
    EXPECT_NE(manifest.find(R"(version="6.0.0.0")"), std::string::npos);
    EXPECT_NE(manifest.find(R"(processorArchitecture="*")"), std::string::npos);
    // Equal first and last positions allow at most one such element.
    EXPECT_EQ(manifest.find("<dependentAssembly>"), manifest.rfind("<dependentAssembly>"))
        << "one dependency";
    // None of these may appear: no DPI setting, and no execution level or trust section.
    for (const char* absent : {"dpiAware", "dpiAwareness", "requestedExecutionLevel", "trustInfo"}) {
        EXPECT_EQ(manifest.find(absent), std::string::npos) << absent;
    }
}

// The headers are read from the file's bytes, not through the loader.
TEST(ProgramFile, IsBuiltForTheGuiSubsystem) {
    std::ifstream in(std::filesystem::path(program_path()), std::ios::binary);
    ASSERT_TRUE(in);
    const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GE(file.size(), sizeof(IMAGE_DOS_HEADER));
    IMAGE_DOS_HEADER dos;
    std::memcpy(&dos, file.data(), sizeof dos);
    ASSERT_EQ(dos.e_magic, IMAGE_DOS_SIGNATURE);
    // e_lfanew gives the NT headers' offset; the file must reach past their end before they are
    // copied out.
    ASSERT_GE(file.size(), static_cast<std::size_t>(dos.e_lfanew) + sizeof(IMAGE_NT_HEADERS64));
    IMAGE_NT_HEADERS64 nt;
    std::memcpy(&nt, file.data() + dos.e_lfanew, sizeof nt);
    ASSERT_EQ(nt.Signature, IMAGE_NT_SIGNATURE);
    // IMAGE_NT_HEADERS64 and AMD64 together check a 64-bit build; the GUI subsystem means no
    // console window is made at start.
    EXPECT_EQ(nt.FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
    EXPECT_EQ(nt.OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

}  // namespace
}  // namespace corvessa::test
