"""Reference forward of the vision model kinds, in NumPy and float64, the oracle the host
executor, and later the engine, are checked against: "internvit", one tile of pixels through
InternViT and InternVL's projector; "omni_vision", one block of patches through Qwen2-VL's vision
transformer and its patch merger.

  vision_reference.py PACK --model NAME --pixels FILE --out FILE

FILE for --pixels: internvit: .npy [3, S, S], the tile's normalised pixels, channel-planar;
omni_vision: .npy [G^2, 6 P^2], the patches as the engine lays them out (float, or the pack's
stored integers, dequantised with the input's scale). --out: .npy [rows, E] of float64, the
output's real values before they are stored in its element type.

The pack is read here, independently of the C++ readers (decoder_reference.read_pack). The
forward follows InternVL's modelling code: the stride-P convolution over the patches, the class
token and position embeddings, pre-norm layers (LayerNorm, attention over all tokens, GELU in its
erf form), the class token dropped, pixel_shuffle(0.5) with its view and permute steps
(ps_version v2), then mlp1: LayerNorm, Linear, GELU, Linear. The omni_vision forward follows
Qwen2-VL's vision modelling code: PatchEmbed's Conv3d, rot_pos_emb's row and column ids in merge
window order, pre-norm layers (LayerNorm, attention with 2-D rotary positions, GELU in its erf
form), then PatchMerger.

Regenerate a result with the same command line; nothing here is edited by hand.
"""
import argparse
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import decoder_reference as ref  # noqa: E402
from encoder_reference import Layers, gelu, layer_norm  # noqa: E402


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
    raw = weights.raw

    layers = Layers(weights, width, heads, ffn, eps)
    linear = layers.linear

    # Conv2d(3, W, kernel P, stride P): each patch's (c, y, x) values times the kernel's.
    patches = pixels.reshape(3, grid, patch, grid, patch).transpose(1, 3, 0, 2, 4)
    x = linear(patches.reshape(grid * grid, 3 * patch * patch), "patch_embd", width)
    x = np.concatenate([raw("class_embd")[None, :], x]) + raw("position_embd")
    x = layers.run(x, p["num_layers"])
    x = pixel_shuffle(x[1:].reshape(1, grid, grid, width))
    x = x.reshape(-1, 4 * width)
    x = layer_norm(x, raw("proj_norm"), raw("proj_norm.bias"), p.get("projector_norm_eps", 1e-5))
    return linear(gelu(linear(x, "proj_in", out)), "proj_out", out)


def grid_places(grid, merge=2):
    """Qwen2-VL's rot_pos_emb order: the grid row and column of every patch row, each merge
    window's patches consecutive, the windows row-major."""
    def arrange(ids):
        return ids.reshape(grid // merge, merge, grid // merge, merge).transpose(0, 2, 1, 3).ravel()
    rows = np.repeat(np.arange(grid)[:, None], grid, axis=1)
    return arrange(rows), arrange(rows.T)


def forward_omni_vision(weights, params, patches):
    p = params
    grid, width = p["grid_size"], p["hidden_size"]
    heads, ffn, out = p["num_heads"], p["ffn_size"], p["output_size"]
    eps = p.get("norm_eps", 1e-6)
    theta = p.get("rope_theta", 10000.0)
    layers = Layers(weights, width, heads, ffn, eps)
    raw, linear = weights.raw, layers.linear

    # Conv3d(3, W, kernel (2, P, P), stride the same, no bias) over each patch's (c, t, y, x).
    x = patches @ weights.matrix("patch_embd", width).T
    # VisionRotaryEmbedding(head size / 2) at each patch's row and column, apply_rotary_pos_emb_
    # vision: the angles repeated over both halves, rotate_half.
    d = width // heads
    inverse = 1.0 / theta ** (np.arange(0, d // 2, 2) / (d // 2))
    rows, cols = grid_places(grid)
    angles = np.concatenate([rows[:, None] * inverse, cols[:, None] * inverse], axis=1)
    angles = np.concatenate([angles, angles], axis=1)
    cos, sin = np.cos(angles), np.sin(angles)

    def rotate(t):
        return t * cos + np.concatenate([-t[..., d // 2:], t[..., :d // 2]], axis=-1) * sin

    x = layers.run(x, p["num_layers"], rotate=rotate)
    # PatchMerger: ln_q over each patch, four consecutive patches side by side, Linear, GELU,
    # Linear.
    x = layer_norm(x, raw("merger_norm"), raw("merger_norm.bias"), eps).reshape(-1, 4 * width)
    return linear(gelu(linear(x, "merger_in", 4 * width)), "merger_out", out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("pack")
    parser.add_argument("--model", required=True)
    parser.add_argument("--pixels", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    manifest, blob = ref.read_pack(args.pack)
    kind = {m["name"]: m["kind"] for m in manifest["models"]}.get(args.model)
    if kind not in ("internvit", "omni_vision"):
        sys.exit("model %s is of kind %s, not a vision kind" % (args.model, kind))
    desc = ref.pack_model(manifest, args.model, kind)
    pixels = ref.dequantise(np.load(args.pixels), desc["inputs"][0])
    weights = ref.PackWeights(manifest, blob)
    if kind == "omni_vision":
        result = forward_omni_vision(weights, desc["params"], pixels.reshape(pixels.shape[0], -1))
    else:
        size = desc["params"]["image_size"]
        result = forward(weights, desc["params"], pixels.reshape(3, size, size))
    np.save(args.out, result)


if __name__ == "__main__":
    main()
