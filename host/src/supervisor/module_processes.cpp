#include "supervisor/module_processes.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>

namespace jeq::host {
namespace {

struct ProcessState {
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
};

// The state and parent of process `pid` from /proc/PID/stat; nothing for a
// process gone. The command between parentheses may hold any byte, so the
// fields are read after its last ')'.
std::optional<ProcessState> readState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) {
    return std::nullopt;
  }
  const std::size_t end = line.rfind(')');
  if (end == std::string::npos || end + 4 > line.size()) {
    return std::nullopt;
  }
  ProcessState state;
  state.state = line[end + 2];
  char* field = nullptr;
  state.parent = static_cast<pid_t>(std::strtol(line.c_str() + end + 4, &field, 10));
  state.group = static_cast<pid_t>(std::strtol(field, nullptr, 10));
  return state;
}

// The live processes that are children of this process or members of
// process group `group` (0: none), from a scan of /proc.
std::vector<pid_t> liveProcesses(pid_t group) {
  std::vector<pid_t> children;
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) {
    return children;
  }
  const pid_t self = getpid();
  while (const dirent* entry = readdir(proc.get())) {  // NOLINT(concurrency-mt-unsafe): one thread
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') {
      continue;
    }
    const std::optional<ProcessState> state = readState(static_cast<pid_t>(pid));
    if (state && (state->parent == self || (group > 0 && state->group == group)) &&
        state->state != 'Z' && state->state != 'X') {
      children.push_back(static_cast<pid_t>(pid));
    }
  }
  return children;
}

// Reaps the children that ended; answers whether any child is left.
bool reapEnded() {
  for (;;) {
    const pid_t ended = waitpid(-1, nullptr, WNOHANG);
    if (ended > 0) {
      continue;
    }
    if (ended < 0 && errno == EINTR) {
      continue;
    }
    return ended == 0;
  }
}

}  // namespace

bool adoptOrphans() { return prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

bool isDescendant(pid_t pid) {
  const pid_t self = getpid();
  // A chain longer than this is a loop read across processes that ended.
  constexpr int kMostGenerations = 4096;
  for (int generation = 0; generation < kMostGenerations && pid > 1; ++generation) {
    const std::optional<ProcessState> state = readState(pid);
    if (!state) {
      return false;
    }
    if (state->parent == self) {
      return true;
    }
    pid = state->parent;
  }
  return false;
}

std::vector<pid_t> killGroup(pid_t group) {
  std::vector<pid_t> killed;
  if (::kill(-group, 0) == 0) {
    killed = liveProcesses(group);
    ::kill(-group, SIGKILL);
  }
  return killed;
}

std::vector<pid_t> killChildren(std::vector<pid_t> killed, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (reapEnded() && std::chrono::steady_clock::now() < deadline) {
    const std::vector<pid_t> children = liveProcesses(0);
    for (const pid_t child : children) {
      ::kill(child, SIGKILL);
      if (std::find(killed.begin(), killed.end(), child) == killed.end()) {
        killed.push_back(child);
      }
    }
    for (const pid_t child : children) {
      while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (children.empty()) {
      // A child that ended between the scan and now: reaped next turn.
      usleep(1000);
    }
  }
  return killed;
}

std::string processesText(const std::vector<pid_t>& pids) {
  std::string text = pids.size() == 1 ? "process " : "processes ";
  for (std::size_t i = 0; i < pids.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == pids.size() ? " and " : ", ") + std::to_string(pids[i]);
  }
  return text;
}

}  // namespace jeq::host
