"""The conversations and the split of the training data."""

import random
import unittest

import assemble_data
import chatml


class ConversationTest(unittest.TestCase):
    def test_a_conversation_is_the_engines_prompt_then_the_answer_and_the_end_token(self):
        self.assertEqual(
            chatml.conversation("What is a compiler?", "A program."),
            "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n"
            "<|im_start|>user\nWhat is a compiler?<|im_end|>\n"
            "<|im_start|>assistant\nA program.<|im_end|>\n")

    def test_questions_use_an_article_only_for_countable_terms(self):
        cases = [
            ("compiler", "A program that converts programs.", True),
            ("operating system", "An interface between hardware and programs.", True),
            ("recursion", "When a function calls itself.", False),
            ("COBOL", "A language for business.", False),
        ]
        for term, answer, article in cases:
            with self.subTest(term):
                asked = {chatml.question_for(term, answer, random.Random(i)) for i in range(200)}
                with_article = {q for q in asked if f" a {term}" in q or f" an {term}" in q}
                self.assertEqual(bool(with_article), article, asked)
                self.assertTrue(all(term in q for q in asked))
        asked = {chatml.question_for("operating system", "An OS.", random.Random(i))
                 for i in range(200)}
        self.assertIn("What is an operating system?", asked)

    def test_the_chat_template_renders_the_engines_prompt(self):
        import jinja2
        template = jinja2.Environment().from_string(chatml.CHAT_TEMPLATE)
        rendered = template.render(messages=[{"role": "user", "content": "What is a compiler?"}],
                                   add_generation_prompt=True)
        self.assertEqual(rendered, chatml.prompt("What is a compiler?"))


class ValidationSplitTest(unittest.TestCase):
    def test_the_split_depends_on_the_seed_and_the_term_alone(self):
        terms = [f"term {i}" for i in range(4000)]
        held = [t for t in terms if assemble_data.is_validation(t, 1, 0.05)]
        self.assertEqual(held, [t for t in terms if assemble_data.is_validation(t, 1, 0.05)])
        self.assertTrue(150 < len(held) < 250, len(held))
        self.assertTrue(assemble_data.is_validation(held[0].upper(), 1, 0.05))
        other = [t for t in terms if assemble_data.is_validation(t, 2, 0.05)]
        self.assertNotEqual(held, other)


if __name__ == "__main__":
    unittest.main()
