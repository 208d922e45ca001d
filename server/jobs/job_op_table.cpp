/*
 * Keeps operations in a map whose nodes do not move, so a pointer from find stays valid while
 * other names are added.
 */
#include "server/jobs/job_op_table.h"

namespace nimbo::jobs {

void JobOpTable::add(const std::string& name, JobOp op) { ops[name] = std::move(op); }

const JobOp* JobOpTable::find(const std::string& name) const {
    const auto it = ops.find(name);
    return it == ops.end() ? nullptr : &it->second;
}

std::set<std::string> JobOpTable::names() const {
    std::set<std::string> out;
    for (const auto& [name, op] : ops) out.insert(name);
    return out;
}

}  // namespace nimbo::jobs
