// The Zunk placeholder: every load and install refused, the MTP default merged.

#include "server/backends/llamacpp/llamacpp_zunk_server.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace {

using namespace nimbo::backends;

// Even an empty model and empty options reach the platform refusal, so load does not look at them
// first.
TEST(Zunk, LoadAndInstallAreRefused) {
    LlamaCppZunkServer server("info", nullptr, nullptr);
    try {
        server.load("m", {}, {}, false);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The Zunk backend is available on Linux x86-64 only");
    }
    // The port stays 0 because no child was started.
    EXPECT_EQ(server.port(), 0);
    // A valid backend name gives the platform error and a misspelt one an argument error, so the
    // name is checked first and its case matters. The two exception types share no base below
    // std::exception, so neither can pass for the other.
    EXPECT_THROW(llamacpp_zunk_release_asset("zunk", "b1"), std::runtime_error);
    try {
        llamacpp_zunk_release_asset("Zunk", "b1");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unsupported Zunk backend 'Zunk'; expected 'zunk'");
    }
}

// validate_load_options edits the options in place, so each case needs options of its own while
// the mtp model can be reused.
TEST(Zunk, LoadOptionsGetTheMtpDefaultOnlyForMtpModels) {
    nimbo::ModelInfo mtp;
    mtp.labels = {"mtp"};
    nimbo::models::RecipeOptions options("llamacpp-zunk", {{"zunk_args", "-c 2048"}});
    llamacpp_zunk_backend_ops().validate_load_options(mtp, options);
    EXPECT_EQ(options.get("zunk_args"), "-c 2048 --spec-type draft-mtp");
    // A --spec-type given by the user wins, also when written with an equals sign; a second one
    // must not be appended.
    nimbo::models::RecipeOptions own("llamacpp-zunk", {{"zunk_args", "--spec-type=draft"}});
    llamacpp_zunk_backend_ops().validate_load_options(mtp, own);
    EXPECT_EQ(own.get("zunk_args"), "--spec-type=draft");

    nimbo::ModelInfo plain;
    nimbo::models::RecipeOptions unset("llamacpp-zunk", nlohmann::json::object());
    llamacpp_zunk_backend_ops().validate_load_options(plain, unset);
    // Without the label the key is not even created.
    EXPECT_FALSE(unset.has("zunk_args"));
    // With merge_args off the arguments stay exactly as given, even for a model with the mtp
    // label.
    nimbo::models::RecipeOptions off("llamacpp-zunk", {{"zunk_args", "-c 1"}, {"merge_args", false}});
    llamacpp_zunk_backend_ops().validate_load_options(mtp, off);
    EXPECT_EQ(off.get("zunk_args"), "-c 1");
}

TEST(Zunk, ZeroShotModelsGetNoImpliedRuleHead) {
    nimbo::ModelInfo model;
    model.labels = {"zero-shot"};
    model.checkpoints["main"] = "org/enc-GGUF:Q8_0";
    // Edits the model in place, so the lookup after it shows whether a "rulehead" entry was added.
    llamacpp_zunk_backend_ops().adjust_model_info(model);
    EXPECT_EQ(model.checkpoint("rulehead"), "");
    EXPECT_EQ(llamacpp_zunk_backend_ops().validate_registration(model), "");
}

}  // namespace
