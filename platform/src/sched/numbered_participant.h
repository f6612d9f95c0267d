// The threaded active objects' way into the installed scheduler.
#ifndef QEL_PLATFORM_SRC_SCHED_NUMBERED_PARTICIPANT_H
#define QEL_PLATFORM_SRC_SCHED_NUMBERED_PARTICIPANT_H

#include <string_view>

#include "qel/platform/schedule.h"

namespace qel::platform {

// Reserves "<prefix>-N" in the installed scheduler, N counting from 1 per
// prefix and scheduler in the order of reservation; an empty ticket, after
// one relaxed atomic load, when none is installed.
ParticipantTicket reserveNumberedParticipant(std::string_view prefix);

}  // namespace qel::platform

#endif  // QEL_PLATFORM_SRC_SCHED_NUMBERED_PARTICIPANT_H
