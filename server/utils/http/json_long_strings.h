#pragma once
// Large JSON bodies without a copy of their large strings. A body is parsed
// into a document in which every long string value (an image in a data URL, a
// long prompt) is a short stand-in, while the string itself stays in the
// body's text. The document is small: checking it, changing it (the model
// name) and serialising it again costs what a small request costs. Whatever is
// serialised from that document carries the stand-ins, and a send through
// HttpClient within the strings' scope puts each string back as the bytes the
// text held, without copying them.
//
// A stand-in is the string "\u0001" + a tag + "\u0001", where the tag names the
// body and the string and no client can guess it. Code that reads or changes
// the content of a string that may be long (a prefix added to a message, a
// conversion into another format) asks for the strings in place first
// (materialize). The text must outlive every use of the document and the scope.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nimbo::utils {

class ForwardedBody;

class LongStrings {
public:
    ~LongStrings();

    // Parses `text` into `document` with every string value of at least
    // min_length bytes (as written, quotes included) that lies below the
    // members of the top level (in a message, not the model name) left in the
    // text, and returns those strings. Null, with `document` untouched, when
    // the text holds no such string, nests deeper than max_nesting
    // (utils::json_nesting_within) or is not a JSON text the JSON library parses:
    // the caller's own checks then give the verdict and the message. The
    // document is the one the JSON library's parse gives but for the stand-ins.
    static std::shared_ptr<LongStrings> parse(std::string_view text, std::size_t min_length, int max_nesting,
                                              nlohmann::json& document);

    // The body's text as it was forwarded to a child while it arrived: a
    // send that resolves these strings may complete that request.
    void carry(std::unique_ptr<ForwardedBody> forwarded);
    ForwardedBody* forwarded() const { return forwarded_.get(); }

    // The serialised JSON text as the parts to send: the text between
    // stand-ins, and in place of each stand-in (as the JSON library writes
    // it) the string as the body's text held it. The parts point into both
    // texts.
    std::vector<std::string_view> pieces(std::string_view serialized) const;
    // Each stand-in in the document, at any depth, becomes its string.
    void materialize(nlohmann::json& document) const;
    // Whether the serialised text carries one of the stand-ins.
    bool names_any(std::string_view serialized) const;

private:
    struct Literal {
        std::size_t begin;  // of the opening quote in the text
        std::size_t end;    // past the closing quote
    };

    LongStrings(std::string_view text, std::string tag, std::vector<Literal> literals);
    // The stand-in text of literal `index`, as it appears in a JSON text.
    std::string stand_in_literal(std::size_t index) const;
    // The index a stand-in's string names, or nothing.
    std::optional<std::size_t> index_of(std::string_view value) const;

    std::string_view text_;
    std::string tag_;  // "<process tag>-<body number>:"
    std::vector<Literal> literals_;
    std::unique_ptr<ForwardedBody> forwarded_;
};

// `strings` (a send's, as its options hand them) when `body` carries one of
// their stand-ins, else null: a send then puts the body on the wire as it is.
// Null strings name nothing.
const LongStrings* long_strings_named_in(const LongStrings* strings, std::string_view body);
// The body a send puts on the wire: its pieces with `strings` resolved, else
// the body as one piece.
std::vector<std::string_view> resolve_long_strings(const LongStrings* strings, std::string_view body);
// The same as one text.
std::string resolved_body_text(const LongStrings* strings, std::string_view body);

}  // namespace nimbo::utils
