#pragma once
// A job's inputs as one compact JSON text: what the inputs limit counts, what
// jobs.json or their own file holds and what a reply shows, held once and
// shared by every copy of the job's record, never kept as a document. A
// reference into them is read from the text; the few readers that want the
// whole value parse it. Also the one walk that writes a JSON text's compact
// form without building its document, and the reading of a job definition
// that keeps its inputs as such a text.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/jobs/job_ordered_json.h"

namespace nimbo::jobs {

// The compact form of the JSON value `text` holds, as parse_ordered(text)
// dumped compact (non-ASCII as it is) writes it: the same members in the same
// order (a repeated name keeps its first place and its last value), strings
// and numbers as the library writes them. A text that is no JSON value raises
// the library's exception, as its parse does.
std::string compact_json_text(std::string_view text);

// One step of a path into a value: the member of that name of an object, or
// the element at that index of an array (no index: the step finds nothing in
// an array).
struct PathStep {
    std::string_view name;
    std::optional<std::size_t> index{};
};

class JobInputs {
public:
    // {}.
    JobInputs();
    // The compact text of the value; null is {}.
    static JobInputs of(const ojson& value);
    // The inputs whose compact text this is already (compact_json_text's, or a
    // file's checked against its digest); "null" is {}.
    static JobInputs of_compact_text(std::string text);

    // The compact JSON text, never empty.
    const std::string& text() const { return *text_; }
    std::size_t size() const { return text_->size(); }
    // The value, parsed.
    ojson value() const;
    // A copy of the value the steps name within the inputs, or nothing.
    std::optional<ojson> find(const std::vector<PathStep>& steps) const;

    // The name of the file (in the job inputs directory) that holds the text
    // on disk, and the text's SHA-256 in lower-case hex; empty when jobs.json
    // holds them.
    const std::string& file() const { return file_; }
    const std::string& sha256() const { return sha256_; }
    // The same text, stored in that file.
    JobInputs in_file(std::string file, std::string sha256) const;

    bool operator==(const JobInputs& other) const { return text() == other.text(); }

private:
    std::shared_ptr<const std::string> text_;
    std::string file_{};
    std::string sha256_{};
};

// A job definition's text read as parse_ordered reads it, except its
// top-level "inputs": null in the document, and their value (the last one's
// when repeated) kept as their compact text; nothing when it has none. Raises
// the library's exception for a text that is no JSON.
struct JobDefinitionText {
    ojson definition;
    std::optional<JobInputs> inputs{};
};
JobDefinitionText read_job_definition(std::string_view text);

}  // namespace nimbo::jobs
