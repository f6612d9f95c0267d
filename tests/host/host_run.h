// The harness of the host's end-to-end tests: runs the built jeq-host (through
// the cross-compiling emulator, when there is one) or another program as a
// child process, with its output in scratch files, and reads what it wrote.
// Every test process writes its files into a scratch folder of its own.
//
// Needs the test executable's definitions JEQ_HOST_EXE,
// JEQ_HOST_HOSTILE_DIR and JEQ_HOST_EMULATOR_WORDS (host_emulator.h).
#ifndef JEQ_TESTS_HOST_HOST_RUN_H
#define JEQ_TESTS_HOST_HOST_RUN_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "host_emulator.h"
#include "scratch_dir.h"

namespace jeq::host::testing {

// The scratch folder of this test process, removed when it ends.
inline const ScratchDir& scratch() {
  static const ScratchDir dir;
  return dir;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct HostRun {
  // The exit status, or 128 + the signal that ended the process.
  int exitCode = -1;
  std::string out;
  std::string err;
};

struct Launch {
  // Empty: the test's working directory.
  std::string workingDirectory;
  // "NAME=value" added to the environment, in place of any NAME it holds.
  std::vector<std::string> environment;
  // Run `program` itself rather than jeq-host (through the emulator).
  std::string program;
  // Connect the standard error to this terminal rather than a file.
  std::string errorTerminal;
  // The standard output: "file" (kept for the run), "closed", "full"
  // (/dev/full), or "pipe without reader".
  std::string output = "file";
  // The standard input: /dev/null, unless it is a pipe that gets `input`,
  // closed then unless `inputHeldOpen` (held until the child is finished).
  std::string input;
  bool inputPipe = false;
  bool inputHeldOpen = false;
};

// A started child process: jeq-host (through the emulator, if any) or the
// launch's program, with its output in scratch files. A process that cannot
// be started is a test failure with the reason, never a crash.
class Child {
 public:
  Child(const std::vector<std::string>& args, const Launch& launch) {
    static int serial = 0;
    const std::string stem = "child" + std::to_string(++serial);
    outPath_ = scratch().file(stem + ".out");
    errPath_ = scratch().file(stem + ".err");
    std::vector<std::string> argv;
    if (launch.program.empty()) {
      argv = {JEQ_HOST_EMULATOR_WORDS};
      argv.emplace_back(JEQ_HOST_EXE);
    } else {
      argv.push_back(launch.program);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    command_ = describe(argv);
    spawn(argv, launch);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    closeInput();
  }

  [[nodiscard]] bool started() const { return pid_ > 0; }

  // Waits until the standard output holds `text`; false after `bound` or
  // when the process ended first.
  bool waitForOutput(const std::string& text,
                     std::chrono::seconds bound = std::chrono::seconds(60)) {
    return waitFor(outPath_, text, bound);
  }

  // The same for the standard error.
  bool waitForError(const std::string& text,
                    std::chrono::seconds bound = std::chrono::seconds(60)) {
    return waitFor(errPath_, text, bound);
  }

  void signal(int number) const {
    if (started()) {
      kill(pid_, number);
    }
  }

  // Waits up to `bound` for the end of the process, then kills it;
  // answers whether it ended by itself. finish() collects what it wrote.
  bool endsWithin(std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -pid_;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      return false;
    }
    return true;
  }

  // Waits for the end of the process and collects what it wrote.
  HostRun finish() {
    closeInput();
    HostRun run;
    if (pid_ > 0) {
      waitpid(pid_, &status_, 0);
      pid_ = -pid_;
    }
    if (pid_ == 0) {
      return run;
    }
    run.exitCode = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    run.out = readFile(outPath_);
    run.err = readFile(errPath_);
    if (run.exitCode == 126 || run.exitCode == 127) {
      ADD_FAILURE() << "the program could not be started (exit " << run.exitCode
                    << "): " << command_ << "\nstderr: " << run.err;
    }
    return run;
  }

 private:
  bool waitFor(const std::string& path, const std::string& text, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (started() && std::chrono::steady_clock::now() < deadline) {
      if (readFile(path).find(text) != std::string::npos) {
        return true;
      }
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -pid_;
        return readFile(path).find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  void closeInput() {
    if (input_ >= 0) {
      close(input_);
      input_ = -1;
    }
  }

  static std::string describe(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& word : argv) {
      text += (text.empty() ? "" : " ") + word;
    }
    return text;
  }

  void spawn(const std::vector<std::string>& argv, const Launch& launch) {
    std::vector<char*> words;
    words.reserve(argv.size() + 1);
    for (const std::string& word : argv) {
      words.push_back(const_cast<char*>(word.c_str()));
    }
    words.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const std::string& own : launch.environment) {
        replaced = replaced || own.rfind(name, 0) == 0;
      }
      if (!replaced) {
        environment.push_back(entry);
      }
    }
    environment.insert(environment.end(), launch.environment.begin(), launch.environment.end());
    std::vector<char*> env;
    env.reserve(environment.size() + 1);
    for (const std::string& entry : environment) {
      env.push_back(const_cast<char*>(entry.c_str()));
    }
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int inputEnds[2] = {-1, -1};
    if (launch.inputPipe && pipe2(inputEnds, O_CLOEXEC) == 0) {
      // Written before the child exists, so never to a pipe without reader;
      // the input is small: the pipe holds it whole.
      input_ = inputEnds[1];
      if (write(input_, launch.input.data(), launch.input.size()) !=
          static_cast<ssize_t>(launch.input.size())) {
        ADD_FAILURE() << "cannot give " << command_ << " its input";
      }
      if (!launch.inputHeldOpen) {
        closeInput();
      }
      posix_spawn_file_actions_adddup2(&actions, inputEnds[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    int pipeEnds[2] = {-1, -1};
    if (launch.output == "closed") {
      posix_spawn_file_actions_addclose(&actions, 1);
    } else if (launch.output == "full") {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
    } else if (launch.output == "pipe without reader" && pipe(pipeEnds) == 0) {
      posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
      posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
      posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    }
    const std::string& err = launch.errorTerminal.empty() ? errPath_ : launch.errorTerminal;
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!launch.workingDirectory.empty()) {
      posix_spawn_file_actions_addchdir_np(&actions, launch.workingDirectory.c_str());
    }
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, words[0], &actions, nullptr, words.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    for (const int end : pipeEnds) {
      if (end >= 0) {
        close(end);
      }
    }
    if (inputEnds[0] >= 0) {
      close(inputEnds[0]);
    }
    if (failed != 0) {
      ADD_FAILURE() << "cannot start " << command_ << ": "
                    << std::generic_category().message(failed);
      return;
    }
    pid_ = pid;
  }

  std::string command_;
  std::string outPath_;
  std::string errPath_;
  // > 0 while running; < 0 (negated) once waited for; 0 if never started.
  pid_t pid_ = 0;
  // The write end of the standard input's pipe, while held.
  int input_ = -1;
  int status_ = 0;
};

// Whether process `pid` is gone: no such process, or only its zombie.
inline bool gone(pid_t pid) {
  if (kill(pid, 0) != 0) {
    return errno == ESRCH;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string fields;
  std::getline(stat, fields);
  const std::size_t end = fields.rfind(')');
  return end != std::string::npos && end + 2 < fields.size() && fields[end + 2] == 'Z';
}

// The pids the probe module noted in `path` (JEQ_PROBE_PIDS), one a line.
inline std::vector<pid_t> notedPids(const std::string& path) {
  std::vector<pid_t> pids;
  std::ifstream in(path);
  for (long pid = 0; in >> pid;) {
    pids.push_back(static_cast<pid_t>(pid));
  }
  return pids;
}

// The pids noted in `path` once there is one, or none by `deadline`.
inline std::vector<pid_t> waitForNotedPid(const std::string& path,
                                          std::chrono::steady_clock::time_point deadline) {
  std::vector<pid_t> pids = notedPids(path);
  while (pids.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pids = notedPids(path);
  }
  return pids;
}

inline HostRun runHost(const std::vector<std::string>& args, const Launch& launch = {}) {
  return Child(args, launch).finish();
}

// A library of tests/host/modules/hostile_modules.def.
inline std::string hostile(const std::string& name) {
  return std::string(JEQ_HOST_HOSTILE_DIR "/libjeq_hostile_") + name + ".so";
}

inline std::string writeScenario(const std::string& text, const std::string& name = "test.scn") {
  return scratch().write(name, text);
}

inline std::vector<std::string> linesStartingWith(const std::string& text,
                                                  const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

// The lines of `text` that start with `prefix`, each with its newline.
inline std::string joinedLinesStartingWith(const std::string& text, const std::string& prefix) {
  std::string joined;
  for (const std::string& line : linesStartingWith(text, prefix)) {
    joined += line + "\n";
  }
  return joined;
}

// The one line starting with `prefix`, or "(none)"/"(several)".
inline std::string onlyLine(const std::string& text, const std::string& prefix) {
  const std::vector<std::string> lines = linesStartingWith(text, prefix);
  return lines.size() == 1 ? lines[0] : lines.empty() ? "(none)" : "(several)";
}

// The lines of a run's standard error less the emulator's own: it says so
// itself when the program it runs dies of a signal.
inline std::vector<std::string> errorLinesOfTheHost(const std::string& err) {
  const bool emulated = !std::vector<std::string>{JEQ_HOST_EMULATOR_WORDS}.empty();
  std::vector<std::string> lines;
  for (std::string& line : linesStartingWith(err, "")) {
    if (!emulated || line.rfind("qemu: uncaught target signal", 0) != 0) {
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

inline std::string all(const HostRun& run) {
  return "exit " + std::to_string(run.exitCode) + "\nstdout:\n" + run.out + "\nstderr:\n" + run.err;
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The exit code the summary line states, or -1 without one.
inline int summaryExit(const std::string& out) {
  const std::string line = onlyLine(out, "summary: ");
  const std::size_t at = line.rfind("; exit ");
  return at == std::string::npos ? -1 : std::stoi(line.substr(at + 7));
}

}  // namespace jeq::host::testing

#endif  // JEQ_TESTS_HOST_HOST_RUN_H
