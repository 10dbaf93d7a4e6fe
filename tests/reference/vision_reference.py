"""Reference forward of the "internvit" model kind, in NumPy and float64: one tile of pixels
through InternViT and InternVL's projector, the oracle the host executor, and later the engine,
are checked against.

  vision_reference.py PACK --model NAME --pixels FILE --out FILE

FILE for --pixels: .npy [3, S, S], the tile's normalised pixels, channel-planar (float, or the
pack's stored integers, dequantised with the input's scale). --out: .npy [rows, E] of float64, the
output's real values before they are stored in its element type.

The pack is read here, independently of the C++ readers (decoder_reference.read_pack). The
forward follows InternVL's modelling code: the stride-P convolution over the patches, the class
token and position embeddings, pre-norm layers (LayerNorm, attention over all tokens, GELU in its
erf form), the class token dropped, pixel_shuffle(0.5) with its view and permute steps
(ps_version v2), then mlp1: LayerNorm, Linear, GELU, Linear.

Regenerate a result with the same command line; nothing here is edited by hand.
"""
import argparse
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import decoder_reference as ref  # noqa: E402

_erf = np.frompyfunc(math.erf, 1, 1)


def gelu(x):
    return 0.5 * x * (1.0 + _erf(x / math.sqrt(2.0)).astype(np.float64))


def layer_norm(x, w, b, eps):
    mean = x.mean(axis=-1, keepdims=True)
    variance = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(variance + eps) * w + b


def pixel_shuffle(x, scale_factor=0.5):
    """InternVL's pixel_shuffle on [n, w, h, c], step for step."""
    n, w, h, c = x.shape
    x = x.reshape(n, w, int(h * scale_factor), int(c / scale_factor))
    x = x.transpose(0, 2, 1, 3)
    x = x.reshape(n, int(h * scale_factor), int(w * scale_factor),
                  int(c / (scale_factor * scale_factor)))
    return x.transpose(0, 2, 1, 3)


def forward(weights, params, pixels):
    p = params
    size, patch, width = p["image_size"], p["patch_size"], p["hidden_size"]
    heads, ffn, out = p["num_heads"], p["ffn_size"], p["output_size"]
    eps = p.get("norm_eps", 1e-6)
    grid = size // patch
    raw, matrix = weights.raw, weights.matrix

    def linear(x, name, n):
        return x @ matrix(name, n).T + raw(name + ".bias")

    def norm(x, name):
        return layer_norm(x, raw(name), raw(name + ".bias"), eps)

    # Conv2d(3, W, kernel P, stride P): each patch's (c, y, x) values times the kernel's.
    patches = pixels.reshape(3, grid, patch, grid, patch).transpose(1, 3, 0, 2, 4)
    x = linear(patches.reshape(grid * grid, 3 * patch * patch), "patch_embd", width)
    x = np.concatenate([raw("class_embd")[None, :], x]) + raw("position_embd")
    n, d = x.shape[0], width // heads
    for i in range(p["num_layers"]):
        b = "blk.%d." % i
        h = norm(x, b + "attn_norm")
        q = linear(h, b + "attn_q", width).reshape(n, heads, d).transpose(1, 0, 2)
        k = linear(h, b + "attn_k", width).reshape(n, heads, d).transpose(1, 0, 2)
        v = linear(h, b + "attn_v", width).reshape(n, heads, d).transpose(1, 0, 2)
        scores = q @ k.transpose(0, 2, 1) / math.sqrt(d)
        scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
        attended = (scores / scores.sum(axis=-1, keepdims=True)) @ v
        x = x + linear(attended.transpose(1, 0, 2).reshape(n, width), b + "attn_output", width)
        h = norm(x, b + "ffn_norm")
        x = x + linear(gelu(linear(h, b + "ffn_up", ffn)), b + "ffn_down", width)
    x = pixel_shuffle(x[1:].reshape(1, grid, grid, width))
    x = x.reshape(-1, 4 * width)
    x = layer_norm(x, raw("proj_norm"), raw("proj_norm.bias"), p.get("projector_norm_eps", 1e-5))
    return linear(gelu(linear(x, "proj_in", out)), "proj_out", out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("pack")
    parser.add_argument("--model", required=True)
    parser.add_argument("--pixels", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    manifest, blob = ref.read_pack(args.pack)
    desc = ref.pack_model(manifest, args.model, "internvit")
    pixels = ref.dequantise(np.load(args.pixels), desc["inputs"][0])
    size = desc["params"]["image_size"]
    result = forward(ref.PackWeights(manifest, blob), desc["params"],
                     pixels.reshape(3, size, size))
    np.save(args.out, result)


if __name__ == "__main__":
    main()
