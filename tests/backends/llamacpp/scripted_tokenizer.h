#pragma once
// A tokenizer that answers "/tokenize" bodies the way llama-server does, for
// the tests of rule-head classification: one token per byte (id = byte + 100),
// objects with pieces when "with_pieces" is set and plain ids otherwise, BOS
// (1) before and EOS (2) after the text when special tokens are asked for.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbo::testing {

struct ScriptedTokenizer {
    bool bos = true;
    bool eos = true;
    bool special_changes_first = false;    // with special tokens the first text token differs
    std::vector<nlohmann::json> bodies{};  // every body asked, in order

    nlohmann::json operator()(const nlohmann::json& body) {
        bodies.push_back(body);
        const std::string text = body["content"];
        const bool special = body.value("add_special", true);
        const bool pieces = body.value("with_pieces", false);
        nlohmann::json tokens = nlohmann::json::array();
        const auto push = [&](int id, const std::string& piece) {
            tokens.push_back(pieces ? nlohmann::json{{"id", id}, {"piece", piece}} : nlohmann::json(id));
        };
        if (special && bos) push(1, "");
        for (size_t i = 0; i < text.size(); ++i) {
            const bool changed = special && special_changes_first && i == 0;
            push(static_cast<unsigned char>(text[i]) + 100 + (changed ? 1 : 0), text.substr(i, 1));
        }
        if (special && eos) push(2, "");
        return {{"tokens", tokens}};
    }
};

}  // namespace nimbo::testing
