#include "tests/support/quillon_bundles.h"

#include "server/system_info/recipe_availability.h"
#include "tests/support/release_host.h"

namespace nimbo::testing {

using nlohmann::json;

json QuillonBundleFixture::card() const {
    return {{"model", {{"id", model_id}}},
            {"origins", {{"base", {{"kind", "hf"}, {"repository", origin_repo}, {"revision", origin_commit}}}}},
            {"weights", {{{"path", "weights/model.safetensors"}, {"origin", "@base/model.safetensors"}}}},
            {"presets", {{"balanced", {{"execution", {{"context_capacity", 32768}, {"max_tokens", 4096}}}}}}}};
}

json QuillonBundleFixture::lock() const {
    return {{"files",
             {{{"origin", "@base/model.safetensors"}, {"sha256", sha256_hex(weights)}, {"size", weights.size()}},
              {{"origin", "tokenizer.json"}, {"sha256", sha256_hex(tokenizer)}, {"size", tokenizer.size()}}}}};
}

json QuillonBundleFixture::info_json() const {
    if (!info.is_null()) return info;
    const json quick = {
        {"preset", "balanced"},
        {"device", "corvanegpu://0?mode=fast"},
        {"args", {"--memory_bytes=8589934592", "--pool_backing=huge_pages", "--parameter_mode=preload"}}};
    json devices = json::object();
    for (const char* key : {"mirel-lumbra", "brevik-z48", "kv601-16gb"})
        devices[key] = {{"state", "supported"}, {"quick_start", quick}};
    return {{"devices", devices}, {"card", {{"features", {{"tool_calling", {{"status", "yes"}}}}}}}};
}

void write_quillon_bundle(HubFixtures& fixtures, const QuillonBundleFixture& bundle) {
    fixtures.file(bundle.origin_repo, bundle.origin_commit, "model.safetensors", bundle.weights)
        .file(bundle.origin_repo, bundle.origin_commit, "README.md", "upstream")
        .file(bundle.repo, bundle.commit, "model.json", bundle.card().dump(2))
        .file(bundle.repo, bundle.commit, "model.json.lock", bundle.lock().dump(2))
        .file(bundle.repo, bundle.commit, "tokenizer.json", bundle.tokenizer)
        .file(bundle.repo, bundle.commit, ".gitattributes", "*.safetensors filter=lfs\n");
    if (bundle.with_info) fixtures.file(bundle.repo, bundle.commit, "info.json", bundle.info_json().dump(2));
    json refs = {{"main", bundle.commit}};
    if (bundle.tagged) refs["v0.2.0"] = bundle.commit;
    fixtures.facts(bundle.repo, {{"refs", refs}, {"tags", {"quillon-serve"}}});
}

std::string sha256_hex(const std::string& bytes) { return sha256_digest(bytes).substr(7); }

ScopedSystemInfo::ProbeMaker quillon_gpu_host(double vram_gb) {
    return [vram_gb] {
        auto info = std::make_unique<FixedSystemInfo>();
        info->integrated = unavailable_gpu("No Corvane integrated GPU found");
        GpuInfo gpu;
        gpu.name = "Corvane Brevik RX 8870";
        gpu.available = true;
        gpu.vram_gb = vram_gb;
        info->discrete = {gpu};
        return info;
    };
}

}  // namespace nimbo::testing
