// POST slots/{id}?action=save|restore|erase: saves a slot's prompt cache to a
// file, restores it, or erases it, on the most recently used llama.cpp server.

#include <cstdint>
#include <limits>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/core/route_schemas.h"
#include "server/router/router.h"
#include "server/routes/llamacpp/llamacpp_routes.h"
#include "server/routes/llamacpp/recent_llamacpp.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

// Saves, restores or erases one slot's prompt cache on the server the router picks.
// handle_slots_action() first narrows the path's id to 32 bits through slot_id_of(), and only then
// lets serve() look for a live server and run the router call. A refused id therefore gets its own
// error even when no model is loaded.
inline const RouteArg kSlotIdArg = path_arg("id", kIntegerSchema, "The slot to act on.", {.required = true});
// Not marked as required, because `erase` needs no file and the flag cannot depend on the action.
inline const RouteArg kFilenameArg =
    body_arg("filename", kStringSchema,
             "File to save to or restore from, relative to `--slot-save-path`. Required for "
             "`save` and `restore`.",
             {.forwarded = true});
inline const RouteArg kActionArg =
    query_arg("action", enum_schema({"save", "restore", "erase"}),
              "`save` writes the slot's prompt cache to `filename`, `restore` reads it back from "
              "`filename`, and `erase` clears the slot.",
              {.required = true});
inline const RouteErrorDoc kSlotIdTooLargeError{ErrorKind::InvalidRequest, "",
                                                "`id` is too large for a 32-bit integer"};

// One schema covers all three actions, so only `id_slot` is required: a save reports `n_saved` and
// `n_written`, an erase `n_erased`.
json slot_action_schema() {
    return object_schema({{"id_slot", described(kIntegerSchema, "The slot acted on.")},
                          {"filename", described(kStringSchema, "Save and restore: the file written or read.")},
                          {"n_saved", described(kIntegerSchema, "Save: tokens written.")},
                          {"n_restored", described(kIntegerSchema, "Restore: tokens read.")},
                          {"n_written", described(kIntegerSchema, "Save: bytes written.")},
                          {"n_read", described(kIntegerSchema, "Restore: bytes read.")},
                          {"n_erased", described(kIntegerSchema, "Erase: tokens cleared.")},
                          {"timings", described(kObjectSchema, "Save and restore: how long the file operation took.")}},
                         {"id_slot"});
}

// The slot id when the value is an integer within the 32-bit range; the
// other slots of a server must never be reached through a wrapped number.
std::optional<std::int32_t> slot_id_of(const json& value) {
    // Unsigned values are tested first because is_number_integer() is true for them as well. Read
    // as a signed 64-bit number, 18446744073709551615 would become -1 and pass the range check
    // further down.
    if (value.is_number_unsigned()) {
        const auto id = value.get<std::uint64_t>();
        // 2147483647 is accepted and 2147483648 is not. A bare cast would turn 4294967296 into 0
        // and act on slot 0.
        if (id <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return static_cast<std::int32_t>(id);
        return std::nullopt;
    }
    // Texts and fractions end here; even 3.0 is refused, since JSON parsing stores it as a float.
    if (!value.is_number_integer()) return std::nullopt;
    const auto id = value.get<std::int64_t>();
    // Negative ids within the range are let through: -1 is returned as -1, and judging it is left
    // to the router call.
    if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(id);
}

// The body is optional because `erase` can do without one; the id and the action travel in the
// URL.
RouteSpec slots_action_spec() {
    return RouteSpec{.id = "llamacpp.slots_action",
                     .methods = {"POST"},
                     .paths = {"slots/{id}"},
                     .args = {kSlotIdArg, kFilenameArg, kActionArg},
                     .responses = {{ResponseFormat::Json, slot_action_schema()}},
                     .errors = concat_error_docs(
                         {{kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError, kSlotIdTooLargeError},
                          recent_llamacpp_error_docs()}),
                     .error_format = ErrorFormat::Plain,
                     .request_format = RequestFormat::OptionalJson};
}

void handle_slots_action(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    const json& value = request.get(kSlotIdArg);
    const auto slot_id = slot_id_of(value);
    if (!slot_id) {
        // dump() would put quotes around a text, so a string is taken as it is: the message reads
        // abc, not "abc".
        const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
        LOG_TRACE("Server") << "Invalid slot ID: " << log::excerpt(text);
        write_plain_error(response, kSlotIdTooLargeError, "Invalid slot ID: " + text);
        return;
    }
    const std::string action = request.has_arg(kActionArg) ? request.get(kActionArg).get<std::string>() : "";
    Router& router = *ctx->router;
    // For a save without a live server the message is "No model loaded for slots save operation".
    // The lambda refers to local variables, so it may only run before this function returns, as
    // serve() does.
    serve(router, response, "slots " + action + " operation",
          [&] { return router.slots_action(*slot_id, action, request.body, request.call); });
}

}  // namespace

RouteRecord make_slots_action_route() {
    return {.spec = slots_action_spec(), .handle = handle_slots_action, .failure = kPlainErrorReply};
}

}  // namespace nimbo
