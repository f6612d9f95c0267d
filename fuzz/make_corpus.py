#!/usr/bin/env python3
"""Writes the client fuzzer's seed corpus into fuzz/corpus/.

Each seed is a short operation sequence in the fuzzer's input format (see
client_fuzzer.cpp): one byte per operation, followed by its argument bytes.
Run it again after changing the format; it overwrites the seeds it owns.
"""
import pathlib
import struct

EVALUATE, STATE_CHANGED, PERFORM, REPORT, REPORT_INSIDE, FAIL_REQUEST, FAIL_ENQUEUE, \
    CLOSE, INITIALIZE, DROP, NEW_CLIENT, RUN_QUEUES, TOGGLE_TRACE, CONNECT, DISCONNECT, \
    FAIL_CALL = range(16)

# The outside calls, in the order of the fakes' gate (OutsideCall).
GET_OBJECT_FACTORY, CREATE_ACTIVE_OBJECT, CONNECT_ENGINE_INFO, GET_ACTION_SERVER, \
    GET_TRANSITION_ACTION_SERVER, REGISTER_CLIENT, UNREGISTER_CLIENT, START, STOP, \
    ENQUEUE = range(10)


def state(code):
    """A state argument: codes -2..9 take one byte, others five."""
    if -2 <= code <= 9:
        return bytes([code + 2])
    return bytes([0xF0]) + struct.pack("<i", code)


def evaluate(code):
    return bytes([EVALUATE]) + state(code)


def state_changed(code):
    return bytes([STATE_CHANGED]) + state(code)


def perform(code=3, empty_done=False):
    return bytes([PERFORM, 1 if empty_done else 0]) + state(code)


def report(pick=0, twice=False):
    return bytes([REPORT, pick, 1 if twice else 0])


def fail(call):
    return bytes([FAIL_CALL, call])


SEEDS = {
    # Configure, complete, reset, configure again.
    "configure_cycle": evaluate(3) + perform() + report() + RUN_QUEUES.to_bytes(1, "little")
    + evaluate(3) + state_changed(1) + report() + evaluate(3) + perform(3) + report()
    + bytes([RUN_QUEUES]),
    # Reports made inside start and stop, and a second report of each.
    "inline_reports": bytes([REPORT_INSIDE]) + perform() + bytes([REPORT_INSIDE])
    + state_changed(7) + report(0, True) + bytes([RUN_QUEUES]),
    # An empty completion, traced.
    "empty_done_traced": bytes([TOGGLE_TRACE]) + evaluate(3) + perform(0, True) + report()
    + evaluate(3) + bytes([RUN_QUEUES]) + evaluate(-1),
    # start and stop that throw, an enqueue that fails and is repeated.
    "faults": bytes([FAIL_REQUEST, 0]) + perform() + report() + perform() + bytes([FAIL_ENQUEUE])
    + report() + report() + bytes([RUN_QUEUES, FAIL_REQUEST, 1]) + state_changed(1) + report(),
    # Requests outstanding when the client is closed and dropped, reported later.
    "late_reports": perform() + perform(3, True) + state_changed(1) + report(0)
    + state_changed(1) + bytes([CLOSE]) + perform() + state_changed(7) + bytes([DROP])
    + report(0, True) + report(0) + report(0) + bytes([RUN_QUEUES, NEW_CLIENT, INITIALIZE, 0])
    + perform() + report(),
    # No action server: initialize without one, then with one.
    "no_server": bytes([INITIALIZE, 1]) + perform() + evaluate(3) + bytes([INITIALIZE, 0])
    + perform() + report() + state_changed(0x7FFFFFFF) + state_changed(-2147483648)
    + state_changed(1),
    # A start and a stop that report inside the call and then throw, one whose
    # report fails in enqueue, and one that throws after the hand-over alone.
    "refused_after_report": bytes([REPORT_INSIDE, FAIL_REQUEST, 2]) + perform()
    + bytes([RUN_QUEUES, REPORT_INSIDE, FAIL_ENQUEUE, FAIL_REQUEST, 2]) + perform() + report()
    + bytes([RUN_QUEUES, FAIL_REQUEST, 2]) + perform() + report()
    + bytes([REPORT_INSIDE, FAIL_REQUEST, 3]) + state_changed(1),
    # The module's steps: connect, configure through its client, a second
    # connect, disconnect with a request outstanding, connect again.
    "module_steps": bytes([CONNECT]) + evaluate(3) + perform() + report() + bytes([RUN_QUEUES])
    + bytes([CONNECT]) + perform() + bytes([DISCONNECT]) + report() + bytes([RUN_QUEUES])
    + bytes([CONNECT, DISCONNECT, DISCONNECT]),
    # Each outside call of the two steps failing once, then the steps again.
    "module_faults": fail(GET_OBJECT_FACTORY) + bytes([CONNECT]) + fail(CREATE_ACTIVE_OBJECT)
    + bytes([CONNECT]) + fail(CONNECT_ENGINE_INFO) + bytes([CONNECT]) + fail(GET_ACTION_SERVER)
    + bytes([CONNECT]) + fail(GET_TRANSITION_ACTION_SERVER) + bytes([CONNECT])
    + fail(REGISTER_CLIENT) + bytes([CONNECT, CONNECT]) + fail(GET_TRANSITION_ACTION_SERVER)
    + bytes([DISCONNECT]) + fail(UNREGISTER_CLIENT) + bytes([DISCONNECT, DISCONNECT]),
}


def main():
    corpus = pathlib.Path(__file__).resolve().parent / "corpus"
    corpus.mkdir(exist_ok=True)
    for name, data in SEEDS.items():
        (corpus / name).write_bytes(data)


if __name__ == "__main__":
    main()
