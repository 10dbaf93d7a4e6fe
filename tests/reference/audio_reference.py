"""Reference forward of the "omni_audio" model kind, in NumPy and float64: one chunk of log-mel
features through the omni model's audio encoder, the oracle the host executor, and later the
engine, are checked against.

  audio_reference.py PACK --model NAME --mel FILE --frame-mask FILE --attention-mask FILE
                     --out FILE

--mel: .npy [M, T] features; --frame-mask: .npy [T] integers (0 marks a padding frame);
--attention-mask: .npy [T2, T2] additive mask (T2 = (T - 1) / 2 + 1); float, or the pack's stored
integers, dequantised with the input's scale. --out: .npy [T2 / 2, E] of float64, the output's
real values before they are stored in its element type.

The pack is read here, independently of the C++ readers (decoder_reference.read_pack). The
forward follows the audio encoder of Qwen2-Audio and Qwen2.5-Omni (Whisper's): Conv1d(M, W, 3,
padding 1) and GELU, times the frame mask (its padded_mask); Conv1d(W, W, 3, stride 2, padding 1)
and GELU; plus Whisper's sinusoids; pre-norm layers (LayerNorm, attention with the additive mask,
GELU in its erf form); AvgPool1d(2, 2); ln_post; proj.

Regenerate a result with the same command line; nothing here is edited by hand.
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import decoder_reference as ref  # noqa: E402
from encoder_reference import Layers, gelu, layer_norm  # noqa: E402


def sinusoids(length, channels, max_timescale=10000.0):
    """Whisper's sinusoids(): sines then cosines of geometric frequencies."""
    increment = np.log(max_timescale) / (channels // 2 - 1)
    inverse = np.exp(-increment * np.arange(channels // 2))
    scaled = np.arange(length)[:, None] * inverse[None, :]
    return np.concatenate([np.sin(scaled), np.cos(scaled)], axis=1)


def conv1d(x, weight, bias, stride):
    """Conv1d with kernel 3 and padding 1: x [C, T], weight [W, C, 3] -> [W, T']."""
    padded = np.pad(x, ((0, 0), (1, 1)))
    frames = (x.shape[1] - 1) // stride + 1
    windows = np.stack([padded[:, t * stride:t * stride + 3] for t in range(frames)])
    return np.einsum("wck,tck->wt", weight, windows) + bias[:, None]


def forward(weights, params, mel, frame_mask, attention_mask):
    p = params
    width, heads, ffn, out = p["hidden_size"], p["num_heads"], p["ffn_size"], p["output_size"]
    eps = p.get("norm_eps", 1e-5)
    layers = Layers(weights, width, heads, ffn, eps)
    raw = weights.raw

    def conv(x, name, stride):
        w = weights.matrix(name, width).reshape(width, x.shape[0], 3)
        return conv1d(x, w, raw(name + ".bias"), stride)

    h = gelu(conv(mel, "conv1", 1)) * (frame_mask != 0)[None, :]
    h = gelu(conv(h, "conv2", 2)).T
    x = h + sinusoids(h.shape[0], width)
    x = layers.run(x, p["num_layers"], mask=attention_mask)
    pairs = x.shape[0] // 2
    x = x[:2 * pairs].reshape(pairs, 2, width).mean(axis=1)
    x = layer_norm(x, raw("post_norm"), raw("post_norm.bias"), eps)
    return layers.linear(x, "proj", out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("pack")
    parser.add_argument("--model", required=True)
    parser.add_argument("--mel", required=True)
    parser.add_argument("--frame-mask", required=True)
    parser.add_argument("--attention-mask", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    manifest, blob = ref.read_pack(args.pack)
    desc = ref.pack_model(manifest, args.model, "omni_audio")
    inputs = desc["inputs"]
    mel = ref.dequantise(np.load(args.mel), inputs[0])
    frame_mask = np.load(args.frame_mask).ravel()
    attention_mask = ref.dequantise(np.load(args.attention_mask), inputs[2])
    result = forward(ref.PackWeights(manifest, blob), desc["params"],
                     mel.reshape(mel.shape[-2], mel.shape[-1]), frame_mask,
                     attention_mask.reshape(attention_mask.shape[-2], attention_mask.shape[-1]))
    np.save(args.out, result)


if __name__ == "__main__":
    main()
