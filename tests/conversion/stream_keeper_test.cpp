/*
 * Checks StreamKeeper, which collects a stream fed in pieces and, past its byte limit, keeps
 * limit/2 bytes from the start and the rest of the limit from the end. Between them sits
 * omission_mark(n), where n counts every byte left out, and a newline goes before the mark unless
 * the kept start is empty or already ends in one. A UTF-8 character cut at either edge is dropped
 * whole and counted. Every expectation must hold however the text is split into pieces.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "conversion/process/stream_keeper.hpp"

namespace corvessa {
namespace {

// Feeds text in pieces of chunk bytes, the last possibly shorter. The keeper is taken by value, so
// each call starts from the one passed in.
std::string kept(StreamKeeper keeper, const std::string& text, std::size_t chunk) {
    for (std::size_t at = 0; at < text.size(); at += chunk) {
        keeper.add(std::string_view(text).substr(at, chunk));
    }
    return keeper.take();
}

TEST(StreamKeeper, KeepsStartAndEndAroundAMark) {
    struct Case {
        std::size_t limit;
        std::string text;
        std::string expected;
    };
    const std::string ni = "你";  // three bytes
    // Worked case for limit 11 on the 27-byte text: the start keeps 11/2 = 5 bytes "abc\nd", the
    // end keeps 6 bytes "uvwxyz", and 27 - 11 = 16 bytes are counted in the mark.
    const std::vector<Case> cases = {
        {10, "0123456789", "0123456789"},
        {10, "", ""},
        {10, "0123456789A", "01234\n" + omission_mark(1) + "6789A"},
        {11, "abc\ndefghijklmnopqrstuvwxyz", "abc\nd\n" + omission_mark(16) + "uvwxyz"},
        {8, "abc\n" + std::string(20, '.') + "wxyz", "abc\n" + omission_mark(20) + "wxyz"},
        {0, "anything", omission_mark(8)},
        // A character cut at either edge is left out whole, and counted.
        {10, "abc" + ni + "----" + ni + "xyz", "abc\n" + omission_mark(10) + "xyz"},
        {10, "abcd" + ni + "--" + ni + "wxyz", "abcd\n" + omission_mark(8) + "wxyz"},
        {8, "ab" + ni + "---" + ni + "yz", "ab\n" + omission_mark(9) + "yz"},
        {12, "ab" + ni + "-----" + ni + "z", "ab" + ni + "-\n" + omission_mark(2) + "--" + ni + "z"},
        // Bytes that are not UTF-8 are not taken for cut characters.
        {4, "\xff\xfe" "0123" "\xfd\xfc", "\xff\xfe\n" + omission_mark(4) + "\xfd\xfc"},
    };
    for (const auto& c : cases) {
        for (const std::size_t chunk : {1, 3, 7, 1000}) {
            EXPECT_EQ(kept(StreamKeeper::bounded(c.limit), c.text, chunk), c.expected)
                << "limit " << c.limit << ", chunk " << chunk << ", text " << c.text;
        }
    }
}

TEST(StreamKeeper, AnyChunkingKeepsTheSameBytes) {
    std::mt19937 random(7);
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
    const std::size_t limit = 1001;
    // With limit 1001 the start keeps 500 bytes and the end 501. The text is ASCII, so no
    // character is cut, and pieces of 0 to 2002 bytes from a fixed seed include empty pieces and
    // pieces larger than the limit.
    const std::size_t head = limit / 2;
    const std::string expected = text.substr(0, head) + "\n" + omission_mark(text.size() - limit) +
                                 text.substr(text.size() - (limit - head));
    for (int round = 0; round < 50; ++round) {
        StreamKeeper keeper = StreamKeeper::bounded(limit);
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 2 * limit)(random);
            keeper.add(std::string_view(text).substr(at, size));
            at += size;
        }
        ASSERT_EQ(keeper.take(), expected) << "round " << round;
    }
}

TEST(StreamKeeper, EverythingOrNothing) {
    const std::string text(100000, 'x');
    EXPECT_EQ(kept(StreamKeeper::everything(), text, 999), text);
    EXPECT_EQ(kept(StreamKeeper::bounded(SIZE_MAX), text, 999), text);
    // nothing() gives an empty string with no mark, unlike bounded(0), which yields the mark
    // alone.
    EXPECT_EQ(kept(StreamKeeper::nothing(), text, 999), "");
}

}  // namespace
}  // namespace corvessa
