"""The conversation form the engine sends a Qwen model, and the questions asked of an entry.

The engine wraps a prompt of the Qwen model type as SYSTEM_PART + USER_PREFIX + prompt +
ASSISTANT_PREFIX (the family table of its facade) and stops the answer at END_TOKEN, so a
training conversation is exactly that text followed by the answer and END_TOKEN. The parts are
repeated here because the trainer runs without the engine; the training tests compare them with
the engine's table.
"""

SYSTEM_PART = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n"
USER_PREFIX = "<|im_start|>user\n"
ASSISTANT_PREFIX = "<|im_end|>\n<|im_start|>assistant\n"
END_TOKEN = "<|im_end|>"
# ChatML puts a line feed after every message's end; it separates the conversations of a file.
SEPARATOR = "\n"
# Qwen's added tokens in Qwen's order: the text end (padding), then the message markers.
SPECIAL_TOKENS = ("<|endoftext|>", "<|im_start|>", "<|im_end|>")
PAD_TOKEN = "<|endoftext|>"

# How a user asks about a term; "{article}" is "a" or "an" and is used only for terms the
# dictionary defines as a countable thing ("A program that ...").
QUESTIONS = (
    "What is {term}?",
    "Explain {term}.",
    "Define {term}.",
    "What does {term} mean?",
    "Tell me about {term}.",
    "What is meant by {term}?",
)
COUNTABLE_QUESTIONS = (
    "What is {article} {term}?",
    "Explain what {article} {term} is.",
)

# Hugging Face's chat template for the same form: a conversation without a system message gets
# the engine's, and the generation prompt is the assistant's prefix.
CHAT_TEMPLATE = (
    "{% for message in messages %}"
    "{% if loop.first and messages[0]['role'] != 'system' %}"
    "{{ '" + SYSTEM_PART.replace("\n", "\\n") + "' }}"
    "{% endif %}"
    "{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}"
)


def prompt(question):
    """What the engine feeds the model for a question."""
    return SYSTEM_PART + USER_PREFIX + question + ASSISTANT_PREFIX


def conversation(question, answer):
    return prompt(question) + answer + END_TOKEN + SEPARATOR


def _is_countable(term, answer):
    return term[:1].islower() and answer.startswith(("A ", "An "))


def question_for(term, answer, rng):
    """One question about term, drawn with rng from the phrasings that fit it."""
    phrasings = QUESTIONS + (COUNTABLE_QUESTIONS if _is_countable(term, answer) else ())
    article = "an" if term[:1] in "aeiou" else "a"
    return rng.choice(phrasings).format(term=term, article=article)
