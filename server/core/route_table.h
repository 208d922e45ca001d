#pragma once
// The route table's data: each route's address (methods, paths, prefixes)
// and what the route list publishes of it in prose (summary, modality,
// description, notes, examples), kept by route id in resources/route_table.json.
// The code of a route keeps what it takes, answers and fails with.

#include "server/core/route_spec.h"

namespace nimbo {

// Fills the fields of `spec` that the table holds for its id; a spec whose id
// the table does not hold is left as it is (a route a test makes). Throws
// std::logic_error, naming the route, when the code sets a field the table
// holds too, and when the table cannot be read.
void fill_from_route_table(RouteSpec& spec);

}  // namespace nimbo
