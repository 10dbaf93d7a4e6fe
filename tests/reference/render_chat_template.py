#!/usr/bin/env python3
"""Renders chat templates the way Hugging Face transformers renders them, as the oracle for
torv's chat-template library.

Reads a JSON list of cases from standard input, each
  {"template": str, "messages": [...], "add_generation_prompt": bool,
   "bos_token": str, "eos_token": str, "enable_thinking": bool (optional)}
and writes a JSON list of results, each {"ok": true, "prompt": str} or {"ok": false,
"error": str}. The environment is the one transformers builds for chat templates: an immutable
sandbox with trim_blocks and lstrip_blocks, loop controls, the generation block, tojson without
HTML escaping, and the raise_exception and strftime_now globals. No `tools` variable is passed.
"""
import json
import sys
from datetime import datetime

from jinja2 import nodes
from jinja2.exceptions import TemplateError
from jinja2.ext import Extension, loopcontrols
from jinja2.sandbox import ImmutableSandboxedEnvironment


class GenerationBlock(Extension):
    """{% generation %}...{% endgeneration %} renders its body, as transformers' tracker does."""

    tags = {"generation"}

    def parse(self, parser):
        lineno = next(parser.stream).lineno
        body = parser.parse_statements(["name:endgeneration"], drop_needle=True)
        call = self.call_method("_render", [], [], lineno=lineno)
        return nodes.CallBlock(call, [], [], body).set_lineno(lineno)

    def _render(self, caller):
        return caller()


def raise_exception(message):
    raise TemplateError(message)


def tojson(x, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
    return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators,
                      sort_keys=sort_keys)


def strftime_now(format):
    return datetime.now().strftime(format)


def make_environment():
    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True,
                                        extensions=[GenerationBlock, loopcontrols])
    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    env.globals["strftime_now"] = strftime_now
    return env


def render(env, case):
    try:
        template = env.from_string(case["template"])
        context = {
            "messages": case["messages"],
            "add_generation_prompt": case["add_generation_prompt"],
            "bos_token": case["bos_token"],
            "eos_token": case["eos_token"],
        }
        if case.get("enable_thinking") is False:
            context["enable_thinking"] = False
        return {"ok": True, "prompt": template.render(**context)}
    except Exception as e:  # any failure is a result to compare, not a crash of the oracle
        return {"ok": False, "error": f"{type(e).__name__}: {e}"}


def main():
    env = make_environment()
    cases = json.load(sys.stdin)
    json.dump([render(env, case) for case in cases], sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
