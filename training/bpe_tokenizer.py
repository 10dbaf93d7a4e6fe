"""The trained tokenizer's files, and encoding and decoding with them in Python.

tokenizer.json is a Hugging Face byte-level BPE tokenizer shaped as Qwen2's: NFC normalizer, the
split expression then ByteLevel as pre-tokenizer, ByteLevel decoder, the ChatML markers as special
added tokens after the BPE vocabulary. tokenizer_config.json names the end token as eos and
carries the chat template. The trainer encodes its data with Tokenizer, which reads those same
files and splits, normalises and merges as the engine's tokenizer does.

    bpe_tokenizer.py encode DIR TEXT_FILE   prints the ids of the file's text as a JSON array
"""

import json
import os
import re
import sys
import unicodedata

import byte_level
import chatml

TOKENIZER_FILE = "tokenizer.json"
CONFIG_FILE = "tokenizer_config.json"
BYTE_LEVEL = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False,
              "use_regex": False}


def _added_token(token_id, content):
    return {"id": token_id, "content": content, "single_word": False, "lstrip": False,
            "rstrip": False, "normalized": False, "special": True}


def definition(vocab, merges):
    """The tokenizer.json object of a BPE vocabulary and its merges."""
    added = [_added_token(len(vocab) + i, token) for i, token in enumerate(chatml.SPECIAL_TOKENS)]
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": {"type": "NFC"},
        "pre_tokenizer": {
            "type": "Sequence",
            "pretokenizers": [
                {"type": "Split", "pattern": {"Regex": byte_level.SPLIT_PATTERN},
                 "behavior": "Isolated", "invert": False},
                BYTE_LEVEL,
            ],
        },
        "post_processor": BYTE_LEVEL,
        "decoder": BYTE_LEVEL,
        "model": {
            "type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
            "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False,
            "ignore_merges": False, "vocab": vocab, "merges": [list(pair) for pair in merges],
        },
    }


def config(added_tokens, max_length):
    """The tokenizer_config.json object."""
    return {
        "add_bos_token": False,
        "add_prefix_space": False,
        "added_tokens_decoder": {
            str(token["id"]): {k: v for k, v in token.items() if k != "id"}
            for token in added_tokens
        },
        "additional_special_tokens": [t for t in chatml.SPECIAL_TOKENS if t != chatml.PAD_TOKEN],
        "bos_token": None,
        "chat_template": chatml.CHAT_TEMPLATE,
        "clean_up_tokenization_spaces": False,
        "eos_token": chatml.END_TOKEN,
        "errors": "replace",
        "model_max_length": max_length,
        "pad_token": chatml.PAD_TOKEN,
        "split_special_tokens": False,
        "tokenizer_class": "Qwen2Tokenizer",
        "unk_token": None,
    }


def _write_json(path, value):
    # Sorted nowhere: the vocabulary keeps id order, so that a rerun writes the same bytes.
    with open(path, "w", encoding="utf-8", newline="") as out:
        json.dump(value, out, ensure_ascii=False, indent=1)
        out.write("\n")


def write(directory, vocab, merges, max_length):
    os.makedirs(directory, exist_ok=True)
    tokenizer = definition(vocab, merges)
    _write_json(os.path.join(directory, TOKENIZER_FILE), tokenizer)
    _write_json(os.path.join(directory, CONFIG_FILE), config(tokenizer["added_tokens"], max_length))


class Tokenizer:
    """Encodes and decodes with a tokenizer.json written by write()."""

    def __init__(self, directory):
        with open(os.path.join(directory, TOKENIZER_FILE), encoding="utf-8") as f:
            tokenizer = json.load(f)
        model = tokenizer["model"]
        self.vocab = model["vocab"]
        self.ranks = {tuple(pair): rank for rank, pair in enumerate(model["merges"])}
        self.special = {t["content"]: t["id"] for t in tokenizer["added_tokens"]}
        self.tokens = {i: t for t, i in self.vocab.items()}
        self.tokens.update({i: t for t, i in self.special.items()})
        self.special_split = re.compile(
            "(" + "|".join(re.escape(t) for t in sorted(self.special, key=len, reverse=True)) + ")"
        )
        self.cache = {}

    def vocab_size(self):
        return len(self.tokens)

    def _merge(self, piece):
        symbols = list(piece)
        while len(symbols) > 1:
            ranked = [(self.ranks.get(pair, len(self.ranks)), i)
                      for i, pair in enumerate(zip(symbols, symbols[1:]))]
            rank, i = min(ranked)
            if rank == len(self.ranks):
                break
            symbols[i : i + 2] = [symbols[i] + symbols[i + 1]]
        return [self.vocab[s] for s in symbols]

    def encode(self, text):
        ids = []
        for part in self.special_split.split(text):
            if part in self.special:
                ids.append(self.special[part])
                continue
            for piece in byte_level.pieces(unicodedata.normalize("NFC", part)):
                if piece not in self.cache:
                    self.cache[piece] = self._merge(piece)
                ids.extend(self.cache[piece])
        return ids

    def decode(self, ids):
        out = []
        run = []
        for token in (self.tokens[i] for i in ids):
            if token in self.special:
                out.append(byte_level.to_text(run) + token)
                run = []
            else:
                run.append(token)
        out.append(byte_level.to_text(run))
        return "".join(out)


def main(argv):
    if len(argv) != 4 or argv[1] != "encode":
        print(__doc__.strip().split("\n")[-1].strip(), file=sys.stderr)
        return 2
    with open(argv[3], encoding="utf-8") as f:
        text = f.read()
    print(json.dumps(Tokenizer(argv[2]).encode(text)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
