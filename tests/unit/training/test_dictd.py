"""The dictd reader on small dictionaries written here: good entries, every kind of broken
index line and entry skipped with its reason, unreadable files refused, hostile bytes never
raising anything but DictionaryError."""

import gzip
import os
import random
import tempfile
import unittest

import dictd

_DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def number(value):
    digits = ""
    while True:
        digits = _DIGITS[value % 64] + digits
        value //= 64
        if value == 0:
            return digits


class Dictionary:
    """A dictionary in a temporary directory: entries laid out as dictfmt lays them."""

    def __init__(self, test, entries, extra_index=b"", data=None):
        self.dir = tempfile.TemporaryDirectory()
        test.addCleanup(self.dir.cleanup)
        body = b""
        lines = []
        for headword, text in entries:
            raw = text.encode("utf-8") if isinstance(text, str) else text
            lines.append(f"{headword}\t{number(len(body))}\t{number(len(raw))}\n".encode())
            body += raw
        self.index = os.path.join(self.dir.name, "d.index")
        self.data = os.path.join(self.dir.name, "d.dict.dz")
        with open(self.index, "wb") as f:
            f.write(b"".join(lines) + extra_index)
        with open(self.data, "wb") as f:
            f.write(gzip.compress(body, mtime=0) if data is None else data)

    def read(self):
        return dictd.read_dictionary(self.index, self.data)


COMPILER = "compiler\n\n   <programming> A program that translates programs.\n"


class ReadDictionaryTest(unittest.TestCase):
    def test_entries_keep_headwords_and_definition(self):
        entries, skipped = Dictionary(self, [
            ("compiler", COMPILER),
            ("recursion", "recursion\nrecurse\n\n   When a function calls itself.\n"),
        ]).read()
        self.assertEqual(skipped, {})
        self.assertEqual(entries, [
            dictd.Entry(("compiler",), "   <programming> A program that translates programs.\n"),
            dictd.Entry(("recursion", "recurse"), "   When a function calls itself.\n"),
        ])

    def test_an_entry_that_several_headwords_point_at_is_read_once(self):
        size = number(len(COMPILER))
        entries, _ = Dictionary(self, [("compiler", COMPILER)],
                                extra_index=f"compilers\tA\t{size}\n".encode()).read()
        self.assertEqual(len(entries), 1)

    def test_metadata_entries_are_left_out(self):
        entries, skipped = Dictionary(self, [
            ("00-database-info", "00-database-info\n\n   About this database.\n"),
            ("compiler", COMPILER),
        ]).read()
        self.assertEqual([e.headwords[0] for e in entries], ["compiler"])
        self.assertEqual(skipped, {})

    def test_broken_index_lines_and_entries_are_skipped_with_their_reason(self):
        data_size = len(COMPILER)
        cases = [
            (b"word\n", "index line without offset and length"),
            (b"word\tA\n", "index line without offset and length"),
            (b"word\tA\t*\n", "offset or length not a base-64 number"),
            (b"word\t\tB\n", "offset or length not a base-64 number"),
            (b"word\tAAAAAAAAA\tB\n", "offset or length not a base-64 number"),
            (b"word\tA\tA\n", "entry empty or too long"),
            (f"word\tA\t{number(dictd.MAX_ENTRY_BYTES + 1)}\n".encode(), "entry empty or too long"),
            (f"word\t{number(data_size)}\tB\n".encode(), "entry beyond the end of the data"),
            (b"w\xffrd\tA\tB\n", "index line not UTF-8"),
        ]
        for line, reason in cases:
            with self.subTest(line=line):
                dictionary = Dictionary(self, [("compiler", COMPILER)], extra_index=line)
                entries, skipped = dictionary.read()
                self.assertEqual(skipped, {reason: 1})
                self.assertEqual(len(entries), 1)

    def test_entries_that_are_not_text_or_have_no_headword_are_skipped(self):
        cases = [
            (b"caf\xe9\n\n   Latin-1, not UTF-8.\n", "entry not UTF-8"),
            (b"\n\n   No headword above the text.\n", "entry without a headword"),
        ]
        for text, reason in cases:
            with self.subTest(text=text):
                entries, skipped = Dictionary(self, [("odd", text)]).read()
                self.assertEqual((entries, skipped), ([], {reason: 1}))

    def test_unreadable_files_are_refused_with_their_name(self):
        good = Dictionary(self, [("compiler", COMPILER)])
        cases = [
            ("missing index", os.path.join(good.dir.name, "none.index"), good.data),
            ("missing data", good.index, os.path.join(good.dir.name, "none.dict.dz")),
            ("not gzip", good.index, Dictionary(self, [], data=b"plain text").data),
            ("truncated gzip", good.index,
             Dictionary(self, [], data=gzip.compress(COMPILER.encode() * 50)[:40]).data),
        ]
        for name, index, data in cases:
            with self.subTest(name):
                with self.assertRaises(dictd.DictionaryError) as raised:
                    dictd.read_dictionary(index, data)
                self.assertIn(os.path.basename(index if "index" in name else data),
                              str(raised.exception))

    def test_data_beyond_the_bound_is_refused_without_reading_it_all(self):
        bound = dictd.MAX_DATA_BYTES
        self.addCleanup(setattr, dictd, "MAX_DATA_BYTES", bound)
        dictd.MAX_DATA_BYTES = len(COMPILER) - 1
        with self.assertRaisesRegex(dictd.DictionaryError, "more than"):
            Dictionary(self, [("compiler", COMPILER)]).read()

    def test_hostile_bytes_give_entries_or_a_dictionary_error(self):
        good = Dictionary(self, [("compiler", COMPILER), ("recursion", COMPILER * 3)])
        with open(good.index, "rb") as f:
            index = f.read()
        with open(good.data, "rb") as f:
            data = f.read()
        rng = random.Random(7)
        for round_ in range(300):
            mutated = [bytearray(index), bytearray(data)]
            target = mutated[round_ % 2]
            for _ in range(rng.randint(1, 8)):
                target[rng.randrange(len(target))] = rng.randrange(256)
            broken = Dictionary(self, [], data=bytes(mutated[1]))
            with open(broken.index, "wb") as f:
                f.write(bytes(mutated[0]))
            try:
                entries, _ = broken.read()
            except dictd.DictionaryError:
                continue
            for entry in entries:
                self.assertTrue(entry.headwords and entry.headwords[0])


if __name__ == "__main__":
    unittest.main()
