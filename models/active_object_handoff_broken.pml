/*
 * The broken twin of active_object_handoff.pml: a producer that reads
 * `sleeping_` without the lock, so it may miss a worker that goes to sleep
 * just before the push. The check must find a counterexample here; if it
 * did not, the properties of active_object_handoff.pml would prove nothing.
 */
#define BROKEN_HANDOFF
#include "active_object_handoff.pml"
