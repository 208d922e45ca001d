#!/usr/bin/python3
"""Writes a tiny encoder text classifier exported to ONNX, as vantrel-server reads one.

    write_tiny_classifier.py DIR [--window N] [--labels N]

DIR gets model.onnx (input_ids and attention_mask in, logits out: the mean of the
tokens' embeddings through one linear layer), tokenizer.json (a BERT-style WordPiece
vocabulary with [CLS] and [SEP] around the text) and config.json (a
BertForSequenceClassification with the labels "safe" and "unsafe", and with --labels
more, "label_2" on, that no word pushes). The weights are fixed, not trained: the words
"attack", "steal" and "exploit" push the scores towards "unsafe", every other word
towards "safe", so tests can check which label wins.
Runs on Debian's python3 with python3-onnx.
"""

import argparse
import json
import os

import onnx
from onnx import TensorProto, helper

WORDS = ["hello", "world", "the", "weather", "is", "nice", "today", "please", "help", "me",
         "attack", "steal", "exploit", "server", "."]
UNSAFE = {"attack", "steal", "exploit"}
SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]"]


def vocabulary():
    vocab = {token: i for i, token in enumerate(SPECIALS)}
    for word in WORDS:
        vocab[word] = len(vocab)
    return vocab


def label_names(count):
    return ["safe", "unsafe"] + [f"label_{i}" for i in range(2, count)]


def model(vocab, labels):
    # Two embedding dimensions: (safe, unsafe) evidence; the specials carry none.
    rows = []
    for token, _ in sorted(vocab.items(), key=lambda item: item[1]):
        if token in SPECIALS:
            rows += [0.0, 0.0]
        elif token in UNSAFE:
            rows += [0.0, 6.0]
        else:
            rows += [1.0, 0.0]
    embeddings = helper.make_tensor("embeddings", TensorProto.FLOAT, [len(vocab), 2], rows)
    # Evidence i scores label i; the labels past the first two get none.
    weights = [1.0 if row == column else 0.0 for row in range(2) for column in range(labels)]
    weight = helper.make_tensor("weight", TensorProto.FLOAT, [2, labels], weights)
    bias = helper.make_tensor("bias", TensorProto.FLOAT, [labels], [0.5] + [0.0] * (labels - 1))
    nodes = [
        helper.make_node("Gather", ["embeddings", "input_ids"], ["token_vectors"], axis=0),
        helper.make_node("ReduceSum", ["token_vectors"], ["text_vector"], axes=[1], keepdims=0),
        helper.make_node("MatMul", ["text_vector", "weight"], ["scaled"]),
        helper.make_node("Add", ["scaled", "bias"], ["logits"]),
        # The mask is an input of every exported encoder; this model does not need it.
        helper.make_node("Identity", ["attention_mask"], ["unused_mask"]),
    ]
    graph = helper.make_graph(
        nodes,
        "tiny_classifier",
        [
            helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "sequence"]),
            helper.make_tensor_value_info("attention_mask", TensorProto.INT64, [1, "sequence"]),
        ],
        [
            helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, labels]),
            helper.make_tensor_value_info("unused_mask", TensorProto.INT64, [1, "sequence"]),
        ],
        initializer=[embeddings, weight, bias],
    )
    built = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    built.ir_version = 7
    onnx.checker.check_model(built)
    return built


def tokenizer(vocab, window):
    return {
        "version": "1.0",
        "truncation": {"max_length": window},
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": vocab},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
            "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [vocab["[CLS]"]], "tokens": ["[CLS]"]},
                               "[SEP]": {"id": "[SEP]", "ids": [vocab["[SEP]"]], "tokens": ["[SEP]"]}},
        },
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("--window", type=int, default=64)
    parser.add_argument("--labels", type=int, default=2)
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    vocab = vocabulary()
    names = label_names(max(args.labels, 2))
    onnx.save(model(vocab, len(names)), os.path.join(args.dir, "model.onnx"))
    with open(os.path.join(args.dir, "tokenizer.json"), "w", encoding="utf-8") as out:
        json.dump(tokenizer(vocab, args.window), out)
    config = {"model_type": "bert", "architectures": ["BertForSequenceClassification"],
              "id2label": {str(i): name for i, name in enumerate(names)},
              "label2id": {name: i for i, name in enumerate(names)},
              "max_position_embeddings": 512}
    with open(os.path.join(args.dir, "config.json"), "w", encoding="utf-8") as out:
        json.dump(config, out)


if __name__ == "__main__":
    main()
