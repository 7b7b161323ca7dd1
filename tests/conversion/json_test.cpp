/*
 * Tests the JSON boundary of the convert_file command. decode_convert_request turns an argument
 * object into a request, or into an error text naming the first bad member. encode_convert_result
 * turns a result into an object with three members in a fixed order. The helpers make absolute
 * paths by the platform's rule so that valid cases pass the decoder's absolute-path check, and
 * parse_with_paths lets error cases be written as short JSON literals with placeholders.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "conversion/convert_json.hpp"

namespace corvessa {
namespace {

// An absolute path by this platform's rule ("/..." here, "C:\..." on Windows).
std::string absolute(const std::string& name) {
    // Going through u8string yields the path's bytes as UTF-8, which are then copied unchanged
    // into a plain string.
    const std::u8string text = std::filesystem::absolute(std::filesystem::path(name)).u8string();
    return {text.begin(), text.end()};
}

// JSON text with "@in" and "@out" standing for absolute paths.
Json parse_with_paths(std::string text) {
    // Each mark includes its quotes, so it is replaced by a whole JSON string value; dump()
    // supplies the quotes and any escaping a path needs. For example, "@in" becomes the quoted
    // absolute path of in.md.
    for (const auto& [mark, name] : {std::pair{"\"@in\"", "in.md"}, std::pair{"\"@out\"", "out.docx"}}) {
        // The search restarts from the beginning after each replace, because the replacement
        // shifts the offsets; each round removes one mark.
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
            text.replace(at, std::string_view(mark).size(), Json(absolute(name)).dump());
        }
    }
    return Json::parse(text);
}

// Members may arrive in any order, and an unknown member such as extra is not an error.
TEST(DecodeRequest, ReadsTheFourMembersAndIgnoresOthers) {
    Json args = Json::parse(R"({"to":"docx","extra":1,"from":"md"})");
    // A space in one path and non-ASCII text in the other must survive decoding byte for byte.
    args["output"] = absolute("o/文档.docx");
    args["input"] = absolute("i/a b.md");
    const auto request = decode_convert_request(args);
    ASSERT_TRUE(request.has_value()) << request.error();
    EXPECT_EQ(request->input, absolute("i/a b.md"));
    EXPECT_EQ(request->output, absolute("o/文档.docx"));
    EXPECT_EQ(request->from, "md");
    EXPECT_EQ(request->to, "docx");
}

// The expected string carries its length, so the comparison fails if the NUL ends the decoded path
// early.
TEST(DecodeRequest, KeepsANulByteInsteadOfCuttingTheText) {
    const std::string input = absolute("a") + std::string("\0b", 2);
    const auto request = decode_convert_request(
        Json{{"input", input}, {"output", absolute("o")}, {"from", "md"}, {"to", "html"}});
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->input, input);
}

// Members are checked in the order input, output, from, to, and the first failure wins. In the
// case with output 2.5 and no input, the missing input is named, not the number in output. A
// non-object argument gets a message with no member name.
TEST(DecodeRequest, NamesTheFirstBadMemberInDecodingOrder) {
    const std::string prefix = "invalid args `";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({})",
         "invalid args `input` for command `convert_file`: "
         "command convert_file missing required key input"},
        {R"({"input":"@in","from":"md","to":"pdf"})",
         "invalid args `output` for command `convert_file`: "
         "command convert_file missing required key output"},
        {R"({"input":"@in","output":"@out","to":"pdf"})",
         "invalid args `from` for command `convert_file`: "
         "command convert_file missing required key from"},
        {R"({"input":"@in","output":"@out","from":"md"})",
         "invalid args `to` for command `convert_file`: "
         "command convert_file missing required key to"},
        {R"({"input":1,"output":"@out","from":"md","to":"pdf"})",
         "invalid args `input` for command `convert_file`: expected a string, found a number"},
        {R"({"input":"@in","output":null,"from":"md","to":"pdf"})",
         "invalid args `output` for command `convert_file`: expected a string, found null"},
        {R"({"input":"@in","output":"@out","from":["md"],"to":"pdf"})",
         "invalid args `from` for command `convert_file`: expected a string, found an array"},
        {R"({"input":"@in","output":"@out","from":"md","to":{"k":"pdf"}})",
         "invalid args `to` for command `convert_file`: expected a string, found an object"},
        {R"({"input":"@in","output":"@out","from":"md","to":true})",
         "invalid args `to` for command `convert_file`: expected a string, found a boolean"},
        {R"({"output":2.5,"from":"md"})",
         "invalid args `input` for command `convert_file`: "
         "command convert_file missing required key input"},
        {R"(["a","b","md","pdf"])",
         "invalid args for command `convert_file`: expected an object, found an array"},
        {R"("a")", "invalid args for command `convert_file`: expected an object, found a string"},
        {R"(null)", "invalid args for command `convert_file`: expected an object, found null"},
    };
    for (const auto& [json, error] : cases) {
        const auto request = decode_convert_request(parse_with_paths(json));
        ASSERT_FALSE(request.has_value()) << json;
        EXPECT_EQ(request.error(), error) << json;
    }
}

// Only absolute paths pass: anything else could reach the converter as an
// option of its own or name a file relative to wherever it runs.
TEST(DecodeRequest, RefusesPathsThatAreNotAbsolute) {
    // Option-like texts, a lone dash, relative forms, the empty text, a drive-relative form, a
    // backslash-rooted form and a tilde that nothing expands are all refused.
    const std::vector<std::string> relative = {
        "--lua-filter=x.lua", "--version", "-o", "-", "in.md", "docs/in.md", "./in.md",
        "../in.md", "", "C:in.md", "\\in.md", "~/in.md",
    };
    for (const std::string& path : relative) {
        // Each bad path goes into each member while the other member stays valid, so the error
        // must name the member that holds the bad path.
        for (const std::string member : {"input", "output"}) {
            Json args{{"input", absolute("in.md")}, {"output", absolute("out.docx")}, {"from", "md"}, {"to", "docx"}};
            args[member] = path;
            const auto request = decode_convert_request(args);
            ASSERT_FALSE(request.has_value()) << member << ": " << path;
            EXPECT_EQ(request.error(),
                      "invalid args `" + member + "` for command `convert_file`: expected an absolute path")
                << path;
        }
    }
    // The input is named first when both are wrong.
    const auto both = decode_convert_request(
        Json{{"input", "--version"}, {"output", "--lua-filter=x.lua"}, {"from", "md"}, {"to", "docx"}});
    ASSERT_FALSE(both.has_value());
    EXPECT_EQ(both.error(), "invalid args `input` for command `convert_file`: expected an absolute path");

    // Absolute paths pass unchanged, whatever they look like after their root.
    for (const std::string& path : {absolute("in.md"), absolute("--version"), absolute("a b/文档 .md"),
                                    absolute("x") + "/../y.md"}) {
        const auto request = decode_convert_request(
            Json{{"input", path}, {"output", path}, {"from", "md"}, {"to", "docx"}});
        ASSERT_TRUE(request.has_value()) << path << ": " << request.error();
        EXPECT_EQ(request->input, path);
        EXPECT_EQ(request->output, path);
    }
}

// The expected text fixes the order success, message, output_path, so the encoder must keep that
// order rather than an alphabetical one.
TEST(EncodeResult, MembersInOrder) {
    EXPECT_EQ(encode_convert_result({true, "转换成功: /o/x.docx", "/o/x.docx"}).dump(),
              R"({"success":true,"message":"转换成功: /o/x.docx","output_path":"/o/x.docx"})");
    EXPECT_EQ(encode_convert_result({false, "转换失败: ", ""}).dump(),
              R"({"success":false,"message":"转换失败: ","output_path":""})");
}

// A byte that is not valid UTF-8 must not make dump fail. It comes out as the bytes shown in the
// expected text, and the rest of the message is kept as is.
TEST(EncodeResult, InvalidUtf8NeverMakesTheAnswerUnserialisable) {
    const Json json = encode_convert_result({false, "bad \xFF byte", ""});
    EXPECT_EQ(json.dump(), R"({"success":false,"message":"bad )"
                           "\xEF\xBF\xBD"
                           R"( byte","output_path":""})");
}

}  // namespace
}  // namespace corvessa
