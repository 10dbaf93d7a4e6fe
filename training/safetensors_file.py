"""Writes float16 tensors in the safetensors format: an 8-byte little-endian header length, a JSON
header naming each tensor's dtype, shape and byte range, then the tensors' bytes in that order.

Names are written in sorted order and the header holds nothing else that varies, so the same
tensors always give the same bytes.
"""

import json
import os

import torch

# The header is padded with spaces so that the data starts at a multiple of this.
_ALIGNMENT = 8


def write(path, tensors):
    """Writes {name: tensor}, rounded to float16, to path through a temporary file renamed over
    it, so that path never holds a part of a checkpoint."""
    header = {"__metadata__": {"format": "pt"}}
    blobs = []
    offset = 0
    for name in sorted(tensors):
        blob = tensors[name].detach().to(torch.float16).contiguous().numpy().tobytes()
        header[name] = {
            "dtype": "F16",
            "shape": list(tensors[name].shape),
            "data_offsets": [offset, offset + len(blob)],
        }
        blobs.append(blob)
        offset += len(blob)
    text = json.dumps(header, separators=(",", ":")).encode("utf-8")
    text += b" " * (-len(text) % _ALIGNMENT)
    partial = path + ".tmp"
    with open(partial, "wb") as out:
        out.write(len(text).to_bytes(8, "little"))
        out.write(text)
        for blob in blobs:
            out.write(blob)
    os.replace(partial, path)
