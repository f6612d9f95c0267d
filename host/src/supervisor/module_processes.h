// The processes of a cycle's worker, as the supervisor finds them.
//
// The worker leads a process group of its own, and adoptOrphans() makes the
// supervisor a child subreaper: every process below it whose parent ends
// becomes its child, setsid or not. So once the worker is reaped, the
// supervisor's children and the worker's group are exactly the processes
// the module left, and every process the module ever started has a chain of
// parents that reaches the supervisor while it runs. Where the system
// refuses a subreaper (qemu-user does), only the worker's group is found.
//
// Functions of the calling process; the supervisor's thread only.
#ifndef JEQ_HOST_SUPERVISOR_MODULE_PROCESSES_H
#define JEQ_HOST_SUPERVISOR_MODULE_PROCESSES_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace jeq::host {

// Makes this process a child subreaper; answers whether the system let it.
bool adoptOrphans();

// Whether process `pid` is below this one: its chain of parents (read from
// /proc) reaches this process. False for a process already gone.
bool isDescendant(pid_t pid);

// Kills with SIGKILL what is left in process group `group`, the reaped
// worker's (a group's number is no new process's while it has members, so
// only a group with live members is found, and cheaply); answers the
// processes killed.
std::vector<pid_t> killGroup(pid_t group);

// Kills and reaps every child of this process, again and again as long as
// a killed one hands its own children over, for at most `bound`; reaps
// children already ended without naming them. Answers `killed` with the
// processes it killed added, in the order found. Call it once the worker
// is reaped.
std::vector<pid_t> killChildren(std::vector<pid_t> killed, std::chrono::milliseconds bound);

// "process 1234", "processes 1234 and 1240", "processes 1, 2 and 3".
std::string processesText(const std::vector<pid_t>& pids);

}  // namespace jeq::host

#endif  // JEQ_HOST_SUPERVISOR_MODULE_PROCESSES_H
