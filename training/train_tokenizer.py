"""Trains the byte-level BPE tokenizer on the training conversations.

    train_tokenizer.py --data DIR --output DIR [--vocab-size N] [--max-length N]

Learns from DIR/train.txt (the validation text stays unseen) and writes tokenizer.json and
tokenizer_config.json. --vocab-size counts every id: the 256 bytes, the merged tokens and the
ChatML special tokens.
"""

import argparse
import os
import re
import sys

import bpe_tokenizer
import bpe_trainer
import chatml

VOCAB_SIZE = 4096
MAX_LENGTH = 2048


def train(text, vocab_size):
    """(vocab, merges) learnt from text; the special tokens are split off and never merged."""
    specials = re.compile("|".join(re.escape(t) for t in chatml.SPECIAL_TOKENS))
    counts = bpe_trainer.piece_counts(specials.split(text))
    merges = bpe_trainer.learn_merges(counts, vocab_size - 256 - len(chatml.SPECIAL_TOKENS))
    return bpe_trainer.vocabulary(merges), merges


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", required=True, help="directory holding train.txt")
    parser.add_argument("--output", required=True)
    parser.add_argument("--vocab-size", type=int, default=VOCAB_SIZE)
    parser.add_argument("--max-length", type=int, default=MAX_LENGTH,
                        help="model_max_length of tokenizer_config.json")
    args = parser.parse_args(argv)
    smallest = 256 + len(chatml.SPECIAL_TOKENS) + 1
    if args.vocab_size < smallest:
        parser.error(f"--vocab-size must be at least {smallest}")
    try:
        with open(os.path.join(args.data, "train.txt"), encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as error:
        print(f"train_tokenizer: cannot read the training text: {error}", file=sys.stderr)
        return 1
    vocab, merges = train(text, args.vocab_size)
    bpe_tokenizer.write(args.output, vocab, merges, args.max_length)
    total = len(vocab) + len(chatml.SPECIAL_TOKENS)
    print(f"train_tokenizer: {total} tokens ({len(merges)} merges)", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
