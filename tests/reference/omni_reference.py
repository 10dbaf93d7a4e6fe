"""Greedy answers of the omni model's text decoder over whole sequences, in NumPy: the oracle the
engine's omni model is checked against through torv_omni.

  greedy BUNDLE --ids 1,2,3 --steps N [--eos E] [--image-rows ROWS.npy --image-grid T,H,W]
         [--audio-rows ROWS.npy] [--video-rows ROWS.npy --video-grid T,H,W]
         [--audio-from-video] [--logits FILE.npy]
      prints {"tokens": [...], "margins": [...]}: the next N greedy tokens (stopping after E),
      each from a forward over the whole sequence without any cache, and per step the distance
      between the largest and the second-largest float logit (a small margin is a near-tie that
      rounding may break either way). With --logits, each step's float logits are saved there
      as a [steps, V] float32 array.
  positions --ids 1,2,3 [--steps N] [--image-grid T,H,W] [--video-grid T,H,W]
            [--audio-from-video]
      prints the [3][n] three-axis positions of the prompt followed by N decode positions.

BUNDLE is a directory torv-pack --bundle omni wrote. Each step builds the sequence as the engine
feeds it: the rows of BUNDLE/embed_tokens.bin for the ids, with the encoders' rows (ROWS.npy,
[rows, E]) written in order over their placeholders: image rows over 151655, video rows over
151656, audio rows over 151646 (the rows of an audio clip or of a video's sound track); three-axis
positions from omni_positions_reference for the prompt (its audio token count is the prompt's
count of 151646; with --audio-from-video the video's frame pairs, one second each, and its sound
interleave in two-second stretches), then per generated token each axis's last position plus
one; rotary cosines and sines of 128 columns in sections of 16, 24, 24, 16, 24, 24 taking axis
s mod 3, their angles computed here in double precision from the text pack's rotary base
(not read from the bundle's tables). Embeddings, cosines and sines are quantised to int16 the way
the engine stores them (float32 value / scale, rounded half to even, saturated) with the input
scales of the model that feeds them (prefill for the prompt, decode for generated tokens), then
read back. The decoder (decoder_reference.py) runs causally over the whole sequence; the last
row's logits are stored as the pack's int16 logits and the next token is the first largest.
Run with Debian's /usr/bin/python3.
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import decoder_reference as ref  # noqa: E402
import omni_positions_reference as omni_positions  # noqa: E402

IMAGE_PAD = 151655  # one id per image feature row in the prompt
VIDEO_PAD = 151656  # one id per video feature row
AUDIO_PAD = 151646  # one id per audio feature row
# Seconds of video one temporal grid step covers: a pair of frames sampled at two per second.
VIDEO_SECONDS_PER_GRID = 1.0
ROTARY_SECTIONS = (16, 24, 24, 16, 24, 24)  # columns per section; section s uses axis s mod 3
HEAD_DIM = sum(ROTARY_SECTIONS)
INT16_LOW, INT16_HIGH = -32768, 32767
EMBEDDINGS, COS, SIN = 0, 2, 3  # input indices of the omni_text layout


def fail(message):
    sys.exit("omni_reference: " + message)


def prompt_positions(ids, image_grid, video_grid=None, audio_from_video=False):
    """[3][n] positions of a prompt: text, an image block of its grid, a video block of its grid
    (interleaved with the audio placeholders when they are its sound track), an audio block."""
    case = {"ids": ids, "image_grid": image_grid, "video_grid": video_grid,
            "second_per_grid": VIDEO_SECONDS_PER_GRID, "audio_tokens": ids.count(AUDIO_PAD),
            "audio_from_video": audio_from_video}
    return omni_positions.positions(case).astype(np.int64)


def with_decode_positions(positions, steps):
    """The positions followed by `steps` columns, each one past the column before on every axis."""
    tail = positions[:, -1:] + np.arange(1, steps + 1)[None, :]
    return np.concatenate([positions, tail], axis=1)


def three_axis_rotary(positions, theta):
    """Cosines and sines [n][128]: column c of section s from axis s mod 3 at frequency c mod 64."""
    axis = np.concatenate([np.full(n, s % 3) for s, n in enumerate(ROTARY_SECTIONS)])
    half = HEAD_DIM // 2
    inv_freq = theta ** (-2.0 * np.arange(half) / HEAD_DIM)
    angles = positions[axis, :].T.astype(np.float64) * inv_freq[np.arange(HEAD_DIM) % half]
    return np.cos(angles), np.sin(angles)


def store_int16(values, scale, zero_point=0):
    """float32 values stored as int16: value / scale in float32, rounded to nearest even,
    saturated (the engine quantises its inputs without a zero point)."""
    scaled = np.asarray(values, dtype=np.float32) / np.float32(scale) + np.float32(zero_point)
    return np.clip(np.rint(scaled), INT16_LOW, INT16_HIGH).astype(np.int16)


def through_int16(values, prop):
    """What the model reads of values the engine quantised with the tensor's scale."""
    return ref.dequantise(store_int16(values, prop["scales"][0]), prop)


class OmniText:
    """The bundle's text decoder, its embedding table and the scales of its two models."""

    def __init__(self, bundle):
        pack = os.path.join(bundle, "text.zrm")
        self.model = ref.load_pack(pack, "text_model_prefill")
        manifest, _ = ref.read_pack(pack)
        prefill = ref.pack_model(manifest, "text_model_prefill", "decoder")
        decode = ref.pack_model(manifest, "text_model_decode", "decoder")
        params = prefill["params"]
        if params.get("layout") != "omni_text":
            fail("%s is not in the omni_text layout" % pack)
        if params["head_dim"] != HEAD_DIM:
            fail("head size %d is not the rotary sections' %d" % (params["head_dim"], HEAD_DIM))
        self.vocab, self.width = params["vocab_size"], params["hidden_size"]
        self.theta = params.get("rope_theta", 10000.0)
        self.prefill, self.decode = prefill, decode
        table = os.path.join(bundle, "embed_tokens.bin")
        if os.path.getsize(table) != self.vocab * self.width * 4:
            fail("%s does not hold %d rows of %d floats" % (table, self.vocab, self.width))
        self.table = np.fromfile(table, dtype="<f4").reshape(self.vocab, self.width)

    def model_inputs(self, rows, cos, sin, prompt_length):
        """The three inputs as the model reads them: prompt rows through the prefill model's
        scales, later rows through the decode model's."""
        out = []
        for values, index in ((rows, EMBEDDINGS), (cos, COS), (sin, SIN)):
            out.append(np.concatenate([
                through_int16(values[:prompt_length], self.prefill["inputs"][index]),
                through_int16(values[prompt_length:], self.decode["inputs"][index])]))
        return out

    def next_token(self, rows, cos, sin, prompt_length):
        """The first largest int16 logit of the last row, and the float margin of the row."""
        x, cos, sin = self.model_inputs(rows, cos, sin, prompt_length)
        hidden, _, _ = ref.hidden_states(self.model, x, cos, sin)
        logits = ref.output_logits(self.model, hidden[-1:])[0]
        model = self.prefill if len(rows) == prompt_length else self.decode
        output = model["outputs"][0]
        stored = store_int16(logits, output["scales"][0], output.get("zero_points", [0])[0])
        token = int(np.argmax(stored))
        top_two = np.partition(logits, -2)[-2:]
        return token, float(top_two[1] - top_two[0]), logits


def parse_ints(text, what):
    try:
        return [int(v) for v in text.split(",") if v]
    except ValueError:
        fail("%s must be integers separated by commas: %s" % (what, text))


def parse_grid(text, placeholders, kind):
    """The grid T,H,W of the kind's block, which must make as many rows as the prompt has
    placeholders."""
    option = "--%s-grid" % kind
    if not text:
        fail("the prompt has %d %s placeholders and no %s" % (placeholders, kind, option))
    grid = parse_ints(text, option)
    if len(grid) != 3 or min(grid) < 1 or grid[1] % 2 or grid[2] % 2:
        fail("%s must be T,H,W with even H and W: %s" % (option, text))
    if grid[0] * grid[1] * grid[2] // 4 != placeholders:
        fail("grid %s makes %d rows, not the prompt's %d placeholders"
             % (text, grid[0] * grid[1] * grid[2] // 4, placeholders))
    return grid


def media_rows(ids, rows_path, kind, pad):
    """The encoder's rows of the kind, one per placeholder of the prompt; None without either."""
    placeholders = ids.count(pad)
    if not rows_path:
        if placeholders:
            fail("the prompt has %d %s placeholders and no --%s-rows" % (placeholders, kind, kind))
        return None
    rows = np.load(rows_path).astype(np.float64)
    if rows.ndim != 2:
        fail("%s is not a matrix of rows" % rows_path)
    if rows.shape[0] != placeholders:
        fail("%d %s rows for %d placeholders in the prompt" % (rows.shape[0], kind, placeholders))
    return rows


def grid_of(ids, grid_text, kind, pad):
    """The kind's grid, when the prompt or the options name one."""
    placeholders = ids.count(pad)
    if not grid_text and not placeholders:
        return None
    return parse_grid(grid_text, placeholders, kind)


def check_sound_track(ids, video_grid, audio_from_video):
    if not audio_from_video:
        return
    if video_grid is None:
        fail("--audio-from-video without a video block in the prompt")
    if AUDIO_PAD not in ids:
        fail("--audio-from-video without audio placeholders in the prompt")


class Media:
    """What the options give the prompt's placeholders: rows per placeholder id and the grids."""

    def __init__(self, ids, args):
        self.rows = {}
        for kind, pad in (("image", IMAGE_PAD), ("video", VIDEO_PAD), ("audio", AUDIO_PAD)):
            rows = media_rows(ids, getattr(args, kind + "_rows"), kind, pad)
            if rows is not None:
                self.rows[kind, pad] = rows
        self.image_grid = grid_of(ids, args.image_grid, "image", IMAGE_PAD)
        self.video_grid = grid_of(ids, args.video_grid, "video", VIDEO_PAD)
        self.audio_from_video = args.audio_from_video
        check_sound_track(ids, self.video_grid, self.audio_from_video)

    def positions(self, ids):
        return prompt_positions(ids, self.image_grid, self.video_grid, self.audio_from_video)


def greedy(text, ids, steps, eos, media, logits_path=""):
    for (kind, _), rows in media.rows.items():
        if rows.shape[1] != text.width:
            fail("%s rows of %d values for embeddings of %d" % (kind, rows.shape[1], text.width))
    bad = [i for i in ids if not 0 <= i < text.vocab]
    if bad:
        fail("id %d is outside the embedding table of %d rows" % (bad[0], text.vocab))
    prompt = np.asarray(ids, dtype=np.int64)
    prompt_rows = text.table[prompt].astype(np.float32)
    for (_, pad), rows in media.rows.items():
        prompt_rows[prompt == pad] = rows.astype(np.float32)
    positions = with_decode_positions(media.positions(ids), steps)
    cos, sin = three_axis_rotary(positions, text.theta)
    rows, tokens, margins, all_logits = prompt_rows, [], [], []
    for step in range(steps):
        n = len(ids) + step
        token, margin, logits = text.next_token(rows, cos[:n], sin[:n], len(ids))
        tokens.append(token)
        margins.append(margin)
        all_logits.append(logits.astype(np.float32))
        if token == eos:
            break
        rows = np.concatenate([rows, text.table[token][None, :]])
    if logits_path:
        np.save(logits_path, np.stack(all_logits))
    return {"tokens": tokens, "margins": margins}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    modes = parser.add_subparsers(dest="mode", required=True)
    greedy_mode = modes.add_parser("greedy")
    greedy_mode.add_argument("bundle")
    greedy_mode.add_argument("--eos", type=int, default=-1)
    for kind in ("image", "video", "audio"):
        greedy_mode.add_argument("--%s-rows" % kind, default="")
    greedy_mode.add_argument("--logits", default="")
    positions_mode = modes.add_parser("positions")
    for mode in (greedy_mode, positions_mode):
        mode.add_argument("--ids", required=True)
        mode.add_argument("--steps", type=int, default=0)
        mode.add_argument("--image-grid", default="")
        mode.add_argument("--video-grid", default="")
        mode.add_argument("--audio-from-video", action="store_true")
    args = parser.parse_args()
    ids = parse_ints(args.ids, "--ids")
    if not ids:
        fail("no prompt ids")
    if args.steps < 0:
        fail("--steps must not be negative")
    if args.mode == "positions":
        image_grid = grid_of(ids, args.image_grid, "image", IMAGE_PAD)
        video_grid = grid_of(ids, args.video_grid, "video", VIDEO_PAD)
        check_sound_track(ids, video_grid, args.audio_from_video)
        positions = prompt_positions(ids, image_grid, video_grid, args.audio_from_video)
        print(json.dumps(with_decode_positions(positions, args.steps).tolist()))
        return
    media = Media(ids, args)
    print(json.dumps(greedy(OmniText(args.bundle), ids, args.steps, args.eos, media, args.logits)))


if __name__ == "__main__":
    main()
