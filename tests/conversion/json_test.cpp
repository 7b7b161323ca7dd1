#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conversion/convert_json.hpp"

namespace corvessa {
namespace {

TEST(DecodeRequest, ReadsTheFourMembersAndIgnoresOthers) {
    const Json args = Json::parse(
        R"({"to":"docx","extra":1,"from":"md","output":"/o/文档.docx","input":"/i/a b.md"})");
    const auto request = decode_convert_request(args);
    ASSERT_TRUE(request.has_value()) << request.error();
    EXPECT_EQ(request->input, "/i/a b.md");
    EXPECT_EQ(request->output, "/o/文档.docx");
    EXPECT_EQ(request->from, "md");
    EXPECT_EQ(request->to, "docx");
}

TEST(DecodeRequest, KeepsANulByteInsteadOfCuttingTheText) {
    const auto request = decode_convert_request(
        Json::parse(R"({"input":"a\u0000b","output":"o","from":"md","to":"html"})"));
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->input, std::string("a\0b", 3));
}

TEST(DecodeRequest, NamesTheFirstBadMemberInDecodingOrder) {
    const std::string prefix = "invalid args `";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({})",
         "invalid args `input` for command `convert_file`: "
         "command convert_file missing required key input"},
        {R"({"input":"a","from":"md","to":"pdf"})",
         "invalid args `output` for command `convert_file`: "
         "command convert_file missing required key output"},
        {R"({"input":"a","output":"b","to":"pdf"})",
         "invalid args `from` for command `convert_file`: "
         "command convert_file missing required key from"},
        {R"({"input":"a","output":"b","from":"md"})",
         "invalid args `to` for command `convert_file`: "
         "command convert_file missing required key to"},
        {R"({"input":1,"output":"b","from":"md","to":"pdf"})",
         "invalid args `input` for command `convert_file`: expected a string, found a number"},
        {R"({"input":"a","output":null,"from":"md","to":"pdf"})",
         "invalid args `output` for command `convert_file`: expected a string, found null"},
        {R"({"input":"a","output":"b","from":["md"],"to":"pdf"})",
         "invalid args `from` for command `convert_file`: expected a string, found an array"},
        {R"({"input":"a","output":"b","from":"md","to":{"k":"pdf"}})",
         "invalid args `to` for command `convert_file`: expected a string, found an object"},
        {R"({"input":"a","output":"b","from":"md","to":true})",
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
        const auto request = decode_convert_request(Json::parse(json));
        ASSERT_FALSE(request.has_value()) << json;
        EXPECT_EQ(request.error(), error) << json;
    }
}

TEST(EncodeResult, MembersInOrder) {
    EXPECT_EQ(encode_convert_result({true, "转换成功: /o/x.docx", "/o/x.docx"}).dump(),
              R"({"success":true,"message":"转换成功: /o/x.docx","output_path":"/o/x.docx"})");
    EXPECT_EQ(encode_convert_result({false, "转换失败: ", ""}).dump(),
              R"({"success":false,"message":"转换失败: ","output_path":""})");
}

TEST(EncodeResult, InvalidUtf8NeverMakesTheAnswerUnserialisable) {
    const Json json = encode_convert_result({false, "bad \xFF byte", ""});
    EXPECT_EQ(json.dump(), R"({"success":false,"message":"bad )"
                           "\xEF\xBF\xBD"
                           R"( byte","output_path":""})");
}

}  // namespace
}  // namespace corvessa
