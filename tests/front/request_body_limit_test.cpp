/*
 * Checks that the body limit in bytes follows max_request_body_mb of the registered configuration,
 * and is 64 MiB when none is registered.
 */
#include "server/front/request_body_limit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/config/runtime_config.h"

namespace nimbo {
namespace {

TEST(RequestBodyLimit, FollowsTheRunningConfiguration) {
    ASSERT_EQ(RuntimeConfig::instance(), nullptr);
    EXPECT_EQ(request_body_limit(), uint64_t{64} << 20);
    RuntimeConfig config(nlohmann::json{{"max_request_body_mb", 3}});
    RuntimeConfig::set_instance(&config);
    EXPECT_EQ(request_body_limit(), uint64_t{3} << 20);
    config.apply_set_request({{"max_request_body_mb", 16384}}, [](const nlohmann::json&) {});
    // This is 17179869184 bytes, more than 32 bits hold, hence the 64-bit shift.
    EXPECT_EQ(request_body_limit(), uint64_t{16384} << 20);
    // A refused change must leave the previous limit in force.
    EXPECT_ANY_THROW(config.apply_set_request({{"max_request_body_mb", 0}}, [](const nlohmann::json&) {}));
    EXPECT_EQ(request_body_limit(), uint64_t{16384} << 20);
    // The registered pointer refers to a local, so it is cleared before config is destroyed.
    RuntimeConfig::set_instance(nullptr);
}

}  // namespace
}  // namespace nimbo
