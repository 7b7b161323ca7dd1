#include "conversion/text/terminal_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvessa {
namespace {

TEST(SettleCarriageReturns, KeepsWhatATerminalShows) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain\nlines\n", "plain\nlines\n"},
        {"no line end", "no line end"},
        // Windows line ends are line ends, kept as they are.
        {"one\r\ntwo\r\n", "one\r\ntwo\r\n"},
        {"mixed\r\nends\n", "mixed\r\nends\n"},
        // A redrawn progress bar leaves its last state; padding goes with it.
        {"[>    ] 0%\r[==>  ] 50%\r[=====] 100%\rPrinting pages (2/2)      \nnext\n",
         "Printing pages (2/2)\nnext\n"},
        {"[>    ] \rDone      \r\n", "Done\r\n"},
        {"a\rb\rc", "c"},
        // A CR at a line's end moves the cursor and hides nothing.
        {"kept\r", "kept"},
        {"kept\r\r\n", "kept\r\n"},
        {"\r\n\r\n", "\r\n\r\n"},
        {"lead\r  indented text  \n", "  indented text\n"},
        // Blanks are only dropped where a redraw padded them.
        {"trailing blanks  \n", "trailing blanks  \n"},
        {"转换\r错误: 文档\n", "错误: 文档\n"},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(settle_carriage_returns(text), shown) << testing::PrintToString(text);
    }
}

}  // namespace
}  // namespace corvessa
