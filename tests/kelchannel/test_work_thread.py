import subprocess
import sys
import textwrap
import threading

from orvane.kelchannel import ThreadChan, WorkThread


def test_runs_target_once_with_arguments_on_a_named_thread():
    out = ThreadChan()

    def target(a, b=None):
        out.put((a, b, threading.current_thread().name))

    worker = WorkThread(target=target, args=(1,), kwargs={"b": 2}, exception_queue=ThreadChan(), name_prefix="sendreq")
    worker.start()
    worker.join()
    a, b, name = out.get(timeout=5)
    assert (a, b) == (1, 2)
    assert name.startswith("sendreq")
    assert not worker.is_alive()
    assert out.empty()


def test_error_reaches_exception_queue_as_text():
    errors = ThreadChan()

    def failing():
        raise ValueError("bad record 42")

    worker = WorkThread(target=failing, exception_queue=errors, name_prefix="sendrsp")
    worker.start()
    report = errors.get(timeout=5)
    assert isinstance(report, str)
    assert "ValueError: bad record 42" in report
    assert "Traceback" in report


def test_is_alive_while_target_runs():
    release = ThreadChan()
    worker = WorkThread(target=release.get, exception_queue=ThreadChan())
    worker.start()
    assert worker.is_alive()
    release.put(None)
    worker.join()
    assert not worker.is_alive()


def test_daemon_thread_does_not_keep_the_process_alive():
    code = textwrap.dedent(
        """
        from orvane.kelchannel import ThreadChan, WorkThread
        chan = ThreadChan()
        WorkThread(target=chan.get, daemon=True).start()
        print("main done")
        """
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0
    assert done.stdout.strip() == "main done"
