"""Trains the default model from the dictionaries up: data, tokenizer, Qwen2 model, checkpoint.

    train.py --output DIR [--smoke] [--epochs N] [--max-steps N] [shape and optimiser options]

Steps: assemble the conversations (DIR/data/), train the tokenizer (DIR/tokenizer.json and
tokenizer_config.json), train the model on windows of the training conversations, scoring the
validation conversations after every epoch, and write a Hugging Face checkpoint (DIR/config.json,
DIR/model.safetensors in float16) that torv-pack --hf reads, with DIR/training_log.json: the
settings, the loss of every epoch, tokens per second and greedy sample answers.

Every random choice is seeded (data split, questions, initial weights, window order), and the
compute runs on a fixed number of threads, so a rerun on one machine writes the same bytes.
--smoke trains a tiny model on a slice of the data for a few steps: the whole road in well under
a minute, for the tests.
"""

import argparse
import dataclasses
import json
import math
import os
import random
import sys
import time

import torch
from torch.nn import functional as F

import assemble_data
import bpe_tokenizer
import chatml
import qwen2
import safetensors_file
import train_tokenizer

SAMPLE_QUESTIONS = ("What is a compiler?", "What is an operating system?", "Explain recursion.",
                    "What is a kludge?")


@dataclasses.dataclass(frozen=True)
class Settings:
    seed: int = 1
    data_limit: int = None  # entries of each dictionary; None for all
    vocab_size: int = train_tokenizer.VOCAB_SIZE
    layers: int = 6
    hidden: int = 288
    heads: int = 6
    kv_heads: int = 2
    ffn: int = 768
    tied: bool = True
    sequence: int = 256
    batch: int = 16
    epochs: int = 4
    max_steps: int = None  # stops the schedule early; None for every epoch's steps
    learning_rate: float = 1e-3
    final_rate_share: float = 0.1  # the cosine decays to this share of the learning rate
    warmup_steps: int = 100
    weight_decay: float = 0.1
    threads: int = 2
    log_every: int = 20
    sample_tokens: int = 120


SMOKE = dict(data_limit=150, vocab_size=320, layers=2, hidden=32, heads=4, kv_heads=2, ffn=64,
             sequence=64, batch=4, epochs=1, max_steps=12, warmup_steps=2, log_every=4,
             sample_tokens=8)


def windows(ids, length):
    """ids cut into rows of length + 1 tokens, each row's last token the next row's first."""
    count = max(0, (len(ids) - 1) // length)
    rows = torch.tensor(ids[: count * length + 1], dtype=torch.long)
    if count == 0:
        return torch.empty((0, length + 1), dtype=torch.long)
    return torch.stack([rows[i * length : (i + 1) * length + 1] for i in range(count)])


def epoch_windows(conversations, length, seed, epoch):
    """The training rows of an epoch: the conversations in an order drawn for it, one after
    another, cut into rows."""
    order = list(range(len(conversations)))
    random.Random(f"{seed}:epoch:{epoch}").shuffle(order)
    return windows([token for i in order for token in conversations[i]], length)


def rate_at(step, total, s):
    if step < s.warmup_steps:
        return s.learning_rate * (step + 1) / s.warmup_steps
    progress = (step - s.warmup_steps) / max(1, total - s.warmup_steps)
    share = s.final_rate_share + (1 - s.final_rate_share) * 0.5 * (1 + math.cos(math.pi * progress))
    return s.learning_rate * share


def loss_of(model, rows):
    logits = model(rows[:, :-1])
    return F.cross_entropy(logits.reshape(-1, logits.shape[-1]), rows[:, 1:].reshape(-1))


@torch.no_grad()
def validation_loss(model, rows, batch):
    model.eval()
    total = 0.0
    for first in range(0, len(rows), batch):
        part = rows[first : first + batch]
        total += float(loss_of(model, part)) * part[:, 1:].numel()
    model.train()
    return total / rows[:, 1:].numel()


def optimiser_for(model, s):
    # Matrices decay; norms, biases and nothing else do not.
    decayed = [p for n, p in model.named_parameters() if p.dim() >= 2]
    kept = [p for n, p in model.named_parameters() if p.dim() < 2]
    return torch.optim.AdamW(
        [{"params": decayed, "weight_decay": s.weight_decay}, {"params": kept, "weight_decay": 0}],
        lr=s.learning_rate, betas=(0.9, 0.95), eps=1e-8)


def encode_conversations(tokenizer, path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    # Every conversation starts with the system part: split in front of it.
    starts = text.split(chatml.SYSTEM_PART)[1:]
    return [tokenizer.encode(chatml.SYSTEM_PART + part) for part in starts]


def train_model(model, train_ids, validation_rows, s, log):
    optimiser = optimiser_for(model, s)
    rows_per_epoch = (sum(map(len, train_ids)) - 1) // s.sequence
    steps_per_epoch = math.ceil(rows_per_epoch / s.batch)
    total = steps_per_epoch * s.epochs
    if s.max_steps is not None:
        total = min(total, s.max_steps)
    step = 0
    tokens = 0
    start = time.monotonic()
    epochs = []
    for epoch in range(s.epochs):
        if step >= total:
            break
        rows = epoch_windows(train_ids, s.sequence, s.seed, epoch)
        order = torch.randperm(len(rows))
        epoch_loss = 0.0
        epoch_steps = 0
        for first in range(0, len(rows), s.batch):
            if step >= total:
                break
            batch = rows[order[first : first + s.batch]]
            for group in optimiser.param_groups:
                group["lr"] = rate_at(step, total, s)
            loss = loss_of(model, batch)
            optimiser.zero_grad(set_to_none=True)
            loss.backward()
            torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
            optimiser.step()
            step += 1
            epoch_steps += 1
            tokens += batch[:, 1:].numel()
            epoch_loss += float(loss)
            if step % s.log_every == 0 or step == 1:
                rate = tokens / (time.monotonic() - start)
                log(f"step {step}/{total} epoch {epoch + 1} loss {float(loss):.4f} "
                    f"lr {rate_at(step - 1, total, s):.2e} {rate:.0f} tokens/s")
        record = {
            "epoch": epoch + 1,
            "steps": step,
            "tokens": tokens,
            "train_loss": epoch_loss / max(1, epoch_steps),
            "validation_loss": validation_loss(model, validation_rows, s.batch),
            "seconds": time.monotonic() - start,
        }
        epochs.append(record)
        log(f"epoch {epoch + 1}: train loss {record['train_loss']:.4f}, "
            f"validation loss {record['validation_loss']:.4f}")
    return epochs, tokens / max(1e-9, time.monotonic() - start)


def parse_settings(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", required=True)
    parser.add_argument("--smoke", action="store_true", help="a tiny model on a slice, briefly")
    fields = {f.name: f for f in dataclasses.fields(Settings)}
    for name, field in fields.items():
        if name == "tied":
            continue
        kind = float if field.type in (float, "float") else int
        smoke = SMOKE.get(name, field.default)
        parser.add_argument("--" + name.replace("_", "-"), type=kind, default=None,
                            help=f"default {field.default}; with --smoke {smoke}")
    parser.add_argument("--separate-head", action="store_true",
                        help="an output head of its own instead of the tied embedding")
    args = parser.parse_args(argv)
    values = dict(SMOKE) if args.smoke else {}
    given = {n: getattr(args, n) for n in fields if n != "tied"}
    values.update({n: v for n, v in given.items() if v is not None})
    if args.separate_head:
        values["tied"] = False
    settings = Settings(**values)
    if settings.epochs < 1 or settings.sequence < 2 or settings.batch < 1 or settings.threads < 1:
        parser.error("epochs, batch and threads must be positive, the sequence at least 2")
    return args.output, settings


def main(argv=None):
    output, s = parse_settings(argv)
    log = lambda line: print(f"train: {line}", file=sys.stderr, flush=True)
    random.seed(s.seed)
    torch.manual_seed(s.seed)
    torch.set_num_threads(s.threads)
    torch.use_deterministic_algorithms(True)

    data_dir = os.path.join(output, "data")
    data_args = ["--output", data_dir, "--seed", str(s.seed)]
    if s.data_limit is not None:
        data_args += ["--limit", str(s.data_limit)]
    if assemble_data.main(data_args) != 0:
        return 1
    if train_tokenizer.main(["--data", data_dir, "--output", output,
                             "--vocab-size", str(s.vocab_size)]) != 0:
        return 1
    tokenizer = bpe_tokenizer.Tokenizer(output)
    train_ids = encode_conversations(tokenizer, os.path.join(data_dir, "train.txt"))
    validation_ids = encode_conversations(tokenizer, os.path.join(data_dir, "validation.txt"))
    validation_rows = windows([t for c in validation_ids for t in c], s.sequence)
    if len(validation_rows) == 0 or sum(map(len, train_ids)) <= s.sequence:
        log(f"too little data for windows of {s.sequence} tokens")
        return 1

    shape = qwen2.Qwen2Shape(vocab=tokenizer.vocab_size(), hidden=s.hidden, layers=s.layers,
                             heads=s.heads, kv_heads=s.kv_heads, ffn=s.ffn, tied=s.tied)
    if shape.problem():
        log(f"the model's shape is refused: {shape.problem()}")
        return 2
    model = qwen2.Qwen2ForCausalLM(shape)
    parameters = sum(p.numel() for p in model.parameters())
    log(f"{parameters} parameters, {sum(map(len, train_ids))} training tokens, "
        f"{validation_rows.numel()} validation tokens")
    epochs, tokens_per_second = train_model(model, train_ids, validation_rows, s, log)

    # The samples come from the weights as stored: float16, computed in float32.
    with torch.no_grad():
        for p in model.parameters():
            p.copy_(p.to(torch.float16).to(torch.float32))
    model.eval()
    eos = tokenizer.special[chatml.END_TOKEN]
    samples = []
    for question in SAMPLE_QUESTIONS:
        answer = qwen2.greedy_answer(model, tokenizer.encode(chatml.prompt(question)), eos,
                                     s.sample_tokens)
        samples.append({"question": question, "answer": tokenizer.decode(answer)})
        log(f"{question} -> {samples[-1]['answer']!r}")

    safetensors_file.write(os.path.join(output, "model.safetensors"), model.checkpoint_tensors())
    config = model.hf_config(eos, tokenizer.special[chatml.PAD_TOKEN], "float16")
    with open(os.path.join(output, "config.json"), "w", encoding="utf-8") as out:
        json.dump(config, out, indent=2)
        out.write("\n")
    with open(os.path.join(output, "training_log.json"), "w", encoding="utf-8") as out:
        json.dump({"settings": dataclasses.asdict(s), "parameters": parameters,
                   "tokens_per_second": tokens_per_second, "epochs": epochs,
                   "samples": samples}, out, indent=2, ensure_ascii=False)
        out.write("\n")
    log(f"wrote {output}: {tokens_per_second:.0f} tokens/s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
