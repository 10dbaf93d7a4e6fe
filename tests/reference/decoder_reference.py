"""Reference forward of the "decoder" model kind, in NumPy and float64, over a whole sequence at
once without any cache: the oracle the host executor, and later the engine, are checked against.

It reads its weights by itself, independently of the C++ readers:
  pack PACK --model NAME   a model pack (zrm) written by torv-pack
  hf DIR                   a Hugging Face checkpoint (config.json + *.safetensors): Qwen2, Llama,
                           InternLM2 (its packed wqkv split as its modelling code splits it)
  llama2c FILE             a llama2.c checkpoint (versions 0 and 1), rotating adjacent pairs as
                           llama2.c's run.c does

Inputs (--inputs DIR, .npy files): ids.npy (int, [n]) or embeddings.npy ([n, E], float, or the
pack's stored integers, dequantised with the pack's scale); and either positions.npy (int, [n])
or cos.npy and sin.npy ([n, D], float or the pack's stored integers). Outputs (--out DIR):
logits.npy [n, V], keys.npy and values.npy [L, n, H, D] (keys with rotary applied), float64.

Regenerate a result with the same command line; nothing here is edited by hand.
"""
import argparse
import glob
import json
import os
import struct
import sys

import numpy as np

PANEL = 32
DTYPES = {2: np.int8, 3: np.uint8, 4: np.float16, 5: np.int16, 6: np.uint16, 7: np.float32,
          8: np.int32, 11: np.int64}


class Model:
    """Weights as float64 matrices [out][in] and the hyperparameters of the forward."""

    def __init__(self):
        self.layers = []  # dicts: attn_norm, q, k, v, o, q_bias.., ffn_norm, gate, up, down
        self.embed = None  # [V][E]
        self.output = None  # [V][E]
        self.output_norm = None
        self.heads = self.kv_heads = self.head_dim = 0
        self.rope_theta = 10000.0
        self.norm_eps = 1e-6
        self.interleaved_rope = False  # llama2.c rotates adjacent pairs
        self.input_props = []  # the pack's input tensor records, for dequantising inputs


# ---- model packs -------------------------------------------------------------------------------

def read_pack(path):
    """The manifest and the weight blob of a model pack (zrm)."""
    data = open(path, "rb").read()
    if data[:8] != b"ZRMPACK\0":
        sys.exit("not a model pack: " + path)
    version, header_size = struct.unpack_from("<II", data, 8)
    if version != 1 or header_size != 64:
        sys.exit("unsupported pack version %d" % version)
    manifest_offset, manifest_size, blob_offset, blob_size = struct.unpack_from("<QQQQ", data, 16)
    manifest = json.loads(data[manifest_offset:manifest_offset + manifest_size])
    return manifest, memoryview(data)[blob_offset:blob_offset + blob_size]


def pack_model(manifest, model_name, kind):
    """The manifest entry of a model, which must be of the kind."""
    models = [m for m in manifest["models"] if m["name"] == model_name]
    if not models:
        sys.exit("pack has no model " + model_name)
    if models[0]["kind"] != kind:
        sys.exit("model %s is of kind %s" % (model_name, models[0]["kind"]))
    return models[0]


class PackWeights:
    """A pack's weights as float64 arrays."""

    def __init__(self, manifest, blob):
        self.entries = {w["name"]: w for w in manifest["weights"]}
        self.blob = blob

    def raw(self, name):
        """The values as stored."""
        w = self.entries[name]
        return np.frombuffer(self.blob, dtype=DTYPES[w["dtype"]], count=int(np.prod(w["shape"])),
                             offset=w["offset"]).reshape(w["shape"]).astype(np.float64)

    def matrix(self, name, n):
        """A matrix of n output features as rows [n][k]: panels [P][K][32] turned back into rows,
        int8 values times their scales."""
        w = self.raw(name)
        if len(self.entries[name]["shape"]) == 3:
            w = w.transpose(0, 2, 1).reshape(-1, w.shape[1])[:n]
        if self.entries[name]["dtype"] == 2:
            w = w * self.raw(name + ".scale")[:, None]
        return w


def load_pack(path, model_name):
    manifest, blob = read_pack(path)
    desc = pack_model(manifest, model_name, "decoder")
    weights = PackWeights(manifest, blob)
    p = desc["params"]
    raw, matrix = weights.raw, weights.matrix

    m = Model()
    m.heads, m.kv_heads, m.head_dim = p["num_heads"], p["num_kv_heads"], p["head_dim"]
    m.rope_theta, m.norm_eps = p.get("rope_theta", 10000.0), p.get("norm_eps", 1e-6)
    e, v, ffn = p["hidden_size"], p["vocab_size"], p["ffn_size"]
    qd, kvd = m.heads * m.head_dim, m.kv_heads * m.head_dim
    tied = p.get("tied_embeddings", False)
    m.output = matrix("token_embd" if tied else "output", v)
    if "token_embd" in weights.entries and "token_embd" in desc["weights"]:
        m.embed = matrix("token_embd", v)
    m.output_norm = raw("output_norm")
    for i in range(p["num_layers"]):
        b = "blk.%d." % i
        layer = {"attn_norm": raw(b + "attn_norm"), "ffn_norm": raw(b + "ffn_norm"),
                 "q": matrix(b + "attn_q", qd), "k": matrix(b + "attn_k", kvd),
                 "v": matrix(b + "attn_v", kvd), "o": matrix(b + "attn_output", e),
                 "gate": matrix(b + "ffn_gate", ffn), "up": matrix(b + "ffn_up", ffn),
                 "down": matrix(b + "ffn_down", e)}
        if p.get("qkv_bias", False):
            for r in ("q", "k", "v"):
                layer[r + "_bias"] = raw(b + "attn_%s.bias" % r)
        if p.get("attn_output_bias", False):
            layer["o_bias"] = raw(b + "attn_output.bias")
        m.layers.append(layer)
    m.input_props = desc["inputs"]
    return m


# ---- Hugging Face checkpoints ------------------------------------------------------------------

def read_safetensors(path):
    data = open(path, "rb").read()
    (n,) = struct.unpack_from("<Q", data, 0)
    header = json.loads(data[8:8 + n])
    tensors = {}
    for name, t in header.items():
        if name == "__metadata__":
            continue
        begin, end = t["data_offsets"]
        raw = data[8 + n + begin:8 + n + end]
        if t["dtype"] == "BF16":
            bits = np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16
            values = bits.view(np.float32)
        else:
            values = np.frombuffer(raw, dtype={"F32": "<f4", "F16": "<f2"}[t["dtype"]])
        tensors[name] = values.astype(np.float64).reshape(t["shape"])
    return tensors


def load_hf(directory):
    config = json.load(open(os.path.join(directory, "config.json")))
    t = {}
    for path in sorted(glob.glob(os.path.join(directory, "*.safetensors"))):
        t.update(read_safetensors(path))
    arch = config["architectures"][0]
    m = Model()
    m.heads = config["num_attention_heads"]
    m.kv_heads = config.get("num_key_value_heads", m.heads)
    m.head_dim = config.get("head_dim", config["hidden_size"] // m.heads)
    m.rope_theta = config.get("rope_theta", 10000.0)
    m.norm_eps = config.get("rms_norm_eps", 1e-6)
    intern = arch == "InternLM2ForCausalLM"
    m.embed = t["model.tok_embeddings.weight" if intern else "model.embed_tokens.weight"]
    tied = config.get("tie_word_embeddings", False)
    m.output = m.embed if tied else t["output.weight" if intern else "lm_head.weight"]
    m.output_norm = t["model.norm.weight"]
    groups = m.heads // m.kv_heads
    for i in range(config["num_hidden_layers"]):
        b = "model.layers.%d." % i
        if intern:
            # InternLM2's modelling code: qkv viewed as (kv heads, groups + 2, head_dim).
            wqkv = t[b + "attention.wqkv.weight"].reshape(m.kv_heads, groups + 2, m.head_dim, -1)
            layer = {"attn_norm": t[b + "attention_norm.weight"],
                     "ffn_norm": t[b + "ffn_norm.weight"],
                     "q": wqkv[:, :groups].reshape(m.heads * m.head_dim, -1),
                     "k": wqkv[:, -2].reshape(m.kv_heads * m.head_dim, -1),
                     "v": wqkv[:, -1].reshape(m.kv_heads * m.head_dim, -1),
                     "o": t[b + "attention.wo.weight"],
                     "gate": t[b + "feed_forward.w1.weight"], "up": t[b + "feed_forward.w3.weight"],
                     "down": t[b + "feed_forward.w2.weight"]}
            if b + "attention.wqkv.bias" in t:
                bqkv = t[b + "attention.wqkv.bias"].reshape(m.kv_heads, groups + 2, m.head_dim)
                layer["q_bias"] = bqkv[:, :groups].reshape(-1)
                layer["k_bias"] = bqkv[:, -2].reshape(-1)
                layer["v_bias"] = bqkv[:, -1].reshape(-1)
                layer["o_bias"] = t[b + "attention.wo.bias"]
        else:
            a = b + "self_attn."
            layer = {"attn_norm": t[b + "input_layernorm.weight"],
                     "ffn_norm": t[b + "post_attention_layernorm.weight"],
                     "q": t[a + "q_proj.weight"], "k": t[a + "k_proj.weight"],
                     "v": t[a + "v_proj.weight"], "o": t[a + "o_proj.weight"],
                     "gate": t[b + "mlp.gate_proj.weight"], "up": t[b + "mlp.up_proj.weight"],
                     "down": t[b + "mlp.down_proj.weight"]}
            for r in ("q", "k", "v", "o"):
                if a + r + "_proj.bias" in t:
                    layer[r + "_bias"] = t[a + r + "_proj.bias"]
        m.layers.append(layer)
    return m


# ---- llama2.c checkpoints ----------------------------------------------------------------------

def load_llama2c(path):
    data = open(path, "rb").read()
    (magic,) = struct.unpack_from("<I", data, 0)
    if magic == 0x616B3432:
        version = struct.unpack_from("<i", data, 4)[0]
        dim, hidden, layers, heads, kv_heads, vocab, seq_len = struct.unpack_from("<7i", data, 8)
        shared = data[36] != 0
        offset = 256
    else:
        version = 0
        dim, hidden, layers, heads, kv_heads, vocab, seq_len = struct.unpack_from("<7i", data, 0)
        shared = vocab > 0
        vocab = abs(vocab)
        offset = 28
    floats = np.frombuffer(data, dtype="<f4", offset=offset).astype(np.float64)
    at = [0]

    def take(*shape):
        n = int(np.prod(shape))
        out = floats[at[0]:at[0] + n].reshape(shape)
        at[0] += n
        return out

    hd = dim // heads
    m = Model()
    m.heads, m.kv_heads, m.head_dim = heads, kv_heads, hd
    m.norm_eps, m.rope_theta, m.interleaved_rope = 1e-5, 10000.0, True
    if version == 0:
        m.embed = take(vocab, dim)
        attn_norm = take(layers, dim)
    else:
        attn_norm = take(layers, dim)
        ffn_norm = take(layers, dim)
        m.output_norm = take(dim)
        m.embed = take(vocab, dim)
    wq = take(layers, heads * hd, dim)
    wk = take(layers, kv_heads * hd, dim)
    wv = take(layers, kv_heads * hd, dim)
    wo = take(layers, dim, heads * hd)
    if version == 0:
        ffn_norm = take(layers, dim)
    w1 = take(layers, hidden, dim)
    w2 = take(layers, dim, hidden)
    w3 = take(layers, hidden, dim)
    if version == 0:
        m.output_norm = take(dim)
        take(seq_len, hd)  # the old rotary tables
    m.output = m.embed if shared else take(vocab, dim)
    for i in range(layers):
        m.layers.append({"attn_norm": attn_norm[i], "ffn_norm": ffn_norm[i], "q": wq[i],
                         "k": wk[i], "v": wv[i], "o": wo[i], "gate": w1[i], "up": w3[i],
                         "down": w2[i]})
    return m


# ---- the forward -------------------------------------------------------------------------------

def rms_norm(x, w, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w


def rotary_tables(m, positions):
    inv_freq = m.rope_theta ** (-2.0 * np.arange(m.head_dim // 2) / m.head_dim)
    angles = np.asarray(positions, dtype=np.float64)[:, None] * inv_freq[None, :]
    return np.cos(angles), np.sin(angles)  # [n][D/2]


def rotate(x, cos, sin, interleaved):
    """x [n][heads][D]; cos, sin [n][D] (halves repeated) or [n][D/2] (interleaved pairs)."""
    if interleaved:
        even, odd = x[..., 0::2], x[..., 1::2]
        c, s = cos[:, None, :], sin[:, None, :]
        out = np.empty_like(x)
        out[..., 0::2] = even * c - odd * s
        out[..., 1::2] = even * s + odd * c
        return out
    half = x.shape[-1] // 2
    rotated = np.concatenate([-x[..., half:], x[..., :half]], axis=-1)
    return x * cos[:, None, :] + rotated * sin[:, None, :]


def hidden_states(m, x, cos, sin):
    """The rows after the last layer, before the output norm, and every layer's keys and values."""
    n = x.shape[0]
    d, groups = m.head_dim, m.heads // m.kv_heads
    causal = np.triu(np.full((n, n), -np.inf), k=1)
    keys, values = [], []
    for layer in m.layers:
        h = rms_norm(x, layer["attn_norm"], m.norm_eps)
        q = h @ layer["q"].T + layer.get("q_bias", 0.0)
        k = h @ layer["k"].T + layer.get("k_bias", 0.0)
        v = h @ layer["v"].T + layer.get("v_bias", 0.0)
        q = rotate(q.reshape(n, m.heads, d), cos, sin, m.interleaved_rope)
        k = rotate(k.reshape(n, m.kv_heads, d), cos, sin, m.interleaved_rope)
        v = v.reshape(n, m.kv_heads, d)
        keys.append(k)
        values.append(v)
        attended = np.empty((n, m.heads, d))
        for head in range(m.heads):
            kv = head // groups
            scores = q[:, head] @ k[:, kv].T / np.sqrt(d) + causal
            scores = np.exp(scores - scores.max(axis=1, keepdims=True))
            attended[:, head] = (scores / scores.sum(axis=1, keepdims=True)) @ v[:, kv]
        x = x + attended.reshape(n, -1) @ layer["o"].T + layer.get("o_bias", 0.0)
        h = rms_norm(x, layer["ffn_norm"], m.norm_eps)
        gate = h @ layer["gate"].T
        x = x + ((gate / (1.0 + np.exp(-gate))) * (h @ layer["up"].T)) @ layer["down"].T
    return x, np.stack(keys), np.stack(values)


def output_logits(m, x):
    return rms_norm(x, m.output_norm, m.norm_eps) @ m.output.T


def forward(m, x, cos, sin):
    x, keys, values = hidden_states(m, x, cos, sin)
    return output_logits(m, x), keys, values


def dequantise(values, prop):
    """Stored integers of an input tensor as real values; floats pass unchanged."""
    if np.issubdtype(values.dtype, np.floating):
        return values.astype(np.float64)
    return (values.astype(np.float64) - prop.get("zero_points", [0])[0]) * prop.get("scales", [1])[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source", choices=["pack", "hf", "llama2c"])
    parser.add_argument("path")
    parser.add_argument("--model", help="model name in the pack")
    parser.add_argument("--inputs", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    if args.source == "pack":
        m = load_pack(args.path, args.model)
    elif args.source == "hf":
        m = load_hf(args.path)
    else:
        m = load_llama2c(args.path)

    def read(name):
        path = os.path.join(args.inputs, name + ".npy")
        return np.load(path) if os.path.exists(path) else None

    def prop(name):
        return next((t for t in m.input_props if t["name"] == name), {})

    ids, embeddings = read("ids"), read("embeddings")
    if ids is not None:
        x = m.embed[np.asarray(ids, dtype=np.int64)]
    else:
        x = dequantise(embeddings, prop("inputs_embeds")).reshape(embeddings.shape[0], -1)
    positions = read("positions")
    if positions is not None:
        cos, sin = rotary_tables(m, positions)
        if not m.interleaved_rope:
            cos, sin = np.concatenate([cos, cos], axis=1), np.concatenate([sin, sin], axis=1)
    else:
        cos = dequantise(read("cos"), prop("rope_cos")).reshape(x.shape[0], -1)
        sin = dequantise(read("sin"), prop("rope_sin")).reshape(x.shape[0], -1)
    logits, keys, values = forward(m, x, cos, sin)
    os.makedirs(args.out, exist_ok=True)
    np.save(os.path.join(args.out, "logits.npy"), logits)
    np.save(os.path.join(args.out, "keys.npy"), keys)
    np.save(os.path.join(args.out, "values.npy"), values)


if __name__ == "__main__":
    main()
