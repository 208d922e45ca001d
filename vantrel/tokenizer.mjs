// The text-to-ids half of a tokenizer.json (the format of the Hugging Face
// tokenizers library): the normalizers, pre-tokenizers, models and
// post-processors that encoder classifier exports use. Anything else is
// refused when the file is read, so a model is never fed ids it was not
// trained on.

const PUNCTUATION = /[\p{P}\p{S}]/u;
const WHITESPACE = /\s/u;

function isChinese(cp) {
  return (
    (cp >= 0x4e00 && cp <= 0x9fff) ||
    (cp >= 0x3400 && cp <= 0x4dbf) ||
    (cp >= 0x20000 && cp <= 0x2a6df) ||
    (cp >= 0xf900 && cp <= 0xfaff) ||
    (cp >= 0x2f800 && cp <= 0x2fa1f)
  );
}

function stripAccents(text) {
  return text.normalize("NFD").replace(/\p{Mn}/gu, "");
}

function makeNormalizer(spec) {
  if (!spec) return (t) => t;
  switch (spec.type) {
    case "BertNormalizer":
      return (text) => {
        let out = "";
        for (const ch of text) {
          const cp = ch.codePointAt(0);
          if (spec.clean_text !== false) {
            if (cp === 0 || cp === 0xfffd || (/\p{Cc}/u.test(ch) && !WHITESPACE.test(ch))) continue;
            if (WHITESPACE.test(ch)) {
              out += " ";
              continue;
            }
          }
          out += spec.handle_chinese_chars !== false && isChinese(cp) ? ` ${ch} ` : ch;
        }
        const strip = spec.strip_accents ?? spec.lowercase !== false;
        if (strip) out = stripAccents(out);
        if (spec.lowercase !== false) out = out.toLowerCase();
        return out;
      };
    case "Lowercase":
      return (t) => t.toLowerCase();
    case "StripAccents":
      return stripAccents;
    case "NFD":
    case "NFC":
    case "NFKD":
    case "NFKC":
      return (t) => t.normalize(spec.type);
    case "Sequence": {
      const steps = spec.normalizers.map(makeNormalizer);
      return (t) => steps.reduce((acc, step) => step(acc), t);
    }
    default:
      throw new Error(`unsupported normalizer ${spec.type}`);
  }
}

// Words on white space, with each punctuation character a word of its own.
function bertWords(text) {
  const words = [];
  let current = "";
  for (const ch of text) {
    if (WHITESPACE.test(ch)) {
      if (current) words.push(current);
      current = "";
    } else if (PUNCTUATION.test(ch)) {
      if (current) words.push(current);
      words.push(ch);
      current = "";
    } else {
      current += ch;
    }
  }
  if (current) words.push(current);
  return words;
}

function makePreTokenizer(spec) {
  if (!spec) return (t) => [t];
  switch (spec.type) {
    case "BertPreTokenizer":
      return bertWords;
    case "Whitespace":
      return (t) => t.match(/\w+|[^\w\s]+/gu) ?? [];
    case "WhitespaceSplit":
      return (t) => t.split(/\s+/u).filter(Boolean);
    case "Sequence": {
      const steps = spec.pretokenizers.map(makePreTokenizer);
      return (t) => steps.reduce((words, step) => words.flatMap(step), [t]);
    }
    default:
      throw new Error(`unsupported pre_tokenizer ${spec.type}`);
  }
}

function makeModel(spec) {
  const vocab = new Map(Object.entries(spec.vocab ?? {}));
  const unk = spec.unk_token;
  const idOf = (token) => vocab.get(token);
  // Every word outside the vocabulary becomes the unknown token, so it must have an id.
  if ((spec.type === "WordLevel" || spec.type === "WordPiece") && !Number.isInteger(vocab.get(unk)))
    throw new Error(`its unk_token '${unk}' is not in the vocabulary`);
  switch (spec.type) {
    case "WordLevel":
      return { idOf, encodeWord: (w) => [vocab.has(w) ? vocab.get(w) : vocab.get(unk)] };
    case "WordPiece": {
      const prefix = spec.continuing_subword_prefix ?? "##";
      const maxChars = spec.max_input_chars_per_word ?? 100;
      return {
        idOf,
        encodeWord(word) {
          const chars = [...word];
          if (chars.length > maxChars) return [vocab.get(unk)];
          const ids = [];
          for (let start = 0; start < chars.length; ) {
            let end = chars.length;
            let found;
            while (start < end) {
              const piece = (start > 0 ? prefix : "") + chars.slice(start, end).join("");
              if (vocab.has(piece)) {
                found = vocab.get(piece);
                break;
              }
              end -= 1;
            }
            if (found === undefined) return [vocab.get(unk)];
            ids.push(found);
            start = end;
          }
          return ids;
        },
      };
    }
    default:
      throw new Error(`unsupported tokenizer model ${spec.type}`);
  }
}

// [cls ids, sep ids] around one sequence.
function makeSpecials(spec, model) {
  if (!spec) return [[], []];
  const idsOf = (name) => {
    const special = spec.special_tokens?.[name];
    if (special?.ids) return special.ids;
    const id = model.idOf(name);
    if (id === undefined) throw new Error(`special token ${name} is not in the vocabulary`);
    return [id];
  };
  switch (spec.type) {
    case "BertProcessing":
    case "RobertaProcessing":
      return [[spec.cls[1]], [spec.sep[1]]];
    case "TemplateProcessing": {
      const before = [];
      const after = [];
      let seen = false;
      for (const piece of spec.single) {
        if (piece.Sequence) seen = true;
        else if (piece.SpecialToken) (seen ? after : before).push(...idsOf(piece.SpecialToken.id));
      }
      return [before, after];
    }
    default:
      throw new Error(`unsupported post_processor ${spec.type}`);
  }
}

export function loadTokenizer(json) {
  const normalize = makeNormalizer(json.normalizer);
  const split = makePreTokenizer(json.pre_tokenizer);
  const model = makeModel(json.model);
  const [before, after] = makeSpecials(json.post_processor, model);
  return {
    maxLength: json.truncation?.max_length,
    specials: before.length + after.length,
    // The content ids of a text, without the special tokens.
    encode: (text) => split(normalize(text)).flatMap((w) => model.encodeWord(w)),
    wrap: (ids) => [...before, ...ids, ...after],
  };
}
