"""Byte-level pre-tokenization as GPT-2 and Qwen define it, in plain Python.

Text is split into pieces by SPLIT_PATTERN (Qwen2's expression: contractions, letter runs with
one leading non-letter, single digits, punctuation runs, line breaks, other whitespace), and each
piece's UTF-8 bytes become printable characters through GPT-2's byte-to-unicode map, so that BPE
works on strings that hold every byte. The expression is written to tokenizer.json as it stands,
for Oniguruma and JavaScript; Python's `re` has no \\p{..} classes, so it runs here with each
class spelled out from Python's own Unicode tables.
"""

import functools
import re
import sys
import unicodedata

SPLIT_PATTERN = (
    r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}|"
    r" ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+"
)


def _bytes_to_unicode():
    """GPT-2's map: printable Latin-1 bytes stand for themselves, the others for code points from
    256 on, in byte order."""
    printable = (
        list(range(ord("!"), ord("~") + 1))
        + list(range(ord("\u00a1"), ord("\u00ac") + 1))
        + list(range(ord("\u00ae"), ord("\u00ff") + 1))
    )
    chars = {b: chr(b) for b in printable}
    extra = 0
    for b in range(256):
        if b not in chars:
            chars[b] = chr(256 + extra)
            extra += 1
    return {b: chars[b] for b in printable + [b for b in range(256) if b not in printable]}


BYTE_TO_UNICODE = _bytes_to_unicode()
UNICODE_TO_BYTE = {c: b for b, c in BYTE_TO_UNICODE.items()}


def _class_ranges(major):
    """The code points of a major Unicode category ('L', 'N') as the inside of a `re` class."""
    ranges = []
    start = None
    for code in range(sys.maxunicode + 2):
        inside = code <= sys.maxunicode and unicodedata.category(chr(code))[0] == major
        if inside and start is None:
            start = code
        elif not inside and start is not None:
            ranges.append(f"\\U{start:08x}-\\U{code - 1:08x}")
            start = None
    return "".join(ranges)


@functools.lru_cache(maxsize=None)
def _python_pattern():
    classes = {"L": _class_ranges("L"), "N": _class_ranges("N")}
    out = []
    in_class = False
    i = 0
    while i < len(SPLIT_PATTERN):
        if SPLIT_PATTERN.startswith("\\p{", i):
            letters = classes[SPLIT_PATTERN[i + 3]]
            out.append(letters if in_class else f"[{letters}]")
            i += 5
            continue
        char = SPLIT_PATTERN[i]
        if char == "\\":
            out.append(SPLIT_PATTERN[i : i + 2])
            i += 2
            continue
        in_class = (char == "[") or (in_class and char != "]")
        out.append(char)
        i += 1
    return re.compile("".join(out))


def pieces(text):
    """The pre-tokenizer's pieces of text (no special tokens in it), as byte-level strings."""
    return [
        "".join(BYTE_TO_UNICODE[b] for b in m.group().encode("utf-8"))
        for m in _python_pattern().finditer(text)
    ]


def to_text(symbols):
    """The text of byte-level strings; bytes that are no UTF-8 become U+FFFD, as the
    ByteLevel decoder makes them."""
    return bytes(UNICODE_TO_BYTE[c] for s in symbols for c in s).decode("utf-8", "replace")
