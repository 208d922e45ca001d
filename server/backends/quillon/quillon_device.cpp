/*
 * Maps the machine's corvane GPUs to a Quillon device key and tells whether a bundle accepts that
 * key. Detection walks the cached system information and passes each available GPU's family, name
 * and VRAM through quillon_device_key until one yields a key. An empty string means no key at each
 * step, and only require_quillon_device turns it into an exception, listing the families seen on
 * the way.
 */
#include "server/backends/quillon/quillon_device.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/recipes/quillon_bundle.h"
#include "server/system_info/gpu_identification.h"
#include "server/system_info/system_info.h"
#include "server/utils/text/text.h"

namespace nimbo::backends::quillon {

namespace {

using nlohmann::json;

std::string key_by_vram(double vram_gb) {
    // Unknown VRAM must be tested before the 14 GB limit, or it would end as no key. So 0 and 31.5
    // give "brevik-z48", 16 gives "kv601-16gb" and 12 gives "".
    if (vram_gb <= 0 || vram_gb >= 30.0) return "brevik-z48";
    return vram_gb >= 14.0 ? "kv601-16gb" : "";
}

}  // namespace

std::string quillon_device_key(const std::string& family, const std::string& name, double vram_gb) {
    if (family == "kv501") return "mirel-lumbra";
    if (family == "kv601") return key_by_vram(vram_gb);
    if (family == "kv60X") {
        const std::string lower = utils::to_lower(name);
        // The name decides before the VRAM does: with unknown VRAM, key_by_vram would give this
        // GPU "brevik-z48".
        if (lower.size() >= 4 && lower.find("z24") != std::string::npos) return "";
        return key_by_vram(vram_gb);
    }
    return "";
}

std::string detect_quillon_device(std::vector<std::string>* found) {
    try {
        // The cached probe lists the available corvane GPUs, the integrated one first.
        const json document = get_system_info_with_cache();
        const json gpus = document.value("devices", json::object()).value("corvane_gpu", json::array());
        if (!gpus.is_array()) return "";
        for (const json& gpu : gpus) {
            if (!gpu.is_object() || gpu.value("available", false) != true) continue;
            const std::string name = json_string_member(gpu, "name");
            std::string family = json_string_member(gpu, "family");
            if (family.empty()) family = corvane_gpu_family_from_name(name);
            const json vram = gpu.value("vram_gb", json(0));
            // A "vram_gb" that is missing or not a number counts as 0, that is, unknown.
            const std::string key = quillon_device_key(family, name, vram.is_number() ? vram.get<double>() : 0);
            if (!key.empty()) return key;
            if (found && !family.empty()) found->push_back(family);
        }
    } catch (const std::exception&) {
        return "";
    }
    return "";
}

std::string require_quillon_device() {
    std::vector<std::string> found;
    std::string key = detect_quillon_device(&found);
    if (!key.empty()) return key;
    std::string message =
        "Quillon requires an Corvane Mirel Lumbra (kv501), Brevik kv601 32 GB (Atelier Z48) or Brevik kv601 16 GB "
        "(Vanta Z36 Kesh, Vanta Z36) GPU";
    for (size_t i = 0; i < found.size(); ++i) message += (i == 0 ? ", found " : ", ") + found[i];
    throw std::runtime_error(message);
}

bool quillon_device_supported(const json& info, const std::string& key) {
    if (!info.is_object()) return true;
    const auto devices = info.find("devices");
    if (devices == info.end() || !devices->is_object()) return true;
    const auto entry = devices->find(key);
    // Once a "devices" object exists it works as a list of admitted keys: a key without an entry
    // is refused, while a bundle with no such object admits every key.
    if (entry == devices->end() || !entry->is_object()) return false;
    const std::string state = json_string_member(*entry, "state");
    return state != "unsupported" && state != "not_a_target";
}

}  // namespace nimbo::backends::quillon
