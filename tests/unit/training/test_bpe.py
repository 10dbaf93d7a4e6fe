"""The byte-level BPE trainer and the Python tokenizer the trainer encodes its data with."""

import json
import os
import tempfile
import unittest

import bpe_tokenizer
import bpe_trainer
import byte_level
import train_tokenizer


class PiecesTest(unittest.TestCase):
    def test_text_splits_as_qwens_expression_splits_it(self):
        cases = [
            ("Hello world's  \n\n test123",
             ["Hello", " world", "'s", "  \n\n", " test", "1", "2", "3"]),
            ("don'T  caf\u00e9!!\n x", ["don", "'T", " ", " caf\u00e9", "!!\n", " x"]),
            ("\u00bd\u00b2 \u0661 \u4e16\u754c",
             ["\u00bd", "\u00b2", " ", "\u0661", " \u4e16\u754c"]),
        ]
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual([byte_level.to_text([p]) for p in byte_level.pieces(text)],
                                 expected)

    def test_every_byte_has_a_printable_symbol_and_comes_back(self):
        symbols = set(byte_level.BYTE_TO_UNICODE.values())
        self.assertEqual(len(symbols), 256)
        self.assertTrue(all(s.isprintable() and not s.isspace() for s in symbols))
        self.assertEqual(byte_level.BYTE_TO_UNICODE[ord(" ")], "\u0120")
        self.assertEqual(byte_level.to_text([byte_level.BYTE_TO_UNICODE[0xff]]), "\ufffd")


class LearnMergesTest(unittest.TestCase):
    def test_the_most_frequent_pair_merges_first_and_ties_go_to_the_first_in_order(self):
        counts = {"cd": 6, "xy": 3, "ab": 4, "abx": 2, "q": 9}
        self.assertEqual(bpe_trainer.learn_merges(counts, 10),
                         [("a", "b"), ("c", "d"), ("x", "y"), ("ab", "x")])

    def test_a_token_made_twice_counts_once(self):
        counts = {"abc": 1, "ab": 3, "bc": 3, "abcx": 1, "xbc": 1}
        merges = bpe_trainer.learn_merges(counts, 2)
        vocab = bpe_trainer.vocabulary(merges)
        self.assertEqual(len(vocab), 256 + 2)
        self.assertEqual(sorted(vocab.values()), list(range(len(vocab))))

    def test_learning_stops_when_no_pair_occurs_twice(self):
        self.assertEqual(bpe_trainer.learn_merges({"ab": 1, "cd": 1}, 10), [])


class TokenizerTest(unittest.TestCase):
    TEXT = ("<|im_start|>user\nWhat is a compiler?<|im_end|>\n<|im_start|>assistant\n"
            "A program that converts programs, e.g. caf\u00e9 \u4e16\u754c 123.<|im_end|>\n")

    def trained(self, text, vocab_size=300):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        vocab, merges = train_tokenizer.train(text, vocab_size)
        bpe_tokenizer.write(directory.name, vocab, merges, 512)
        return directory.name

    def test_encoding_round_trips_and_keeps_special_tokens_whole(self):
        tokenizer = bpe_tokenizer.Tokenizer(self.trained(self.TEXT * 20))
        ids = tokenizer.encode(self.TEXT)
        self.assertEqual(tokenizer.decode(ids), self.TEXT)
        self.assertEqual(ids[0], tokenizer.special["<|im_start|>"])
        self.assertEqual(ids.count(tokenizer.special["<|im_end|>"]), 2)
        self.assertLess(len(ids), len(self.TEXT.encode()) // 2)

    def test_input_is_normalised_to_nfc(self):
        tokenizer = bpe_tokenizer.Tokenizer(self.trained(self.TEXT))
        self.assertEqual(tokenizer.encode("cafe\u0301"), tokenizer.encode("caf\u00e9"))

    def test_special_tokens_follow_the_vocabulary_and_the_end_token_is_eos(self):
        directory = self.trained(self.TEXT * 5, vocab_size=280)
        with open(os.path.join(directory, "tokenizer.json"), encoding="utf-8") as f:
            definition = json.load(f)
        with open(os.path.join(directory, "tokenizer_config.json"), encoding="utf-8") as f:
            config = json.load(f)
        size = len(definition["model"]["vocab"])
        self.assertEqual([(t["id"], t["content"]) for t in definition["added_tokens"]],
                         [(size, "<|endoftext|>"), (size + 1, "<|im_start|>"),
                          (size + 2, "<|im_end|>")])
        self.assertEqual(size + 3, 280)
        self.assertEqual((config["eos_token"], config["pad_token"]),
                         ("<|im_end|>", "<|endoftext|>"))

    def test_training_twice_writes_the_same_bytes(self):
        files = []
        for _ in range(2):
            directory = self.trained(self.TEXT * 7)
            with open(os.path.join(directory, "tokenizer.json"), "rb") as f:
                files.append(f.read())
        self.assertEqual(files[0], files[1])


if __name__ == "__main__":
    unittest.main()
