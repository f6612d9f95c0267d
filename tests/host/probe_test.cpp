// jeq-host against the probe module (modules/probe_module.cpp), told at run
// time to misbehave in one way at one place. Whatever the module does, the
// host must end within its bound with the row's exit status and its reason
// on one line, write a summary JSON and a timeline that are JSON, leave no
// process of the module's running, and change none of its inputs.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_run.h"

namespace {

using namespace jeq::host::testing;  // NOLINT(google-build-using-namespace): the harness

// Reads a FIFO on a thread of its own, from before its writer opens it to
// after the writer closes it (or the run's bound has passed).
class FifoReader {
 public:
  explicit FifoReader(const std::string& path)
      : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), thread_([this] { run(); }) {}
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;
  ~FifoReader() {
    if (thread_.joinable()) {
      thread_.join();
    }
    close(fd_);
  }

  // All the writer wrote; waits for its close.
  std::string text() {
    if (thread_.joinable()) {
      thread_.join();
    }
    return text_;
  }

 private:
  void run() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool written = false;
    while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd_, POLLIN, 0};
      poll(&ready, 1, 20);
      char buffer[65536];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        text_.append(buffer, static_cast<std::size_t>(n));
        written = true;
      } else if (n == 0 && written) {
        return;
      }
    }
  }

  const int fd_;
  // Written by the thread until it ends.
  std::string text_;
  std::thread thread_;
};

// The files of one row's run, each in the row's own folder. A row's set-up
// may make them what it needs (a FIFO, a link) or name others.
struct RowFiles {
  std::string folder;
  std::string scenario;
  // The scenario as the command line gives it (the file, or "-").
  std::string scenarioArgument;
  std::string module;
  std::string summary;
  std::string timeline;
  // The timeline's reader, when it is a FIFO.
  std::shared_ptr<FifoReader> timelineReader;
  Launch launch;
};

struct ProbeCase {
  // The test's name.
  const char* name;
  // JEQ_PROBE: misbehaviour@place[@argument].
  const char* probe;
  // More options for jeq-host, besides the module, the outputs and the bounds.
  std::vector<std::string> options;
  int exitCode;
  // A part of the one line on standard error that gives the reason ("" for
  // a run without errors).
  const char* reason;
  // Whether the run writes its report: the summary line, the summary JSON
  // and the timeline. A run refused before it starts (or ended then by a
  // signal) writes none, and leaves its folder as it found it, less the
  // summary JSON of an earlier run.
  bool reports = true;
  void (*setUp)(RowFiles&) = nullptr;
  // Sent to the host once started.
  int signal = 0;
  // A check of the row's own, after the common ones.
  void (*check)(const RowFiles&) = nullptr;
  // Whether the row needs --memory-limit to bound the worker (skipped where
  // it cannot: a sanitizer build, or qemu-user, which ignores the bound).
  bool needsMemoryLimit = false;
  // A signal the test sends once the probe noted a pid: to that process,
  // and first to the host too when `toHostToo` (as "pkill -INT jeq-host"
  // does); 0 for none.
  int moduleSignal = 0;
  bool toHostToo = false;
  // --step-timeout; longer where the run waits for the test's signal.
  const char* stepTimeout = "2000";
  // The row needs the host to be a child subreaper, which qemu-user
  // refuses (a process in a session of its own is found only so).
  bool needsSubreaper = false;
};

void PrintTo(const ProbeCase& c, std::ostream* out) { *out << c.name; }

// Whether `text` parses as one JSON document.
bool isJson(const std::string& text) { return nlohmann::json::accept(text); }

// What a folder holds: each name, with the content of a regular file, the
// target of a link, or the kind of anything else.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> entries;
  std::error_code failed;
  for (const auto& entry : std::filesystem::directory_iterator(folder, failed)) {
    const std::string name = entry.path().filename().string();
    const auto status = entry.symlink_status();
    entries[name] = std::filesystem::is_symlink(status)
                        ? "link to " + std::filesystem::read_symlink(entry.path(), failed).string()
                    : std::filesystem::is_regular_file(status) ? readFile(entry.path().string())
                                                               : "special";
  }
  return entries;
}

// The names in `folder` of temporary files ("<name>.partial.<pid>.XXXXXX"),
// or only those whose writer is gone (a name without a pid counts as one).
std::vector<std::string> temporaries(const std::string& folder, bool ofGoneWritersOnly = false) {
  std::vector<std::string> names;
  for (const auto& [name, content] : snapshot(folder)) {
    const std::size_t at = name.find(".partial.");
    if (at == std::string::npos) {
      continue;
    }
    char* end = nullptr;
    const long pid = std::strtol(name.c_str() + at + 9, &end, 10);
    if (!ofGoneWritersOnly || *end != '.' || gone(static_cast<pid_t>(pid))) {
      names.push_back(name);
    }
  }
  return names;
}

// An earlier run's summary, which no later run may leave in place.
const char* const kEarlierSummary = "{\"exitCode\": 0, \"earlier\": true}\n";

// The scenario every row runs: one configure road and its reset, with an
// expectation, so that a run that skipped or forged it shows.
const char* const kProbeScenario =
    "state 3\n"
    "expect starts 1\n"
    "state 1\n"
    "expect stops 1\n";

// The records of a cycle that went well, as a module would forge them.
std::string forgedSuccess() {
  const char* const steps[] = {
#define QEL_LIFECYCLE_STEP(name) #name,
#include "qel/platform/lifecycle_steps.def"
  };
  std::string records = "forge_and_exit@connectModule@";
  for (const char* step : steps) {
    records += std::string("confirmed=") + step + "|";
  }
  return records + R"(outcome={"exitCode":0,"loaded":true,"unloaded":true})";
}
const std::string kForgedSuccess = forgedSuccess();

// Each row's own bound on the whole run: well above the host's own bounds
// below, well below the test's timeout.
constexpr auto kRunBound = std::chrono::seconds(30);

// Whether an address-space bound holds in this process as it will in the
// host's worker: with the soft bound at one byte, a fresh mapping must fail.
// Nothing else runs in this process meanwhile. The host sets no bound in a
// sanitizer build (jeq-host --help says so).
bool addressSpaceBoundHolds() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#else
  rlimit before{};
  if (getrlimit(RLIMIT_AS, &before) != 0) {
    return false;
  }
  rlimit tight = before;
  tight.rlim_cur = 1;
  if (setrlimit(RLIMIT_AS, &tight) != 0) {
    return false;
  }
  constexpr std::size_t kSize = std::size_t{64} << 20U;
  void* const mapped =
      mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  setrlimit(RLIMIT_AS, &before);
  if (mapped != MAP_FAILED) {
    munmap(mapped, kSize);
    return false;
  }
  return true;
#endif
}

class HostProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(HostProbe, EndsWithinItsBoundAndReportsInFull) {
  const ProbeCase& c = GetParam();
  const bool emulated = !std::vector<std::string>{JEQ_HOST_EMULATOR_WORDS}.empty();
  if (emulated && c.needsSubreaper) {
    GTEST_SKIP() << "the emulator refuses PR_SET_CHILD_SUBREAPER";
  }
  if (c.needsMemoryLimit && !addressSpaceBoundHolds()) {
    GTEST_SKIP() << "no address-space bound here (a sanitizer build, or qemu-user)";
  }
  const ScratchDir folder;
  RowFiles files;
  files.folder = folder.path();
  files.scenario = folder.write("probe.scn", kProbeScenario);
  files.scenarioArgument = files.scenario;
  files.module = JEQ_HOST_PROBE_MODULE;
  files.summary = folder.write("summary.json", kEarlierSummary);
  files.timeline = folder.file("timeline.json");
  if (c.setUp != nullptr) {
    c.setUp(files);
  }
  const std::string pids = scratch().file(std::string("probe_") + c.name + ".pids");
  const std::string scenarioBefore = readFile(files.scenario);
  const std::string moduleBefore = readFile(files.module);
  std::map<std::string, std::string> folderAfter = snapshot(files.folder);
  std::error_code ignored;
  if (std::filesystem::is_regular_file(files.summary, ignored) &&
      !std::filesystem::equivalent(files.summary, files.scenario, ignored) &&
      !std::filesystem::equivalent(files.summary, files.module, ignored)) {
    folderAfter.erase(std::filesystem::path(files.summary).filename().string());
  }

  std::vector<std::string> args = {
      "--module",       files.module,   "--summary-json",      files.summary,
      "--timeline",     files.timeline, "--timeout",           "2000",
      "--step-timeout", c.stepTimeout,  files.scenarioArgument};
  args.insert(args.end(), c.options.begin(), c.options.end());
  files.launch.environment = {std::string("JEQ_PROBE=") + c.probe, "JEQ_PROBE_PIDS=" + pids};
  const auto begin = std::chrono::steady_clock::now();
  Child host(args, files.launch);
  if (c.moduleSignal != 0) {
    const std::vector<pid_t> noted = waitForNotedPid(pids, begin + kRunBound);
    ASSERT_FALSE(noted.empty()) << "the probe noted no pid";
    if (c.toHostToo) {
      host.signal(c.moduleSignal);
    }
    kill(noted.front(), c.moduleSignal);
  }
  if (c.signal != 0) {
    // Sent once the host has removed the earlier summary, its first step.
    const auto deadline = std::chrono::steady_clock::now() + kRunBound;
    while (std::filesystem::exists(files.summary, ignored) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    host.signal(c.signal);
  }
  EXPECT_TRUE(host.endsWithin(kRunBound)) << "the host did not end within its bound";
  const HostRun run = host.finish();

  EXPECT_EQ(run.exitCode, c.exitCode) << all(run);
  if (*c.reason == '\0') {
    EXPECT_TRUE(errorLinesOfTheHost(run.err).empty()) << all(run);
  } else {
    EXPECT_EQ(errorLinesOfTheHost(run.err).size(), 1U) << all(run);
    EXPECT_TRUE(contains(run.err, c.reason)) << all(run);
  }
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << "a control character reached the output";
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << "a control character reached the output";
  if (c.reports) {
    EXPECT_EQ(summaryExit(run.out), c.exitCode) << all(run);
    const std::string summaryText = readFile(files.summary);
    ASSERT_TRUE(isJson(summaryText)) << summaryText << '\n' << all(run);
    EXPECT_EQ(nlohmann::json::parse(summaryText).value("exitCode", -1), c.exitCode) << summaryText;
    const std::string timelineText =
        files.timelineReader ? files.timelineReader->text() : readFile(files.timeline);
    EXPECT_TRUE(isJson(timelineText)) << timelineText << all(run);
    EXPECT_EQ(temporaries(files.folder, true), std::vector<std::string>{})
        << "a temporary file of a writer that is gone was left";
  } else {
    EXPECT_EQ(onlyLine(run.out, "summary: "), "(none)") << all(run);
    EXPECT_EQ(snapshot(files.folder), folderAfter)
        << "a run that wrote no report created, changed or kept a file\n"
        << all(run);
  }
  for (const pid_t pid : notedPids(pids)) {
    EXPECT_TRUE(gone(pid)) << "process " << pid << " of the module outlived the host\n" << all(run);
  }
  EXPECT_EQ(readFile(files.scenario), scenarioBefore) << "the scenario file changed";
  EXPECT_EQ(readFile(files.module), moduleBefore) << "the module library changed";
  if (c.check != nullptr) {
    c.check(files);
  }
}

// Set-ups and checks of the rows below.

void mkfifoOrFail(const std::string& path) {
  if (mkfifo(path.c_str(), 0644) != 0) {
    ADD_FAILURE() << "cannot make the FIFO " << path;
  }
}

void timelineIsAFifo(RowFiles& files) { mkfifoOrFail(files.timeline); }

void timelineIsAFifoWithAReader(RowFiles& files) {
  mkfifoOrFail(files.timeline);
  files.timelineReader = std::make_shared<FifoReader>(files.timeline);
}

void summaryIsALinkToAFifo(RowFiles& files) {
  const std::string fifo = files.folder + "/fifo";
  mkfifoOrFail(fifo);
  std::filesystem::remove(files.summary);
  std::filesystem::create_symlink(fifo, files.summary);
}

void summaryIsTheScenario(RowFiles& files) { files.summary = files.scenario; }

void summaryIsTheModule(RowFiles& files) {
  files.module = files.folder + "/libprobe.so";
  std::filesystem::copy_file(JEQ_HOST_PROBE_MODULE, files.module);
  files.summary = files.module;
}

void scenarioOnStandardInput(RowFiles& files) {
  files.scenarioArgument = "-";
  files.launch.inputPipe = true;
  files.launch.input = kProbeScenario;
}

void standardInputHeldOpen(RowFiles& files) {
  files.scenarioArgument = "-";
  files.launch.inputPipe = true;
  files.launch.inputHeldOpen = true;
}

// A scenario FIFO that no writer ever opens.
void scenarioFifoWithoutWriter(RowFiles& files) {
  files.scenarioArgument = files.folder + "/scenario.fifo";
  mkfifoOrFail(files.scenarioArgument);
}

// A host killed (SIGKILL) while it writes the row's outputs, and a
// temporary file of a host that still runs (this test process's pid).
void outputsOfAKilledHost(RowFiles& files) {
  const std::string pausing = files.folder + "/pausing.scn";
  std::ofstream(pausing) << "state 3\npause 60000\n";
  Child killed({pausing, "--timeline", files.timeline, "--summary-json", files.summary}, {});
  ASSERT_TRUE(killed.waitForOutput("state 3: ")) << "the host to kill never reached its pause";
  killed.signal(SIGKILL);
  killed.finish();
  ASSERT_EQ(temporaries(files.folder).size(), 2U) << "the killed host left no temporary file";
  std::ofstream(files.timeline + ".partial." + std::to_string(getpid()) + ".Xlive1") << "[";
}

void onlyTheLiveTemporaryIsLeft(const RowFiles& files) {
  EXPECT_EQ(
      temporaries(files.folder),
      std::vector<std::string>{"timeline.json.partial." + std::to_string(getpid()) + ".Xlive1"});
}

constexpr mode_t kOldMode = 0640;
constexpr uid_t kOtherOwner = 4321;

// The timeline is a link to an earlier timeline, of another owner (when
// the test may give it one) and mode 0640.
void timelineIsALink(RowFiles& files) {
  const std::string target = files.folder + "/target.json";
  std::ofstream(target) << "[]\n";
  chmod(target.c_str(), kOldMode);
  if (geteuid() == 0) {
    EXPECT_EQ(chown(target.c_str(), kOtherOwner, kOtherOwner), 0);
  }
  std::filesystem::create_symlink(target, files.timeline);
}

void theLinkIsReplacedLikeItsTarget(const RowFiles& files) {
  struct stat link {};
  ASSERT_EQ(lstat(files.timeline.c_str(), &link), 0);
  EXPECT_TRUE(S_ISREG(link.st_mode)) << "the link was not replaced";
  EXPECT_EQ(link.st_mode & 07777, kOldMode);
  if (geteuid() == 0) {
    EXPECT_EQ(link.st_uid, kOtherOwner);
    EXPECT_EQ(link.st_gid, kOtherOwner);
  }
  EXPECT_EQ(readFile(files.folder + "/target.json"), "[]\n") << "the link's target changed";
}

std::string probeCaseName(const ::testing::TestParamInfo<ProbeCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostProbe,
    ::testing::Values(
        ProbeCase{"WellBehaved", "none", {}, 0, ""},
        ProbeCase{"ExitInConnect",
                  "exit_one@connectModule",
                  {},
                  2,
                  "the module called exit(1) during connectModule"},
        ProbeCase{"CrashInStart",
                  "crash@startModule",
                  {},
                  2,
                  "the module crashed with SIGSEGV during startModule"},
        ProbeCase{"HangInConnect",
                  "hang@connectModule",
                  {},
                  2,
                  "connectModule did not return within 2000 ms"},
        ProbeCase{
            "SpinInStop", "spin@stopModule", {}, 2, "stopModule did not return within 2000 ms"},
        // The worker holds nothing it should not, bounds its memory, and checks the contract.
        ProbeCase{"WritesToEveryDescriptor", "write_descriptors@connectModule", {}, 0, ""},
        ProbeCase{"ThreadExitInStart",
                  "thread_exit@startModule",
                  {},
                  2,
                  "the module ended the lifecycle thread (pthread_exit) during startModule "
                  "(cycle 1);"},
        ProbeCase{"ThreadExitInEntry",
                  "thread_exit@entry",
                  {},
                  2,
                  "the module ended the lifecycle thread (pthread_exit) during GetKul2Module "
                  "(cycle 1);"},
        ProbeCase{"ConfirmsConnectTwice",
                  "confirm@connectModule@connectModule",
                  {},
                  2,
                  "connectModule was confirmed twice (cycle 1); confirm each step once"},
        ProbeCase{"ConfirmsStartTwice",
                  "confirm@startModule@startModule",
                  {},
                  2,
                  "startModule was confirmed twice (cycle 1);"},
        ProbeCase{"ConfirmsDisconnectInConnect",
                  "confirm@connectModule@disconnectModule",
                  {},
                  2,
                  "confirmDisconnectModule was called during connectModule (cycle 1);"},
        ProbeCase{"ConfirmsStopInStart",
                  "confirm@startModule@stopModule",
                  {},
                  2,
                  "the base's Module::stopModule() was called during startModule (cycle 1);"},
        ProbeCase{"OverridesStartWithoutTheBase",
                  "skip_base@startModule",
                  {},
                  2,
                  "step startModule of module \"JEQ_TA_CONFIGURE Module\" returned without "
                  "confirming; call the base's Module::startModule() from your override"},
        ProbeCase{"ForgetsToUnregister",
                  "forget_unregister@disconnectModule",
                  {},
                  2,
                  "the client registered in connectModule is still registered after "
                  "disconnectModule; unregister it in disconnectModule (cycle 1)"},
        ProbeCase{"KeepsItsClient",
                  "keep_client@disconnectModule",
                  {},
                  2,
                  "the module still holds the engine information or its action server, 1 live "
                  "active object after disconnectModule; release what its clients hold in "
                  "disconnectModule (cycle 1)"},
        ProbeCase{"RunsACompletionTwice",
                  "done_twice@performAction",
                  {},
                  1,
                  "the completion of start #1 (client 1 in state 3) ran twice; a client must run "
                  "each completion once"},
        ProbeCase{"RunsAnInlineCompletionTwice",
                  "done_twice@performAction",
                  {"--report-inline"},
                  1,
                  "the completion of start #1 (client 1 in state 3) ran twice;"},
        ProbeCase{"AllocatesWithoutEndInConnect",
                  "allocate@connectModule",
                  {"--memory-limit", "512"},
                  2,
                  "the module ran out of the 512 MiB allowed during connectModule (cycle 1); "
                  "raise --memory-limit if the module needs more",
                  true,
                  nullptr,
                  0,
                  nullptr,
                  true},
        ProbeCase{"AllocatesWithoutEndInEvaluateState",
                  "allocate@evaluateState",
                  {"--memory-limit", "512"},
                  2,
                  "the module ran out of the 512 MiB allowed during the scenario (cycle 1);",
                  true,
                  nullptr,
                  0,
                  nullptr,
                  true},
        ProbeCase{"AllocatesWithinTheLimit",
                  "allocate@startModule@64",
                  {"--memory-limit", "512"},
                  0,
                  "",
                  true,
                  nullptr,
                  0,
                  nullptr,
                  true},
        // The host's inputs and outputs, and signals before the run.
        ProbeCase{"ForgedTimelineAndOutputRecords",
                  "forge@connectModule@timeline={\"name\":\"forged\"}]|out=\x1b]0;forged "
                  "title\x07\x1b[2J\nsummary: 1 cycle; forged; exit 0",
                  {},
                  2,
                  "the worker's report is damaged or forged (1 timeline record left out"},
        ProbeCase{"TimelineIsAFifoWithNoReader",
                  "none",
                  {},
                  2,
                  "timeline.json is a FIFO with no reader; start its reader first",
                  false,
                  timelineIsAFifo},
        ProbeCase{
            "TimelineIsAFifoWithAReader", "none", {}, 0, "", true, timelineIsAFifoWithAReader},
        ProbeCase{"SummaryIsALinkToAFifoWithNoReader",
                  "none",
                  {},
                  2,
                  "is a FIFO with no reader; start its reader first",
                  false,
                  summaryIsALinkToAFifo},
        ProbeCase{"ScenarioIsItsOwnSummary",
                  "none",
                  {},
                  2,
                  "--scenario and --summary-json name one file",
                  false,
                  summaryIsTheScenario},
        ProbeCase{"ModuleIsItsOwnSummary",
                  "none",
                  {},
                  2,
                  "--module and --summary-json name one file",
                  false,
                  summaryIsTheModule},
        ProbeCase{"UsageErrorAfterAGoodRun",
                  "none",
                  {"--cycles", "0"},
                  2,
                  "--cycles must be 1 to",
                  false},
        ProbeCase{"UnknownOptionAfterAGoodRun",
                  "none",
                  {"--no-such-option"},
                  2,
                  "unrecognised option '--no-such-option'",
                  false},
        ProbeCase{"UnknownOptionWithTheScenarioAsItsSummary",
                  "none",
                  {"--no-such-option"},
                  2,
                  "unrecognised option '--no-such-option'",
                  false,
                  summaryIsTheScenario},
        ProbeCase{
            "MalformedNumberAfterAGoodRun", "none", {"--cycles", "many"}, 2, "--cycles", false},
        ProbeCase{"ScenarioFromStandardInput", "none", {}, 0, "", true, scenarioOnStandardInput},
        ProbeCase{"SigtermWhileReadingStandardInput",
                  "none",
                  {},
                  128 + SIGTERM,
                  "",
                  false,
                  standardInputHeldOpen,
                  SIGTERM},
        ProbeCase{"SigintWhileReadingStandardInput",
                  "none",
                  {},
                  128 + SIGINT,
                  "",
                  false,
                  standardInputHeldOpen,
                  SIGINT},
        ProbeCase{"SighupWhileWaitingForAScenarioFifo",
                  "none",
                  {},
                  128 + SIGHUP,
                  "",
                  false,
                  scenarioFifoWithoutWriter,
                  SIGHUP},
        ProbeCase{"TemporariesOfAKilledHost",
                  "none",
                  {},
                  0,
                  "",
                  true,
                  outputsOfAKilledHost,
                  0,
                  onlyTheLiveTemporaryIsLeft},
        ProbeCase{"TimelineIsALinkToAnOlderOne",
                  "none",
                  {},
                  0,
                  "",
                  true,
                  timelineIsALink,
                  0,
                  theLinkIsReplacedLikeItsTarget},
        // The worker's report, checked by the supervisor; its bounds, its
        // processes and its signals.
        ProbeCase{"ForgedSuccessThenExit",
                  kForgedSuccess.c_str(),
                  {},
                  2,
                  "the worker's report is damaged or forged (\"initModule\" confirmed during "
                  "connectModule, after 3 of 14 steps)"},
        ProbeCase{"ForgedOutcomeOfAHugeNumber",
                  R"(forge_and_hang@connectModule@outcome={"exitCode":1e300,"loaded":true,)"
                  R"("unloaded":true})",
                  {},
                  2,
                  "the worker's report is damaged or forged (an outcome of "},
        ProbeCase{"ForgedOutcomeWithAStringExitCode",
                  R"(forge_and_hang@connectModule@outcome={"exitCode":"0","loaded":true,)"
                  R"("unloaded":true})",
                  {},
                  2,
                  "the worker's report is damaged or forged (an outcome of "},
        ProbeCase{"ForgedExpectationFarPastTheScenario",
                  "forge_and_hang@connectModule@expectation=1000000 held",
                  {},
                  2,
                  "the worker's report is damaged or forged (the expectation \"1000000 held\""},
        ProbeCase{"ForgedEndOfTheScenario",
                  "forge_and_hang@stateChanged@bounded=stopModule",
                  {},
                  2,
                  "the worker's report is damaged or forged (stopModule entered with the "
                  "scenario at line 2 not run) during stateChanged in state 3"},
        ProbeCase{"ForgedUnboundedPlaceThenHang",
                  "forge_and_hang@connectModule@unbounded=the scenario",
                  {},
                  2,
                  "the worker's report is damaged or forged (the place \"the scenario\" "
                  "(unbounded) announced during connectModule)"},
        ProbeCase{"HugeLengthFieldThenExit",
                  "forge_and_exit@connectModule@header=50331648",
                  {},
                  2,
                  "the worker's report is damaged or forged (its last record is unfinished: 5 "
                  "of 50331653 bytes came) during connectModule (cycle 1); the worker ended with "
                  "status 1"},
        ProbeCase{"HangInEvaluateState",
                  "hang@evaluateState",
                  {},
                  2,
                  "evaluateState in state 3 did not return within 2000 ms (cycle 1); the worker "
                  "was stopped"},
        ProbeCase{"HangInPerformActionReportingInline",
                  "hang@performAction",
                  {"--report-inline"},
                  2,
                  "performAction in state 3 did not return within 2000 ms (cycle 1)"},
        ProbeCase{"ExecOfSleep",
                  "exec_sleep@connectModule@8",
                  {},
                  2,
                  "connectModule did not return within 2000 ms (cycle 1); the worker was stopped"},
        ProbeCase{"SocketShutDown",
                  "shutdown_socket@connectModule",
                  {},
                  2,
                  "the worker of cycle 1 lost its socket to the supervisor during connectModule"},
        ProbeCase{"EveryDescriptorClosed",
                  "close_all_fds@connectModule",
                  {},
                  2,
                  "the worker of cycle 1 lost its socket to the supervisor during connectModule"},
        ProbeCase{"ChildKeepsTheSocket",
                  "child_keeping_socket@connectModule",
                  {},
                  2,
                  "running after terminateModule (cycle 1); it was killed",
                  true,
                  nullptr,
                  0,
                  nullptr,
                  false,
                  0,
                  false,
                  "2000",
                  true},
        ProbeCase{"ChildClosesItsDescriptors",
                  "child_closing_fds@connectModule",
                  {},
                  2,
                  "running after terminateModule (cycle 1); it was killed"},
        ProbeCase{"SigtermToTheHost",
                  "signal_host@connectModule@15",
                  {},
                  2,
                  "the module sent SIGTERM to the host during connectModule (cycle 1)"},
        ProbeCase{"SigkillFromOutside",
                  "note_and_hang@connectModule",
                  {},
                  2,
                  "the worker of cycle 1 was killed by SIGKILL from outside the host during "
                  "connectModule",
                  true,
                  nullptr,
                  0,
                  nullptr,
                  false,
                  SIGKILL,
                  false,
                  "20000"},
        ProbeCase{"UsersCtrlCWithSigintUnblocked",
                  "unblock_sigint_and_hang@connectModule",
                  {},
                  130,
                  "SIGINT received; ending the run",
                  true,
                  nullptr,
                  0,
                  nullptr,
                  false,
                  SIGINT,
                  true,
                  "20000"},
        // One file named twice, however spelled; a damaged stream; a crash in a later cycle.
        ProbeCase{"OutputsNameOneFileAsDotSlash",
                  "none",
                  {},
                  2,
                  "--timeline and --summary-json name one file, ./timeline.json; give each a "
                  "file of its own",
                  false,
                  +[](RowFiles& files) {
                    files.launch.workingDirectory = files.folder;
                    files.timeline = "timeline.json";
                    files.summary = "./timeline.json";
                  }},
        ProbeCase{"OutputsNameOneFileRelativeAndAbsolute",
                  "none",
                  {},
                  2,
                  "--timeline and --summary-json name one file",
                  false,
                  +[](RowFiles& files) {
                    files.launch.workingDirectory = files.folder;
                    files.summary = files.timeline;
                    files.timeline = "timeline.json";
                  }},
        ProbeCase{"OutputsNameOneFileThroughDotDot",
                  "none",
                  {},
                  2,
                  "--timeline and --summary-json name one file",
                  false,
                  +[](RowFiles& files) {
                    files.launch.workingDirectory = files.folder;
                    files.summary = "../" +
                                    std::filesystem::path(files.folder).filename().string() +
                                    "/timeline.json";
                    files.timeline = "timeline.json";
                  }},
        ProbeCase{"OutputsNameOneFileThroughALinkedFolder",
                  "none",
                  {},
                  2,
                  "--timeline and --summary-json name one file, linked/timeline.json;",
                  false,
                  +[](RowFiles& files) {
                    files.launch.workingDirectory = files.folder;
                    std::filesystem::create_directory_symlink(".", files.folder + "/linked");
                    files.summary = "linked/timeline.json";
                    files.timeline = "timeline.json";
                  }},
        ProbeCase{"TimelineIsALinkToTheScenario",
                  "none",
                  {},
                  2,
                  "--scenario and --timeline name one file",
                  false,
                  +[](RowFiles& files) {
                    files.timeline = files.folder + "/scenario-link.json";
                    std::filesystem::create_symlink("probe.scn", files.timeline);
                  }},
        ProbeCase{"TimelineIsAHardLinkOfTheScenario",
                  "none",
                  {},
                  2,
                  "--scenario and --timeline name one file",
                  false,
                  +[](RowFiles& files) {
                    files.timeline = files.folder + "/scenario-hard-link.json";
                    std::filesystem::create_hard_link(files.scenario, files.timeline);
                  }},
        ProbeCase{"TimelineIsTheModuleAsDotSlash",
                  "none",
                  {},
                  2,
                  "--module and --timeline name one file, ./libprobe.so;",
                  false,
                  +[](RowFiles& files) {
                    files.launch.workingDirectory = files.folder;
                    files.module = files.folder + "/libprobe.so";
                    std::filesystem::copy_file(JEQ_HOST_PROBE_MODULE, files.module);
                    files.timeline = "./libprobe.so";
                  }},
        ProbeCase{"DamagedStreamThenGoesOn",
                  "forge@connectModule@header=100000000",
                  {},
                  2,
                  "the worker's report is damaged or forged (a record of 100000000 bytes, past "
                  "the "},
        ProbeCase{"CrashInTheSecondCycle",
                  "crash_from_second_cycle@startModule",
                  {"--cycles", "2"},
                  2,
                  "the module crashed with SIGSEGV during startModule (cycle 2);"}),
    probeCaseName);

}  // namespace
