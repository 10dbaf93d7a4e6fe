"""Turns a dictionary entry's stored definition into the plain text of an answer.

FOLDOC and the Jargon File mark cross-references with braces, links with a parenthesised address
inside the braces, subjects with angle brackets ("<programming>"), usage and sources with square
brackets ("[common]", "[{Jargon File}]"), pronunciations with slashes and parts of speech with
abbreviations, and end entries with the date of their last change. None of that reads well in
an answer; it is removed, the lines of each paragraph are joined, and an answer longer than
MAX_ANSWER_CHARS is cut after its last whole sentence that fits.
"""

import re
import unicodedata

# About 150 tokens of a few-thousand-token vocabulary: long enough for a definition and its
# first elaboration, short enough that a conversation fits the training window.
MAX_ANSWER_CHARS = 600
# Fewer words than this is a bare cross-reference ("{hash}."), not a definition.
MIN_ANSWER_WORDS = 4

_PARAGRAPH_BREAK = re.compile(r"\n[ \t]*\n")
_WHITESPACE = re.compile(r"\s+")
# "{text (address)}" keeps its text; "{(address)}" goes entirely.
_LINK = re.compile(r"\{([^{}]*?)\s*\([^(){}]*\)\}")
_SUBJECT = re.compile(r"^<[^<>]*>\s*")
_LEADING_NOTE = re.compile(r"^\[[^\[\]]*\]\s*")
_TRAILING_NOTE = re.compile(r"\s*\[[^\[\]]*\]$")
# A Jargon File sense: its number stays, its pronunciation and parts of speech go.
_SENSE_HEAD = re.compile(
    r"^(\d+\.\s+)?(?:/[^/\s][^/]{0,60}/\s*)?"
    r"((?:(?:n|v|vt|vi|adj|adv|interj|prep|pron|conj|excl|abbrev)\.(?:,\s*|\s+))*)"
)
_DATE = re.compile(r"^[(\[]\d{2,4}-\d{2}-\d{2}[)\]]$")
_SENTENCE_END = re.compile(r"[.?!][\"')\u201d\u2019]*(?=\s|$)")


def _clean_paragraph(paragraph):
    text = _WHITESPACE.sub(" ", paragraph).strip()
    if _DATE.match(text) or text.startswith("See also"):
        return ""
    text = _LINK.sub(r"\1", text)
    text = _SUBJECT.sub("", text)
    text = _TRAILING_NOTE.sub("", _LEADING_NOTE.sub("", text))
    sense = _SENSE_HEAD.match(text)
    text = (sense.group(1) or "") + _LEADING_NOTE.sub("", text[sense.end() :])
    text = text.replace("{", "").replace("}", "")
    text = _WHITESPACE.sub(" ", text).strip()
    # What is left of a paragraph that was only a link or a note.
    return text if any(c.isalnum() for c in text) else ""


def _cut(text, limit):
    """The longest run of whole sentences within limit; None when the first sentence is longer."""
    if len(text) <= limit:
        return text
    ends = [m.end() for m in _SENTENCE_END.finditer(text) if m.end() <= limit]
    cut = max(ends, default=0)
    return text[:cut].rstrip() if cut > 0 else None


def _plain(text):
    """NFC text whose only whitespace is spaces and line feeds, without control characters.

    Other spaces (no-break, ideographic) and line separators become plain ones, so that the
    training text holds only the whitespace that every tokenizer engine classifies alike."""
    text = unicodedata.normalize("NFC", text)
    return "".join(
        (" " if c != "\n" else c) if c.isspace() else c
        for c in text
        if c.isspace() or unicodedata.category(c) != "Cc"
    )


def clean_definition(definition, limit=MAX_ANSWER_CHARS):
    """(answer, None), or (None, reason) when the entry makes no answer."""
    text = _plain(definition)
    paragraphs = [_clean_paragraph(p) for p in _PARAGRAPH_BREAK.split(text)]
    text = "\n\n".join(p for p in paragraphs if p)
    if len(text.split()) < MIN_ANSWER_WORDS:
        return None, "too short to be a definition"
    cut = _cut(text, limit)
    if cut is None:
        return None, f"no sentence end within {limit} characters"
    if len(cut.split()) < MIN_ANSWER_WORDS:
        return None, "too short to be a definition"
    return cut, None


def clean_term(headword):
    """A headword as a question names it: one line of single spaces."""
    return _WHITESPACE.sub(" ", _plain(headword)).strip()
