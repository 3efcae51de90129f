#!/usr/bin/env python3
"""The README's tables of settings name exactly what the code reads.

Environment variables are found as the string literals handed to a function
or macro whose name says it reads the environment (getenv, KT7GetEnvironment,
QVNGetEnvInt, the files' own EnvSet/EnvValue helpers, ZEPHTTP_ENV_ONCE) or to
ReadProxy, which reads three at once; process arguments as the literals
handed to QVNBwkGetArg. Every name read must be in its table, every table row
must name something the code reads, and no name may appear twice.

usage: check_readme_settings.py SOURCE_DIR
"""
import os
import re
import sys

# Folders that hold no library code.
NOT_LIBRARY = {"tests", "bench", "examples", "scripts", "cmake", ".git"}
# Named in the README ahead of the code that reads it, which is being
# written at the same time; drop a name once the code reads it.
AHEAD_OF_CODE = set()

ENV_CALL = re.compile(r"\b([A-Za-z_0-9]*(?:Env|env|ENV)[A-Za-z_0-9]*|ReadProxy)\s*\(")
ARG_CALL = re.compile(r"\bQVNBwkGetArg\s*\(")
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
# Calls that write the environment rather than read it.
WRITERS = {"KT7SetEnvironment", "SetEnvironmentVariableA", "SetEnvironmentVariableW", "setenv", "unsetenv",
           "putenv", "PutEnv", "SetQVNCommunicationHubEnv"}


def strip_comments(text):
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
        elif c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def arguments(text, start):
    """The text between the parenthesis that opens at start-1 and its match."""
    depth, i, n = 1, start, len(text)
    while i < n and depth:
        c = text[i]
        if c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            continue
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
        i += 1
    return text[start:i - 1]


def names_read(root):
    env, args = {}, {}
    for top in sorted(os.listdir(root)):
        if top in NOT_LIBRARY or top.startswith("build") or not os.path.isdir(os.path.join(root, top)):
            continue
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = [d for d in dirs if not d.startswith("build")]
            for f in files:
                if not f.endswith((".cpp", ".h", ".c")):
                    continue
                path = os.path.join(folder, f)
                with open(path, encoding="utf-8", errors="replace") as fh:
                    text = strip_comments(fh.read())
                where = os.path.relpath(path, root)
                for pattern, found in ((ENV_CALL, env), (ARG_CALL, args)):
                    for m in pattern.finditer(text):
                        if pattern is ENV_CALL and m.group(1) in WRITERS:
                            continue
                        for lit in LITERAL.findall(arguments(text, m.end())):
                            if NAME.match(lit):
                                found.setdefault(lit, where)
    return env, args


def readme_table(readme, heading):
    """The names in the first column of the table under the heading."""
    names = []
    lines = readme.split("\n")
    try:
        i = next(k for k, l in enumerate(lines) if l.strip() == heading)
    except StopIteration:
        return None
    for line in lines[i + 1:]:
        if line.startswith("#"):
            break
        if not line.startswith("|") or set(line.replace("|", "").strip()) <= set("-: "):
            continue
        first = line.split("|")[1]
        for name in re.findall(r"`([^`]+)`", first):
            name = name.split("=")[0].strip()
            if name != "setting" and NAME.match(name):
                names.append(name)
    return names


def check(kind, table, read, problems):
    if table is None:
        problems.append("the README has no table of %s" % kind)
        return
    seen = set()
    for n in table:
        if n in seen:
            problems.append("%s `%s` is in the README twice" % (kind, n))
        seen.add(n)
    for n in sorted(set(read) - seen):
        problems.append("%s `%s` is read (%s) but not in the README" % (kind, n, read[n]))
    for n in sorted(seen - set(read) - AHEAD_OF_CODE):
        problems.append("%s `%s` is in the README but nothing reads it" % (kind, n))


def main():
    root = sys.argv[1]
    with open(os.path.join(root, "README.md"), encoding="utf-8") as fh:
        readme = fh.read()
    env, args = names_read(root)
    problems = []
    check("environment variable", readme_table(readme, "## Environment variables"), env, problems)
    check("process argument", readme_table(readme, "## Process arguments"), args, problems)
    for p in problems:
        print(p)
    print("%d environment variables and %d process arguments read; %d problems" % (len(env), len(args), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
