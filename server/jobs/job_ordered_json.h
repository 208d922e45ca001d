#pragma once
// Job documents keep the order of their object members (ojson): the linear
// reading of such a document from its text, and the linear building of one.
// Below every other unit of the jobs folder, which all read and build them.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nimbo::jobs {

using ojson = nlohmann::ordered_json;

// The document of a JSON text, in time linear in its size (the library's own
// ordered parse searches an object for every member it adds). A member
// written twice keeps its first place and its last value, as the library's
// does. A text that is not JSON raises the library's parse error.
ojson parse_ordered(std::string_view text);

// Appends a member to an object without looking for one of that name: the
// caller knows there is none. Linear building of large objects.
void append_new_member(ojson& object, std::string key, ojson value);

}  // namespace nimbo::jobs
