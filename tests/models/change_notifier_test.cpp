/*
 * Checks how a ChangeNotifier hands its two events, a changed model list with a number and an
 * updated model with a name, to the listener held for that event. Listeners run inside the publish
 * call, so the tests read their counters and vectors straight after it without waiting. The cases
 * go through an empty notifier, a replaced listener, a publish made from within a listener, and
 * listeners that throw.
 */
#include "server/models/change_notifier.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

using nimbo::models::ChangeNotifier;
using nimbo::testing::LogCapture;

namespace {

TEST(ChangeNotifier, NothingInstalledDoesNothing) {
    ChangeNotifier notifier;
    LogCapture log;
    notifier.publish_models_changed(1);
    notifier.publish_model_updated("m");
    EXPECT_TRUE(log.messages().empty());
}

TEST(ChangeNotifier, LaterListenerReplacesEarlier) {
    ChangeNotifier notifier;
    std::vector<std::string> calls;
    notifier.set_models_changed_listener([&](uint64_t g) { calls.push_back("first " + std::to_string(g)); });
    // Replaces the first lambda instead of joining it; were both kept, publishing 7 would also
    // record "first 7".
    notifier.set_models_changed_listener([&](uint64_t g) { calls.push_back("second " + std::to_string(g)); });
    notifier.set_model_updated_listener([&](const std::string& name) { calls.push_back("updated " + name); });
    notifier.publish_models_changed(7);
    notifier.publish_model_updated("qwen");
    EXPECT_EQ(calls, (std::vector<std::string>{"second 7", "updated qwen"}));
}

TEST(ChangeNotifier, ModelsChangedIsNotReenteredOnItsThread) {
    ChangeNotifier notifier;
    int changed = 0, updated = 0;
    notifier.set_models_changed_listener([&](uint64_t g) {
        ++changed;
        // This nested call is dropped, not queued for later, or changed would pass 1. The guard
        // covers this event alone, so the model update published next still reaches its listener.
        notifier.publish_models_changed(g + 1);
        notifier.publish_model_updated("m");
    });
    notifier.set_model_updated_listener([&](const std::string&) { ++updated; });
    notifier.publish_models_changed(1);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(updated, 1);
}

TEST(ChangeNotifier, ListenerFailuresAreLoggedAndDropped) {
    ChangeNotifier notifier;
    int calls = 0;
    notifier.set_models_changed_listener([&](uint64_t) {
        ++calls;
        throw std::runtime_error("x");
    });
    // An int carries no what() text, so its log line has a fixed wording, unlike the runtime_error
    // above.
    notifier.set_model_updated_listener([](const std::string&) { throw 42; });
    LogCapture log;
    notifier.publish_models_changed(1);
    notifier.publish_model_updated("m");
    // The flag was cleared although the listener threw, so this one is delivered.
    notifier.publish_models_changed(2);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"models-changed subscriber threw: x",
                                                        "model-updated subscriber threw a non-standard exception",
                                                        "models-changed subscriber threw: x"}));
}

}  // namespace
