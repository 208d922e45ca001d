/*
 * Turns a record of provider functions into the table of job operations. The operations share one
 * immutable copy of that record, apart from sleep, which needs no provider. Provider members are
 * tested when an operation runs, not when the table is built, so an operation without a provider
 * still has its entry. The hooks are moved straight into the table.
 */
#include "server/jobs/job_operations.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include "server/jobs/job_error.h"
#include "server/utils/log/log.h"

namespace nimbo::jobs {
namespace {

using Providers = std::shared_ptr<const OpProviders>;
using ForwardingMember = std::function<ojson(const ojson&, const std::atomic<bool>&)> OpProviders::*;

// Past this many milliseconds the deadline would leave the steady clock's range.
constexpr int64_t kLongestSleepMs = int64_t{1} << 40;

ojson or_empty(const std::function<ojson()>& member) { return member ? member() : ojson::object(); }

// With an id the answer is one model, without it the whole list. An empty model provider gives
// null, as an unknown id does, so both end as NotFound.
ojson models_op(const OpProviders& providers, const ojson& params) {
    if (params.is_object() && params.contains("id")) {
        // An id that is no string makes get throw the JSON library's type error, not a JobError.
        const std::string id = params["id"].get<std::string>();
        ojson found = providers.model ? providers.model(id) : ojson();
        if (found.is_null()) throw JobError(ErrorKind::NotFound, "unknown model '" + log::excerpt(id) + "'");
        return found;
    }
    return or_empty(providers.models);
}

// The "ms" of a sleep: a number of milliseconds from 0, truncated toward
// zero and clamped to kLongestSleepMs; none sleeps 0. Anything else is
// refused (JobError 400): a number below 0 or beyond what a 64-bit integer
// holds as out of range, a value of another kind as no number.
int64_t sleep_ms(const ojson& params) {
    // On params that are no object, value throws the JSON library's type error; an object without
    // "ms" gets the default 0.
    if (!params.is_object() || !params.contains("ms"))
        return std::clamp<int64_t>(params.value("ms", int64_t{0}), 0, kLongestSleepMs);
    const auto ms = params.find("ms");
    if (!ms->is_number())
        throw JobError(ErrorKind::InvalidRequest, "sleep 'ms' must be a number: " + log::excerpt(ms->dump()));
    // Must run before the conversion below, as casting a double outside the int64_t range is
    // undefined. The float test is negated so that NaN, which fails both comparisons, counts as
    // beyond, and 0x1p63 is the first double past the int64_t maximum. So -0.5 is refused although
    // truncation would give 0, while 1.9 passes and becomes 1.
    const bool beyond = ms->is_number_unsigned()
                            ? ms->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                        : ms->is_number_float() ? !(ms->get<double>() >= 0 && ms->get<double>() < 0x1p63)
                                                : ms->get<int64_t>() < 0;
    if (beyond) throw JobError(ErrorKind::InvalidRequest, "sleep 'ms' is out of range: " + log::excerpt(ms->dump()));
    return std::clamp<int64_t>(ms->get<int64_t>(), 0, kLongestSleepMs);
}

// A reference in the "ms" is left to the run, which checks what it names.
void check_sleep(const ojson& params) {
    const auto ms = params.find("ms");
    if (ms == params.end()) return;
    if (ms->is_string() && ms->get_ref<const std::string&>().find("${") != std::string::npos) return;
    sleep_ms(params);
}

// Sleeps in steps of at most 50 ms so that the flag stops it quickly.
ojson sleep_op(const ojson& params, const std::atomic<bool>& cancel) {
    // Validates again, because the check lets through a string holding a reference, whose value is
    // known only now.
    const int64_t ms = sleep_ms(params);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cancel.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        // The minimum keeps the last nap from aiming past the deadline: 120 ms takes naps of about
        // 50, 50 and 20. A cancelled sleep returns the same empty object as a full one, so only
        // the flag tells them apart.
        std::this_thread::sleep_until(std::min(deadline, now + std::chrono::milliseconds(50)));
    }
    return ojson::object();
}

// Binds one provider member, chosen by pointer to member, to the operation signature and ignores
// the context. The closure holds its own shared pointer, so the record lives as long as any copy
// of the operation.
JobOpFunction forwarding(const Providers& providers, const std::string& name, ForwardingMember member) {
    return [providers, name, member](const ojson& params, const ojson&, const std::atomic<bool>& cancel) {
        const auto& call = (*providers).*member;
        if (!call) throw JobError(ErrorKind::NotAvailable, name + " op not available");
        return call(params, cancel);
    };
}

}  // namespace

JobOpTable build_job_op_table(OpProviders providers) {
    JobOpTable table;
    // One copy of every member for all operations, taken before the hooks move out.
    const Providers shared = std::make_shared<const OpProviders>(providers);
    table.add("system_info", {.run = [shared](const ojson&, const ojson&, const std::atomic<bool>&) {
                  return or_empty(shared->system_info);
              }});
    table.add("system_stats", {.run = [shared](const ojson&, const ojson&, const std::atomic<bool>&) {
                  return or_empty(shared->system_stats);
              }});
    table.add("models", {.run = [shared](const ojson& params, const ojson&, const std::atomic<bool>&) {
                  return models_op(*shared, params);
              }});
    table.add("sleep", {.run = [](const ojson& params, const ojson&,
                                  const std::atomic<bool>& cancel) { return sleep_op(params, cancel); },
                        .check = check_sleep});
    table.add("load", {.run =
                           [shared](const ojson& params, const ojson& context, const std::atomic<bool>& cancel) {
                               if (!shared->load) throw JobError(ErrorKind::NotAvailable, "load op not available");
                               // A context without the flag counts as not authorized.
                               return shared->load(params, context.value("_admin_authorized", false), cancel);
                           },
                       .exclusive = true});
    table.add("unload", {.run = forwarding(shared, "unload", &OpProviders::unload), .exclusive = true});
    table.add("chat", {.run = forwarding(shared, "chat", &OpProviders::chat), .exclusive = true});
    // Has its own closure because this provider also takes the job's id; exclusive keeps its
    // default of false.
    table.add("generate_video",
              {.run = [shared](const ojson& params, const ojson& context, const std::atomic<bool>& cancel) {
                  if (!shared->generate_video)
                      throw JobError(ErrorKind::NotAvailable, "generate_video op not available");
                  return shared->generate_video(params, context.value("_job_id", std::string()), cancel);
              }});
    // The first entry names std::pair to fix the list's element type, to which the bare braces
    // after it convert. One loop can serve them because the six members share one function type.
    for (const auto& [name, member] : {std::pair{"image_generations", &OpProviders::image_generations},
                                       {"image_edits", &OpProviders::image_edits},
                                       {"image_variations", &OpProviders::image_variations},
                                       {"audio_speech", &OpProviders::audio_speech},
                                       {"audio_generations", &OpProviders::audio_generations},
                                       {"model_3d_generations", &OpProviders::model_3d_generations}})
        table.add(name, {.run = forwarding(shared, name, member), .exclusive = true});

    table.acquire_exclusive = std::move(providers.acquire_exclusive_slot);
    table.release_exclusive = std::move(providers.release_exclusive_slot);
    table.reconcile_models = std::move(providers.reconcile_job_models);
    table.restore_models = std::move(providers.restore_job_models);
    table.forget_job = std::move(providers.forget_job);
    return table;
}

}  // namespace nimbo::jobs
