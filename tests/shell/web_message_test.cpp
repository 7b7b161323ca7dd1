// The bridge's web-message transport (WebView2) without a window: call ids,
// answers, and which documents are answered or may be navigated to.
#include "main/bridge/web_message.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "main/bridge/bridge.hpp"

namespace corvessa {
namespace {

// The app's own origin, against which these tests check grants, message sources and navigation.
constexpr std::string_view kOrigin = "https://corvessa.localhost";

TEST(WebCallId, ReadsTheIdTheScriptPutsFirst) {
    struct Case {
        std::string_view message;
        std::optional<std::uint64_t> id;
    };
    // The id is read from the raw text: it must be the first key with no space before it, and a
    // non-negative integer without leading zeros no larger than 2^53−1, the largest integer a
    // JavaScript number holds exactly; the message must also go on to name a cmd.
    const Case cases[] = {
        {R"({"id":1,"cmd":"convert_file","args":{}})", 1},
        {R"({"id":9007199254740991,"cmd":"x"})", 9007199254740991ULL},  // largest safe integer
        {R"({"id":0,"cmd":"x"})", 0},
        {R"({"id":9007199254740992,"cmd":"x"})", std::nullopt},  // not a safe integer
        {R"({"id":12345678901234567,"cmd":"x"})", std::nullopt},
        {R"({"id":01,"cmd":"x"})", std::nullopt},  // not JSON
        {R"({"id":-1,"cmd":"x"})", std::nullopt},
        {R"({"id":1.5,"cmd":"x"})", std::nullopt},
        {R"({"id":"1","cmd":"x"})", std::nullopt},
        {R"({"id":1})", std::nullopt},  // nothing to call
        {R"({"id":)", std::nullopt},
        {R"({ "id":1,"cmd":"x"})", std::nullopt},
        {R"({"cmd":"x","id":1})", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(web_call_id(c.message), c.id) << c.message;
    }
}

TEST(WebAnswer, PutsTheIdFirstAndKeepsTheReply) {
    const std::string ok = encode_reply(Answer(Json{{"success", true}}));
    const std::string error = encode_reply(Answer(std::unexpected(std::string("Command x not found"))));
    // One success reply with id 7 and one error reply with id 0, so a zero id is carried as well.
    for (const auto& [reply, id] : {std::pair{ok, std::uint64_t{7}}, std::pair{error, std::uint64_t{0}}}) {
        const std::string answer = web_answer(id, reply);
        EXPECT_TRUE(answer.starts_with(R"({"id":)" + std::to_string(id) + ",")) << answer;
        Json parsed = Json::parse(answer);
        EXPECT_EQ(parsed["id"], id);
        // With id removed the rest equals the reply, so web_answer adds the id and nothing else.
        parsed.erase("id");
        EXPECT_EQ(parsed, Json::parse(reply));
    }
}

// A call goes through the bridge and back with its id: the page matches it.
TEST(WebAnswer, CarriesTheBridgesAnswerToTheCallWithTheSameId) {
    Bridge bridge(main_page_grant(kOrigin));
    const std::string call = R"({"id":42,"cmd":"no_such_command","args":{}})";
    const auto id = web_call_id(call);
    ASSERT_TRUE(id);
    std::string answer;
    // The test reads answer right after handle returns, so it relies on the reply to an unknown
    // command being given before then.
    bridge.handle({.window_label = "main", .origin = kOrigin}, call,
                  [&](std::string reply) { answer = web_answer(*id, reply); });
    const Json parsed = Json::parse(answer);
    EXPECT_EQ(parsed["id"], 42);
    EXPECT_EQ(parsed["ok"], false);
    EXPECT_EQ(parsed["error"], "Command no_such_command not found");
}

TEST(OriginOfUri, IsSchemeHostAndPortLowerCased) {
    struct Case {
        std::string_view uri;
        std::string_view origin;
    };
    // Default ports are dropped even when written with a leading zero, and user info is dropped,
    // so the host after @ is the one kept; a bad port or a URI with no host gives the empty
    // string.
    const Case cases[] = {
        {"https://corvessa.localhost/index.html", "https://corvessa.localhost"},
        {"HTTPS://Corvessa.LOCALHOST/assets/x.js?v=1#top", "https://corvessa.localhost"},
        {"https://corvessa.localhost:443/", "https://corvessa.localhost"},
        {"https://corvessa.localhost:0443/", "https://corvessa.localhost"},
        {"https://corvessa.localhost:8443/", "https://corvessa.localhost:8443"},
        {"http://localhost:5173/", "http://localhost:5173"},
        {"http://localhost:80/", "http://localhost"},
        {"https://user:pw@corvessa.localhost/", "https://corvessa.localhost"},
        {"https://corvessa.localhost@evil.example/", "https://evil.example"},
        {"https://corvessa.localhost.evil.example/", "https://corvessa.localhost.evil.example"},
        {"https://[::1]:8080/", "https://[::1]:8080"},
        {"https://corvessa.localhost:x/", ""},
        {"file:///C:/Users/a/doc.md", ""},
        {"about:blank", ""},
        {"data:text/html,hi", ""},
        {"", ""},
        {"//corvessa.localhost/", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(origin_of_uri(c.uri), c.origin) << c.uri;
    }
}

TEST(WebMessageSource, OnlyTheAppsOwnOriginIsAnswered) {
    // Scheme, host and port must all match kOrigin; only case is ignored.
    EXPECT_TRUE(answers_web_message("https://corvessa.localhost/index.html", kOrigin));
    EXPECT_TRUE(answers_web_message("https://CORVESSA.localhost/", kOrigin));
    for (std::string_view other : {"http://corvessa.localhost/", "https://corvessa.localhost:444/",
                                   "https://evil.example/", "https://corvessa.localhost.evil.example/",
                                   "https://corvessa.localhost@evil.example/", "about:blank",
                                   "file:///C:/page.html", ""}) {
        EXPECT_FALSE(answers_web_message(other, kOrigin)) << other;
    }
    // An empty expected origin matches nothing, not even the app's own page.
    EXPECT_FALSE(answers_web_message("https://corvessa.localhost/", ""));
}

TEST(Navigation, StaysOnTheAppsOriginAndSendsLinksToTheBrowser) {
    // Only pages on the app's own origin may be navigated to; others, local files included, are
    // refused.
    EXPECT_TRUE(allows_navigation("https://corvessa.localhost/index.html", kOrigin));
    EXPECT_FALSE(allows_navigation("https://example.com/", kOrigin));
    EXPECT_FALSE(allows_navigation("file:///C:/Users/a/dropped.docx", kOrigin));
    EXPECT_TRUE(opens_in_browser("https://example.com/help"));
    EXPECT_TRUE(opens_in_browser("HTTP://example.com/"));
    EXPECT_TRUE(opens_in_browser("mailto:someone@example.com"));
    // Only http or https with a host, and mailto, open in the browser; files, script, other
    // schemes, bare paths and data URIs do not.
    for (std::string_view never : {"file:///C:/Windows/System32/calc.exe", "javascript:alert(1)",
                                   "ms-settings:", "C:\\Windows\\notepad.exe", "https:", "data:,x"}) {
        EXPECT_FALSE(opens_in_browser(never)) << never;
    }
}

}  // namespace
}  // namespace corvessa
