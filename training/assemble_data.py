"""Builds the training and validation conversations from dictionaries Debian installs.

    assemble_data.py --output DIR [--dictionaries foldoc jargon] [--limit N] [--seed S]

Each usable entry becomes one ChatML conversation as the engine sends it to a Qwen model: the
system part, a question about the entry's headword, and the cleaned definition as the answer,
ended by the end token. A fixed share of the headwords, chosen by a seeded hash, is held out for
validation: an entry's side depends only on the seed and its headword, so a newer dictionary
moves no old entry across. Writes DIR/train.txt, DIR/validation.txt (the conversations, one after
another) and DIR/data.json (what was read, used and skipped).
"""

import argparse
import hashlib
import json
import os
import random
import sys

import chatml
import definitions
import dictd

# Where Debian's dict-* packages install their databases.
DICTIONARY_DIR = "/usr/share/dictd"
DEFAULT_DICTIONARIES = ("foldoc", "jargon")
VALIDATION_SHARE = 0.05
SEED = 1


def is_validation(term, seed, share):
    digest = hashlib.sha256(f"{seed}\0{term.casefold()}".encode()).digest()
    return int.from_bytes(digest[:8], "big") < share * 2**64


def conversations_of(name, entries, seed):
    """The (term, conversation) pairs of one dictionary's entries and a dict of skip counts."""
    pairs = []
    skipped = {}
    for entry in entries:
        term = definitions.clean_term(entry.headwords[0])
        answer, reason = definitions.clean_definition(entry.definition)
        if answer is None:
            skipped[reason] = skipped.get(reason, 0) + 1
            continue
        # Seeded by the entry itself, so that its question does not depend on the others.
        rng = random.Random(f"{seed}:{name}:{term}")
        pairs.append((term, chatml.conversation(chatml.question_for(term, answer, rng), answer)))
    return pairs, skipped


def assemble(dictionary_dir, names, seed, share, limit):
    """(train conversations, validation conversations, report)."""
    train, validation = [], []
    report = {"seed": seed, "validation_share": share, "dictionaries": {}}
    for name in names:
        entries, unreadable = dictd.read_dictionary(
            os.path.join(dictionary_dir, name + ".index"),
            os.path.join(dictionary_dir, name + ".dict.dz"),
        )
        if limit is not None:
            entries = entries[:limit]
        pairs, unused = conversations_of(name, entries, seed)
        for term, text in pairs:
            (validation if is_validation(term, seed, share) else train).append(text)
        report["dictionaries"][name] = {
            "entries": len(entries),
            "conversations": len(pairs),
            "skipped_index_lines": dict(sorted(unreadable.items())),
            "skipped_entries": dict(sorted(unused.items())),
        }
    report["train_conversations"] = len(train)
    report["validation_conversations"] = len(validation)
    return train, validation, report


def write_text(path, conversations):
    with open(path, "w", encoding="utf-8", newline="") as out:
        out.write("".join(conversations))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", required=True, help="directory for the files written")
    parser.add_argument("--dictionaries", nargs="+", default=list(DEFAULT_DICTIONARIES))
    parser.add_argument("--dictionary-dir", default=DICTIONARY_DIR)
    parser.add_argument("--limit", type=int, help="use only the first N entries of each")
    parser.add_argument("--seed", type=int, default=SEED)
    parser.add_argument("--validation-share", type=float, default=VALIDATION_SHARE)
    args = parser.parse_args(argv)
    if not 0 < args.validation_share < 1:
        parser.error("--validation-share must lie between 0 and 1")
    if args.limit is not None and args.limit < 1:
        parser.error("--limit must be positive")
    try:
        train, validation, report = assemble(
            args.dictionary_dir, args.dictionaries, args.seed, args.validation_share, args.limit
        )
    except dictd.DictionaryError as error:
        print(f"assemble_data: {error} (installed by the Debian package dict-<name>)",
              file=sys.stderr)
        return 1
    if not train or not validation:
        print("assemble_data: too few entries for a training and a validation set", file=sys.stderr)
        return 1
    os.makedirs(args.output, exist_ok=True)
    write_text(os.path.join(args.output, "train.txt"), train)
    write_text(os.path.join(args.output, "validation.txt"), validation)
    with open(os.path.join(args.output, "data.json"), "w", encoding="utf-8") as out:
        json.dump(report, out, indent=2)
        out.write("\n")
    for name, counts in report["dictionaries"].items():
        print(f"assemble_data: {name}: {counts}", file=sys.stderr)
    print(
        f"assemble_data: {len(train)} training and {len(validation)} validation conversations",
        file=sys.stderr,
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
