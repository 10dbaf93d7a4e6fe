"""Reference for the SentencePiece oracle test: trains small models with Python SentencePiece
and gives, for each corpus entry, the ids it encodes to and the text those ids decode to.

    sentencepiece_oracle.py <out-dir> <corpus.json>

Writes <out-dir>/<kind>/tokenizer.model for each kind of model and prints one JSON object:
{"<kind>": [{"ids": [...], "decoded": "..."}, ...], ...}. Corpus entries are {"text": ...} or
{"hex": bytes}, the bytes read as UTF-8 with replacement.
"""
import json
import os
import sys

import sentencepiece as spm

# Both model types, with byte fallback so that characters outside the vocabulary become byte
# pieces, as in the models the engine meets.
KINDS = {
    "unigram": dict(model_type="unigram", vocab_size=700, byte_fallback=True),
    "bpe": dict(model_type="bpe", vocab_size=700, byte_fallback=True),
}

TRAINING_TEXT = [
    "The engine encodes prompts and decodes answers one token at a time.",
    "Tokenizers split text into pieces; rare characters fall back to bytes.",
    "Numbers like 3.14159 and 2024 appear in code: for (int i = 0; i < n; ++i) {}",
    "机器学习和深度学习是人工智能的重要分支。今天天气很好。",
    "東京タワーは高いです。カタカナとひらがな。",
]


def entry_text(entry):
    if "hex" in entry:
        return bytes.fromhex(entry["hex"]).decode("utf-8", "replace")
    return entry["text"]


def main(out_dir, corpus_path):
    with open(corpus_path, encoding="utf-8") as f:
        corpus = [entry_text(entry) for entry in json.load(f)]
    sentences = TRAINING_TEXT * 20 + [line for text in corpus for line in text.splitlines() if line]
    results = {}
    for kind, options in KINDS.items():
        model_dir = os.path.join(out_dir, kind)
        os.makedirs(model_dir, exist_ok=True)
        prefix = os.path.join(model_dir, "tokenizer")
        spm.SentencePieceTrainer.train(
            sentence_iterator=iter(sentences), model_prefix=prefix, hard_vocab_limit=False,
            minloglevel=2, **options)
        processor = spm.SentencePieceProcessor(model_file=prefix + ".model")
        results[kind] = []
        for text in corpus:
            ids = processor.encode(text)
            results[kind].append({"ids": ids, "decoded": processor.decode(ids)})
    json.dump(results, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
