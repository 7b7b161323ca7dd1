// Windows path rules of the file-system facility, as plain text rules.
#include "main/facilities/windows_path.hpp"

#include <gtest/gtest.h>

namespace corvessa::winpath {
namespace {

TEST(WindowsPath, AcceptsTheFormsThatNameFilesOnDrivesAndShares) {
    struct Case {
        std::string_view path;
        std::string_view text;
    };
    const Case cases[] = {
        {R"(C:\Users\a\AppData)", R"(C:\Users\a\AppData)"},
        {R"(c:/Users/a/AppData/)", R"(C:\Users\a\AppData)"},
        {R"(C:\\Users\.\a\\AppData)", R"(C:\Users\a\AppData)"},
        {R"(C:\Users\a\x\..\AppData)", R"(C:\Users\a\AppData)"},
        {R"(C:\..\..\Users)", R"(C:\Users)"},  // never above the root
        {R"(C:\)", R"(C:\)"},
        {R"(\\server\share\folder\file.txt)", R"(\\server\share\folder\file.txt)"},
        {R"(//server/share/folder)", R"(\\server\share\folder)"},
        {R"(\\server\share\..\..\other)", R"(\\server\share\other)"},  // the share stays
        {R"(\\?\C:\Users\a)", R"(C:\Users\a)"},
        {R"(\\?\c:\)", R"(C:\)"},
        {R"(\\?\UNC\server\share\folder)", R"(\\server\share\folder)"},
        {"C:\\Users\\\xE5\xBC\xA0\xE4\xB8\x89", "C:\\Users\\\xE5\xBC\xA0\xE4\xB8\x89"},  // 张三
    };
    for (const auto& c : cases) {
        auto parsed = parse_absolute(c.path);
        // ASSERT stops at the first refused path and prints why it was refused.
        ASSERT_TRUE(parsed) << c.path << ": " << parsed.error();
        EXPECT_EQ(parsed->text(), c.text) << c.path;
    }
}

TEST(WindowsPath, RefusesWhatIsRelativeOrNamesSomethingElse) {
    for (std::string_view path : {
             "", "notes.txt", R"(Users\a)", R"(C:Users)", R"(C:)", R"(\Users\a)", "/home/a",
             R"(\\.\C:\Users)", R"(\\.\PhysicalDrive0)", R"(\??\C:\Users)",
             R"(\\?\Volume{01234567-89ab-cdef-0123-456789abcdef}\x)", R"(\\?\GLOBALROOT\Device)",
             R"(\\?\C:\Users\..\Windows)", R"(\\?\C:\Users\.\a)", R"(\\?\C:/Users)",
             R"(\\server)", R"(\\server\)", R"(\\?\UNC\server)",
             R"(C:\Users\a\file.txt:stream)", R"(C:\Users\a\file.txt::$DATA)",
             R"(C:\Users\a.)", R"(C:\Users\a \b)", R"(C:\Users\a\*.txt)", R"(C:\Users\a?)",
             R"(C:\Users\NUL)", R"(C:\Users\con.txt)", R"(C:\Users\COM1)", R"(C:\Users\lpt9.log)",
             "C:\\Users\\COM\xC2\xB9", R"(C:\Users\AUX .md)", "C:\\Users\\a\x01",
         }) {
        EXPECT_FALSE(parse_absolute(path)) << path;
    }
    // The length is given explicitly so the embedded NUL reaches the parser instead of ending the
    // string.
    EXPECT_FALSE(parse_absolute(std::string_view("C:\\a\0b", 6)));
    // Names that merely start like devices are files.
    for (std::string_view path : {R"(C:\Users\console)", R"(C:\Users\COM10)", R"(C:\Users\nullable)"}) {
        EXPECT_TRUE(parse_absolute(path)) << path;
    }
}

TEST(WindowsPath, WithinComparesNameByNameIgnoringCase) {
    const auto root = parse_absolute(R"(C:\Users\a\AppData\Roaming\app.corvessa.converter)").value();
    struct Case {
        std::string_view path;
        bool within;
    };
    // Within means the same drive or share with the root's names as a leading run of whole names,
    // compared after .. is resolved; a longer name sharing the root's text, the parent, another
    // drive and a share all fall outside.
    const Case cases[] = {
        {R"(C:\Users\a\AppData\Roaming\app.corvessa.converter)", true},
        {R"(c:\users\A\appdata\roaming\APP.CORVESSA.CONVERTER\notes)", true},
        {R"(\\?\C:\Users\a\AppData\Roaming\app.corvessa.converter\x)", true},
        {R"(C:\Users\a\AppData\Roaming\app.corvessa.converter\..\other)", false},
        {R"(C:\Users\a\AppData\Roaming\app.corvessa.converter-other)", false},
        {R"(C:\Users\a\AppData\Roaming)", false},
        {R"(D:\Users\a\AppData\Roaming\app.corvessa.converter)", false},
        {R"(\\server\share\Users\a\AppData\Roaming\app.corvessa.converter)", false},
    };
    for (const auto& c : cases) {
        // value() throws if a path is refused, so every case here must parse.
        EXPECT_EQ(is_within(parse_absolute(c.path).value(), root), c.within) << c.path;
    }
    // The comparison is the caller's: here one that knows only exact names.
    const auto exact = [](std::string_view a, std::string_view b) { return a == b; };
    // With exact names, USERS no longer matches Users, so the case-blind results above come from
    // the comparison used when none is passed.
    EXPECT_FALSE(is_within(parse_absolute(R"(C:\USERS\a\AppData\Roaming\app.corvessa.converter)").value(),
                           root, exact));
}

}  // namespace
}  // namespace corvessa::winpath
