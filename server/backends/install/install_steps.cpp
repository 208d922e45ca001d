#include "server/backends/install/install_steps.h"

namespace nimbo::backends {

models::DownloadProgress InstallProgress::remap(const models::DownloadProgress& record, int32_t index, int32_t total,
                                                bool completion_allowed) {
    models::DownloadProgress out = record;
    out.file_index = index;
    out.total_files = total;
    if (record.bytes_total != 0) sizes_[index] = record.bytes_total;
    uint64_t sum = 0;
    bool every = total > 0;
    for (int32_t i = 1; every && i <= total; ++i) {
        const auto it = sizes_.find(i);
        every = it != sizes_.end() && it->second != 0;
        if (every) sum += it->second;
    }
    out.total_download_size = every ? sum : 0;
    if (!completion_allowed) out.complete = false;
    return out;
}

DownloadProgressCallback InstallProgress::download_callback() {
    if (!progress_ || steps_.empty()) return progress_;
    return [this](const models::DownloadProgress& record) {
        base_ = record.total_files > 0 ? record.total_files : 1;
        const int32_t total = base_ + static_cast<int32_t>(steps_.size());
        return progress_(remap(record, record.file_index > 0 ? record.file_index : 1, total, false));
    };
}

void InstallProgress::run_steps() {
    const int32_t total = base_ + static_cast<int32_t>(steps_.size());
    for (size_t i = 0; i < steps_.size(); ++i) {
        const InstallStep& step = steps_[i];
        const int32_t index = base_ + static_cast<int32_t>(i) + 1;
        const bool last = i + 1 == steps_.size();
        bool seen = false;
        bool step_complete = false;
        models::DownloadProgress last_record;
        DownloadProgressCallback wrapper;
        if (progress_) {
            wrapper = [&, index, total, last](const models::DownloadProgress& record) {
                seen = true;
                models::DownloadProgress out = remap(record, index, total, last);
                if (out.complete) step_complete = final_sent_ = true;
                last_record = out;
                return progress_(out);
            };
        }
        step.action(wrapper);
        if (!progress_) continue;
        if (!seen) {
            (void)send(
                {.file = step.name, .file_index = index, .total_files = total, .percent = 100, .complete = last});
            if (last) final_sent_ = true;
        } else if (last && !step_complete) {
            last_record.file_index = index;
            last_record.total_files = total;
            last_record.percent = 100;
            last_record.complete = true;
            (void)send(last_record);
            final_sent_ = true;
        }
    }
    if (progress_ && !steps_.empty() && !final_sent_)
        (void)send(
            {.file = steps_.back().name, .file_index = total, .total_files = total, .percent = 100, .complete = true});
}

}  // namespace nimbo::backends
