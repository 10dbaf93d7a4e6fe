#!/usr/bin/env python3
"""Three-axis rotary position ids of omni prompts, written from the decoder's rules with NumPy as
the oracle for torv's GetRopeIndex.

Reads a JSON list of cases from standard input, each
  {"ids": [int], "image_grid": [t, h, w] or null, "video_grid": [t, h, w] or null,
   "second_per_grid": float, "audio_tokens": int, "audio_from_video": bool}
and writes a JSON list of [time, height, width] rows, one list per case.

Rules: text advances the three axes together from the largest position so far plus one; the
merged 2 x 2 patches of an image or video frame group k sit at time start + k * seconds * 25,
row start + y, column start + x; audio tokens advance one per token; a video with its sound track
interleaves stretches of two seconds (50 time steps) of video and audio tokens.
"""
import json
import sys

import numpy as np

VISION_START, IMAGE_PAD, VIDEO_PAD = 151652, 151655, 151656
AUDIO_PAD, AUDIO_START = 151646, 151647
STEPS_PER_SECOND, MERGE, STRETCH = 25, 2, 50


def text(n, start):
    return np.tile(np.arange(start, start + n), (3, 1))


def grid_positions(start, grid, seconds):
    t, h, w = grid
    times = (np.arange(t) * seconds * STEPS_PER_SECOND).astype(np.int64)
    tt, yy, xx = np.meshgrid(times, np.arange(h // MERGE), np.arange(w // MERGE), indexing="ij")
    return np.stack([tt.ravel(), yy.ravel(), xx.ravel()]) + start


def stretches(values, origin):
    """Index ranges of values whose offset from origin stays below 50, 100, ... ."""
    bounds, begin, k = [], 0, 1
    for i, v in enumerate(values):
        if v - origin >= STRETCH * k:
            bounds.append((begin, i))
            begin, k = i, k + 1
    bounds.append((begin, len(values)))
    return bounds


def positions(case):
    ids = np.array(case["ids"])
    n = len(ids)
    if case["image_grid"] is None and case["video_grid"] is None:
        return text(n, 0)
    blocks = []

    def nxt():
        return int(blocks[-1].max()) + 1 if blocks else 0

    def add(block):
        if block.shape[1]:
            blocks.append(block)

    st = 0
    audio_tokens = case["audio_tokens"]
    while True:
        rest = ids[st:]
        found = [(int(np.argmax(rest == tok)) + st, tok)
                 for tok in (AUDIO_PAD, IMAGE_PAD, VIDEO_PAD) if (rest == tok).any()]
        if not found:
            break
        at, tok = min(found, key=lambda f: (f[0], [AUDIO_PAD, IMAGE_PAD, VIDEO_PAD].index(f[1])))
        with_sound = tok == VIDEO_PAD and case["audio_from_video"]
        markers = 2 if with_sound else 1
        add(text(at - st - markers, nxt()))
        if tok == AUDIO_PAD:
            add(text(1, nxt()))
            add(text(audio_tokens, nxt()))
            add(text(1, nxt()))
            st = at + audio_tokens + 1
        elif not with_sound:
            grid = case["image_grid"] if tok == IMAGE_PAD else case["video_grid"]
            seconds = 1.0 if tok == IMAGE_PAD else case["second_per_grid"]
            add(text(1, nxt()))
            add(grid_positions(nxt(), grid, seconds))
            add(text(1, nxt()))
            st = at + int(np.prod(grid)) // (MERGE * MERGE) + 1
        else:
            s = nxt()
            add(text(1, s))
            add(text(1, s))
            first = nxt()
            video = grid_positions(first, case["video_grid"], case["second_per_grid"])
            audio = text(audio_tokens, first)
            cv, ca = stretches(video[0], first), stretches(audio[0], first)
            for j in range(max(len(cv), len(ca))):
                if j < len(cv):
                    add(video[:, cv[j][0]:cv[j][1]])
                if j < len(ca):
                    add(audio[:, ca[j][0]:ca[j][1]])
            end = nxt()
            add(text(1, end))
            add(text(1, end))
            st = at + audio_tokens + video.shape[1] + 2
    if st < n:
        add(text(n - st, nxt()))
    return np.concatenate(blocks, axis=1)


def main():
    cases = json.load(sys.stdin)
    json.dump([positions(case).tolist() for case in cases], sys.stdout)


if __name__ == "__main__":
    main()
