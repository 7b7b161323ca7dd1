// The bridge without a window: routing, grants, refusal texts, message checks.
#include "main/bridge/bridge.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../common/unused_helpers.hpp"
#include "main/app.hpp"
#include "main/bridge/bridge_scripts.hpp"
#include "main/facilities/core_facility.hpp"
#include "main/facilities/dialogs.hpp"

namespace corvessa {
namespace {

// Runs work at once, on the calling thread.
class InlineExecutor final : public Executor {
public:
    // Counts calls, so a test can check that a command went through the executor; the answer is
    // delivered before run returns, so replies arrive synchronously inside handle.
    void run(std::move_only_function<Answer()> work,
             std::move_only_function<void(Answer)> on_main) override {
        ++runs;
        on_main(work());
    }
    int runs = 0;
};

// Records what the dialogs were asked and answers a fixed path.
class FakeDialogs final : public NativeDialogs {
public:
    // Keeps a reference to the test's log, so the log must outlive these dialogs.
    explicit FakeDialogs(std::vector<std::string>& log) : log_(log) {}
    // Logs only the number of filters and always answers one fixed path, as if the user had picked
    // it.
    void open_file(FileDialogOptions options, AnswerFn done) override {
        log_.push_back("open " + std::to_string(options.filters.size()));
        done(Json("/tmp/in.md"));
    }
    // Answers null, which is what a cancelled save looks like to the page.
    void save_file(FileDialogOptions options, AnswerFn done) override {
        log_.push_back("save " + options.default_path.value_or(""));
        done(Json(nullptr));
    }
    void message(MessageOptions options, AnswerFn done) override {
        log_.push_back("message " + options.message);
        done(Json(nullptr));
    }

private:
    std::vector<std::string>& log_;
};

// Records what it was asked to open; fails when told to.
class FakeOpener final : public OutputOpener {
public:
    // Each request is recorded before the outcome is decided, so an open that fails still appears
    // in opened.
    void open_file(const std::string& path, Done done) override { done(record("file " + path)); }
    void show_in_folder(const std::string& path, Done done) override { done(record("folder " + path)); }
    std::vector<std::string> opened;
    // Once set, every later open fails with this text, which lets a test see how opener errors
    // reach the page.
    std::optional<std::string> failure;

private:
    std::expected<void, std::string> record(std::string what) {
        opened.push_back(std::move(what));
        if (failure) {
            return std::unexpected(*failure);
        }
        return {};
    }
};

// Holds each job until the test runs it, as a busy worker would.
class HeldExecutor final : public Executor {
public:
    // Queues the work together with its main-thread continuation; nothing runs until run_next, so
    // a test can send other messages between a conversion starting and its answer.
    void run(std::move_only_function<Answer()> work,
             std::move_only_function<void(Answer)> on_main) override {
        jobs.push_back({std::move(work), std::move(on_main)});
    }
    // Takes the oldest job and removes it before running it, so jobs queued while it runs stay in
    // the queue for a later call.
    void run_next() {
        ASSERT_FALSE(jobs.empty());
        auto job = std::move(jobs.front());
        jobs.erase(jobs.begin());
        job.second(job.first());
    }
    std::vector<std::pair<std::move_only_function<Answer()>, std::move_only_function<void(Answer)>>>
        jobs;
};

// Fixed answers; the inner size shows up in core:window_inner_size replies as width 600 and height
// 834.
class FakeWindow final : public WindowQueries {
public:
    std::string window_title() const override { return "T"; }
    std::pair<int, int> window_inner_size() const override { return {600, 834}; }
};

// The one caller the main-page grant accepts: the window labelled "main" at the app origin.
constexpr CallContext kMain{.window_label = "main", .origin = kAppOrigin};

class BridgeTest : public ::testing::Test {
protected:
    // The grant is fixed when the bridge is built, and the facilities and command handler are
    // added afterwards. The converter lambda records each request and reports success without
    // converting anything. bridge_ is declared last, so log_, window_, executor_, control_ and
    // opener_, which it refers to, are constructed before it and destroyed after it.
    BridgeTest() : bridge_(main_page_grant(kAppOrigin)) {
        bridge_.add_facility(std::make_unique<DialogFacility>(std::make_unique<FakeDialogs>(log_)));
        bridge_.add_facility(std::make_unique<CoreFacility>(kAppIdentity, window_));
        bridge_.set_command_handler(
            std::make_unique<ConvertCommand>(executor_, control_, opener_, [this](ConvertRequest request, const ConvertContext&) {
                converted_.push_back(request);
                return ConvertResult{.success = true,
                                     .message = "转换成功: " + request.output,
                                     .output_path = request.output};
            }));
    }

    // The decoded reply of one message; fails the test when it never settles.
    Json send(std::string_view message, const CallContext& caller = kMain) {
        // reply stays empty if the bridge never calls back, and the count requires exactly one
        // answer per message, so a second reply fails the test as well.
        std::optional<std::string> reply;
        int replies = 0;
        bridge_.handle(caller, message, [&](std::string text) {
            ++replies;
            reply = std::move(text);
        });
        EXPECT_EQ(replies, 1);
        if (!reply) {
            return nullptr;
        }
        return Json::parse(*reply);
    }

    // Serialises the message to text first, so the bridge parses it the same way it parses what a
    // page sends.
    Json call(const Json& message, const CallContext& caller = kMain) {
        return send(message.dump(), caller);
    }

    // Builds {"cmd": cmd, "args": args}; args defaults to an empty object.
    static Json message(std::string_view cmd, Json args = Json::object()) {
        Json m = Json::object();
        m["cmd"] = cmd;
        m["args"] = std::move(args);
        return m;
    }

    // Json(text).dump() escapes the text as a JSON string, so an error containing quotes still
    // parses; error("x") gives {"ok":false,"error":"x"}.
    static Json error(std::string_view text) {
        return Json::parse(R"({"ok":false,"error":)" + Json(text).dump() + "}");
    }

    std::vector<std::string> log_;
    FakeWindow window_;
    InlineExecutor executor_;
    ConversionControl control_;
    FakeOpener opener_;
    std::vector<ConvertRequest> converted_;
    Bridge bridge_;
};

// Builds valid convert_file arguments, which tests then break by erasing or retyping members.
Json request(const char* input, const char* output, const char* from, const char* to) {
    Json args = Json::object();
    args["input"] = input;
    args["output"] = output;
    args["from"] = from;
    args["to"] = to;
    return args;
}

// With InlineExecutor both the work and its answer finish inside handle, so the reply and the
// recorded request are ready when call returns; runs equal to 1 shows the conversion went through
// the executor.
TEST_F(BridgeTest, ConvertFileRunsOnTheExecutorAndAnswersItsResult) {
    Json reply = call(message("convert_file", request("/a.md", "/a.docx", "md", "docx")));
    EXPECT_EQ(
        reply.dump(),
        R"({"ok":true,"value":{"success":true,"message":"转换成功: /a.docx","output_path":"/a.docx"}})");
    ASSERT_EQ(converted_.size(), 1u);
    EXPECT_EQ(converted_[0].input, "/a.md");
    EXPECT_EQ(converted_[0].to, "docx");
    EXPECT_EQ(executor_.runs, 1);
}

// Command names must match exactly: a prefix, a suffix or an empty name each get the not-found
// text, and nothing is converted.
TEST_F(BridgeTest, UnknownCommandIsNotFound) {
    EXPECT_EQ(call(message("convert")), error("Command convert not found"));
    EXPECT_EQ(call(message("convert_file2")), error("Command convert_file2 not found"));
    EXPECT_EQ(call(message("")), error("Command  not found"));
    EXPECT_TRUE(converted_.empty());
}

// The open dialog logs "1" because one filter was passed; all of these operations are on the
// main-page grant.
TEST_F(BridgeTest, GrantedFacilityOperationsRun) {
    Json open =
        Json::parse(R"({"multiple":false,"filters":[{"name":"文档","extensions":["md","docx"]}]})");
    EXPECT_EQ(call(message("dialog:open", open)).dump(), R"({"ok":true,"value":"/tmp/in.md"})");
    Json save = Json::parse(
        R"({"defaultPath":"/tmp/in.docx","filters":[{"name":"输出文件","extensions":["docx"]}]})");
    EXPECT_EQ(call(message("dialog:save", save)).dump(), R"({"ok":true,"value":null})");
    EXPECT_EQ(call(message("dialog:message", Json::parse(R"({"message":"hi"})"))).dump(),
              R"({"ok":true,"value":null})");
    EXPECT_EQ(log_, (std::vector<std::string>{"open 1", "save /tmp/in.docx", "message hi"}));
    EXPECT_EQ(call(message("core:app_name")).dump(),
              R"({"ok":true,"value":"Corvessa 万能文档转换"})");
    EXPECT_EQ(call(message("core:window_inner_size")).dump(),
              R"({"ok":true,"value":{"width":600,"height":834}})");
}

// The refusal comes before the facility is reached, so no dialog is logged, and an operation name
// left empty after "dialog:" is refused the same way.
TEST_F(BridgeTest, UngrantedFacilityOperationsAreRefused) {
    EXPECT_EQ(call(message("fs:write_file", Json::parse(R"({"path":"/tmp/x"})"))),
              error("Command fs:write_file not allowed by ACL"));
    EXPECT_EQ(call(message("fs:remove")), error("Command fs:remove not allowed by ACL"));
    EXPECT_EQ(call(message("shell:execute")), error("Command shell:execute not allowed by ACL"));
    EXPECT_EQ(call(message("dialog:")), error("Command dialog: not allowed by ACL"));
    EXPECT_TRUE(log_.empty());
}

// The origin must match exactly: another site, a longer host that begins with the app origin, and
// an empty origin are all refused, and so is convert_file, which the grant list does not name.
TEST_F(BridgeTest, CallsFromAnotherOriginGetNoGrant) {
    const CallContext remote{.window_label = "main", .origin = "https://example.com"};
    EXPECT_EQ(call(message("dialog:open"), remote),
              error("Command dialog:open not allowed by ACL"));
    EXPECT_EQ(call(message("convert_file", request("/a.md", "/a.docx", "md", "docx")), remote),
              error("Command convert_file not allowed by ACL"));
    const CallContext lookalike{.window_label = "main", .origin = "corvessa://app.evil"};
    EXPECT_EQ(call(message("dialog:message", Json::parse(R"({"message":"x"})")), lookalike),
              error("Command dialog:message not allowed by ACL"));
    const CallContext no_origin{.window_label = "main", .origin = ""};
    EXPECT_EQ(call(message("core:app_name"), no_origin),
              error("Command core:app_name not allowed by ACL"));
    EXPECT_TRUE(log_.empty());
    EXPECT_TRUE(converted_.empty());
}

// A window label other than "main" is refused in the same way, even at the app origin.
TEST_F(BridgeTest, CallsFromAnotherWindowGetNoGrant) {
    const CallContext other{.window_label = "other", .origin = kAppOrigin};
    EXPECT_EQ(call(message("dialog:save"), other), error("Command dialog:save not allowed by ACL"));
    EXPECT_EQ(call(message("convert_file", request("/a.md", "/a.docx", "md", "docx")), other),
              error("Command convert_file not allowed by ACL"));
    EXPECT_TRUE(converted_.empty());
}

// For each position, the earlier members get other valid values and that member and all later ones
// are erased, so the error names the first absent member in the order input, output, from, to;
// with missing = 2, input and output are "/x", from and to are gone, and the error names from.
TEST_F(BridgeTest, ConvertFileArgumentErrorsNameTheFirstBadMember) {
    const char* members[] = {"input", "output", "from", "to"};
    for (int missing = 0; missing < 4; ++missing) {
        Json args = request("/a.md", "/a.docx", "md", "docx");
        for (int earlier = 0; earlier < missing; ++earlier) {
            args[members[earlier]] = earlier < 2 ? "/x" : "x";  // paths must be absolute
        }
        for (int i = missing; i < 4; ++i) {
            args.erase(members[i]);
        }
        const std::string name = members[missing];
        EXPECT_EQ(call(message("convert_file", args)),
                  error("invalid args `" + name +
                        "` for command `convert_file`: command convert_file missing required key " +
                        name));
    }
    // Type errors name the member and the JSON type that was found instead of a string.
    Json number = request("/a.md", "/a.docx", "md", "docx");
    number["output"] = 7;
    EXPECT_EQ(
        call(message("convert_file", number)),
        error(
            "invalid args `output` for command `convert_file`: expected a string, found a number"));
    Json null_to = request("/a.md", "/a.docx", "md", "docx");
    null_to["to"] = nullptr;
    EXPECT_EQ(call(message("convert_file", null_to)),
              error("invalid args `to` for command `convert_file`: expected a string, found null"));
    // No args at all reads as an empty record.
    EXPECT_EQ(send(R"({"cmd":"convert_file"})"),
              error("invalid args `input` for command `convert_file`: command convert_file missing "
                    "required key input"));
    EXPECT_TRUE(converted_.empty());
}

// An unknown member does not fail argument parsing; the command still runs.
TEST_F(BridgeTest, ExtraMembersAreIgnored) {
    Json args = request("/a.md", "/a.docx", "md", "docx");
    args["extra"] = Json::array();
    EXPECT_TRUE(call(message("convert_file", args))["ok"].get<bool>());
}

// Every malformed message still gets exactly one reply, and the texts tell apart unparsable text,
// a top-level value that is not an object, and a cmd that is missing or not a string; the
// truncated message last is a parse failure.
TEST_F(BridgeTest, MalformedMessagesGetClearErrors) {
    EXPECT_EQ(send("not json"), error("malformed bridge message: not JSON"));
    EXPECT_EQ(send(""), error("malformed bridge message: not JSON"));
    EXPECT_EQ(send("[1,2]"), error("malformed bridge message: not an object"));
    EXPECT_EQ(send("\"convert_file\""), error("malformed bridge message: not an object"));
    EXPECT_EQ(send(R"({"cmd":7})"), error("malformed bridge message: cmd is not a string"));
    EXPECT_EQ(send(R"({"args":{}})"), error("malformed bridge message: cmd is not a string"));
    EXPECT_EQ(send(R"({"cmd":"convert_file","args":)"),
              error("malformed bridge message: not JSON"));
    EXPECT_TRUE(converted_.empty());
}

// Two million opening brackets and two million closing ones, about 4 MiB, must be refused with a
// reply naming the 256-level limit rather than bringing the process down.
TEST_F(BridgeTest, DeeplyNestedMessagesAreRefusedWithoutCrashing) {
    std::string deep = R"({"cmd":"convert_file","args":)";
    deep.append(2 * 1024 * 1024, '[');
    deep.append(2 * 1024 * 1024, ']');
    deep += "}";
    Json reply = send(deep);
    EXPECT_EQ(reply, error("malformed bridge message: nested deeper than 256 levels"));
    // Brackets inside strings do not count; moderate nesting passes.
    Json args = request("/[[[[", "/{{{{", "md", "docx");
    // 100 nested arrays inside args stay well within 256 levels, even counting the levels of the
    // message object and args.
    Json nested = Json::array();
    for (int i = 0; i < 100; ++i) {
        nested = Json::array({nested});
    }
    args["extra"] = nested;
    EXPECT_TRUE(call(message("convert_file", args))["ok"].get<bool>());
    // A quote and brackets inside the cmd string leave the depth count alone, so the message
    // parses and the command is merely unknown.
    EXPECT_EQ(send(R"({"cmd":"x\"[[[","args":{}})"), error("Command x\"[[[ not found"));
    // Only the moderately nested message was converted.
    EXPECT_EQ(converted_.size(), 1u);
}

// One byte past kMaxMessageBytes is refused; rfind at position 0 only checks that the error text
// starts with the given phrase.
TEST_F(BridgeTest, OversizedMessagesAreRefusedButLargePathsPass) {
    const std::string big(kMaxMessageBytes + 1, ' ');
    Json reply = send(big);
    EXPECT_FALSE(reply["ok"].get<bool>());
    EXPECT_EQ(reply["error"].get<std::string>().rfind("bridge message too large", 0), 0u);

    // A 1 MiB path still reaches the command, which answers for itself.
    std::string path(1, '/');
    // A path of just over 1 MiB keeps the whole message under the size limit.
    path.append(1024 * 1024, 'a').append(".md");
    Json ok = call(message("convert_file", request(path.c_str(), "/o.docx", "md", "docx")));
    EXPECT_TRUE(ok["ok"].get<bool>());
    ASSERT_EQ(converted_.size(), 1u);
    EXPECT_EQ(converted_[0].input, path);
}

TEST_F(BridgeTest, MessagesWithManyDistinctMembersAreAnswered) {
    // Half a million members in 8 MiB: an insertion-ordered object looks each
    // key up linearly while parsing, which took minutes; a sorted one, a second.
    std::string message = R"({"cmd":"convert_file","args":{)";
    // Appends "kN":0 members until the message is within 200 bytes of the limit, which leaves room
    // for the four real members and the closing braces.
    for (std::size_t i = 0; message.size() < kMaxMessageBytes - 200; ++i) {
        message += "\"k" + std::to_string(i) + "\":0,";
    }
    // The real members come after all the filler keys and in reverse order.
    message += R"("to":"docx","from":"md","output":"/o.docx","input":"/i.md"}})";
    // Confirms the finished message still fits, so the test exercises parsing and not the size
    // refusal.
    ASSERT_LE(message.size(), kMaxMessageBytes);
    EXPECT_EQ(send(message).dump(),
              R"({"ok":true,"value":{"success":true,"message":"转换成功: /o.docx","output_path":"/o.docx"}})");
    ASSERT_EQ(converted_.size(), 1u);
    EXPECT_EQ(converted_[0].input, "/i.md");
    EXPECT_EQ(converted_[0].from, "md");
}

// Facility argument errors use a shorter form than command argument errors: they name the member
// and the expected type, without the command.
TEST_F(BridgeTest, FacilityArgumentErrorsAreClear) {
    Json reply = call(message("dialog:open", Json::parse(R"({"filters":"md"})")));
    EXPECT_EQ(reply, error("invalid args: `filters` must be an array"));
    reply = call(message("dialog:message", Json::parse(R"({"title":"x"})")));
    EXPECT_EQ(reply, error("invalid args: `message` must be a string"));
}

// The invalid byte 0xFF is replaced by U+FFFD, written EF BF BD, so the reply stays valid UTF-8
// and valid JSON.
TEST_F(BridgeTest, RepliesWithInvalidUtf8StayValidJson) {
    EXPECT_EQ(encode_reply(std::unexpected(std::string("bad \xff byte"))),
              "{\"ok\":false,\"error\":\"bad \xef\xbf\xbd byte\"}");
}

// The three-argument ConvertCommand uses the real converter. "MD" in upper case is not a supported
// key, so the command itself succeeds (ok true) and reports a failed conversion with an empty
// output_path.
TEST(ConvertCommand, RealConverterIsReachedThroughTheBridge) {
    // Unsupported keys answer without starting anything: the real command, no converter needed.
    InlineExecutor executor;
    Bridge bridge(main_page_grant(kAppOrigin));
    ConversionControl control;
    FakeOpener opener;
    bridge.set_command_handler(std::make_unique<ConvertCommand>(executor, control, opener));
    std::string reply;
    bridge.handle(
        kMain,
        R"({"cmd":"convert_file","args":{"input":"/a","output":"/b","from":"MD","to":"docx"}})",
        [&](std::string text) { reply = std::move(text); });
    EXPECT_EQ(
        reply,
        R"({"ok":true,"value":{"success":false,"message":"不支持的格式: MD -> docx","output_path":""}})");
}

// One conversion from the main page succeeds first, so an output is remembered; then every listed
// command is refused for every outside caller, nothing is opened, and no second conversion
// happens.
TEST_F(BridgeTest, StopAndOpenCommandsAreRefusedLikeConvertFile) {
    const CallContext callers[] = {
        {.window_label = "main", .origin = "https://example.com"},
        {.window_label = "main", .origin = "corvessa://app.evil"},
        {.window_label = "main", .origin = ""},
        {.window_label = "other", .origin = kAppOrigin},
    };
    ASSERT_TRUE(call(message("convert_file", request("/a.md", "/a.docx", "md", "docx")))["ok"]);
    for (const auto& caller : callers) {
        for (const char* command :
             {"cancel_conversion", "engine_preparing", "open_output_file", "open_output_folder",
              "running_conversion", "await_conversion"}) {
            EXPECT_EQ(call(message(command), caller),
                      error("Command " + std::string(command) + " not allowed by ACL"))
                << command << " from " << caller.window_label << " " << caller.origin;
        }
    }
    EXPECT_TRUE(opener_.opened.empty());
    EXPECT_EQ(converted_.size(), 1u);
}

TEST_F(BridgeTest, OpenActionsOpenOnlyTheLastSuccessfulOutput) {
    // Nothing converted yet: nothing to open.
    EXPECT_EQ(call(message("open_output_file")), error(std::string(kNothingToOpen)));
    EXPECT_EQ(call(message("open_output_folder")), error(std::string(kNothingToOpen)));
    EXPECT_TRUE(opener_.opened.empty());

    ASSERT_TRUE(call(message("convert_file", request("/a.md", "/out/a.docx", "md", "docx")))["ok"]);
    // A path the page names is ignored: only the remembered output opens.
    Json named = Json::parse(R"({"path":"/etc/passwd","output":"/bin/sh"})");
    // The arguments are ignored; the file and the folder actions both pass the remembered output
    // path to the opener.
    EXPECT_EQ(call(message("open_output_file", named)).dump(), R"({"ok":true,"value":null})");
    EXPECT_EQ(call(message("open_output_folder", named)).dump(), R"({"ok":true,"value":null})");
    EXPECT_EQ(opener_.opened,
              (std::vector<std::string>{"file /out/a.docx", "folder /out/a.docx"}));

    // The opener's failure reaches the page as its text.
    opener_.failure = "no application";
    EXPECT_EQ(call(message("open_output_file")), error("no application"));
}

// HeldExecutor lets the test send open commands after a conversion has been accepted but before it
// has finished.
TEST(ConvertCommand, OpenActionsForgetTheOutputWhenAConversionStartsOrFails) {
    HeldExecutor executor;
    ConversionControl control;
    FakeOpener opener;
    bool succeed = true;
    Bridge bridge(main_page_grant(kAppOrigin));
    bridge.set_command_handler(std::make_unique<ConvertCommand>(
        executor, control, opener, [&](ConvertRequest r, const ConvertContext&) {
            return ConvertResult{.success = succeed, .message = "m", .output_path = r.output};
        }));
    std::vector<Json> replies;
    // Each reply is appended in order, so replies.back() is always the answer to the latest
    // message.
    auto send = [&](std::string_view cmd, Json args = Json::object()) {
        Json m = Json::object();
        m["cmd"] = cmd;
        m["args"] = std::move(args);
        bridge.handle(kMain, m.dump(), [&](std::string text) { replies.push_back(Json::parse(text)); });
    };
    send("convert_file", request("/a.md", "/a.docx", "md", "docx"));
    executor.run_next();
    // The finished conversion leaves its output as the remembered one.
    ASSERT_EQ(control.last_output(), std::optional<std::string>("/a.docx"));

    // A second conversion starts: the first output is forgotten at once.
    send("convert_file", request("/b.md", "/b.docx", "md", "docx"));
    // Sent while the second conversion is still queued: the remembered output was already cleared
    // when that conversion was accepted.
    send("open_output_file");
    EXPECT_EQ(replies.back()["error"], kNothingToOpen);
    // The converter reads succeed by reference when the job runs, so changing it now makes the
    // queued second conversion fail.
    succeed = false;
    executor.run_next();
    // It failed: still nothing to open.
    send("open_output_folder");
    EXPECT_EQ(replies.back()["error"], kNothingToOpen);
    EXPECT_TRUE(opener.opened.empty());
}

// The converter checks its stop token itself: cancelling only requests a stop, and the conversion
// decides how to end.
TEST(ConvertCommand, CancelStopsThePendingConversionAndAnswersWhetherOneRan) {
    HeldExecutor executor;
    ConversionControl control;
    FakeOpener opener;
    Bridge bridge(main_page_grant(kAppOrigin));
    bridge.set_command_handler(std::make_unique<ConvertCommand>(
        executor, control, opener, [](ConvertRequest r, const ConvertContext& context) {
            // The stop is requested before the held job runs, so the cancelled conversion takes
            // this path.
            if (context.stop.stop_requested()) {
                return ConvertResult{.success = false, .message = std::string(kStoppedMessage),
                                     .output_path = ""};
            }
            return ConvertResult{.success = true, .message = "ok", .output_path = r.output};
        }));
    std::vector<std::string> replies;
    auto send = [&](std::string_view message) {
        bridge.handle(kMain, message, [&](std::string text) { replies.push_back(std::move(text)); });
    };
    const std::string convert =
        R"({"cmd":"convert_file","args":{"input":"/a.md","output":"/a.docx","from":"md","to":"docx"}})";

    // Nothing running: nothing stopped.
    send(R"({"cmd":"cancel_conversion"})");
    // false means no conversion was running, so there was nothing to stop.
    EXPECT_EQ(replies.back(), R"({"ok":true,"value":false})");

    send(convert);
    // running() is true from the moment convert_file is accepted, before the held job has run.
    EXPECT_TRUE(control.running());
    send(R"({"cmd":"cancel_conversion","args":{}})");
    // true means a conversion was running and a stop was requested; that conversion's own answer
    // comes later, when its job runs.
    EXPECT_EQ(replies.back(), R"({"ok":true,"value":true})");
    executor.run_next();
    EXPECT_EQ(replies.back(),
              R"({"ok":true,"value":{"success":false,"message":"已停止转换","output_path":""}})");
    EXPECT_FALSE(control.running());
    // A stopped conversion leaves no output to open.
    EXPECT_FALSE(control.last_output());

    // The stop stays with the conversion it was meant for: the next one runs.
    send(convert);
    executor.run_next();
    EXPECT_EQ(replies.back(),
              R"({"ok":true,"value":{"success":true,"message":"ok","output_path":"/a.docx"}})");
    send(R"({"cmd":"cancel_conversion"})");
    // Once the conversion has finished nothing is running, so cancel answers false again.
    EXPECT_EQ(replies.back(), R"({"ok":true,"value":false})");
}

// The converter asks engine_preparing from inside the conversion, once before any report and once
// after each reported phase; the three runs report preparing then ready, preparing only, and
// nothing.
TEST(ConvertCommand, EnginePreparingIsTrueOnlyWhileARunningConversionWaitsForTheEngine) {
    HeldExecutor executor;
    ConversionControl control;
    FakeOpener opener;
    Bridge bridge(main_page_grant(kAppOrigin));
    std::vector<std::string> replies;
    auto send = [&](std::string_view message) {
        bridge.handle(kMain, message, [&](std::string text) { replies.push_back(std::move(text)); });
    };
    const std::string ask = R"({"cmd":"engine_preparing"})";
    // What the page sees at each step the engine reports, asked from inside the conversion.
    std::vector<std::string> seen;
    std::vector<std::vector<EnginePhase>> reports = {
        {EnginePhase::preparing, EnginePhase::ready},
        {EnginePhase::preparing},  // stopped while the engine loads: nothing reports ready
        {},                        // the engine was loaded already
    };
    std::size_t run = 0;
    bridge.set_command_handler(std::make_unique<ConvertCommand>(
        executor, control, opener, [&](ConvertRequest r, const ConvertContext& context) {
            send(ask);
            // send goes through the same bridge synchronously, so the answer is already in
            // replies.
            seen.push_back(replies.back());
            for (EnginePhase phase : reports.at(run)) {
                context.engine_phase(phase);
                send(ask);
                seen.push_back(replies.back());
            }
            // run selects the entry of reports for the next conversion.
            ++run;
            return ConvertResult{.success = true, .message = "ok", .output_path = r.output};
        }));
    const std::string convert =
        R"({"cmd":"convert_file","args":{"input":"/a.md","output":"/a.docx","from":"md","to":"docx"}})";
    const std::string no = R"({"ok":true,"value":false})";
    const std::string yes = R"({"ok":true,"value":true})";

    // What the page is told unasked: each change, and the end of a wait that the conversion's end cut short.
    std::vector<bool> told;
    // Run 0 tells true, then false at ready; run 1 tells true, then false when the conversion ends
    // without a ready report; run 2 tells nothing, which gives true, false, true, false.
    control.set_engine_listener([&](bool preparing) { told.push_back(preparing); });

    send(ask);
    EXPECT_EQ(replies.back(), no);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        send(convert);
        executor.run_next();
        send(ask);
        EXPECT_EQ(replies.back(), no) << "after conversion " << i;
    }
    // Run 0 sees no, then yes after preparing, then no after ready; run 1 sees no, then yes; run 2
    // sees only no, giving no, yes, no, no, yes, no.
    EXPECT_EQ(seen, (std::vector<std::string>{no, yes, no, no, yes, no}));
    EXPECT_EQ(told, (std::vector<bool>{true, false, true, false}));
}

// A reloaded page can learn what is running and wait for it, and every waiter gets the same answer
// as the page that started the conversion.
TEST(ConvertCommand, APageLoadedAfreshFindsTheRunningConversionAndGetsItsAnswer) {
    HeldExecutor executor;
    ConversionControl control;
    FakeOpener opener;
    Bridge bridge(main_page_grant(kAppOrigin));
    bridge.set_command_handler(std::make_unique<ConvertCommand>(
        executor, control, opener, [](ConvertRequest r, const ConvertContext&) {
            return ConvertResult{.success = true, .message = "转换成功: " + r.output, .output_path = r.output};
        }));
    std::vector<Json> replies;
    // Each call takes the vector its replies go to, which keeps the first page's answers apart
    // from a later page's.
    auto send = [&](std::string_view cmd, std::vector<Json>& into) {
        Json m = Json::object();
        m["cmd"] = cmd;
        bridge.handle(kMain, m.dump(), [&into](std::string text) { into.push_back(Json::parse(text)); });
    };
    const Json nothing = Json::parse(R"({"ok":true,"value":null})");

    // Nothing running: nothing to describe or wait for.
    send("running_conversion", replies);
    send("await_conversion", replies);
    EXPECT_EQ(replies, (std::vector<Json>{nothing, nothing}));

    std::vector<Json> first_page;
    Json m = Json::object();
    m["cmd"] = "convert_file";
    m["args"] = request("/d/a.md", "/d/a.docx", "md", "docx");
    // The original page's callback; it is answered only when the held job runs.
    bridge.handle(kMain, m.dump(), [&](std::string text) { first_page.push_back(Json::parse(text)); });

    // The page is loaded again: it learns what runs, and two calls wait for the answer.
    replies.clear();
    send("running_conversion", replies);
    ASSERT_EQ(replies.size(), 1U);
    const Json running = replies[0]["value"];
    EXPECT_EQ(running["input"], "/d/a.md");
    EXPECT_EQ(running["output"], "/d/a.docx");
    EXPECT_EQ(running["from"], "md");
    EXPECT_EQ(running["to"], "docx");
    EXPECT_TRUE(running["elapsed_ms"].is_number_integer());
    // elapsed_ms is a whole number and never negative.
    EXPECT_GE(running["elapsed_ms"].get<long long>(), 0);
    std::vector<Json> waiting;
    send("await_conversion", waiting);
    send("await_conversion", waiting);
    // await_conversion does not answer until the conversion finishes, so both waits are still
    // pending.
    EXPECT_TRUE(waiting.empty());

    executor.run_next();
    const Json answer =
        Json::parse(R"({"ok":true,"value":{"success":true,"message":"转换成功: /d/a.docx","output_path":"/d/a.docx"}})");
    // Running the job answers both waiters and the original caller with the same reply.
    EXPECT_EQ(waiting, (std::vector<Json>{answer, answer}));
    EXPECT_EQ(first_page, (std::vector<Json>{answer}));

    // Over: nothing runs any more, and a page that asks too late still gets the answer.
    replies.clear();
    send("running_conversion", replies);
    send("await_conversion", replies);
    // After it has finished, running_conversion answers null, while await_conversion answers the
    // last result at once.
    EXPECT_EQ(replies, (std::vector<Json>{nothing, answer}));
}

TEST(PageEvents, AreTheSameJsonForBothTransports) {
    // The detail is passed as JSON text, so "true" becomes the boolean true; members come out with
    // detail before event, and the script form embeds the same JSON and dispatches it as a
    // CustomEvent on the window.
    const std::string message = page_event_message(kEnginePreparingEvent, "true");
    EXPECT_EQ(message, R"({"detail":true,"event":"corvessa:engine-preparing"})");
    const std::string script = page_event_script(kEnginePreparingEvent, "false");
    EXPECT_NE(script.find(R"({"detail":false,"event":"corvessa:engine-preparing"})"), std::string::npos) << script;
    EXPECT_NE(script.find("window.dispatchEvent(new CustomEvent(e.event, { detail: e.detail }))"), std::string::npos);
    // Text that a detail could carry stays inside its JSON string.
    EXPECT_EQ(page_event_message("x", "\"</script>\u2028\""), R"({"detail":"</script>\u2028","event":"x"})");
}

// Answers the open and save dialogs with what the test gives.
class AnsweringDialogs final : public NativeDialogs {
public:
    // Open and save answer whatever the referenced answer holds when they are called; message
    // always answers null.
    explicit AnsweringDialogs(Answer& answer) : answer_(answer) {}
    void open_file(FileDialogOptions, AnswerFn done) override { done(answer_); }
    void save_file(FileDialogOptions, AnswerFn done) override { done(answer_); }
    void message(MessageOptions, AnswerFn done) override { done(Json(nullptr)); }

private:
    Answer& answer_;
};

// The callback given to DialogFacility runs when an open or save dialog answers a path or a
// non-empty list of paths, before the page's reply; null, an empty list or a dialog error never
// trigger it, and neither does a message box.
TEST(DialogFacility, TellsOfAChosenFileOnlyWhenAFileDialogAnswersOne) {
    struct Case {
        const char* what;
        Answer answer;
        bool chosen;
    };
    const Case cases[] = {
        {"a file", Json("/tmp/in.md"), true},
        {"files", Json::array({"/tmp/a.md", "/tmp/b.md"}), true},
        {"cancelled", Json(nullptr), false},
        {"no files", Json::array(), false},
        {"the dialog failed", std::unexpected(std::string("no dialog")), false},
    };
    for (const char* op : {"open", "save"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(op) + ": " + c.what);
            // A mutable copy, since AnsweringDialogs keeps a reference and the case itself is
            // const.
            Answer answer = c.answer;
            int chosen = 0;
            DialogFacility dialogs(std::make_unique<AnsweringDialogs>(answer), [&chosen] { ++chosen; });
            std::optional<Answer> replied;
            dialogs.call(op, Json::object(), [&](Answer a) {
                // Told before the page hears of it.
                EXPECT_EQ(chosen, c.chosen ? 1 : 0);
                replied = std::move(a);
            });
            ASSERT_TRUE(replied.has_value());
            EXPECT_EQ(*replied, c.answer);
            EXPECT_EQ(chosen, c.chosen ? 1 : 0);
            // A message box chooses nothing.
            dialogs.call("message", Json::parse(R"({"message":"hi"})"), [](Answer) {});
            EXPECT_EQ(chosen, c.chosen ? 1 : 0);
        }
    }
}

// Counts what the conversions would ask of the engine.
class CountingEngine final : public BuiltinEngine {
public:
    // run always fails; these tests only count calls to prepare.
    std::expected<EngineOutcome, std::string> run(const EngineJob&, std::stop_token,
                                                  const EnginePhaseReport&) override {
        return std::unexpected(std::string("not here"));
    }
    void prepare() override { ++prepared; }
    int prepared = 0;
};

TEST(EngineWarmUp, AChosenFileStartsTheEngineOnlyWhereNoPandocIsFound) {
    HeldExecutor executor;
    CountingEngine engine;
    bool installed = true;
    int asked = 0;
    // The returned callable queues the Pandoc check on the executor when a file is chosen, and
    // prepares the engine only when that check reports no installed Pandoc.
    const auto chosen = engine_warm_up(executor, &engine, [&] {
        ++asked;
        return installed;
    });
    ASSERT_TRUE(chosen);

    chosen();
    // Looked for on the executor, never on the calling (main) thread.
    EXPECT_EQ(asked, 0);
    executor.run_next();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(engine.prepared, 0) << "a Pandoc is installed: the engine is not needed";

    installed = false;
    chosen();
    executor.run_next();
    EXPECT_EQ(engine.prepared, 1);
    chosen();
    executor.run_next();
    EXPECT_EQ(engine.prepared, 2) << "each choice counts the idle time anew";

    // With no engine, engine_warm_up returns an empty callable.
    EXPECT_FALSE(engine_warm_up(executor, nullptr, [] { return false; })) << "no engine, nothing to start";
}

// Each conversion's context lends what the program gave the command, with a
// stop of its own and the engine's phase reported to the control.
TEST(ConvertCommand, EachConversionIsLentTheProgramsHelpers) {
    // Two conversions each receive the same printer and engine pointers but a stop token of their
    // own.
    HeldExecutor executor;
    ConversionControl control;
    FakeOpener opener;
    CountingEngine engine;
    test::UnusedPrinter printer;
    std::vector<ConvertContext> seen;
    std::vector<bool> preparing;  // what the control says once the conversion reported
    Bridge bridge(main_page_grant(kAppOrigin));
    bridge.set_command_handler(std::make_unique<ConvertCommand>(
        executor, control, opener, ConversionHelpers{.printer = &printer, .engine = &engine},
        [&](ConvertRequest r, const ConvertContext& context) {
            // The context is copied so the test can compare both conversions after they have run.
            seen.push_back(context);
            context.engine_phase(EnginePhase::preparing);
            // Read right after reporting preparing, from inside the conversion, which shows the
            // phase reaches the control at once.
            preparing.push_back(control.engine_preparing());
            return ConvertResult{.success = true, .message = "ok", .output_path = r.output};
        }));
    const std::string convert =
        R"({"cmd":"convert_file","args":{"input":"/a.md","output":"/a.docx","from":"md","to":"docx"}})";
    for (int i = 0; i < 2; ++i) {
        bridge.handle(kMain, convert, [](std::string) {});
        executor.run_next();
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(preparing, (std::vector<bool>{true, true}));
    for (const ConvertContext& context : seen) {
        EXPECT_EQ(context.printer, &printer);
        EXPECT_EQ(context.engine, &engine);
        EXPECT_TRUE(context.stop.stop_possible());
    }
    // A stop is the conversion's own: the first one's is not the second one's.
    EXPECT_FALSE(seen[0].stop == seen[1].stop);
}

TEST(PageGrant, MainPageGrantNamesOnlyTheMainWindowAndOrigin) {
    const PageGrant grant = main_page_grant(kAppOrigin);
    EXPECT_EQ(grant.windows, std::vector<std::string>{"main"});
    EXPECT_EQ(grant.origins, std::vector<std::string>{"corvessa://app"});
    EXPECT_TRUE(grant.allows(kMain, "dialog:open"));
    EXPECT_TRUE(grant.allows(kMain, "fs:read_text_file"));
    EXPECT_FALSE(grant.allows(kMain, "fs:write_file"));
    EXPECT_FALSE(grant.allows(kMain, "convert_file"));  // not on the list: no grant check at all
}

}  // namespace
}  // namespace corvessa
