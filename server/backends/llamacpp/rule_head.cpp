/*
 * Reads a rule head from disk and turns llama-server's token vectors into label probabilities.
 * Loading goes from the file size to the projection size, then to the parsed weights, so a file of
 * the wrong shape is refused before its content is read. Scoring checks the vectors' count and
 * widths, pools and projects the text and each label with their own weights, and puts the scaled
 * similarities through a softmax. `labels_response` then ranks and trims the result. The functions
 * share no mutable state; what they need comes in as arguments.
 */
#include "server/backends/llamacpp/rule_head.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/utils/paths/path_utils.h"

namespace nimbo::backends::llamacpp {

namespace {

constexpr int kDefaultWindow = 2048;
constexpr double kMaxScale = 30.0;
// In a 32-bit IEEE float, all exponent bits set means infinity or NaN, whatever the sign and
// fraction.
constexpr uint32_t kExponentBits = 0x7F800000u;

uint32_t le_u32(const std::string& bytes, size_t offset) {
    uint32_t v = 0;
    // Goes from the highest byte down, so the result does not depend on the host's byte order. The
    // cast keeps bytes of 0x80 and above from being sign-extended into the upper bits.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return v;
}

std::vector<float> read_floats(const std::string& bytes) {
    std::vector<float> values(bytes.size() / 4);
    for (size_t i = 0; i < values.size(); ++i) {
        const uint32_t bits = le_u32(bytes, 4 * i);
        if ((bits & kExponentBits) == kExponentBits)
            throw std::runtime_error("the rule head contains a value that is not finite");
        values[i] = std::bit_cast<float>(bits);
    }
    return values;
}

// Moves `at` past the values it copies, so successive calls walk the file's layout. It checks no
// bounds: the caller must know that `count` values remain.
std::vector<float> take(const std::vector<float>& values, size_t& at, size_t count) {
    std::vector<float> out(values.begin() + static_cast<std::ptrdiff_t>(at),
                           values.begin() + static_cast<std::ptrdiff_t>(at + count));
    at += count;
    return out;
}

void check_vector(const nlohmann::json& vectors, size_t index, int64_t width) {
    const nlohmann::json& v = vectors.at(index);
    // An entry that is not an array counts as width 0 and so fails the comparison.
    const size_t size = v.is_array() ? v.size() : 0;
    if (size != static_cast<uint64_t>(width))
        throw std::runtime_error("llama-server returned a token vector of width " + std::to_string(size) +
                                 " for a rule head of width " + std::to_string(width));
}

}  // namespace

uint64_t rule_head_dim(uint64_t size, int64_t width) {
    if (width <= 0)
        throw std::runtime_error("the encoder's embedding length is unknown, so nimbarid cannot read its rule head");
    const auto refuse = [&] {
        return std::runtime_error("the rule head is " + std::to_string(size) +
                                  " bytes, which is no head for an encoder of width " + std::to_string(width));
    };
    if (size % 4 != 0 || size / 4 < 2) throw refuse();
    const uint64_t values = size / 4 - 2;
    // A width above the value count leaves no room for one row; below it, 2w + 2 cannot overflow.
    const auto w = static_cast<uint64_t>(width);
    if (w >= values) throw refuse();
    const uint64_t row = 2 * w + 2;
    // For width 4 a row is 10 values: a 128-byte file has 32 floats, 30 without the two scalars,
    // so d is 3, while 132 bytes leave 31 and are refused. The result is never 0, because the test
    // above has already refused a file with no values beyond the scalars.
    if (values % row != 0) throw refuse();
    return values / row;
}

RuleHead parse_rule_head(const std::string& bytes, int64_t width) {
    RuleHead head;
    // This check is what keeps the `take` calls below in range. With width 4 and d 3 they use 12 +
    // 3 + 12 + 3 = 30 values, which leaves `at` on the first of the two scalars. The order of the
    // calls is the file's layout and must not change.
    head.dim = rule_head_dim(bytes.size(), width);
    head.width = width;
    const std::vector<float> values = read_floats(bytes);
    const size_t d = head.dim;
    const size_t dw = d * static_cast<size_t>(width);
    size_t at = 0;
    head.text_weight = take(values, at, dw);
    head.text_bias = take(values, at, d);
    head.label_weight = take(values, at, dw);
    head.label_bias = take(values, at, d);
    head.logit_bias = values[at];
    head.log_scale = values[at + 1];
    return head;
}

std::shared_ptr<const RuleHead> read_rule_head_file(const std::string& path, int64_t width) {
    const auto unreadable = [&] { return std::runtime_error("Could not read the rule head file " + path); };
    struct stat st {};
    const utils::UniqueFd fd = utils::open_regular_file(path, st);
    if (!fd) throw unreadable();
    const auto size = static_cast<uint64_t>(st.st_size);
    rule_head_dim(size, width);         // refuses a wrong size before reading a byte
    std::string bytes(size + 1, '\0');  // one byte more shows a file that grew
    uint64_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        // End of file and a real read error both stop the loop; the size comparison below turns
        // either into the same exception unless exactly `size` bytes arrived.
        if (n <= 0) break;
        got += static_cast<uint64_t>(n);
    }
    if (got != size) throw unreadable();
    // Drops the extra probe byte, which would otherwise make the length no multiple of 4 and fail
    // the parse.
    bytes.resize(size);
    return std::make_shared<const RuleHead>(parse_rule_head(bytes, width));
}

int rulehead_ctx_size(int requested) { return requested <= 0 ? kDefaultWindow : requested; }

std::vector<double> project_tokens(const nlohmann::json& vectors, const std::vector<size_t>& tokens,
                                   const Projection& projection) {
    const auto width = static_cast<size_t>(projection.width);
    std::vector<double> mean(width, 0.0);
    for (const size_t t : tokens) {
        const nlohmann::json& v = vectors.at(t);
        for (size_t j = 0; j < width; ++j) mean[j] += v.at(j).get<double>();
    }
    // The list must hold at least one index, as the mean divides by its length.
    for (double& m : mean) m /= static_cast<double>(tokens.size());

    std::vector<double> out(projection.dim);
    for (size_t i = 0; i < out.size(); ++i) {
        double sum = projection.bias[i];
        for (size_t j = 0; j < width; ++j) sum += static_cast<double>(projection.weight[i * width + j]) * mean[j];
        out[i] = sum;
    }
    const double norm = std::sqrt(std::inner_product(out.begin(), out.end(), out.begin(), 0.0));
    // The lower bound on the divisor keeps an all-zero projection at zero instead of dividing 0 by
    // 0.
    for (double& o : out) o /= std::max(norm, 1e-12);
    return out;
}

std::vector<double> score_labels(const RuleHead& head, const nlohmann::json& vectors, size_t tokens_sent,
                                 const LabelTokens& tokens) {
    const size_t n = vectors.is_array() ? vectors.size() : 0;
    // A reply that is no array has n = 0, which would match when no tokens were sent, hence the
    // second test.
    if (n != tokens_sent || !vectors.is_array())
        throw std::runtime_error("llama-server returned " + std::to_string(n) + " token vectors for " +
                                 std::to_string(tokens_sent) + " tokens");
    // Widths are checked before any arithmetic because `project_tokens` reads just the first
    // `width` elements: a longer vector would pass unnoticed, and a shorter one would raise a JSON
    // error that does not explain the mismatch.
    for (const size_t t : tokens.text_tokens) check_vector(vectors, t, head.width);
    for (const auto& list : tokens.label_tokens)
        for (const size_t t : list) check_vector(vectors, t, head.width);

    const std::vector<double> text =
        project_tokens(vectors, tokens.text_tokens, {head.text_weight, head.text_bias, head.width, head.dim});
    // The cap takes effect once the log scale exceeds ln 30, about 3.4; a log scale of 0 gives a
    // scale of 1.
    const double scale = std::min(std::exp(static_cast<double>(head.log_scale)), kMaxScale);
    std::vector<double> logits;
    for (const auto& list : tokens.label_tokens) {
        const std::vector<double> label =
            project_tokens(vectors, list, {head.label_weight, head.label_bias, head.width, head.dim});
        // Both vectors have unit length, so their inner product is the cosine. The bias is the
        // same for each label and cancels out in the softmax, apart from rounding.
        logits.push_back(std::inner_product(text.begin(), text.end(), label.begin(), 0.0) * scale +
                         static_cast<double>(head.logit_bias));
    }
    // With no labels there is no maximum to dereference below.
    if (logits.empty()) return logits;
    const double top = *std::max_element(logits.begin(), logits.end());
    double total = 0;
    // Subtracting the largest logit keeps each exponent at 0 or below, so `exp` cannot overflow
    // and the total is at least 1. Logits 2 and 0 become 1 and 0.135, total 1.135, and end as
    // about 0.88 and 0.12.
    for (double& l : logits) total += (l = std::exp(l - top));
    for (double& l : logits) l /= total;
    return logits;
}

nlohmann::json labels_response(const std::vector<std::string>& labels, const std::vector<double>& probabilities,
                               int top_k, bool truncated) {
    std::vector<size_t> order(std::min(labels.size(), probabilities.size()));
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return probabilities[a] > probabilities[b]; });
    if (top_k > 0 && static_cast<size_t>(top_k) < order.size()) order.resize(static_cast<size_t>(top_k));
    nlohmann::json scores = nlohmann::json::object();
    // The JSON object sorts its keys by name, so the ranking decides which labels stay but not the
    // order they appear in. A label given twice makes one entry, with the value of its
    // lower-ranked occurrence.
    for (const size_t i : order) scores[labels[i]] = probabilities[i];
    return {{"labels", std::move(scores)}, {"truncated", truncated}};
}

}  // namespace nimbo::backends::llamacpp
