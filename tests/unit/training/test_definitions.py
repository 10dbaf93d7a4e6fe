"""Cleaning of stored definitions into answers: each markup of FOLDOC and the Jargon File, the
whitespace, and the cut of overlong definitions after a whole sentence."""

import unittest

import definitions


class CleanDefinitionTest(unittest.TestCase):
    def test_markup_and_whitespace_are_removed(self):
        cases = [
            ("cross-references lose their braces",
             "   A {program} that {translates}\n   other programs.\n",
             "A program that translates other programs."),
            ("a link keeps its text, not its address",
             "   See the {home page (http://example.org/)} for more words.\n",
             "See the home page for more words."),
            ("a paragraph that is only a link goes",
             "   A language with four words.\n\n   {(http://example.org/)}.\n",
             "A language with four words."),
            ("the subject goes",
             "   <programming, tool> A program that converts programs.\n",
             "A program that converts programs."),
            ("the date and the source note go",
             "   A program that converts programs.\n\n   [{Jargon File}]\n\n   (1994-11-07)\n",
             "A program that converts programs."),
            ("see-also paragraphs go",
             "   A program that converts programs.\n\n   See also {assembler}, {linker}.\n",
             "A program that converts programs."),
            ("usage notes, pronunciation and parts of speech go; sense numbers stay",
             "    1. /kluhj/ n. [TMRC] A crock that works.\n\n"
             "    2. vt. To use a kludge to get around a problem.\n",
             "1. A crock that works.\n\n2. To use a kludge to get around a problem."),
            ("a leading usage note goes",
             "    [common] Said of someone who does the {Wrong Thing}.\n",
             "Said of someone who does the Wrong Thing."),
            ("other whitespace and control characters become plain",
             "   A\u00a0program\tthat\u2028converts\x07 programs.\n",
             "A program that converts programs."),
            ("text is NFC",
             "   A cafe\u0301 that serves programs.\n",
             "A caf\u00e9 that serves programs."),
        ]
        for name, stored, answer in cases:
            with self.subTest(name):
                self.assertEqual(definitions.clean_definition(stored), (answer, None))

    def test_an_overlong_definition_is_cut_after_its_last_whole_sentence(self):
        first = "A program that converts programs."
        second = "It was first written in 1952 (as e.g. \"AUTOCODER\")."
        stored = f"   {first} {second} {'Word ' * 200}end.\n"
        limit = len(first) + 1 + len(second) + 5
        self.assertEqual(definitions.clean_definition(stored, limit),
                         (f"{first} {second}", None))

    def test_a_cut_never_ends_inside_a_number_or_before_a_colon(self):
        stored = "   A number like 3.14 is shown here: " + "x " * 100 + "end.\n"
        self.assertEqual(definitions.clean_definition(stored, 30),
                         (None, "no sentence end within 30 characters"))

    def test_entries_that_make_no_answer_say_why(self):
        cases = [
            ("   {Australian National University}\n", "too short to be a definition"),
            ("   <hardware> {Dual In-Line Package}.\n", "too short to be a definition"),
            ("   (IEPG) {(http://iepg.org/)}.\n", "too short to be a definition"),
            ("   " + "word " * 200 + "\n", "no sentence end within 600 characters"),
        ]
        for stored, reason in cases:
            with self.subTest(stored[:40]):
                self.assertEqual(definitions.clean_definition(stored), (None, reason))

    def test_terms_are_one_line_of_single_spaces(self):
        self.assertEqual(definitions.clean_term(" Semidetached\u00a0 Mode\n"), "Semidetached Mode")


if __name__ == "__main__":
    unittest.main()
