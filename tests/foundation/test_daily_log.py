import datetime
import re
import shutil
import threading

import pytest

import orvane.libs.fxlink as f
from package_copies import run_python

SEPARATOR = "\n" + "-" * 30 + "\n"


def today():
    return datetime.date.today().strftime("%Y-%m-%d")


def test_entry_form_and_file_name(tmp_path, capsys):
    log_dir = tmp_path / "a" / "b" / "c"  # created, several levels deep
    f.logs_txt("first line", str(log_dir))
    f.logs_txt("ends with a break\n", str(log_dir), False)
    f.logs_txt(e="with suffix", logfile=str(log_dir), _print=False, sf="_runner")
    f.logs_txt("numeric suffix", str(log_dir), False, 7)

    assert capsys.readouterr().out == "first line\n"
    plain = log_dir / f"{today()}.txt"
    assert plain.read_text(encoding="utf-8") == "first line" + SEPARATOR + "ends with a break\n" + SEPARATOR
    assert (log_dir / f"{today()}_runner.txt").read_text(encoding="utf-8") == "with suffix" + SEPARATOR
    assert (log_dir / f"{today()}7.txt").read_text(encoding="utf-8") == "numeric suffix" + SEPARATOR


def test_trailing_slash_and_default_directory(tmp_path, package_copy):
    f.logs_txt("slash", str(tmp_path) + "/", False)
    assert (tmp_path / f"{today()}.txt").read_text(encoding="utf-8") == "slash" + SEPARATOR

    # The default directory is the module's own: shown on a copy of the package.
    done = run_python("import orvane.libs.fxlink as f\n"
                      "for empty in (None, ''): f.logs_txt(f'entry {empty!r}', empty, False)\n",
                      path_first=package_copy)
    assert done.returncode == 0, done.stderr
    default = package_copy / "orvane" / "libs" / "logs" / f"{today()}.txt"
    assert default.read_text(encoding="utf-8") == "entry None" + SEPARATOR + "entry ''" + SEPARATOR


def test_a_removed_folder_is_made_again_and_relative_folders_follow_the_working_folder(tmp_path, monkeypatch):
    log_dir = tmp_path / "logs"
    f.logs_txt("one", str(log_dir), False)
    shutil.rmtree(log_dir)
    f.logs_txt("two", str(log_dir), False)
    assert (log_dir / f"{today()}.txt").read_text(encoding="utf-8") == "two" + SEPARATOR

    for here in ("a", "b"):
        (tmp_path / here).mkdir()
        monkeypatch.chdir(tmp_path / here)
        f.logs_txt(f"in {here}", "rel/logs", False)
    for here in ("a", "b"):
        assert (tmp_path / here / "rel" / "logs" / f"{today()}.txt").read_text(encoding="utf-8") == \
            f"in {here}" + SEPARATOR


def test_failures_reach_the_caller_after_printing(tmp_path, capsys):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(OSError):
        f.logs_txt("cannot be written", str(blocker / "sub"))
    assert capsys.readouterr().out == "cannot be written\n"

    with pytest.raises(TypeError):
        f.logs_txt(12345, str(tmp_path / "typed"), True)
    assert capsys.readouterr().out == "12345\n"
    assert (tmp_path / "typed" / f"{today()}.txt").read_text() == ""  # opened, nothing written


def test_concurrent_writers_never_interleave(tmp_path):
    log_dir = str(tmp_path)
    # Two spellings of one directory share the file's lock.
    dirs = [log_dir, log_dir + "/./"]

    def write(k):
        for i in range(200):
            f.logs_txt(f"writer {k} entry {i} " + "x" * 200, dirs[k % 2], False)

    threads = [threading.Thread(target=write, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    text = (tmp_path / f"{today()}.txt").read_text(encoding="utf-8")
    entries = text.split(SEPARATOR)
    assert entries[-1] == ""
    assert len(entries) - 1 == 6 * 200
    assert all(re.fullmatch(r"writer \d entry \d+ x{200}", e) for e in entries[:-1])


def test_printing_while_another_thread_replaces_stdout(tmp_path):
    # Each replacement frees the stream a print of the other thread may be writing to; print() itself only
    # borrows sys.stdout, which crashed the process. Run apart, so that a crash fails this test only.
    done = run_python(
        "import io, os, sys, threading\n"
        "import orvane.libs.fxlink as f\n"
        "real, finished = sys.stdout, threading.Event()\n"
        "def printer():\n"
        "    for _ in range(20000):\n"
        f"        f.logs_txt('x' * 50, {str(tmp_path)!r}, True)\n"
        "    finished.set()\n"
        "t = threading.Thread(target=printer)\n"
        "t.start()\n"
        "while not finished.is_set():\n"
        "    sys.stdout = io.TextIOWrapper(open(os.devnull, 'wb', buffering=0), write_through=True)\n"
        "sys.stdout = real\n"
        "t.join()\n"
        "print('survived')\n")
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.endswith("survived\n")
    assert (tmp_path / f"{today()}.txt").read_text(encoding="utf-8").count("x" * 50) == 20000
