#pragma once
// The server's two keys as the environment gives them, and the one way to
// compare a presented key with them.

#include <string>

namespace nimbo {

// NIMBARI_API_KEY; empty when it is not set.
std::string api_key_from_environment();

// The admin key: NIMBARI_ADMIN_API_KEY when set and not empty, else
// NIMBARI_API_KEY; empty when neither is set.
std::string admin_key_from_environment();

// Equal length and bytes, in time that does not depend on where they differ.
bool keys_equal(const std::string& given, const std::string& expected);

}  // namespace nimbo
