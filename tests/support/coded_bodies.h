#pragma once
// Request bodies in the content codings the HTTP library undoes as it reads
// them, made by the library's own encoders.

#include <string>
#include <string_view>

namespace nimbo::testing {

// `text` as one gzip stream (which the library also reads as "deflate").
std::string gzip_coded(std::string_view text);
// `text` as one br stream.
std::string br_coded(std::string_view text);

}  // namespace nimbo::testing
