"""A Qwen2 decoder in PyTorch, with Hugging Face's parameter names and arithmetic.

RMSNorm before attention and MLP, rotary positions on the two halves of each head
(rotate_half), grouped-query attention in which query head h reads key-value head
h // (heads / kv_heads), biases on the query, key and value projections only, a SwiGLU MLP, and
an output head tied to the embedding or separate. The state dict's names are a Hugging Face
Qwen2ForCausalLM's, so that a checkpoint written from it loads there and in torv-pack --hf.
"""

import dataclasses
import math

import torch
from torch import nn
from torch.nn import functional as F


@dataclasses.dataclass(frozen=True)
class Qwen2Shape:
    vocab: int
    hidden: int
    layers: int
    heads: int
    kv_heads: int
    ffn: int
    tied: bool
    rope_theta: float = 10000.0
    norm_eps: float = 1e-6
    max_positions: int = 2048

    @property
    def head_dim(self):
        return self.hidden // self.heads

    def problem(self):
        """Why the shape cannot be built, or None."""
        if min(self.vocab, self.hidden, self.layers, self.heads, self.kv_heads, self.ffn) < 1:
            return "every dimension must be positive"
        if self.hidden % self.heads or self.heads % self.kv_heads:
            return "hidden must divide into heads, and heads into key-value heads"
        if self.head_dim % 2:
            return "the head size must be even for rotary positions"
        return None


class RMSNorm(nn.Module):
    def __init__(self, size, eps):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(size))
        self.eps = eps

    def forward(self, x):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + self.eps) * self.weight


def rotary_tables(shape, length):
    """cos and sin of every position and rotary frequency, each [length, head_dim]."""
    d = shape.head_dim
    inverse = 1.0 / (shape.rope_theta ** (torch.arange(0, d, 2, dtype=torch.float32) / d))
    angles = torch.outer(torch.arange(length, dtype=torch.float32), inverse)
    angles = torch.cat([angles, angles], dim=-1)
    return angles.cos(), angles.sin()


def _rotate_half(x):
    first, second = x.chunk(2, dim=-1)
    return torch.cat([-second, first], dim=-1)


class Attention(nn.Module):
    def __init__(self, shape):
        super().__init__()
        d = shape.head_dim
        self.shape = shape
        self.q_proj = nn.Linear(shape.hidden, shape.heads * d, bias=True)
        self.k_proj = nn.Linear(shape.hidden, shape.kv_heads * d, bias=True)
        self.v_proj = nn.Linear(shape.hidden, shape.kv_heads * d, bias=True)
        self.o_proj = nn.Linear(shape.heads * d, shape.hidden, bias=False)

    def forward(self, x, cos, sin, mask):
        batch, length, _ = x.shape
        s = self.shape
        q = self.q_proj(x).view(batch, length, s.heads, s.head_dim).transpose(1, 2)
        k = self.k_proj(x).view(batch, length, s.kv_heads, s.head_dim).transpose(1, 2)
        v = self.v_proj(x).view(batch, length, s.kv_heads, s.head_dim).transpose(1, 2)
        q = q * cos + _rotate_half(q) * sin
        k = k * cos + _rotate_half(k) * sin
        group = s.heads // s.kv_heads
        k = k.repeat_interleave(group, dim=1)
        v = v.repeat_interleave(group, dim=1)
        scores = (q @ k.transpose(-1, -2)) / math.sqrt(s.head_dim) + mask
        out = F.softmax(scores, dim=-1) @ v
        return self.o_proj(out.transpose(1, 2).reshape(batch, length, s.heads * s.head_dim))


class MLP(nn.Module):
    def __init__(self, shape):
        super().__init__()
        self.gate_proj = nn.Linear(shape.hidden, shape.ffn, bias=False)
        self.up_proj = nn.Linear(shape.hidden, shape.ffn, bias=False)
        self.down_proj = nn.Linear(shape.ffn, shape.hidden, bias=False)

    def forward(self, x):
        return self.down_proj(F.silu(self.gate_proj(x)) * self.up_proj(x))


class DecoderLayer(nn.Module):
    def __init__(self, shape):
        super().__init__()
        self.input_layernorm = RMSNorm(shape.hidden, shape.norm_eps)
        self.self_attn = Attention(shape)
        self.post_attention_layernorm = RMSNorm(shape.hidden, shape.norm_eps)
        self.mlp = MLP(shape)

    def forward(self, x, cos, sin, mask):
        x = x + self.self_attn(self.input_layernorm(x), cos, sin, mask)
        return x + self.mlp(self.post_attention_layernorm(x))


class Body(nn.Module):
    def __init__(self, shape):
        super().__init__()
        self.embed_tokens = nn.Embedding(shape.vocab, shape.hidden)
        self.layers = nn.ModuleList(DecoderLayer(shape) for _ in range(shape.layers))
        self.norm = RMSNorm(shape.hidden, shape.norm_eps)


class Qwen2ForCausalLM(nn.Module):
    def __init__(self, shape):
        super().__init__()
        self.shape = shape
        self.model = Body(shape)
        self.lm_head = nn.Linear(shape.hidden, shape.vocab, bias=False)
        if shape.tied:
            self.lm_head.weight = self.model.embed_tokens.weight
        self._initialise()

    def _initialise(self):
        # GPT-2's scheme: small normal weights, the projections back into the residual stream
        # shrunk by the depth so that its variance does not grow with the layers.
        residual_std = 0.02 / math.sqrt(2 * self.shape.layers)
        for name, parameter in self.named_parameters():
            if name.endswith("bias"):
                nn.init.zeros_(parameter)
            elif "norm" in name:
                nn.init.ones_(parameter)
            elif name.endswith(("o_proj.weight", "down_proj.weight")):
                nn.init.normal_(parameter, std=residual_std)
            else:
                nn.init.normal_(parameter, std=0.02)

    def forward(self, ids):
        """Logits [batch, length, vocab] of ids [batch, length], each position seeing itself and
        those before it."""
        length = ids.shape[1]
        cos, sin = rotary_tables(self.shape, length)
        mask = torch.full((length, length), float("-inf")).triu(1)
        x = self.model.embed_tokens(ids)
        for layer in self.model.layers:
            x = layer(x, cos, sin, mask)
        return self.lm_head(self.model.norm(x))

    def checkpoint_tensors(self):
        """The tensors a checkpoint stores, by name: a tied head is the embedding's, not its own."""
        tensors = dict(self.state_dict())
        if self.shape.tied:
            del tensors["lm_head.weight"]
        return tensors

    def hf_config(self, eos_id, pad_id, dtype_name):
        s = self.shape
        return {
            "architectures": ["Qwen2ForCausalLM"],
            "model_type": "qwen2",
            "vocab_size": s.vocab,
            "hidden_size": s.hidden,
            "intermediate_size": s.ffn,
            "num_hidden_layers": s.layers,
            "num_attention_heads": s.heads,
            "num_key_value_heads": s.kv_heads,
            "hidden_act": "silu",
            "max_position_embeddings": s.max_positions,
            "rope_theta": s.rope_theta,
            "rope_scaling": None,
            "rms_norm_eps": s.norm_eps,
            "tie_word_embeddings": s.tied,
            "use_sliding_window": False,
            "attention_dropout": 0.0,
            "initializer_range": 0.02,
            "bos_token_id": None,
            "eos_token_id": eos_id,
            "pad_token_id": pad_id,
            "torch_dtype": dtype_name,
            "use_cache": True,
        }


@torch.no_grad()
def greedy_answer(model, prompt_ids, eos_id, max_new_tokens):
    """The ids greedy decoding adds to prompt_ids, over the full sequence each step, until eos
    (kept) or max_new_tokens."""
    ids = list(prompt_ids)
    answer = []
    for _ in range(max_new_tokens):
        logits = model(torch.tensor([ids[-model.shape.max_positions :]]))
        token = int(logits[0, -1].argmax())
        answer.append(token)
        ids.append(token)
        if token == eos_id:
            break
    return answer
