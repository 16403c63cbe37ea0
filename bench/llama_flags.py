"""Shows how ggml was compiled in the llama.cpp library the project links and
in the build of llama.cpp's own tools, so that a benchmark of the shim against
llama-bench shows it compares like with like.

    llama_flags.py LIBRARY_BUILD TOOLS_BUILD [PROJECT_BUILD]

Prints the build type, native and OpenMP settings of both, the flags of one
ggml-cpu source in each, whether every compile command of ggml and libllama
agrees (paths left out), and the flags the project's build compiles the shim
with. Exits with 1 when the two builds differ.
"""

import os
import re
import shlex
import subprocess
import sys

# Arguments that name files or folders, not how the code is compiled.
PATH_OPTIONS = {"-o", "-MT", "-MF", "-c", "-isystem"}
SETTINGS = ("CMAKE_BUILD_TYPE", "GGML_NATIVE", "GGML_OPENMP", "CMAKE_C_FLAGS", "CMAKE_CXX_FLAGS")


def compile_flags(build, targets):
    """Maps each source of the targets to its compile flags, in order."""
    try:
        out = subprocess.run(["ninja", "-C", build, "-t", "commands", *targets], check=True,
                             capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        sys.exit(f"llama_flags: no compile commands in {build}: {e}")
    flags = {}
    for line in out.splitlines():
        argv = shlex.split(line)
        if "-c" not in argv:
            continue
        source = argv[argv.index("-c") + 1]
        # Past the compiler launcher: the compiler itself, by name only.
        while argv and not re.search(r"(cc|c\+\+|g\+\+|gcc|clang\+*)$", os.path.basename(argv[0])):
            argv.pop(0)
        kept, skip = [os.path.basename(argv[0])], False
        for arg in argv[1:]:
            if skip:
                skip = False
            elif arg in PATH_OPTIONS:
                skip = True
            elif not (arg.startswith("-I") or arg == "-MD"):
                kept.append(arg)
        rel = source.split("/src/", 1)[-1] if "/src/" in source else os.path.basename(source)
        flags[rel] = " ".join(kept)
    return flags


def settings(build):
    found = {}
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            name, _, value = line.rstrip("\n").partition("=")
            name = name.split(":", 1)[0]
            if name in SETTINGS:
                found[name] = value
    return " ".join(f"{k}={found.get(k, '')!r}" if " " in found.get(k, "") else f"{k}={found.get(k, '')}"
                    for k in SETTINGS)


def main(argv):
    if len(argv) not in (2, 3):
        sys.exit("usage: llama_flags.py LIBRARY_BUILD TOOLS_BUILD [PROJECT_BUILD]")
    lib, tools = argv[0], argv[1]
    targets = ["ggml-base", "ggml-cpu", "ggml", "llama"]
    a, b = compile_flags(lib, targets), compile_flags(tools, targets)
    probe = next((s for s in a if s.endswith("ggml-cpu/ggml-cpu.c")), next(iter(a)))
    print(f"llama.cpp library the shim links: {settings(lib)}")
    print(f"  {probe}: {a[probe]}")
    print(f"llama-bench's build:              {settings(tools)}")
    print(f"  {probe}: {b.get(probe, '(not built)')}")
    differ = sorted(s for s in set(a) | set(b) if a.get(s) != b.get(s))
    if differ:
        print(f"ggml and llama: {len(differ)} of {len(set(a) | set(b))} compile commands differ between the builds:")
        for s in differ:
            print(f"  {s}\n    library: {a.get(s, '(not built)')}\n    tools:   {b.get(s, '(not built)')}")
    else:
        print(f"ggml and llama: all {len(a)} compile commands alike in both builds")
    if len(argv) == 3:
        shim = {s: f for s, f in compile_flags(argv[2], ["tovra_shim"]).items() if s.endswith("yk.cpp")}
        for s, f in shim.items():
            print(f"the shim ({os.path.basename(s)}, the project's build; it calls ggml, its kernels are the library's): {f}")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
