/*
 * The broken twin of notification_claim.pml: serverDone's claim moves
 * "reported" to "reported" again, so two reports that overlap both run the
 * callback. The check must find a counterexample here; if it did not, the
 * properties of notification_claim.pml would prove nothing.
 */
#define BROKEN_CLAIM
#include "notification_claim.pml"
