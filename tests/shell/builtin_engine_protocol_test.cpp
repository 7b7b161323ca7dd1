// The engine page's protocol without a web view: the job it is handed, the
// answers it sends back, and what is refused.
#include "main/engine_host/builtin_engine_protocol.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "conversion/routes/pdf_reader.hpp"
#include "platform/base64.hpp"

namespace corvessa::engine_protocol {
namespace {

using Json = nlohmann::json;

TEST(EngineProtocol, Base64RoundTripsEveryByte) {
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<char>(i));
    }
    // Each length modulo three, so each padding form is read.
    for (const std::string& bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"), all,
                                     all.substr(1), all.substr(2)}) {
        const auto decoded = decode_base64(encode_base64(bytes));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, bytes);
    }
    // Padding is optional; anything outside the alphabet is refused.
    EXPECT_EQ(decode_base64("YWI").value_or("?"), "ab");
    for (std::string_view bad : {"YW I=", "YWI-", "YW\nI=", "Y=WI"}) {
        EXPECT_FALSE(decode_base64(bad).has_value()) << bad;
    }
}

// Checks that request_text turns an EngineJob into JSON whose options object holds only what was
// set. On the first pass that is from, to and standalone. Input and resource bytes are sent as
// base64 next to their name or path. Each filter is listed by its path.
TEST(EngineProtocol, RequestCarriesTheJobAndOnlyTheOptionsSet) {
    EngineJob job;
    job.from = "markdown";
    job.to = "html";
    job.standalone = true;
    // A non-ASCII file name and text show that the input name is passed through as UTF-8 text
    // while the content travels as base64.
    job.input = {"说明.md", "# 标题\n"};
    // The explicit length of 8 keeps every byte of this binary string, including its high and
    // control bytes, which must come back unchanged after decoding.
    job.resources = {{"img/a.png", std::string("\x89PNG\r\n\x1a\n", 8)}};
    job.filters = {{"f.lua", "return {}"}};
    const Json request = Json::parse(request_text(job));
    EXPECT_EQ(request["options"], (Json{{"from", "markdown"}, {"to", "html"}, {"standalone", true}}));
    EXPECT_EQ(request["input"]["name"], "说明.md");
    EXPECT_EQ(decode_base64(request["input"]["base64"].get<std::string>()).value(), job.input.bytes);
    ASSERT_EQ(request["resources"].size(), 1u);
    EXPECT_EQ(request["resources"][0]["path"], "img/a.png");
    EXPECT_EQ(decode_base64(request["resources"][0]["base64"].get<std::string>()).value(), job.resources[0].bytes);
    EXPECT_EQ(request["filters"][0]["path"], "f.lua");

    // Second pass: with standalone false, that key disappears from options. embed_resources and
    // extract_media then show up under their hyphenated keys, so options left false or empty are
    // left out rather than sent.
    job.standalone = false;
    job.embed_resources = true;
    job.extract_media = "media";
    EXPECT_EQ(Json::parse(request_text(job))["options"],
              (Json{{"from", "markdown"}, {"to", "html"}, {"embed-resources", true}, {"extract-media", "media"}}));
}

// Replies to the page follow one shape: {ok:true, value} or {ok:false, error}. job_value nests the
// request text as parsed JSON under job.request next to the numeric id, not as a quoted string.
// kStopValue becomes {stop:true}, and a refusal carries its text unchanged.
TEST(EngineProtocol, TakeAnswersAreTheBridgeReplyShape) {
    const Json job = Json::parse(ok_reply(job_value(7, R"({"options":{}})")));
    EXPECT_EQ(job, (Json{{"ok", true}, {"value", {{"job", {{"id", 7}, {"request", {{"options", Json::object()}}}}}}}}));
    EXPECT_EQ(Json::parse(ok_reply(kStopValue)), (Json{{"ok", true}, {"value", {{"stop", true}}}}));
    EXPECT_EQ(Json::parse(refusal_reply("Command x not allowed by ACL")),
              (Json{{"ok", false}, {"error", "Command x not allowed by ACL"}}));
}

// outcome_of reads an engine:done payload. It decodes output and each media item from base64,
// moves stderr into errors and copies success. A failed run with well-formed fields is still a
// value rather than an error, so its stderr reaches the caller.
TEST(EngineProtocol, DoneGivesTheOutputAndMedia) {
    const Json done = {{"id", 3},
                       {"success", true},
                       {"output", encode_base64("<p>x</p>")},
                       {"stderr", "[WARNING] y"},
                       {"media", Json::array({{{"path", "media/a.png"}, {"base64", encode_base64("PNG")}}})}};
    const auto outcome = outcome_of(done);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_TRUE(outcome->success);
    EXPECT_EQ(outcome->output, "<p>x</p>");
    EXPECT_EQ(outcome->errors, "[WARNING] y");
    ASSERT_EQ(outcome->media.size(), 1u);
    EXPECT_EQ(outcome->media[0].path, "media/a.png");
    EXPECT_EQ(outcome->media[0].bytes, "PNG");

    // This reply has no media key and is still accepted, so media is optional. A success of false
    // keeps errors filled from stderr.
    const auto failed = outcome_of({{"id", 3}, {"success", false}, {"output", ""}, {"stderr", "bad"}});
    ASSERT_TRUE(failed.has_value());
    EXPECT_FALSE(failed->success);
    EXPECT_EQ(failed->errors, "bad");
}

// Every row must give an error string. An error field with a message gives the prefix plus that
// message. Without a message, the error value is shown as dumped JSON, hence the quotes. Bad
// base64 in output or in any media item gives the base64 error. A missing or non-boolean success,
// a non-string output, or a reply that is not an object all give the unreadable-answer error.
TEST(EngineProtocol, MalformedOrFailedDoneIsRefused) {
    struct Case {
        Json done;
        std::string error;
    };
    const Case cases[] = {
        {{{"id", 1}, {"error", "load"}, {"message", "无法加载"}}, "内置转换引擎: 无法加载"},
        {{{"id", 1}, {"error", "crash"}}, "内置转换引擎: \"crash\""},
        {{{"id", 1}, {"success", true}, {"output", "***"}}, "内置转换引擎的结果不是有效的 base64"},
        {{{"id", 1}, {"success", true}, {"output", ""}, {"media", Json::array({{{"path", "m"}, {"base64", "%"}}})}},
         "内置转换引擎的结果不是有效的 base64"},
        {{{"id", 1}, {"output", encode_base64("x")}}, "内置转换引擎的回答无法读取"},
        {{{"id", 1}, {"success", "true"}, {"output", encode_base64("x")}}, "内置转换引擎的回答无法读取"},
        {{{"id", 1}, {"success", true}, {"output", 5}}, "内置转换引擎的回答无法读取"},
        {Json::array(), "内置转换引擎的回答无法读取"},
    };
    for (const auto& c : cases) {
        const auto outcome = outcome_of(c.done);
        ASSERT_FALSE(outcome.has_value()) << c.done.dump();
        EXPECT_EQ(outcome.error(), c.error) << c.done.dump();
    }
}

// parse_message turns page text into an EngineMessage. The command is copied whenever cmd is a
// string, even for refused commands like convert_file. The id is taken only from args.id of
// engine:done. A top-level id is ignored: the state row sends 4 and expects 0. engine:done is
// refused when args is missing, is not an object, or has an id that is not an integer. Text that
// is not a JSON object leaves the command empty.
TEST(EngineProtocol, MessagesAreReadStrictly) {
    using Kind = EngineMessage::Kind;
    struct Case {
        std::string_view text;
        Kind kind;
        std::string command;
        long long id;
    };
    const Case cases[] = {
        {R"({"cmd":"engine:take"})", Kind::take, "engine:take", 0},
        {R"({"id":4,"cmd":"engine:state","args":{"state":"ready"}})", Kind::state, "engine:state", 0},
        {R"({"cmd":"engine:done","args":{"id":12,"success":true,"output":""}})", Kind::done, "engine:done", 12},
        {R"({"cmd":"engine:done","args":{"id":"12"}})", Kind::refused, "engine:done", 0},
        {R"({"cmd":"engine:done","args":{"id":1.5}})", Kind::refused, "engine:done", 0},
        {R"({"cmd":"engine:done"})", Kind::refused, "engine:done", 0},
        {R"({"cmd":"engine:done","args":[1]})", Kind::refused, "engine:done", 0},
        {R"({"cmd":"convert_file","args":{}})", Kind::refused, "convert_file", 0},
        {R"({"cmd":5})", Kind::refused, "", 0},
        {R"(["engine:take"])", Kind::refused, "", 0},
        {"engine:take", Kind::refused, "", 0},
    };
    for (const auto& c : cases) {
        const EngineMessage message = parse_message(c.text);
        EXPECT_EQ(message.kind, c.kind) << c.text;
        EXPECT_EQ(message.command, c.command) << c.text;
        EXPECT_EQ(message.id, c.id) << c.text;
    }
    // The parsed args stay on the message, so later code can read fields such as success from
    // them.
    EXPECT_EQ(parse_message(R"({"cmd":"engine:done","args":{"id":2,"success":false}})").args["success"], false);
}

// The page's word on its engine: only a load or a finished load changes
// whether a job waits for it.
TEST(EngineProtocol, StateTellsWhetherTheEngineIsLoaded) {
    // loaded is true only for state "ready" and false only for "loading". It stays nullopt for
    // "failed", for a non-string state, for args that are missing or not an object, and for any
    // command other than engine:state.
    struct Case {
        std::string_view text;
        std::optional<bool> loaded;
    };
    const Case cases[] = {
        {R"({"cmd":"engine:state","args":{"state":"ready"}})", true},
        {R"({"cmd":"engine:state","args":{"state":"loading"}})", false},
        {R"({"cmd":"engine:state","args":{"state":"failed"}})", std::nullopt},
        {R"({"cmd":"engine:state","args":{"state":true}})", std::nullopt},
        {R"({"cmd":"engine:state","args":"ready"})", std::nullopt},
        {R"({"cmd":"engine:state"})", std::nullopt},
        {R"({"cmd":"engine:take","args":{"state":"ready"}})", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_message(c.text).loaded, c.loaded) << c.text;
    }
}

// idle_seconds reads optional text, where nullptr means unset. Only whole numbers from 1 through
// 3599 are taken. Unset, "0", a negative number, 3600 or more, and non-numeric text all fall back
// to 120.
TEST(EngineProtocol, IdleTimeIsTwoMinutesUnlessATestNamesAShorterOne) {
    const std::pair<const char*, unsigned> cases[] = {
        {nullptr, 120}, {"3", 3}, {"3599", 3599}, {"0", 120}, {"-5", 120}, {"3600", 120}, {"soon", 120},
    };
    for (const auto& [value, seconds] : cases) {
        EXPECT_EQ(idle_seconds(value), seconds) << (value != nullptr ? value : "unset");
    }
}

// A read_pdf job serializes to exactly three keys: kind "read-pdf", pictureFolder and input. input
// carries base64 but no name, and no conversion options are sent.
TEST(EngineProtocol, APdfJobCarriesOnlyTheBytesAndThePictureFolder) {
    EngineJob job;
    job.kind = EngineJob::Kind::read_pdf;
    job.picture_folder = "pdf-pictures";
    // The length of 11 keeps the embedded NUL and the byte after it. Built from a plain C string,
    // the input would end at the NUL.
    job.input = {"source.pdf", std::string("%PDF-1.7\n\0\xff", 11)};
    const Json request = Json::parse(request_text(job));
    EXPECT_EQ(request.size(), 3u);
    EXPECT_EQ(request["kind"], "read-pdf");
    EXPECT_EQ(request["pictureFolder"], "pdf-pictures");
    EXPECT_EQ(decode_base64(request["input"]["base64"].get<std::string>()).value(), job.input.bytes);
    EXPECT_FALSE(request["input"].contains("name"));
}

// A done reply with error "unreadable" is always refused, with text chosen by its reason.
// "no-text" maps to kPdfNoText and "password" to kPdfLocked. "damaged", an unknown reason and a
// null reason all map to kPdfDamaged.
TEST(EngineProtocol, AnUnreadablePdfIsToldByItsReasonInTheShellsOwnWords) {
    struct Case {
        Json reason;
        std::string_view text;
    };
    for (const Case& c : {Case{"no-text", kPdfNoText}, Case{"password", kPdfLocked}, Case{"damaged", kPdfDamaged},
                          Case{"unheard-of", kPdfDamaged}, Case{nullptr, kPdfDamaged}}) {
        // The page's own message is not what the user reads.
        const Json done = {{"id", 1}, {"success", false}, {"output", ""}, {"error", "unreadable"},
                           {"reason", c.reason}, {"message", "<b>anything</b>"}};
        const auto outcome = outcome_of(done);
        ASSERT_FALSE(outcome.has_value()) << c.reason;
        EXPECT_EQ(outcome.error(), c.text) << c.reason;
    }
}

// engine:progress is taken only with integer page and pages, as in page 12 of 98. Page 0, page 4
// of 3, a string page, a missing pages and missing args each give Kind::refused.
TEST(EngineProtocol, ProgressOfAPdfReadIsHeardWhenItIsSound) {
    const EngineMessage sound = parse_message(R"({"cmd":"engine:progress","args":{"id":4,"page":12,"pages":98}})");
    EXPECT_EQ(sound.kind, EngineMessage::Kind::progress);
    EXPECT_EQ(sound.page, 12);
    EXPECT_EQ(sound.pages, 98);
    for (const char* text : {R"({"cmd":"engine:progress","args":{"page":0,"pages":3}})",
                             R"({"cmd":"engine:progress","args":{"page":4,"pages":3}})",
                             R"({"cmd":"engine:progress","args":{"page":"1","pages":3}})",
                             R"({"cmd":"engine:progress","args":{"page":1}})",
                             R"({"cmd":"engine:progress"})"}) {
        EXPECT_EQ(parse_message(text).kind, EngineMessage::Kind::refused) << text;
    }
}

}  // namespace
}  // namespace corvessa::engine_protocol
