"""What the NumPy references of the encoder kinds share, in float64: exact GELU, LayerNorm with
the biased variance, and the pre-norm layer of the vision and audio encoders (LayerNorm,
attention of all rows with optional rotary positions and additive mask, GELU feed-forward), with
the weights read from the pack (decoder_reference.PackWeights).
"""
import math

import numpy as np

_erf = np.frompyfunc(math.erf, 1, 1)


def gelu(x):
    return 0.5 * x * (1.0 + _erf(x / math.sqrt(2.0)).astype(np.float64))


def layer_norm(x, w, b, eps):
    mean = x.mean(axis=-1, keepdims=True)
    variance = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(variance + eps) * w + b


class Layers:
    """The pack's layers "blk.<i>.*": every norm a LayerNorm and every matrix with a bias."""

    def __init__(self, weights, width, heads, ffn, eps):
        self.weights, self.width, self.heads, self.ffn, self.eps = weights, width, heads, ffn, eps

    def linear(self, x, name, n):
        return x @ self.weights.matrix(name, n).T + self.weights.raw(name + ".bias")

    def norm(self, x, name):
        return layer_norm(x, self.weights.raw(name), self.weights.raw(name + ".bias"), self.eps)

    def run(self, x, count, rotate=None, mask=None):
        """x [n, width] through `count` layers; rotate(t) turns [heads, n, d] queries and keys,
        mask [n, n] is added to the scores."""
        n, width, heads = x.shape[0], self.width, self.heads
        d = width // heads
        for i in range(count):
            b = "blk.%d." % i
            h = self.norm(x, b + "attn_norm")
            q, k, v = (self.linear(h, b + role, width).reshape(n, heads, d).transpose(1, 0, 2)
                       for role in ("attn_q", "attn_k", "attn_v"))
            if rotate is not None:
                q, k = rotate(q), rotate(k)
            scores = q @ k.transpose(0, 2, 1) / math.sqrt(d)
            if mask is not None:
                scores = scores + mask
            scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
            attended = (scores / scores.sum(axis=-1, keepdims=True)) @ v
            x = x + self.linear(attended.transpose(1, 0, 2).reshape(n, width), b + "attn_output",
                                width)
            h = self.norm(x, b + "ffn_norm")
            x = x + self.linear(gelu(self.linear(h, b + "ffn_up", self.ffn)), b + "ffn_down",
                                width)
        return x
