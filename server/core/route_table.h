#pragma once
// The route table: what the route list publishes of each route in prose
// (summary, modality, description, notes, examples), kept by route id in
// resources/route_table.json and read once per process. A route's code keeps
// its address, arguments, answers, errors and handler.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/core/route_spec.h"

namespace nimbo {

class RouteTable {
public:
    // The table of a text read from `file`, which its errors name. Throws
    // std::logic_error "<file>: route '<id>': ..." for a text that is no
    // object of objects, a member written twice at any depth, a field the
    // table does not hold (a route's methods, paths and prefixes among them:
    // they are in its code) and a field of the wrong type.
    RouteTable(std::string_view text, std::string file);

    // The process's table, read from its file on first use; a failure to
    // read it is the std::logic_error of every use.
    static const RouteTable& installed();

    // Fills the fields of `spec` that the table holds for its id; a spec
    // whose id the table does not hold is left as it is (a route a test
    // makes). Throws std::logic_error naming the route when its code sets a
    // field the table holds too.
    void fill(RouteSpec& spec) const;

    // Throws std::logic_error naming the file and the route when an entry
    // names none of `served` (route ids) or one of them has no entry.
    void require_entries_of(const std::vector<std::string>& served) const;

    // The route ids of the entries, in the file's order.
    const std::vector<std::string>& ids() const { return ids_; }
    const std::string& file() const { return file_; }

private:
    std::string file_;
    std::vector<std::string> ids_;
    nlohmann::json entries_;  // by route id, each checked
};

// RouteTable::installed().fill(spec).
void fill_from_route_table(RouteSpec& spec);

}  // namespace nimbo
