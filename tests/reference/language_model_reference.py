"""Greedy generation and teacher-forced scoring with the NumPy reference forward of a model pack:
the oracle the engine's language models are checked against.

  greedy PACK --model NAME --ids 1,2,3 --steps N [--eos E]
      prints the JSON list of the next N greedy tokens, each from a full-sequence forward
      without any cache (stops after E).
  score PACK --model NAME --ids 1,2,3,...
      runs one forward over the whole sequence and prints, for every row r, the argmax, the
      largest logit and the logit of ids[r + 1] (null for the last row), as JSON lists.

Positions are 0, 1, 2, ... of the sequence. Run with Debian's /usr/bin/python3.
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import decoder_reference as ref  # noqa: E402


def logits_of(model, ids):
    x = model.embed[np.asarray(ids, dtype=np.int64)]
    cos, sin = ref.rotary_tables(model, np.arange(len(ids)))
    if not model.interleaved_rope:
        cos, sin = np.concatenate([cos, cos], axis=1), np.concatenate([sin, sin], axis=1)
    logits, _, _ = ref.forward(model, x, cos, sin)
    return logits


def greedy(model, ids, steps, eos):
    sequence = list(ids)
    produced = []
    for _ in range(steps):
        token = int(np.argmax(logits_of(model, sequence)[-1]))
        produced.append(token)
        if token == eos:
            break
        sequence.append(token)
    return produced


def score(model, ids):
    logits = logits_of(model, ids)
    rows = range(len(ids))
    return {
        "argmax": [int(np.argmax(logits[r])) for r in rows],
        "max": [float(np.max(logits[r])) for r in rows],
        "next": [float(logits[r][ids[r + 1]]) if r + 1 < len(ids) else None for r in rows],
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=["greedy", "score"])
    parser.add_argument("pack")
    parser.add_argument("--model", required=True)
    parser.add_argument("--ids", required=True)
    parser.add_argument("--steps", type=int, default=1)
    parser.add_argument("--eos", type=int, default=-1)
    args = parser.parse_args()
    model = ref.load_pack(args.pack, args.model)
    ids = [int(v) for v in args.ids.split(",") if v]
    if args.mode == "greedy":
        print(json.dumps(greedy(model, ids, args.steps, args.eos)))
    else:
        print(json.dumps(score(model, ids)))


if __name__ == "__main__":
    main()
