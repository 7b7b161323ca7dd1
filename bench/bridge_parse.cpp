// The bridge's handling of the largest messages it accepts, in the shapes that
// are hardest for a JSON parser, against parsing the same bytes with the JSON
// library's plain json type (the least any handling can cost).
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "conversion_bench_support.hpp"
#include "main/app.hpp"
#include "main/bridge/bridge.hpp"

namespace corvessa::bench {
namespace {

// The open actions are not measured here.
struct NoOpener final : OutputOpener {
    // Both open actions answer at once with an empty result, so a conversion's reply never waits
    // on them.
    void open_file(const std::string&, Done done) override { done({}); }
    void show_in_folder(const std::string&, Done done) override { done({}); }
};

// Just under the bridge's limit, so every shape is accepted and fully parsed.
constexpr std::size_t kTargetBytes = kMaxMessageBytes - 4096;

// Every shape is this prefix, a value for "extra", then kTail, so the payload always sits inside
// args.extra of a convert_file command.
const std::string kHead =
    R"({"cmd":"convert_file","args":{"input":"/in.md","output":"/out.docx","from":"md","to":"docx","extra":)";
const std::string kTail = "}}";

// Repeats item(i), comma-separated, inside open/close until the message is full.
std::string fill(const std::string& open, const std::string& close,
                 const std::function<std::string(std::size_t)>& item) {
    std::string body = kHead + open;
    // Room for the closing bracket and kTail is held back, so the finished message never exceeds
    // kTargetBytes.
    const std::size_t limit = kTargetBytes - close.size() - kTail.size();
    for (std::size_t i = 0;; ++i) {
        std::string next = item(i);
        // Every item but the first carries a leading comma, and that comma counts toward the size
        // check.
        if (i > 0) {
            next.insert(next.begin(), ',');
        }
        // The loop ends at the first item that would not fit; if even item(0) does not fit, the
        // result is an empty container.
        if (body.size() + next.size() > limit) {
            break;
        }
        body += next;
    }
    return body + close + kTail;
}

struct Shape {
    const char* name;
    std::string message;
};

std::vector<Shape> shapes() {
    // Arrays nested as deep as the bridge allows, below the message and args objects.
    const std::size_t depth = kMaxMessageDepth - 3;
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    std::string long_string = kHead + "\"";
    // The x count leaves room for the closing quote and kTail. For example, with a 100-byte head
    // including the opening quote, a 2-byte tail and a target of 1000, 897 x's make exactly 1000
    // bytes.
    long_string.append(kTargetBytes - long_string.size() - 1 - kTail.size(), 'x');
    long_string += "\"" + kTail;
    return {
        {"distinct_keys", fill("{", "}",
                               [](std::size_t i) { return "\"k" + std::to_string(i) + "\":0"; })},
        {"deep_nesting", fill("[", "]", [&](std::size_t) { return nested; })},
        {"long_string", std::move(long_string)},
        {"big_array", fill("[", "]", [](std::size_t i) { return std::to_string(i); })},
        {"many_small_objects",
         fill("[", "]", [](std::size_t i) { return R"({"a":)" + std::to_string(i) + "}"; })},
    };
}

// Answers at once on the calling thread.
class InlineExecutor final : public Executor {
public:
    void run(std::move_only_function<Answer()> work,
             std::move_only_function<void(Answer)> on_main) override {
        on_main(work());
    }
};

void BM_BridgeVsPlainParse(benchmark::State& state, Bridge& bridge, const Shape& shape,
                           PairedSamples& samples) {
    const CallContext caller{.window_label = "main", .origin = kAppOrigin};
    // The flag starts true and is and-ed on every iteration, so a single refused or missing reply
    // marks the whole run.
    bool answered = true;
    samples.run(
        state,
        [&] {
            std::string reply;
            // If handle returns before calling the reply callback, reply stays empty and the check
            // below counts it as a refusal.
            bridge.handle(caller, shape.message, [&](std::string text) { reply = std::move(text); });
            answered &= reply.starts_with(R"({"ok":true)");
        },
        [&] {
            auto parsed = nlohmann::json::parse(shape.message);
            benchmark::DoNotOptimize(parsed);
        });
    if (!answered) {
        state.SkipWithError("the bridge refused the message");
    }
    // Throughput is counted from the bridge side only, since manual time records just the bridge's
    // time.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * shape.message.size()));
}

}  // namespace
}  // namespace corvessa::bench

int main(int argc, char** argv) {
    using namespace corvessa;
    using namespace corvessa::bench;
    InlineExecutor executor;
    Bridge bridge(main_page_grant(kAppOrigin));
    ConversionControl control;
    NoOpener opener;
    // The handler reports success without converting anything, so only the bridge's parsing and
    // dispatch are timed.
    bridge.set_command_handler(std::make_unique<ConvertCommand>(executor, control, opener, [](ConvertRequest r, const ConvertContext&) {
        return ConvertResult{.success = true, .message = "转换成功: " + r.output,
                             .output_path = r.output};
    }));
    const std::vector<Shape> all = shapes();
    // Each PairedSamples entry has the same index as its shape. The registered lambdas capture
    // both vectors by reference, so they must stay alive until the benchmarks have run.
    std::vector<PairedSamples> samples(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        benchmark::RegisterBenchmark(
            (std::string("BM_BridgeVsPlainParse/") + all[i].name).c_str(),
            [&, i](benchmark::State& state) { BM_BridgeVsPlainParse(state, bridge, all[i], samples[i]); })
            ->Iterations(9)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nbridge handling of %.1f MiB messages against plain json parse of the same bytes"
                " (target: a small factor, <= 3x):\n",
                static_cast<double>(kTargetBytes) / (1 << 20));
    // The medians are read only after RunSpecifiedBenchmarks has filled every entry. A shape that
    // was filtered out prints zeros.
    for (std::size_t i = 0; i < all.size(); ++i) {
        std::printf("  %-20s bridge %8.1f ms   plain json %8.1f ms   median ratio %.2f\n",
                    all[i].name, samples[i].ours() * 1e3, samples[i].reference() * 1e3,
                    samples[i].ratio());
    }
    return 0;
}
