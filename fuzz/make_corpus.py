#!/usr/bin/env python3
"""Writes the client fuzzer's seed corpus into fuzz/corpus/, and the entry
fuzzer's into fuzz/entry_corpus/.

Each seed is a short operation sequence in the fuzzer's input format (see
client_fuzzer.cpp): one byte per operation, followed by its argument bytes.
Run it again after changing the format; it overwrites the seeds it owns.
"""
import pathlib
import struct

EVALUATE, STATE_CHANGED, PERFORM, REPORT, REPORT_INSIDE, FAIL_REQUEST, FAIL_ENQUEUE, \
    CLOSE, INITIALIZE, DROP, NEW_CLIENT, RUN_QUEUES, TOGGLE_TRACE, CONNECT, DISCONNECT, \
    FAIL_CALL, ANSWER_EMPTY, UNOWNED_CLIENT, BARE_NOTIFICATION = range(19)

# What ANSWER_EMPTY's argument makes answer empty.
EMPTY_ENGINE_INFO, EMPTY_CONNECTOR = range(2)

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
    # Empty answers: the engine-information service in a client's initialize
    # and in the connect step, the connector in the connect and the
    # disconnect step; then the steps again. A client no std::shared_ptr
    # owns, and a notification reported before and after its callback is
    # installed.
    "empty_answers": bytes([ANSWER_EMPTY, EMPTY_ENGINE_INFO, INITIALIZE, 0]) + perform()
    + bytes([INITIALIZE, 0, ANSWER_EMPTY, EMPTY_ENGINE_INFO, CONNECT, ANSWER_EMPTY,
             EMPTY_CONNECTOR, CONNECT, CONNECT, ANSWER_EMPTY, EMPTY_CONNECTOR, DISCONNECT,
             DISCONNECT]) + bytes([UNOWNED_CLIENT]) + state(3) + bytes([BARE_NOTIFICATION]),
}

# The entry fuzzer's operations (entry_fuzzer.cpp), the names it looks up
# (the module's own first) and the lifecycle steps, in the framework's order.
LOOK_UP, RUN_STEP, ENTRY_FAIL_CALL, ENTRY_ANSWER_EMPTY = range(4)
OWN_NAME, NO_NAME, SHORT_NAME, TRAILING_SPACE, LOWER_CASE = range(5)
CONNECT_STEP, DISCONNECT_STEP = 3, 12

ENTRY_SEEDS = {
    # Every name, then the whole lifecycle.
    "lifecycle": bytes([LOOK_UP, OWN_NAME, LOOK_UP, NO_NAME, LOOK_UP, SHORT_NAME, LOOK_UP,
                        TRAILING_SPACE, LOOK_UP, LOWER_CASE])
    + b"".join(bytes([RUN_STEP, step]) for step in range(14)),
    # The two steps with an empty answer, a fault, and twice in a row.
    "steps_failing": bytes([ENTRY_ANSWER_EMPTY, 0, RUN_STEP, CONNECT_STEP, ENTRY_ANSWER_EMPTY, 1,
                            RUN_STEP, CONNECT_STEP, ENTRY_FAIL_CALL, REGISTER_CLIENT, RUN_STEP,
                            CONNECT_STEP, RUN_STEP, CONNECT_STEP, RUN_STEP, CONNECT_STEP,
                            ENTRY_ANSWER_EMPTY, 1, RUN_STEP, DISCONNECT_STEP, RUN_STEP,
                            DISCONNECT_STEP, RUN_STEP, DISCONNECT_STEP]),
}


def write(folder, seeds):
    corpus = pathlib.Path(__file__).resolve().parent / folder
    corpus.mkdir(exist_ok=True)
    for name, data in seeds.items():
        (corpus / name).write_bytes(data)


def main():
    write("corpus", SEEDS)
    write("entry_corpus", ENTRY_SEEDS)


if __name__ == "__main__":
    main()
