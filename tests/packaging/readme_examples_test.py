"""Runs the READMEs' examples as written against a server on the demo root, so that they cannot
go stale: the example blocks (indented or fenced) of the READMEs and sections in RUN, in order,
in a scratch folder that holds `build` and `client` as the repository's folder does. Only the port
changes (7100 becomes a free one, also as CORVANE_PORT). Every script that an example line of
any section starts must be an executable file.

Usage: readme_examples_test.py REPO_DIR BUILD_DIR [--serve]
  The server is BUILD_DIR's, on a root made by corvane-demo-root, started as scripts/serve.sh
  starts it; with --serve it is scripts/serve.sh itself (CORVANE_BUILD_DIR=BUILD_DIR), which
  first installs what is missing and builds, so that a fresh BUILD_DIR shows whether serve.sh
  builds everything the examples use.
"""

from __future__ import annotations

import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import List, Tuple

# The READMEs whose examples run, in this order, and their sections whose examples run, and as
# what ("" is the text before a README's first section).
RUN = {
    "README.md": {
        "Two commands": "shell",
        "In QGIS, rasterio and GDAL's tools": "shell",
        "Python": "python",
    },
    "gdal_driver/README.md": {"": "shell"},
    # Its module is found as that README says: its folder on PYTHONPATH.
    "client/python/README.md": {"Example": "python on PYTHONPATH"},
}
# Shell lines not run: the scripts build and start the server (done here as serve.sh does it)
# or run the test suite, this test among it.
NOT_RUN = re.compile(r"^scripts/")
README_PORT = re.compile(r"\b7100\b")
GDAL_ERROR = re.compile(r"^ERROR \d+:", re.MULTILINE)
SECONDS_PER_BLOCK = 300


def example_blocks(readme: str, run: dict) -> List[Tuple[str, str, str]]:
    """(section, kind, code) for each example block of the sections in run, in README order."""
    blocks = []
    section = ""
    lines = readme.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("## "):
            section = line[3:].strip()
        elif section in run and line.startswith("```"):
            end = next(j for j in range(i + 1, len(lines)) if lines[j].startswith("```"))
            blocks.append((section, run[section], "\n".join(lines[i + 1:end])))
            i = end
        elif section in run and line.startswith("    ") and (i == 0 or not lines[i - 1].strip()):
            end = i
            while end < len(lines) and (lines[end].startswith("    ") or not lines[end].strip()):
                end += 1
            code = "\n".join(text[4:] for text in lines[i:end]).strip("\n")
            blocks.append((section, run[section], code))
            i = end - 1
        i += 1
    return blocks


def scripts_not_executable(repo: Path, readme: str) -> List[str]:
    """The scripts the README's example lines start (in any section) that are missing or not
    executable, as a user typing the line would find."""
    named = sorted(set(re.findall(r"^ {4}(scripts/[\w./-]+)", readme, re.MULTILINE)))
    return [name for name in named
            if not (repo / name).is_file() or not os.access(repo / name, os.X_OK)]


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port: int) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


class DemoServer:
    """The server the README's examples talk to, in a process group of its own."""

    ATTEMPTS = 5  # another process may take the free port first: try another one

    def __init__(self, repo: Path, build: Path, scratch: Path, serve_script: bool) -> None:
        root = scratch / "demo-root"
        env = dict(os.environ, VTR_BIND_ADDRESS="127.0.0.1", VTR_RETIRE_FROM="127.0.0.1",
                   CORVANE_BUILD_DIR=str(build))
        if not serve_script:
            subprocess.run([str(build / "bin" / "corvane-demo-root"), str(root)], check=True,
                           stdout=subprocess.DEVNULL, timeout=60)
        for attempt in range(1, self.ATTEMPTS + 1):
            self.port = free_port()
            self.output = scratch / f"server-{self.port}.txt"
            command = ([str(repo / "scripts" / "serve.sh"), str(self.port), str(root)] if serve_script
                       else [str(build / "bin" / "corvane-server"), str(self.port), str(root)])
            with open(self.output, "wb") as out:
                self.process = subprocess.Popen(command, cwd=str(scratch), env=env, stdout=out,
                                                stderr=subprocess.STDOUT, start_new_session=True)
            deadline = time.monotonic() + (1800 if serve_script else 20)
            while time.monotonic() < deadline and self.process.poll() is None:
                if listening(self.port):
                    return
                time.sleep(0.1)
            self.stop()
            text = self.output.read_text(errors="replace")
            if "Address already in use" not in text or attempt == self.ATTEMPTS:
                raise RuntimeError(f"the demo server did not start ({' '.join(command)}):\n{text}")

    def running(self) -> bool:
        return self.process.poll() is None

    def stop(self) -> None:
        """SIGTERM to the group this test started (the server, or serve.sh while it builds)."""
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(20)


# One bash session per shell block, so that an `export` holds for the lines after it; each line
# must exit 0 and print no GDAL error (GDAL's programs print some failures and still exit 0).
SHELL_RUNNER = r'''
run_line() {
  printf '$ %s\n' "$1"
  eval "$1" 2>"$EXAMPLE_ERR"
  local status=$?
  cat "$EXAMPLE_ERR" >&2
  if [ $status -ne 0 ]; then echo "README example failed (exit $status): $1" >&2; exit 1; fi
  if grep -Eq '^ERROR [0-9]+:' "$EXAMPLE_ERR"; then
    echo "README example printed an error: $1" >&2; exit 1
  fi
}
'''


def shell_script(code: str) -> Tuple[str, int]:
    commands = [line for line in code.splitlines()
                if line.strip() and not line.lstrip().startswith("#") and not NOT_RUN.match(line)]
    quoted = ["run_line " + "'" + line.replace("'", "'\\''") + "'" for line in commands]
    return SHELL_RUNNER + "\n".join(quoted) + "\n", len(commands)


def run_block(kind: str, code: str, scratch: Path, env: dict, number: int) -> Tuple[bool, str, int]:
    """Runs one block; gives (passed, its output, how many commands it ran)."""
    if kind == "shell":
        script, count = shell_script(code)
        command = ["bash", "-c", script]
    else:
        path = scratch / f"example-{number}.py"
        path.write_text(code + "\n")
        command, count = ["/usr/bin/python3", str(path)], 1
        if kind == "python on PYTHONPATH":
            env = dict(env, PYTHONPATH=str(scratch / "client" / "python"))
    result = subprocess.run(command, cwd=str(scratch), env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=SECONDS_PER_BLOCK)
    output = result.stdout.decode(errors="replace")
    passed = result.returncode == 0 and (kind == "shell" or not GDAL_ERROR.search(output))
    return passed, output, count


def main() -> int:
    args = [a for a in sys.argv[1:] if a != "--serve"]
    if len(args) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    repo, build = Path(args[0]).resolve(), Path(args[1]).resolve()
    readme = (repo / "README.md").read_text()
    blocks = [(f"{name} {section}".strip(), kind, code) for name, sections in RUN.items()
              for section, kind, code in example_blocks((repo / name).read_text(), sections)]
    failures = [f"README runs {name}, which is not an executable file"
                for name in scripts_not_executable(repo, readme)]
    with tempfile.TemporaryDirectory() as folder:
        scratch = Path(folder)
        (scratch / "build").symlink_to(build)
        (scratch / "client").symlink_to(repo / "client")
        server = DemoServer(repo, build, scratch, "--serve" in sys.argv[1:])
        try:
            port = str(server.port)
            env = {k: v for k, v in os.environ.items()
                   if k not in ("GDAL_DRIVER_PATH", "CORVANE_HOST", "PYTHONPATH")}
            env.update(CORVANE_PORT=port, EXAMPLE_ERR=str(scratch / "example-stderr.txt"))
            ran = {f"{name} {section}".strip(): 0
                   for name, sections in RUN.items() for section in sections}
            for number, (section, kind, code) in enumerate(blocks):
                passed, output, count = run_block(kind, README_PORT.sub(port, code), scratch,
                                                  env, number)
                ran[section] += count
                if count:
                    print(f"--- {section} ({kind}):\n{output}")
                if not passed:
                    failures.append(f"an example of '{section}' failed (output above)")
                if not server.running():
                    failures.append(f"the server ended during '{section}'")
                    break
            failures += [f"README section '{s}' has no example that runs here"
                         for s, count in ran.items() if count == 0]
        finally:
            server.stop()
            log = server.output.read_text(errors="replace")
    for failure in failures:
        print(f"FAILED: {failure}", file=sys.stderr)
    if failures:
        print(f"--- the server's console:\n{log[-4000:]}", file=sys.stderr)
        return 1
    print("every README example ran as written")
    return 0


if __name__ == "__main__":
    sys.exit(main())
