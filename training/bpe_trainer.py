"""Learns byte-level BPE merges from text, deterministically.

Every piece of the pre-tokenizer starts as its byte symbols; each round merges the adjacent pair
that occurs most often, weighted by how often its piece occurs, until the vocabulary (256 bytes
plus one token per merge) reaches its size or no pair occurs twice. Equal counts go to the pair
that sorts first, so the result depends on the text alone, not on the order of any hash table.
Pair counts are kept up to date incrementally and found through a heap whose stale entries are
refreshed when they come to the top, so a round costs the pieces it touches, not the corpus.
"""

import collections
import heapq

import byte_level


def _pairs(symbols):
    return zip(symbols, symbols[1:])


def _merged(symbols, pair, joined):
    out = []
    i = 0
    while i < len(symbols):
        if i + 1 < len(symbols) and (symbols[i], symbols[i + 1]) == pair:
            out.append(joined)
            i += 2
        else:
            out.append(symbols[i])
            i += 1
    return out


def piece_counts(texts):
    counts = collections.Counter()
    for text in texts:
        counts.update(byte_level.pieces(text))
    return counts


def learn_merges(counts, tokens_wanted):
    """Merges, as (left, right) pairs in the order they were learnt from a Counter of byte-level
    pieces, until they make tokens_wanted new tokens. Two merges can join the same string
    ("ab" + "c", "a" + "bc"); the second adds a merge and no token."""
    pieces = sorted(counts)
    words = [list(piece) for piece in pieces]
    weights = [counts[piece] for piece in pieces]
    pair_counts = collections.Counter()
    holders = collections.defaultdict(set)  # pair -> the words that may hold it
    for index, symbols in enumerate(words):
        for pair in _pairs(symbols):
            pair_counts[pair] += weights[index]
            holders[pair].add(index)
    heap = [(-count, pair) for pair, count in pair_counts.items()]
    heapq.heapify(heap)

    merges = []
    tokens = set(byte_level.BYTE_TO_UNICODE.values())
    first_tokens = len(tokens)
    while heap and len(tokens) - first_tokens < tokens_wanted:
        negative, pair = heapq.heappop(heap)
        current = pair_counts.get(pair, 0)
        if current != -negative:
            if current > 0:
                heapq.heappush(heap, (-current, pair))
            continue
        if current < 2:
            break
        merges.append(pair)
        joined = pair[0] + pair[1]
        tokens.add(joined)
        touched = set()
        for index in sorted(holders.pop(pair)):
            symbols = words[index]
            if pair not in set(_pairs(symbols)):
                continue
            for old in _pairs(symbols):
                pair_counts[old] -= weights[index]
            symbols = words[index] = _merged(symbols, pair, joined)
            for new in _pairs(symbols):
                pair_counts[new] += weights[index]
                holders[new].add(index)
                if joined in new:
                    touched.add(new)
        del pair_counts[pair]
        for new in sorted(touched):
            heapq.heappush(heap, (-pair_counts[new], new))
    return merges


def vocabulary(merges):
    """Token -> id: the 256 byte symbols in the byte map's order, then each merge's token the
    first time it is made."""
    vocab = {}
    for token in list(byte_level.BYTE_TO_UNICODE.values()) + [a + b for a, b in merges]:
        vocab.setdefault(token, len(vocab))
    return vocab
