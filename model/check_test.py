# SPDX-License-Identifier: MIT
"""check.py's judging of pan's output, on text of the form spin 6.5 prints;
the macros it hands spin, against the model's text; its declarations of
the checks; and model/README.md's table of them. Run by CTest."""

import os
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check  # noqa: E402

LIVENESS = check.PROPERTIES["no_lost_wakeup"]
SAFETY = check.PROPERTIES["one_post_per_entry"]
DEADLOCK = check.PROPERTIES["no_deadlock"]

SUMMARY = """
(Spin Version 6.5.2 -- 6 December 2019)
	+ Partial Order Reduction
	+ Compression

Full statespace search for:
	never claim         	{claim}
	assertion violations	+{scope}
	{cycles}
	invalid end states	{ends}

State-vector 92 byte, depth reached 965, errors: {errors}
   175121 states, stored
   472969 states, matched
pan: elapsed time 0.35 seconds
"""


def pan_output(prop, errors=0, claim=None, before="", drop=()):
    """pan's output for a search of `prop` that found `errors` errors, with
    `before` printed ahead of the summary and the lines holding any text of
    `drop` left out."""
    liveness = prop.ltl is not None
    text = before + SUMMARY.format(
        claim=claim or (f"+ ({prop.ltl})" if liveness else "- (none specified)"),
        scope=" (if within scope of claim)" if liveness else "",
        cycles="acceptance   cycles 	+ (fairness enabled)" if liveness else "cycle checks       	- (disabled by -DSAFETY)",
        ends="- (disabled by never claim)" if liveness else
        "+" if prop is DEADLOCK else "- (disabled by -E flag)",
        errors=errors,
    )
    return "\n".join(line for line in text.splitlines() if not any(word in line for word in drop))


ASSERTION_FOUND = "pan:1: assertion violated (task_sem[1]==unspent[1]) (at depth 28)\npan: wrote modes.pml.trail\n"
CYCLE_FOUND = "pan:1: acceptance cycle (at depth 120)\npan: wrote modes.pml.trail\n"
DEPTH_LIMIT = "error: max search depth too small\n"
NO_EFFECT = "warning: no accept labels are defined, so option -a has no effect (ignored)\n"

# prop, pan's exit status, its output, the verdict, a text of the doubt
# (None: none).
CASES = {
    "a liveness property proved": (LIVENESS, 0, pan_output(LIVENESS), check.PROVED, None),
    "a safety property proved": (SAFETY, 0, pan_output(SAFETY), check.PROVED, None),
    "a deadlock search proved": (DEADLOCK, 0, pan_output(DEADLOCK), check.PROVED, None),
    "a safety property refuted": (SAFETY, 0, pan_output(SAFETY, 1, before=ASSERTION_FOUND), check.REFUTED, None),
    "a liveness property refuted by a cycle": (
        LIVENESS, 0, pan_output(LIVENESS, 1, before=CYCLE_FOUND), check.REFUTED, None),
    "a search cut at its depth limit": (SAFETY, 0, pan_output(SAFETY, before=DEPTH_LIMIT), check.INCOMPLETE, None),
    "a liveness property without its never claim": (
        LIVENESS, 0, pan_output(LIVENESS, claim="- (none specified)", before=NO_EFFECT), None, "never claim"),
    "a never claim, not the property's": (
        LIVENESS, 0, pan_output(LIVENESS, claim="+ (silence_comes)"), None, "never claim + (no_lost_wakeup)"),
    "a safety property with a never claim": (
        SAFETY, 0, pan_output(SAFETY, claim="+ (no_lost_wakeup)"), None, "never claim - (none specified)"),
    "a warning that a flag has no effect": (SAFETY, 0, NO_EFFECT + pan_output(SAFETY), None, "has no effect"),
    "a non-zero exit of pan after a whole summary": (SAFETY, 134, pan_output(SAFETY), None, "exited with status 134"),
    "a summary without its errors line": (SAFETY, 0, pan_output(SAFETY, drop=("errors:",)), None, "errors: N"),
    "a summary without its states line": (SAFETY, 0, pan_output(SAFETY, drop=("states, stored",)), None, "states, stored"),
    "a summary without its never claim line": (SAFETY, 0, pan_output(SAFETY, drop=("never claim",)), None, "never claim"),
    "a summary without assertions checked": (
        SAFETY, 0, pan_output(SAFETY, drop=("assertion violations",)), None, "assertion violations +"),
    "a liveness search without fairness": (
        LIVENESS, 0, pan_output(LIVENESS, drop=("fairness enabled",)), None, "fairness enabled"),
    "a deadlock search with end states unchecked": (
        DEADLOCK, 0, pan_output(SAFETY), None, "invalid end states +"),
    "no output at all": (SAFETY, 0, "", None, "errors: N"),
    "an error of another kind than the property's": (
        SAFETY, 0, pan_output(SAFETY, 1, before=CYCLE_FOUND), None, "acceptance cycle"),
    "an error named, none counted": (SAFETY, 0, pan_output(SAFETY, before=ASSERTION_FOUND), None, "no error in its summary"),
}


class Judge(unittest.TestCase):
    def test_believes_only_what_pan_shows(self):
        for name, (prop, status, output, verdict, doubt) in CASES.items():
            with self.subTest(name):
                got, _, doubts = check.judge(prop, status, output)
                self.assertEqual(got, verdict, doubts)
                if doubt is None:
                    self.assertEqual(doubts, [])
                else:
                    self.assertTrue(any(doubt in d for d in doubts), doubts)


class Macros(unittest.TestCase):
    def test_a_macro_the_model_never_names_is_reported(self):
        source = "#ifdef LTL_NO_LOST_WAKUP\nltl no_lost_wakeup { [] p }\n#endif\n#if defined(FAULT_POST_TWICE)\n"
        self.assertEqual(
            check.unnamed_macros(source, ["-DREQUESTS=8", "-DLTL_NO_LOST_WAKEUP", "-DFAULT_POST_TWICE"]),
            ["REQUESTS", "LTL_NO_LOST_WAKEUP"],
        )

    def test_every_macro_of_every_check_is_named_by_its_model(self):
        sources = {}
        for model in (check.MODES, check.PRIORITIES):
            with open(os.path.join(HERE, model), encoding="utf-8") as text:
                sources[model] = text.read()

        class Defaults:
            requests = 8

        for item in check.CHECKS:
            with self.subTest(item.name):
                model = check.PROPERTIES[item.property].model
                self.assertEqual(check.unnamed_macros(sources[model], check.spin_defines(Defaults, item)), [])


class Declarations(unittest.TestCase):
    def test_names_are_unique(self):
        names = [item.name for item in check.CHECKS]
        self.assertEqual(sorted(set(names)), sorted(names))

    def test_each_fault_is_planted_in_its_own_model_and_refused(self):
        for fault, (model, _) in check.FAULTS.items():
            with self.subTest(fault):
                refusals = [item for item in check.CHECKS if item.fault == fault]
                self.assertTrue(refusals)
                for item in refusals:
                    self.assertEqual(check.PROPERTIES[item.property].model, model)
                    self.assertEqual(item.expect, check.REFUTED)

    def test_each_model_with_a_proof_has_its_witnesses(self):
        for model in (check.MODES, check.PRIORITIES):
            with self.subTest(model):
                kinds = [check.PROPERTIES[item.property].kind for item in check.CHECKS
                         if check.PROPERTIES[item.property].model == model and not item.fault]
                self.assertIn(check.PROOF, kinds)
                self.assertIn(check.WITNESS, kinds)


BEGIN = "<!-- The checks: written by `python3 model/check.py --markdown`. -->\n"
END = "<!-- End of the checks. -->\n"


class Readme(unittest.TestCase):
    def test_the_table_of_checks_is_check_py_s(self):
        with open(os.path.join(HERE, "README.md"), encoding="utf-8") as readme:
            text = readme.read()
        self.assertTrue(BEGIN in text and END in text, f"model/README.md lacks its markers {BEGIN!r}, {END!r}")
        table = text.split(BEGIN, 1)[1].split(END, 1)[0]
        self.assertEqual(
            table, check.markdown(),
            "model/README.md's table of the checks is not check.py's: put the output of "
            "`python3 model/check.py --markdown` between its markers",
        )


if __name__ == "__main__":
    unittest.main()
