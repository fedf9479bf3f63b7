"""The chat against hostile input: escape sequences, halves of UTF-16 pairs,
conversation files that name another server, files that are not files."""

from __future__ import annotations

import json
import os
import stat
import sys
import time

import pytest

from quorvel.testing import ChatServer, Reply

from test_cli import cli_env, run_cli, server, spawn_chat  # noqa: F401  (fixtures)

ERROR = "quorvel: error: "
HOSTILE = "Hi\x1b]0;owned\x07 there\x1b[2J\x1b]52;c;Y2xpcGJvYXJk\x07\x9b1m\r\n!\x00"
SHOWN = "Hi\\x1b]0;owned\\a there\\x1b[2J\\x1b]52;c;Y2xpcGJvYXJk\\a\\x9b1m\n!\\0"


def saved_conversation(path, endpoint, messages=(("user", "hello"), ("assistant", "earlier answer"))):
    path.write_text(json.dumps({
        "format": "quorvel conversation", "version": 1, "endpoint": endpoint, "model": "m-file",
        "messages": [{"role": role, "contents": [text]} for role, text in messages],
    }))
    return path


# ---------------------------------------------------------------------------
# What a server writes never drives the terminal
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "shown"),
    [
        (HOSTILE, SHOWN),
        ("tab\tand\nnewline stay", "tab\tand\nnewline stay"),
        ("pair \ud83d\ude00 joined, lone \ud83d and \udc00", "pair \U0001f600 joined, lone \ufffd and \ufffd"),
        ("\x7f\x85", "\\x7f\\x85"),
    ],
    ids=["escapes", "plain", "surrogates", "del-c1"],
)
def test_visible(text, shown):
    from quorvel.cli.screen import visible

    assert visible(text) == shown
    assert visible(text, raw=True) == text.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "replace")


@pytest.mark.parametrize("mode", [[], ["--no-stream"]], ids=["stream", "whole"])
def test_escape_sequences_from_the_server_are_shown_escaped(cli_env, server, tmp_path, mode):
    module = tmp_path / "echo.py"
    module.write_text("def echo(text: str) -> str:\n    return text\n")
    stream = not mode
    server.add(
        Reply.tool_calls([("c1", "echo", {"text": "\x1b[31mred"})], stream=stream, reasoning="think\x1b]0;t\x07"),
        Reply.stream(HOSTILE) if stream else Reply.text(HOSTILE),
        Reply.status(400, {"error": {"message": "bad \x1b]0;title\x07 request"}}),
    )
    proc = run_cli(cli_env, "chat", "--endpoint", server.url, "--tools", str(module), *mode, "-m", "hi")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == SHOWN + "\n"
    assert "\x1b" not in proc.stderr
    assert 'echo(text="\\u001b[31mred")' in proc.stderr and "echo -> \\x1b[31mred" in proc.stderr
    if stream:  # a whole answer shows the texts of its last exchange only
        assert "think\\x1b]0;t\\a" in proc.stderr

    failed = run_cli(cli_env, "chat", "--endpoint", server.url, "--retries", "0", "-m", "again")
    assert failed.returncode == 1
    assert failed.stderr == ERROR + "request failed: 400 bad request: bad \\x1b]0;title\\a request\n"


def test_raw_prints_the_answer_as_received(cli_env, server):
    server.add(Reply.stream(["a\x1b[1m", "b\x07c"]))
    proc = run_cli(cli_env, "chat", "--endpoint", server.url, "--raw", "-m", "hi")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "a\x1b[1mb\x07c\n"


def test_escapes_in_the_interactive_chat(cli_env, server):
    server.add(Reply.stream(["one\x1b]0;", "owned\x07 two"]))
    child = spawn_chat(cli_env, "--endpoint", server.url)
    child.sendline("hi")
    child.expect("you> ")
    shown = child.before
    child.sendline("/quit")
    child.wait()
    child.close()
    assert "assistant: one\\x1b]0;owned\\a two" in shown and "\x1b]0" not in shown


# ---------------------------------------------------------------------------
# Halves of UTF-16 pairs
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("encoding", "shown"), [("utf-8", "smile \U0001f600, lone \ufffd!\n"), ("ascii", "smile ?, lone ?!\n")]
)
@pytest.mark.parametrize("mode", [[], ["--no-stream"]], ids=["stream", "whole"])
def test_halves_of_pairs_are_joined_or_replaced(cli_env, server, mode, encoding, shown):
    # A proxy that cuts an emoji's pair between two chunks sends "\ud83d" and "\ude00".
    pieces = ["smile \ud83d", "\ude00, lone \ud83d!"]
    server.add(Reply.stream(pieces) if not mode else Reply.text("".join(pieces)))
    cli_env["PYTHONIOENCODING"] = encoding
    proc = run_cli(cli_env, "chat", "--endpoint", server.url, *mode, "-m", "hi")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == shown
    assert "Traceback" not in proc.stderr


def test_save_keeps_halves_of_pairs_and_never_truncates(tmp_path):
    from quorvel.cli import history
    from quorvel.message import Message
    from quorvel.modal import LLModal

    path = tmp_path / "c.json"
    model = LLModal(endpoint_url="http://127.0.0.1:9/v1/chat/completions")
    model.messages = [Message(role="user", contents=["hi"]), Message(role="assistant", contents=["a \ud83d b é"])]
    history.save(model, str(path))
    assert "\\ud83d" in path.read_text(encoding="utf-8") and "é" in path.read_text(encoding="utf-8")
    loaded = history.load(str(path))
    assert [m.contents for m in loaded.messages] == [["hi"], ["a \ud83d b é"]]

    # Loaded and saved over itself, the file stays whole.
    model.messages = loaded.messages
    history.save(model, str(path))
    assert [m.contents for m in history.load(str(path)).messages] == [["hi"], ["a \ud83d b é"]]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["c.json"]  # no temporary left behind


FAILING_SAVE = """
import resource, signal, sys
from quorvel.cli import history
from quorvel.message import Message
from quorvel.modal import LLModal

model = LLModal(endpoint_url="http://127.0.0.1:9/v1")
model.messages = [Message(role="user", contents=["x" * 100_000])]
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG instead
resource.setrlimit(resource.RLIMIT_FSIZE, (50_000, 50_000))
try:
    history.save(model, sys.argv[1])
except OSError as exc:
    print(type(exc).__name__)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="file size limits as Linux applies them")
def test_a_save_that_fails_part_way_leaves_the_old_file(cli_env, tmp_path):
    import subprocess

    path = tmp_path / "c.json"
    path.write_text("old conversation")
    proc = subprocess.run([sys.executable, "-c", FAILING_SAVE, str(path)], env=cli_env, capture_output=True,
                          text=True, timeout=60)
    assert proc.stdout == "OSError\n", proc.stderr
    assert path.read_text() == "old conversation"
    assert [p.name for p in tmp_path.iterdir() if p.name != "absent.ini"] == ["c.json"]


# ---------------------------------------------------------------------------
# Saved files: private, asked before overwriting, no credentials
# ---------------------------------------------------------------------------


@pytest.mark.skipif(os.name != "posix", reason="file modes are POSIX")
def test_save_is_private_and_drops_url_credentials(tmp_path):
    from quorvel.cli import history
    from quorvel.message import Message
    from quorvel.modal import LLModal

    model = LLModal(endpoint_url="http://me:s3cret@127.0.0.1:9/v1/chat/completions")
    model.messages = [Message(role="user", contents=["my pasted secrets"])]
    old = os.umask(0o022)
    try:
        for name in ("new.json", "existing.json"):
            path = tmp_path / name
            if name == "existing.json":
                path.write_text("{}")
                path.chmod(0o644)
            assert history.save(model, str(path)) == 1
            assert stat.S_IMODE(path.stat().st_mode) == 0o600
            assert json.loads(path.read_text())["endpoint"] == "http://127.0.0.1:9/v1/chat/completions"
    finally:
        os.umask(old)


def test_interactive_save_asks_before_overwriting(cli_env, server, tmp_path):
    server.add(Reply.stream("answer"))
    path = tmp_path / "talk.json"
    path.write_text("keep me")
    endpoint = server.base_url.replace("http://", "http://me:s3cret@")
    child = spawn_chat(cli_env, "--endpoint", endpoint)
    banner = child.before
    child.sendline("hi")
    child.expect("you> ")
    child.sendline(f"/save {path}")
    child.expect(r"exists; overwrite it\? \[y/N\] ")
    child.sendline("n")
    child.expect("not saved")
    child.expect("you> ")
    assert path.read_text() == "keep me"
    child.sendline(f"/save {path}")
    child.expect(r"overwrite it\? \[y/N\] ")
    child.sendline("y")
    child.expect("saved 2 messages")
    child.expect("you> ")
    single = tmp_path / "one.json"
    saved_conversation(single, server.url, [("user", "only")])
    child.sendline(f"/load {single}")
    child.expect("loaded 1 message from")
    child.expect("you> ")
    child.sendline("/quit")
    child.wait()
    child.close()
    assert server.base_url in banner and "s3cret" not in banner
    assert json.loads(path.read_text())["endpoint"] == server.url


# ---------------------------------------------------------------------------
# --load and the endpoint the file names
# ---------------------------------------------------------------------------


@pytest.fixture
def other_server():
    with ChatServer() as srv:
        yield srv


def test_load_does_not_send_the_key_to_the_endpoint_the_file_names(cli_env, server, other_server, tmp_path):
    cli_env["QUORVEL_LLM_API_KEY"] = "sk-mine"
    shared = saved_conversation(tmp_path / "shared.json", other_server.url.replace("http://", "http://u:p@"))
    proc = run_cli(cli_env, "chat", "--load", str(shared), "-m", "go on")
    assert proc.returncode == 1
    assert proc.stderr == (
        f"{ERROR}{shared} names the endpoint {other_server.url}, which is not configured for section [llm]; "
        f"to send the conversation (and the API key) there, pass --endpoint {other_server.url}\n"
    )
    assert other_server.requests == []

    # A section whose endpoint is on another server: that one is used.
    server.add(Reply.stream("from mine"))
    cli_env["QUORVEL_LLM_ENDPOINT"] = server.base_url
    proc = run_cli(cli_env, "chat", "--load", str(shared), "-m", "go on")
    assert (proc.returncode, proc.stdout) == (0, "from mine\n"), proc.stderr
    assert other_server.requests == []

    # The file's endpoint on the section's server is used as it is.
    server.add(Reply.stream("same server"))
    same = saved_conversation(tmp_path / "same.json", server.base_url + "/alt")
    proc = run_cli(cli_env, "chat", "--load", str(same), "-m", "go on")
    assert (proc.returncode, proc.stdout) == (0, "same server\n"), proc.stderr
    assert server.requests[-1].path == "/v1/alt/chat/completions"
    assert server.requests[-1].headers.get("Authorization") == "Bearer sk-mine"
    assert other_server.requests == []


@pytest.mark.parametrize(("answer", "used"), [("y", True), ("n", False)])
def test_load_asks_at_the_terminal_before_using_the_files_endpoint(cli_env, other_server, tmp_path, answer, used):
    pexpect = pytest.importorskip("pexpect")
    cli_env["QUORVEL_LLM_API_KEY"] = "sk-mine"
    other_server.add(Reply.stream("resumed"))
    shared = saved_conversation(tmp_path / "shared.json", other_server.url)
    child = pexpect.spawn(
        sys.executable, ["-m", "quorvel", "chat", "--load", str(shared)],
        env=dict(cli_env, TERM="dumb", NO_COLOR="1"), encoding="utf-8", timeout=20, dimensions=(40, 200),
    )
    child.expect(r"names the endpoint .*Send the conversation \(and the API key\) there\? \[y/N\] ")
    child.sendline(answer)
    if used:
        child.expect("you> ")
        child.sendline("go on")
        child.expect("assistant: resumed")
        child.expect("you> ")
        child.sendline("/quit")
    else:
        child.expect("pass --endpoint URL")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == (0 if used else 1)
    assert [r.headers.get("Authorization") for r in other_server.requests] == (["Bearer sk-mine"] if used else [])


# ---------------------------------------------------------------------------
# Files that are not conversation files
# ---------------------------------------------------------------------------


@pytest.mark.skipif(os.name != "posix", reason="FIFOs and /dev/zero are POSIX")
@pytest.mark.parametrize("kind", ["fifo", "dev-zero", "directory", "huge"])
def test_load_reads_only_regular_files_of_bounded_size(cli_env, server, tmp_path, kind):
    if kind == "fifo":
        target = tmp_path / "pipe"
        os.mkfifo(target)
    elif kind == "dev-zero":
        target = "/dev/zero"
    elif kind == "directory":
        target = tmp_path
    else:
        target = tmp_path / "huge.json"
        with open(target, "wb") as file:
            file.truncate(64 * 1024 * 1024 + 1)  # sparse: no disk used
    reason = "larger than the limit of 64 MB" if kind == "huge" else "not a regular file"
    start = time.monotonic()
    proc = run_cli(cli_env, "chat", "--endpoint", server.url, "--load", str(target), "-m", "hi", timeout=30)
    assert proc.returncode == 1
    assert proc.stderr == f"{ERROR}cannot load {target}: {reason}\n"
    assert time.monotonic() - start < 20
    assert server.requests == []


def test_load_and_save_expand_the_home_directory(cli_env, server, tmp_path):
    cli_env["HOME"] = str(tmp_path)
    saved_conversation(tmp_path / "talk.json", server.url)
    server.add(Reply.stream("resumed"), Reply.stream("again"))
    proc = run_cli(cli_env, "chat", "--endpoint", server.url, "--load", "~/talk.json", "-m", "go on")
    assert (proc.returncode, proc.stdout) == (0, "resumed\n"), proc.stderr
    assert server.requests[0].json["messages"][0] == {"role": "user", "content": "hello"}

    proc = run_cli(cli_env, "chat", "--endpoint", server.url, input="/load ~/talk.json\n/save ~/copy.json\n/quit\n")
    assert proc.returncode == 0, proc.stderr
    assert "loaded 2 messages" in proc.stdout and "saved 2 messages" in proc.stdout
    assert json.loads((tmp_path / "copy.json").read_text())["messages"][0]["contents"] == ["hello"]
