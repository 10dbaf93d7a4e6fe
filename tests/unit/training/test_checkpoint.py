"""What the trainer writes for torv-pack --hf: the safetensors layout and the tensor names of a
Qwen2 checkpoint. Skipped where Debian's PyTorch is missing."""

import json
import os
import struct
import tempfile
import unittest

try:
    import torch
except ImportError:
    torch = None

if torch is not None:
    import qwen2
    import safetensors_file
    import train


@unittest.skipIf(torch is None, "python3-torch is missing (scripts/setup.sh installs it)")
class SafetensorsFileTest(unittest.TestCase):
    def test_tensors_are_float16_in_name_order_after_an_aligned_header(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        path = os.path.join(directory.name, "model.safetensors")
        tensors = {"b": torch.tensor([[1.0, -2.5], [0.1, 65504.0]]), "a": torch.tensor([3.0])}
        safetensors_file.write(path, tensors)
        with open(path, "rb") as f:
            data = f.read()
        (size,) = struct.unpack("<Q", data[:8])
        self.assertEqual((8 + size) % 8, 0)
        header = json.loads(data[8 : 8 + size])
        self.assertEqual(header["a"], {"dtype": "F16", "shape": [1], "data_offsets": [0, 2]})
        self.assertEqual(header["b"], {"dtype": "F16", "shape": [2, 2], "data_offsets": [2, 10]})
        body = data[8 + size :]
        self.assertEqual(len(body), 10)
        values = struct.unpack("<5e", body)
        self.assertEqual(values[0], 3.0)
        self.assertEqual(values[1:], (1.0, -2.5, torch.tensor(0.1).half().item(), 65504.0))
        self.assertFalse(os.path.exists(path + ".tmp"))


@unittest.skipIf(torch is None, "python3-torch is missing (scripts/setup.sh installs it)")
class CheckpointTest(unittest.TestCase):
    SHAPE = dict(vocab=40, hidden=16, layers=2, heads=4, kv_heads=2, ffn=24)

    def test_a_tied_head_is_stored_once_as_the_embedding(self):
        for tied in (True, False):
            with self.subTest(tied=tied):
                model = qwen2.Qwen2ForCausalLM(qwen2.Qwen2Shape(tied=tied, **self.SHAPE))
                names = set(model.checkpoint_tensors())
                self.assertEqual("lm_head.weight" in names, not tied)
                self.assertIn("model.embed_tokens.weight", names)
                self.assertIn("model.layers.1.self_attn.k_proj.bias", names)
                self.assertNotIn("model.layers.1.self_attn.o_proj.bias", names)
                self.assertEqual(model.hf_config(39, 37, "float16")["tie_word_embeddings"], tied)

    def test_a_position_sees_only_itself_and_those_before_it(self):
        torch.manual_seed(0)
        model = qwen2.Qwen2ForCausalLM(qwen2.Qwen2Shape(tied=True, **self.SHAPE)).eval()
        ids = torch.tensor([[1, 2, 3, 4, 5]])
        changed = torch.tensor([[1, 2, 3, 9, 9]])
        with torch.no_grad():
            self.assertTrue(torch.equal(model(ids)[0, :3], model(changed)[0, :3]))
            self.assertFalse(torch.equal(model(ids)[0, 3:], model(changed)[0, 3:]))

    def test_shapes_the_model_cannot_have_are_refused(self):
        cases = [dict(hidden=18), dict(kv_heads=3), dict(hidden=12, heads=4), dict(ffn=0)]
        for change in cases:
            with self.subTest(change):
                shape = qwen2.Qwen2Shape(tied=True, **{**self.SHAPE, **change})
                self.assertIsNotNone(shape.problem())
        self.assertIsNone(qwen2.Qwen2Shape(tied=True, **self.SHAPE).problem())


@unittest.skipIf(torch is None, "python3-torch is missing (scripts/setup.sh installs it)")
class WindowsTest(unittest.TestCase):
    def test_rows_overlap_by_one_token_and_the_rest_is_dropped(self):
        rows = train.windows(list(range(11)), 4)
        self.assertEqual(rows.tolist(), [[0, 1, 2, 3, 4], [4, 5, 6, 7, 8]])
        self.assertEqual(tuple(train.windows([1, 2, 3], 4).shape), (0, 5))


if __name__ == "__main__":
    unittest.main()
