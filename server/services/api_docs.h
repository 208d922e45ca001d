#pragma once
// The API documentation pages: Markdown files below a documentation directory,
// listed with their titles and read by identifier, confined to that directory.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace nimbo {

struct ApiDoc {
    std::string id;
    std::string title;
    std::uint64_t bytes = 0;
};

// Sorted by id; empty when the directory does not exist. A page reached
// through a link that leads outside the directory is not listed.
std::vector<ApiDoc> list_api_docs(const std::string& docs_dir);

// False (output untouched) for an empty id, one that leads outside the
// directory, or a page that cannot be opened.
bool read_api_doc(const std::string& docs_dir, const std::string& id, std::string& out);

std::string doc_id_from_relative_path(const std::filesystem::path& relative);
std::string read_doc_title(const std::filesystem::path& file, const std::string& fallback);
// The confined path of a page, or an empty path.
std::filesystem::path resolve_api_doc_path(const std::filesystem::path& docs_dir, const std::string& id);

}  // namespace nimbo
