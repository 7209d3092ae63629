"""Checks a JUnit XML report for the structure CI servers read: a <testsuites> root (or a lone
<testsuite>), each <testsuite> with its name and counts, each <testcase> with its name,
classname and time, a <failure> with a message only inside a test case, and counts that agree
with the cases. With --failures N: exactly N failed test cases.

    junit_check.py REPORT.xml [--cases N] [--failures N]
"""
import argparse
import sys
import xml.etree.ElementTree as ET


def problems(root, cases, failures):
    out = []
    if root.tag == "testsuites":
        suites = list(root)
        if not suites or any(s.tag != "testsuite" for s in suites):
            out.append("<testsuites> holds something other than <testsuite> elements")
    elif root.tag == "testsuite":
        suites = [root]
    else:
        return ["the root is <%s>, not <testsuites> or <testsuite>" % root.tag]
    total_cases = total_failed = 0
    for s in suites:
        for attr in ("name", "tests", "failures"):
            if attr not in s.attrib:
                out.append("<testsuite> without %s" % attr)
        tcs = [c for c in s if c.tag == "testcase"]
        if len(tcs) != len(list(s)):
            out.append("<testsuite> holds something other than <testcase> elements")
        failed = 0
        for c in tcs:
            for attr in ("name", "classname", "time"):
                if attr not in c.attrib:
                    out.append("<testcase> without %s" % attr)
            try:
                float(c.get("time", "x"))
            except ValueError:
                out.append("testcase %s: time %r is not a number" % (c.get("name"), c.get("time")))
            inner = list(c)
            if any(e.tag not in ("failure", "error", "skipped", "system-out", "system-err") for e in inner):
                out.append("testcase %s holds an unknown element" % c.get("name"))
            fs = [e for e in inner if e.tag == "failure"]
            if len(fs) > 1:
                out.append("testcase %s has more than one <failure>" % c.get("name"))
            for f in fs:
                if not f.get("message"):
                    out.append("testcase %s: <failure> without a message" % c.get("name"))
            failed += bool(fs)
        if s.get("tests") != str(len(tcs)):
            out.append("tests=%s, but %d test cases" % (s.get("tests"), len(tcs)))
        if s.get("failures") != str(failed):
            out.append("failures=%s, but %d failed test cases" % (s.get("failures"), failed))
        if len(list(s.iter("failure"))) != sum(e.tag == "failure" for c in tcs for e in c):
            out.append("a <failure> outside a test case")
        total_cases += len(tcs)
        total_failed += failed
    if cases is not None and total_cases != cases:
        out.append("%d test cases, expected %d" % (total_cases, cases))
    if failures is not None and total_failed != failures:
        out.append("%d failed test cases, expected %d" % (total_failed, failures))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("report")
    ap.add_argument("--cases", type=int)
    ap.add_argument("--failures", type=int)
    a = ap.parse_args()
    try:
        root = ET.parse(a.report).getroot()
    except (OSError, ET.ParseError) as e:
        print("%s: %s" % (a.report, e))
        return 1
    found = problems(root, a.cases, a.failures)
    for p in found:
        print("%s: %s" % (a.report, p))
    if not found:
        print("%s: a well-formed JUnit report" % a.report)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
