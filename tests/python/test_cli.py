import json
import os
import pathlib
import subprocess
import sys
import sysconfig

import pytest

from conftest import SANITIZED, VELM, run_velm, unix_only

DATA = pathlib.Path(__file__).parent / "data"


def test_no_arguments_print_an_empty_object(velm):
    assert velm() == (0, b"{}\n", "")


def test_files_merge_deep_left_to_right(velm, write):
    a = write("a.json", {"b": 1, "a": {"x": 1, "y": 2}, "list": [1, 2]})
    b = write("b.json", {"a": {"y": 3, "z": 4}, "list": [3], "c": None})
    status, out, err = velm(a, b)
    assert (status, err) == (0, "")
    assert out == (
        b'{\n  "b": 1,\n  "a": {\n    "x": 1,\n    "y": 3,\n    "z": 4\n  },\n'
        b'  "list": [\n    3\n  ],\n  "c": null\n}\n'
    )
    assert velm(a, b, "--compact")[1] == b'{"b":1,"a":{"x":1,"y":3,"z":4},"list":[3],"c":null}\n'
    assert velm(a, b, "--shallow", "--compact")[1] == b'{"b":1,"a":{"y":3,"z":4},"list":[3],"c":null}\n'


def test_set_layers_apply_after_files_in_order(velm, write):
    base = write("base.json", {"db": {"host": "h", "port": 5}})
    status, out, _ = velm(
        "--set", "db.port=1", base, "--set=name=foo", "--set", "x=1", "--set", "x=2", "--compact"
    )
    assert status == 0
    assert out == b'{"db":{"host":"h","port":1},"name":"foo","x":2}\n'
    assert velm(base, "--shallow", "--set", 'db={"port":1}', "--compact")[1] == b'{"db":{"port":1}}\n'


def test_stdin_is_a_layer_only_with_an_input_format(velm, write):
    a = write("a.json", {"a": 1})
    status, out, err = velm(a, "-", "--input-format", "json", "--compact", input=b'{"b": 2}')
    assert (status, out, err) == (0, b'{"a":1,"b":2}\n', "")
    assert velm("-", "-", "--input-format=json", "--compact", input=b"{}")[0] == 1  # second - reads nothing
    assert velm("-", input=b"{}") == (
        1,
        b"",
        "error: `-` reads stdin, which has no extension: pass --input-format json or --input-format toml\n",
    )


def test_double_dash_ends_options(velm, write, tmp_path):
    write("--compact.json", {"a": 1})
    status, out, _ = velm("--compact", "--", "--compact.json", cwd=tmp_path)
    assert (status, out) == (0, b'{"a":1}\n')


FAILURES = [
    # (files to create, arguments, stderr)
    ({}, ["missing.json"], "error: reading `missing.json`\n  caused by: No such file or directory (os error 2)\n"),
    ({"conf/x.toml": ""}, ["conf"],
     "error: `conf` is a directory; velm takes files as layers\nhelp: `velm conf/*.toml` merges its files as layers\n"),
    ({"notes.txt": "{}"}, ["notes.txt"],
     "error: cannot infer a format from `notes.txt`: pass --input-format json or --input-format toml\n"),
    ({"arr.json": "[1, 2]"}, ["arr.json"], "error: arr.json: expected an object at the top level, found array\n"),
    ({"bad.json": '{"a": }'}, ["bad.json"],
     "error: bad.json: invalid JSON\n  caused by: expected value at line 1 column 7\n"),
    ({"nl.json": '{"a":"\n"}'}, ["nl.json"],  # a line feed that is the fault stays on its line
     "error: nl.json: invalid JSON\n  caused by: control character (\\u0000-\\u001F) found while parsing a string"
     " at line 1 column 7\n"),
    ({"l1.json": b'{"a": "\xe9"}'}, ["l1.json"],
     "error: reading `l1.json`\n  caused by: stream did not contain valid UTF-8\n"),
    ({"a.json": '{"db": {"port": 5432}}', "b.json": '{"db": {"port": "5432"}}'}, ["--strict", "a.json", "b.json"],
     "error: type conflict at `db.port`: number would be replaced by string\n"),
    ({}, ["--set", "servers[0].host=x", "missing.json"],
     "error: `servers[0].host` contains an array index; merge paths take keys only\n"
     "help: --set takes KEY.PATH=VALUE; an index like servers[0] can be read\n"
     "      by a ${...} reference but never written \u2014 put the value in a file instead\n"),
]


@pytest.mark.parametrize("files,args,stderr", FAILURES)
def test_run_failures_report_their_chain(velm, write, tmp_path, files, args, stderr):
    for name, content in files.items():
        write(name, content)
    assert velm(*args, cwd=tmp_path) == (1, b"", stderr)


@unix_only("a FIFO")
def test_later_files_are_not_opened_after_a_failure(velm, write, tmp_path):
    write("bad.json", "oops")
    os.mkfifo(tmp_path / "c.json")  # opening it would block
    status, out, err = velm("bad.json", "c.json", cwd=tmp_path)
    assert (status, out) == (1, b"")
    assert err.startswith("error: bad.json: invalid JSON\n")


ARGUMENT_ERRORS = [
    (["--frmat", "json"],
     "error: unexpected argument '--frmat' found\n\n  tip: a similar argument exists: '--format'\n\n"
     "Usage: velm [OPTIONS] [FILE]...\n\nFor more information, try '--help'.\n"),
    (["-x"], "error: unexpected argument '-x' found\n\nUsage: velm [OPTIONS] [FILE]...\n\n"
             "For more information, try '--help'.\n"),
    (["-f", "yaml"], "error: invalid value 'yaml' for '--format <FORMAT>'\n  [possible values: json, toml]\n\n"
                     "For more information, try '--help'.\n"),
    (["--input-format", "JSON"],
     "error: invalid value 'JSON' for '--input-format <FORMAT>'\n  [possible values: json, toml]\n\n"
     "For more information, try '--help'.\n"),
    (["--format"], "error: a value is required for '--format <FORMAT>' but none was supplied\n"
                   "  [possible values: json, toml]\n\nFor more information, try '--help'.\n"),
    (["--null-as"], "error: a value is required for '--null-as <STRING>' but none was supplied\n\n"
                    "For more information, try '--help'.\n"),
    (["--null-as", "-x"], "error: a value is required for '--null-as <STRING>' but none was supplied\n\n"
                          "  tip: to pass '-x' as a value, use '--null-as=-x'\n\n"
                          "For more information, try '--help'.\n"),
    (["-f", "json", "-f", "toml"], "error: the argument '--format <FORMAT>' cannot be used multiple times\n\n"
                                   "Usage: velm [OPTIONS] [FILE]...\n\nFor more information, try '--help'.\n"),
    (["--shallow", "--shallow"], "error: the argument '--shallow' cannot be used multiple times\n\n"
                                 "Usage: velm [OPTIONS] [FILE]...\n\nFor more information, try '--help'.\n"),
    (["--set", "a"], "error: invalid value 'a' for '--set <KEY.PATH=VALUE>': expected KEY.PATH=VALUE\n\n"
                     "For more information, try '--help'.\n"),
    (["--set", "=1"], "error: invalid value '=1' for '--set <KEY.PATH=VALUE>': empty path\n\n"
                      "For more information, try '--help'.\n"),
    (["--set", "a..b=1"],
     "error: invalid value 'a..b=1' for '--set <KEY.PATH=VALUE>': empty segment in path `a..b`\n\n"
     "For more information, try '--help'.\n"),
]


@pytest.mark.parametrize("args,stderr", ARGUMENT_ERRORS)
def test_argument_errors_exit_with_status_2(velm, args, stderr):
    assert velm(*args) == (2, b"", stderr)


def test_option_values_must_be_utf8(velm):
    status, out, err = velm(b"--null-as=\xff".decode("utf-8", "surrogateescape"))
    assert (status, out) == (2, b"")
    assert err.startswith("error: invalid UTF-8 was detected in one or more arguments\n")


def test_help_screens_and_version(velm, write):
    short = (DATA / "help-short.txt").read_bytes()
    long = (DATA / "help-long.txt").read_bytes()
    assert velm("-h") == (0, short, "")
    assert velm("--help") == (0, long, "")
    # The flag takes effect where it is met; later arguments are not examined.
    assert velm("--help", "missing.json", "--bogus") == (0, long, "")
    assert velm("--version") == (0, b"velm 0.3.2\n", "")
    assert velm("-V") == (0, b"velm 0.3.2\n", "")
    assert velm("--bogus", "--help")[0] == 2
    assert b"\x1b" not in short + long


def test_short_help_aligns_help_texts(velm):
    lines = (DATA / "help-short.txt").read_text().splitlines()
    options = lines[lines.index("Options:") + 1 :]
    assert all(line[31] != " " and line[29:31] == "  " for line in options)
    assert lines[lines.index("Arguments:") + 1] == "  [FILE]...  Files to merge as layers; `-` reads stdin"
    assert "      --set <KEY.PATH=VALUE>   Inline terminal layer, applied after all files" in lines


@unix_only("a symbolic link to the command")
def test_usage_line_shows_the_invoked_name(tmp_path):
    alias = tmp_path / "cfgmerge"
    alias.symlink_to(VELM)
    status, out, _ = run_velm("-h", argv0=str(alias))
    assert status == 0
    assert b"\nUsage: cfgmerge [OPTIONS] [FILE]...\n" in out
    assert run_velm("-V", argv0=str(alias))[1] == b"velm 0.3.2\n"
    assert "Usage: cfgmerge [OPTIONS]" in run_velm("--nope", argv0=str(alias))[2]


def test_no_color_and_pipes_get_plain_help(velm):
    assert velm("-h", env={"NO_COLOR": "1"})[1] == (DATA / "help-short.txt").read_bytes()


def test_closed_stdout_pipe_is_success(write):
    big = write("big.json", {"k%d" % i: "x" * 100 for i in range(100000)})
    proc = subprocess.Popen([VELM, big], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert proc.stdout.read(1) == b"{"
    proc.stdout.close()
    _, err = proc.communicate()
    assert proc.returncode == 0
    assert err == b""


@unix_only("/dev/full")
def test_other_write_failures_are_reported(write):
    a = write("a.json", {"a": 1})
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([VELM, a], stdout=full, stderr=subprocess.PIPE)
    assert proc.returncode == 1
    assert proc.stderr.decode() == "error: writing to stdout\n  caused by: No space left on device (os error 28)\n"


@unix_only("/dev/full")
@pytest.mark.parametrize("args", [["--version"], ["-V"], ["-h"], ["--help"]])
def test_help_and_version_report_failed_writes(args):
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([VELM, *args], stdout=full, stderr=subprocess.PIPE)
    assert proc.returncode == 1
    assert proc.stderr.decode() == "error: writing to stdout\n  caused by: No space left on device (os error 28)\n"
    # A reader that went away before the text was written is no failure.
    read_end, write_end = os.pipe()
    os.close(read_end)
    proc = subprocess.run([VELM, *args], stdout=write_end, stderr=subprocess.PIPE)
    os.close(write_end)
    assert (proc.returncode, proc.stderr) == (0, b"")


@unix_only("/dev/full")
def test_a_report_that_cannot_be_written_is_not_a_clean_exit(write, tmp_path):
    # Whatever ends the run, a report lost on stderr must not look like a success
    # or an ordinary failure with its message shown.
    for args in (["missing.json"], ["--frmat"]):
        with open("/dev/full", "wb") as full:
            proc = subprocess.run([VELM, *args], stdout=subprocess.PIPE, stderr=full, cwd=tmp_path)
        assert proc.returncode not in (0, 2) and proc.stdout == b""
    with open("/dev/full", "wb") as full:
        code = "import sys, velm; sys.argv = ['velm', 'missing.json']\ntry:\n    velm.cli()\n" \
               "except BaseException as e:\n    print(type(e).__name__, e)"
        proc = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=full, cwd=tmp_path)
    assert proc.stdout == b"InternalError the error report could not be written to stderr\n"


def test_python_m_velm_runs_the_command(write):
    import sys

    a = write("a.json", {"a": 1})
    proc = subprocess.run([sys.executable, "-m", "velm", a, "--compact"], capture_output=True)
    assert (proc.returncode, proc.stdout) == (0, b'{"a":1}\n')


def test_the_command_imports_nothing_but_the_package(write):
    # Start-up of small merges is the interpreter's own: the script and the package
    # import no module beyond what a bare interpreter already imports.
    import sys

    def imported(*args):
        proc = subprocess.run([sys.executable, "-X", "importtime", *args], capture_output=True, text=True)
        assert proc.returncode == 0, proc.stderr
        return {line.rsplit("|", 1)[1].strip() for line in proc.stderr.splitlines() if line.startswith("import time:")}

    # The script itself, not a launcher in front of it.
    script = VELM if os.environ.get("VELM_COMMAND") else os.path.join(sysconfig.get_path("scripts"), "velm")
    a = write("a.json", {"a": 1})
    extra = imported(script, a) - imported("-c", "pass")
    assert extra == {"velm", "velm._velm"}


def test_output_printed_before_cli_is_not_lost(write):
    import sys

    a = write("a.json", {"a": 1})
    script = (
        "import sys, velm\n"
        "print('before')\n"
        "sys.stderr.write('note\\n')\n"
        f"sys.argv = ['velm', {a!r}, '--compact']\n"
        "velm.cli()\n"
        "print('after')\n"
    )
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b'before\n{"a":1}\nafter\n', b"note\n")
    failing = script.replace(repr(a), repr(a + ".missing.json"))
    proc = subprocess.run([sys.executable, "-c", failing], capture_output=True)
    assert proc.returncode == 1
    assert proc.stdout == b"before\n"
    assert proc.stderr.startswith(b"note\nerror: reading `")


def test_unknown_arguments_get_a_tip(velm):
    assert velm("--bogus-flag")[2] == (
        "error: unexpected argument '--bogus-flag' found\n\n"
        "  tip: to pass '--bogus-flag' as a file, use '-- --bogus-flag'\n\n"
        "Usage: velm [OPTIONS] [FILE]...\n\nFor more information, try '--help'.\n"
    )
    assert "a similar argument exists: '--compact'" in velm("--compat")[2]
    assert "a similar argument exists: '--interpolate'" in velm("--interpolat")[2]


def run_on_terminal(args, env=None):
    import os
    import pty

    controller, terminal = pty.openpty()
    full_env = dict(os.environ)
    full_env.pop("NO_COLOR", None)
    full_env.update(env or {})
    proc = subprocess.Popen([VELM, *args], stdout=terminal, stderr=subprocess.PIPE, env=full_env)
    os.close(terminal)
    chunks = []
    while True:
        try:
            chunk = os.read(controller, 65536)
        except OSError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    proc.wait()
    os.close(controller)
    return proc.returncode, b"".join(chunks).replace(b"\r\n", b"\n")


@unix_only("a pseudo-terminal")
@pytest.mark.skipif(os.environ.get("VELM_PLATFORM_PORTABLE") == "1",
                    reason="the portable platform layer cannot tell a terminal, and never styles")
def test_help_on_a_terminal_is_styled_unless_no_color():
    status, out = run_on_terminal(["-h"])
    assert status == 0
    assert b"\x1b[1m" in out
    plain = (DATA / "help-short.txt").read_bytes()
    import re

    assert re.sub(rb"\x1b\[[0-9;]*m", b"", out) == plain
    assert run_on_terminal(["-h"], env={"NO_COLOR": "1"}) == (0, plain)


def test_strict_conflict_path_writes_empty_keys_with_their_dots(velm, write, tmp_path):
    for first, second, where in [
        ({"": {"a": 1}}, {"": {"a": "x"}}, ".a"),
        ({"a": {"": {"": 1}}}, {"a": {"": {"": "x"}}}, "a.."),
        ({"": 1}, {"": "x"}, ""),
    ]:
        write("a.json", first)
        write("b.json", second)
        assert velm("--strict", "a.json", "b.json", cwd=tmp_path) == (
            1, b"", f"error: type conflict at `{where}`: number would be replaced by string\n")


def test_set_layers_share_one_depth_limit(velm):
    message = ("error: the keys of the path and the value nest deeper than 1000 levels; "
               "documents nest at most 1000 levels deep\n")
    deep_value = "[" * 128 + "]" * 128
    for path_keys, value in [(1001, "1"), (999, deep_value), (873, deep_value), (1000, "[]")]:
        assert velm("--set", ".".join(["a"] * path_keys) + "=" + value) == (1, b"", message)
    # At the limit the layer goes through every stage.
    for path_keys, value in [(1000, "1"), (872, deep_value)]:
        status, out, err = velm("--compact", "--interpolate", "--set", ".".join(["a"] * path_keys) + "=" + value)
        assert (status, err) == (0, "")
        assert out.count(b'{"a":') == path_keys and out.endswith(b"}\n")


def test_reports_show_control_characters_escaped(velm, write, tmp_path):
    # Keys, references, file names, source lines and arguments reach stderr;
    # none may send a control sequence to the terminal.
    write("k.json", {"k\u001b]0;PWNED\u0007": "${x\u009b}"})
    write("t.toml", 'a = "\u001b[2J\u0085\n')
    write("s.json", {"\u0085": {"\u001b": 1}})
    write("s2.json", {"\u0085": {"\u001b": "x"}})
    cases = [
        (["--interpolate", "k.json"], ["--> k\\x1b]0;PWNED\\x07: `x\\u{9b}`"]),
        (["t.toml"], ['1 | a = "\\x1b[2J\\u{85}']),
        (["--strict", "s.json", "s2.json"], ["`\\u{85}.\\x1b`"]),
        (["missing\u0007.json"], ["`missing\\x07.json`"]),
        (["--fr\u001bmat"], ["'--fr\\x1bmat'"]),
        (["-f", "x\u009by"], ["'x\\u{9b}y'"]),
    ]
    for args, shown in cases:
        status, out, err = velm(*args, cwd=tmp_path)
        assert status in (1, 2) and out == b""
        for text in shown:
            assert text in err, (args, err)
        assert not any(ord(c) < 0x20 and c != "\n" or 0x7F <= ord(c) <= 0x9F for c in err), (args, err)


def test_toml_errors_on_long_lines_show_a_window(velm, write, tmp_path):
    path = write("long.toml", "a = [" + "1, " * 5_000_000 + "?" + ", 1" * 5_000_000 + "]\n")
    status, out, err = velm(path)
    assert (status, out) == (1, b"")
    assert len(err) < 1000
    lines = err.splitlines()
    source = next(line for line in lines if line.startswith("1 | "))
    marker = lines[lines.index(source) + 1]
    assert source.startswith("1 | ...") and source.endswith("...")
    assert source[marker.index("^")] == "?"


def test_reports_never_echo_a_long_input_whole(velm, write, tmp_path):
    key = "k" * 1_000_000 + "END"
    write("a.json", {key: 1, "r": "${" + "x" * 1_000_000 + "}"})
    write("b.json", {key: "x"})
    for args, start, end in [(["--strict", "a.json", "b.json"], "error: type conflict at `kkkk", "kEND`: number"),
                             (["--interpolate", "a.json"], "  --> r: `xxxx", "xxx`")]:
        status, out, err = velm(*args, cwd=tmp_path)
        assert (status, out) == (1, b"")
        assert len(err) < 2000
        line = next(line for line in err.splitlines() if "..." in line)
        assert line.startswith(start) and end in line


def limit_memory():
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))


@unix_only("an address-space limit and /dev/zero")
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory does not fit a lowered address-space limit")
def test_exhausted_memory_is_reported_like_any_failure(tmp_path):
    # An endless input, as a file and as stdin, grows until memory runs out.
    os.symlink("/dev/zero", tmp_path / "z.json")
    with open("/dev/zero", "rb") as zero:
        for args, stdin, doing in [(["z.json"], None, "reading `z.json`"),
                                   (["--input-format", "toml", "-"], zero, "reading `-`")]:
            proc = subprocess.run([VELM, *args], stdin=stdin, capture_output=True, cwd=tmp_path,
                                  preexec_fn=limit_memory, timeout=120)
            assert (proc.returncode, proc.stdout) == (1, b"")
            assert proc.stderr.decode() == f"error: {doing}\n  caused by: out of memory\n"


@unix_only("a FIFO and SIGINT sent to a child")
def test_interrupt_ends_the_run_at_once(write, tmp_path):
    import signal
    import time

    # The run opens a FIFO as its first layer: once the test's end of it opens,
    # the run is under way. It is then interrupted while it waits in the read,
    # or just after the FIFO closes, while a large layer is read, merged,
    # resolved and written out on both threads.
    filler = "x" * 40
    big = write("big.json", "{" + ",".join(f'"k{i}":{{"a":[{i},"{filler}"]}}' for i in range(400_000)) + "}")
    fifo = tmp_path / "slow.json"
    os.mkfifo(fifo)
    for args, feed in [([str(fifo)], None), (["--interpolate", str(fifo), big], b"{}")]:
        with open(tmp_path / "out", "wb") as out:
            proc = subprocess.Popen([VELM, *args], stdout=out, stderr=subprocess.PIPE)
            fd = os.open(fifo, os.O_WRONLY)
            if feed is None:
                time.sleep(0.2)
            else:
                os.write(fd, feed)
                os.close(fd)
                time.sleep(0.01)
            proc.send_signal(signal.SIGINT)
            sent = time.monotonic()
            try:
                proc.wait(timeout=10)
            finally:
                if feed is None:
                    os.close(fd)
                proc.kill()
                proc.wait()
            waited = time.monotonic() - sent
        proc.stderr.close()
        assert proc.returncode == -signal.SIGINT, (args, proc.returncode)
        assert waited < 2, (args, waited)
        assert (tmp_path / "out").read_bytes() == b""


@unix_only("SIGINT sent to a child")
def test_interrupt_while_writing_adds_nothing_more(write):
    import signal

    big = write("big.json", {f"k{i}": "x" * 100 for i in range(300_000)})
    proc = subprocess.Popen([VELM, big], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    # The output fills the pipe and the run waits inside its write.
    assert proc.stdout.read(1) == b"{"
    proc.send_signal(signal.SIGINT)
    proc.wait(timeout=5)
    assert proc.returncode == -signal.SIGINT
    # What was already in the pipe, and no more.
    assert len(proc.stdout.read()) < (1 << 20)


@unix_only("SIGINT sent with os.kill")
def test_interrupts_reach_python_again_after_a_run(tmp_path):
    # cli() returns after a successful run; from then on an interrupt is the
    # interpreter's again, as it is around deep_merge.
    code = ("import os, signal, sys, velm\nsys.argv = ['velm', '--compact']\nvelm.cli()\n"
            "for call in (lambda: os.kill(os.getpid(), signal.SIGINT), lambda: velm.deep_merge([])):\n"
            "    try:\n        call()\n        signal.raise_signal(signal.SIGINT)\n"
            "    except KeyboardInterrupt:\n        print('KeyboardInterrupt')\n")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, cwd=tmp_path, timeout=30)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"{}\nKeyboardInterrupt\nKeyboardInterrupt\n", b"")
