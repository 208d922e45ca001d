// Measures what a rule-only routing policy adds to a chat: the same chat body
// goes through the chat completions route (in process, over a router whose
// backend answers at once) once naming a routing collection with ten rules
// and once naming the candidate itself, interleaved, and the program prints
// the median and the 90th percentile of each side and of their difference.
// The routed side pays the dispatch (the collection's lookup, the policy's
// compile and evaluation, the decision's record) and the body rewrite, and
// its reply carries the decision. The prompt matches no rule, so every rule
// is evaluated before the default is taken. Log lines are formatted at info
// level, as the server's are, into a sink that drops them.
//
//   nimbo_routing_policy_bench [--requests N] [--warmup N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>
#include <spdlog/sinks/null_sink.h>
#include <nlohmann/json.hpp>

#include "server/core/route_registry.h"
#include "server/routes/openai/text/text_routes.h"
#include "server/routing_policy/route_policy.h"
#include "server/services/model_loader.h"
#include "server/utils/log/log.h"
#include "tests/support/router_harness.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Ten rules of every rule-only kind; none matches the benchmark's prompt.
const char* const kPolicy = R"({
  "version": "1", "recipe": "collection.router", "components": ["small", "big", "vision"],
  "routing": {
    "candidates": ["small", "big", "vision"], "default_model": "small",
    "rules": [
      {"id": "images", "match": {"has_images": true}, "route_to": "vision"},
      {"id": "tools", "match": {"has_tools": true}, "route_to": "big"},
      {"id": "code", "match": {"keywords_any": ["code", "function", "compile", "stack trace"]}, "route_to": "big"},
      {"id": "sql", "match": {"keywords_all": ["select", "from", "where"]}, "route_to": "big"},
      {"id": "error", "match": {"regex": "(?i)\\b(error|exception|traceback)\\b"}, "route_to": "big"},
      {"id": "long", "match": {"min_chars": 4000}, "route_to": "big"},
      {"id": "history", "match": {"min_total_chars": 20000}, "route_to": "big"},
      {"id": "gold", "match": {"metadata": {"key": "tier", "any": ["gold", "platinum"]}}, "route_to": "big"},
      {"id": "math", "match": {"all": [{"keywords_any": ["prove", "integral"]}, {"not": {"max_chars": 40}}]},
       "route_to": "big"},
      {"id": "translate", "match": {"any": [{"keywords_any": ["translate"]}, {"regex": "^in (french|german):"}]},
       "route_to": "big"}
    ]}})";

struct Settings {
    int requests = 20000;
    int warmup = 500;
};

Settings parse_args(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "usage: %s [--requests N] [--warmup N]\n", argv[0]);
            std::exit(2);
        }
        if (arg == "--requests") {
            settings.requests = std::atoi(argv[++i]);
        } else if (arg == "--warmup") {
            settings.warmup = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            std::exit(2);
        }
    }
    return settings;
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

class Bench {
public:
    Bench() : loader_(harness_.router.get(), &harness_.models) {
        for (const char* name : {"small", "big", "vision"}) harness_.add(name);
        harness_.models.add(
            nimbo::ModelInfo{.name = "picker",
                             .recipe = "collection.router",
                             .downloaded = true,
                             .route_policy = nimbo::compile_route_policy_document(json::parse(kPolicy), {})});
        context_.router = harness_.router.get();
        context_.model_manager = &harness_.models;
        context_.model_loader = &loader_;
        nimbo::register_openai_text_routes(registry_, &context_);
    }

    // Microseconds of one chat through the route; exits when it fails.
    double chat(const std::string& body, const char* expected_header) {
        httplib::Request request;
        request.method = "POST";
        request.path = "/v1/chat/completions";
        request.body = body;
        httplib::Response response;
        const auto start = Clock::now();
        registry_.dispatch(request, response);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (response.status != 200 || response.get_header_value("x-nimbari-route") != expected_header) {
            std::fprintf(stderr, "chat failed: %d %s\n", response.status, response.body.c_str());
            std::exit(1);
        }
        return us;
    }

private:
    nimbo::testing::RouterHarness harness_;
    nimbo::ModelLoader loader_;
    nimbo::ServerContext context_;
    nimbo::RouteRegistry registry_;
};

std::string chat_body(const char* model) {
    return json{{"model", model},
                {"max_tokens", 64},
                {"metadata", {{"tier", "silver"}}},
                {"messages",
                 {{{"role", "system"}, {"content", "You are a helpful assistant."}},
                  {{"role", "user"}, {"content", "Hello! Could you suggest a name for a small grey cat?"}}}}}
        .dump();
}

void print_side(const char* name, const std::vector<double>& us) {
    std::printf("%-22s median %8.2f us   p90 %8.2f us\n", name, percentile(us, 0.5), percentile(us, 0.9));
}

}  // namespace

int main(int argc, char** argv) {
    const Settings settings = parse_args(argc, argv);
    nimbo::log::replace_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()}, nimbo::log::Severity::Info);
    nimbo::install_route_policy_parser();

    Bench bench;
    const std::string routed = chat_body("picker");
    const std::string direct = chat_body("small");
    for (int i = 0; i < settings.warmup; ++i) {
        bench.chat(routed, "default");
        bench.chat(direct, "");
    }
    std::vector<double> routed_us;
    std::vector<double> direct_us;
    std::vector<double> added_us;
    for (int i = 0; i < settings.requests; ++i) {
        // Alternate which side goes first, so neither always finds the caches warm.
        double r = 0;
        double d = 0;
        if (i % 2 == 0) {
            r = bench.chat(routed, "default");
            d = bench.chat(direct, "");
        } else {
            d = bench.chat(direct, "");
            r = bench.chat(routed, "default");
        }
        routed_us.push_back(r);
        direct_us.push_back(d);
        added_us.push_back(r - d);
    }
    std::printf("%d chats per side, ten-rule policy, no rule matching\n", settings.requests);
    print_side("to the candidate", direct_us);
    print_side("through the collection", routed_us);
    print_side("added (paired)", added_us);
    std::printf("added at the median: %.2f us (target under 100 us)\n",
                percentile(routed_us, 0.5) - percentile(direct_us, 0.5));
    return 0;
}
