"""Greedy generation and teacher-forced scoring with the NumPy reference forward of a model pack:
the oracle the engine's language models are checked against.

  greedy PACK --model NAME --ids 1,2,3 --steps N [--eos E] [--vision ROWS.npy --at P]
      prints the JSON list of the next N greedy tokens, each from a full-sequence forward
      without any cache (stops after E). With --vision, the input embeddings of positions P,
      P + 1, ... are the rows of ROWS.npy ([rows, hidden]) instead of their tokens' rows: a
      vision-language prompt whose image placeholders hold the vision encoder's output.
  table PACK --model NAME --out FILE
      writes the token-embedding matrix as FILE: vocabulary rows of hidden float32 values,
      row-major, in the host's byte order (the CPU embedding table of a vision-language model).
  score PACK --model NAME --ids 1,2,3,...
      runs one forward over the whole sequence and prints, for every row r, the argmax, the
      largest logit and the logit of ids[r + 1] (null for the last row), as JSON lists.
  perplexity PACK --model NAME --ids 1,2,3,... --max-length M --stride S [--logits DIR]
      scores the ids window by window: windows of M ids start at 0, S, 2S, ... until one reaches
      the end of the ids; each is a sequence of its own (positions from 0, no history), and each
      token after a window's first is scored once, by the first window that holds it past its
      first position. Prints the windows, the scored tokens, their count, "largest_logit" (the
      largest magnitude of a scored row's logits) and the mean negative log-likelihood with its
      exponential from the float logits ("float"); with DIR also from the logits given there
      ("given": DIR/window_<w>.npy holds, for window w of L ids, L rows of logits, row k the
      logits that follow the window's token k).

PACK may also be a Hugging Face checkpoint directory (config.json and *.safetensors), read
directly; --model is then ignored. Positions are 0, 1, 2, ... of the sequence (of each window).
Run with Debian's /usr/bin/python3.
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import decoder_reference as ref  # noqa: E402


def logits_of(model, ids, vision=None, at=0):
    x = model.embed[np.asarray(ids, dtype=np.int64)]
    if vision is not None:
        x = x.copy()
        x[at:at + len(vision)] = vision
    cos, sin = ref.rotary_tables(model, np.arange(len(ids)))
    if not model.interleaved_rope:
        cos, sin = np.concatenate([cos, cos], axis=1), np.concatenate([sin, sin], axis=1)
    logits, _, _ = ref.forward(model, x, cos, sin)
    return logits


def greedy(model, ids, steps, eos, vision=None, at=0):
    sequence = list(ids)
    produced = []
    for _ in range(steps):
        token = int(np.argmax(logits_of(model, sequence, vision, at)[-1]))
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


def windows_of(n, max_length, stride):
    """The windows [begin, end) and, for each, the first token it scores."""
    windows = []
    begin, scored_end = 0, 0
    while begin < n:
        end = min(begin + max_length, n)
        windows.append((begin, end, max(begin + 1, scored_end)))
        if begin + max_length >= n:
            break
        scored_end = end
        begin += stride
    return windows


def log_sum_exp(row):
    peak = np.max(row)
    return peak + np.log(np.sum(np.exp(row - peak)))


def negative_log_likelihood(row, label):
    return log_sum_exp(row) - row[label]


def perplexity(model, ids, max_length, stride, given):
    windows, scored = [], []
    total = {"float": 0.0, "given": 0.0}
    largest = 0.0
    for number, (begin, end, first) in enumerate(windows_of(len(ids), max_length, stride)):
        windows.append([begin, end])
        if first >= end:
            continue
        logits = logits_of(model, ids[begin:end])
        rows = np.load(os.path.join(given, "window_%d.npy" % number)) if given else None
        for token in range(first, end):
            row, label = logits[token - begin - 1], ids[token]
            largest = max(largest, float(np.max(np.abs(row))))
            scored.append(token)
            total["float"] += negative_log_likelihood(row, label)
            if given:
                total["given"] += negative_log_likelihood(rows[token - begin - 1], label)
    count = len(scored)
    # Nothing scored: the mean is 0 / 0, which JSON writes as null.
    mean = {k: float(v / count) if count else None for k, v in total.items()}
    answer = {
        "windows": windows,
        "scored": scored,
        "n_tokens": count,
        "float": {"nll": mean["float"], "ppl": float(np.exp(mean["float"])) if count else None},
        "largest_logit": largest,
    }
    if given:
        answer["given"] = {"nll": mean["given"],
                           "ppl": float(np.exp(mean["given"])) if count else None}
    return answer


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=["greedy", "score", "perplexity", "table"])
    parser.add_argument("pack")
    parser.add_argument("--model", required=True)
    parser.add_argument("--ids", default="")
    parser.add_argument("--steps", type=int, default=1)
    parser.add_argument("--eos", type=int, default=-1)
    parser.add_argument("--max-length", type=int, default=1)
    parser.add_argument("--stride", type=int, default=1)
    parser.add_argument("--logits", default="")
    parser.add_argument("--vision", default="")
    parser.add_argument("--at", type=int, default=0)
    parser.add_argument("--out", default="")
    args = parser.parse_args()
    model = ref.load_hf(args.pack) if os.path.isdir(args.pack) else ref.load_pack(args.pack,
                                                                                 args.model)
    ids = [int(v) for v in args.ids.split(",") if v]
    if args.mode == "table":
        np.ascontiguousarray(model.embed, dtype=np.float32).tofile(args.out)
    elif args.mode == "greedy":
        vision = np.load(args.vision).astype(np.float64) if args.vision else None
        print(json.dumps(greedy(model, ids, args.steps, args.eos, vision, args.at)))
    elif args.mode == "score":
        print(json.dumps(score(model, ids)))
    else:
        print(json.dumps(perplexity(model, ids, args.max_length, args.stride, args.logits)))


if __name__ == "__main__":
    main()
