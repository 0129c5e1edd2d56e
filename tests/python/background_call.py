"""A call made on a thread of its own, for tests that need the caller free while it waits."""
import threading


def on_thread(call):
    """Runs call() on a thread of its own; returns the thread and the list that receives the result."""
    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(call()), daemon=True)
    thread.start()
    return thread, outcome


def ended_with(thread, outcome):
    thread.join(10)
    assert not thread.is_alive(), "the wait did not end"
    return outcome[0]
