"""Reads the dictionaries that Debian's dict-* packages install in dictd's format.

A dictionary is a `.index` file of lines "headword TAB offset TAB length", the offset and length
in dictd's base-64 digits, and a `.dict.dz` file: the entries' text, gzip-compressed (dictzip adds
random-access data in the gzip header, which a plain gzip reader skips). The files come from
outside, so everything read is bounded, an index line or entry that makes no sense is skipped and
counted by its reason, and a file that cannot be read at all is one DictionaryError naming it.
"""

import collections
import dataclasses
import gzip
import zlib

# dictd's base-64 digits, most significant first.
_DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
_DIGIT_VALUE = {digit: value for value, digit in enumerate(_DIGITS)}

# The largest dictionaries Debian ships (FOLDOC, GCIDE) hold a few tens of megabytes of text.
MAX_DATA_BYTES = 64 << 20
MAX_INDEX_BYTES = 16 << 20
# No definition of a dictionary entry is near this; a longer one is a broken index.
MAX_ENTRY_BYTES = 64 << 10
# Offsets are at most as long as the data's size needs: 64^8 is far beyond MAX_DATA_BYTES.
_MAX_DIGITS = 8

# dictfmt's own entries: the database's name, URL and information.
_METADATA_PREFIXES = ("00-database", "00database")


class DictionaryError(Exception):
    """A dictionary file that cannot be read at all."""


@dataclasses.dataclass(frozen=True)
class Entry:
    headwords: tuple  # the lines above the definition; the first is the entry's own name
    definition: str  # the entry's text below them, as stored


def _number(digits):
    if not 0 < len(digits) <= _MAX_DIGITS:
        return None
    value = 0
    for digit in digits:
        if digit not in _DIGIT_VALUE:
            return None
        value = value * 64 + _DIGIT_VALUE[digit]
    return value


def _read_bounded(path, limit, opener):
    try:
        with opener(path) as stream:
            data = stream.read(limit + 1)
    except (OSError, EOFError, zlib.error) as error:
        raise DictionaryError(f"{path}: cannot be read: {error}") from error
    if len(data) > limit:
        raise DictionaryError(f"{path}: more than {limit} bytes")
    return data


def _split_entry(text):
    """Headword lines, then the definition after the first blank line (dictfmt's layout)."""
    head, _, definition = text.partition("\n\n")
    headwords = tuple(line.strip() for line in head.split("\n") if line.strip())
    return headwords, definition


def read_dictionary(index_path, data_path):
    """The entries of one dictionary in index order, each once, and a Counter of skipped lines
    by reason. Several index lines that point at one entry (its other headwords) give it once."""
    index = _read_bounded(index_path, MAX_INDEX_BYTES, lambda p: open(p, "rb"))
    data = _read_bounded(data_path, MAX_DATA_BYTES, lambda p: gzip.open(p, "rb"))
    skipped = collections.Counter()
    entries = []
    seen = set()
    for line in index.split(b"\n"):
        if not line.strip():
            continue
        try:
            fields = line.decode("utf-8").rstrip("\r").split("\t")
        except UnicodeDecodeError:
            skipped["index line not UTF-8"] += 1
            continue
        if len(fields) < 3:
            skipped["index line without offset and length"] += 1
            continue
        if fields[0].startswith(_METADATA_PREFIXES):
            continue
        offset, length = _number(fields[1]), _number(fields[2])
        if offset is None or length is None:
            skipped["offset or length not a base-64 number"] += 1
            continue
        if length == 0 or length > MAX_ENTRY_BYTES:
            skipped["entry empty or too long"] += 1
            continue
        if offset + length > len(data):
            skipped["entry beyond the end of the data"] += 1
            continue
        if (offset, length) in seen:
            continue
        seen.add((offset, length))
        try:
            text = data[offset : offset + length].decode("utf-8")
        except UnicodeDecodeError:
            skipped["entry not UTF-8"] += 1
            continue
        headwords, definition = _split_entry(text)
        if not headwords or headwords[0].startswith(_METADATA_PREFIXES):
            skipped["entry without a headword"] += 1
            continue
        entries.append(Entry(headwords, definition))
    return entries, skipped
