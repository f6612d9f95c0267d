// ModuleLibrary: a module library loaded with dlopen(RTLD_NOW).
//
// Unloading is a decision, not a side effect: the destructor leaves the
// library loaded, and only unload() calls dlclose. The host unloads only
// after it has made sure that no code of the library can still run.
//
// Thread safety: none; owned and used by the lifecycle thread.
#ifndef JEQ_HOST_WORKER_MODULE_LIBRARY_H
#define JEQ_HOST_WORKER_MODULE_LIBRARY_H

#include <string>

#include "qel/iface/kul2/Kul2Entry.h"

namespace jeq::host {

// The module library this program loads when none is named: the one in the
// build tree (the running executable's folder joined with the path from the
// host's output folder to the module's, fixed when the build was
// configured) when that file exists, else the installed one (the path from
// the installed program to the installed module).
std::string defaultModulePath();

// The choice defaultModulePath() makes, for a program in `programDir`:
// `programDir`/`buildRelative` if that file exists, else
// `programDir`/`installRelative`; normalised.
std::string pickModulePath(const std::string& programDir, const std::string& buildRelative,
                           const std::string& installRelative);

class ModuleLibrary {
 public:
  // Loads `path`, a path even when it holds no slash: a relative path is
  // taken from the working directory, never searched for. Before the loader
  // maps it, its ELF headers are checked (see elfProblem). Throws
  // std::runtime_error with the reason, or carrying the loader's text.
  explicit ModuleLibrary(const std::string& path);
  ModuleLibrary(const ModuleLibrary&) = delete;
  ModuleLibrary& operator=(const ModuleLibrary&) = delete;
  // Leaves the library loaded unless unload() was called.
  ~ModuleLibrary() = default;

  // Resolves the entry point. Throws std::runtime_error carrying the
  // loader's text when the symbol is missing.
  [[nodiscard]] qel::iface::kul2::GetKul2ModuleFunction entryPoint() const;

  // Unloads the library. Throws std::runtime_error carrying the loader's
  // text when dlclose fails.
  void unload();

  // Whether the loader still has the library mapped (after unload(), when
  // something else pins it).
  [[nodiscard]] bool stillMapped() const;

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  const std::string path_;
  // The dlopen handle; null once unloaded.
  void* handle_;
};

}  // namespace jeq::host

#endif  // JEQ_HOST_WORKER_MODULE_LIBRARY_H
