// Reference tokenizer for the engine's oracle tests and benchmark: the JavaScript tokenizer
// library (transformers.js's tokenizers, packaged as @lenml/tokenizers) on the same files.
//
//   node tokenizer_oracle.mjs corpus <tokenizer-dir> <corpus.json>
//     For each corpus entry ({"text": ...} or {"hex": bytes, read as UTF-8 with replacement}),
//     the ids without special tokens and the decoded text with special tokens kept. Prints one
//     JSON array.
//   node tokenizer_oracle.mjs bench <tokenizer-dir> <text-file> <out.json>
//     Times loading, encoding and decoding the file; writes {"ids", "decoded"} to out.json;
//     prints the times as one JSON object.
//
// <tokenizer-dir> holds tokenizer.json and tokenizer_config.json.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { performance } from "node:perf_hooks";
import { TokenizerLoader } from "@lenml/tokenizers";

const DECODE_OPTIONS = { skip_special_tokens: false, clean_up_tokenization_spaces: false };

function load(dir) {
  return TokenizerLoader.fromPreTrained({
    tokenizerJSON: JSON.parse(readFileSync(join(dir, "tokenizer.json"), "utf8")),
    tokenizerConfig: JSON.parse(readFileSync(join(dir, "tokenizer_config.json"), "utf8")),
  });
}

function entryText(entry) {
  if (entry.hex !== undefined) return new TextDecoder().decode(Buffer.from(entry.hex, "hex"));
  return entry.text;
}

function corpus(dir, corpusPath) {
  const tokenizer = load(dir);
  const entries = JSON.parse(readFileSync(corpusPath, "utf8"));
  const out = entries.map((entry) => {
    const ids = tokenizer.encode(entryText(entry), { add_special_tokens: false });
    // The library refuses to decode an empty list; its text is empty.
    return { ids, decoded: ids.length > 0 ? tokenizer.decode(ids, DECODE_OPTIONS) : "" };
  });
  process.stdout.write(JSON.stringify(out));
}

function bench(dir, textPath, outPath) {
  const text = readFileSync(textPath, "utf8");
  let start = performance.now();
  const tokenizer = load(dir);
  const loadMs = performance.now() - start;
  start = performance.now();
  const ids = tokenizer.encode(text, { add_special_tokens: false });
  const encodeMs = performance.now() - start;
  start = performance.now();
  const decoded = tokenizer.decode(ids, DECODE_OPTIONS);
  const decodeMs = performance.now() - start;
  writeFileSync(outPath, JSON.stringify({ ids, decoded }));
  process.stdout.write(JSON.stringify({
    load_ms: loadMs, encode_ms: encodeMs, decode_ms: decodeMs, tokens: ids.length,
  }));
}

const [mode, ...args] = process.argv.slice(2);
if (mode === "corpus" && args.length === 2) {
  corpus(...args);
} else if (mode === "bench" && args.length === 3) {
  bench(...args);
} else {
  process.stderr.write("usage: tokenizer_oracle.mjs corpus <dir> <corpus.json> | " +
                       "bench <dir> <text-file> <out.json>\n");
  process.exit(2);
}
