#pragma once
// The classification route's label-list check, shared with the routing
// policy's classifiers and the llama.cpp classification backend.

#include <string>
#include <vector>

namespace nimbo {

// Empty when the list is acceptable, else the first fault, label by label:
// "labels must not be blank" (empty, or only space, tab, CR and LF), "labels
// must not contain control characters such as newline or tab" (a byte below
// 32, or 127), "duplicate label: '<label>'" (equal byte for byte to an
// earlier one). Nothing is trimmed; an empty list is acceptable.
std::string validate_labels(const std::vector<std::string>& labels);

}  // namespace nimbo
