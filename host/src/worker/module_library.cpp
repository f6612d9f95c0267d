/*
 * Finds a module library, checks its ELF headers before the loader sees it, and resolves its entry
 * point. The constructor makes the path absolute first, and the check, the load and stillMapped()
 * then use that same path, so a later change of working directory does not matter. Failures of the
 * loader become exceptions carrying its text.
 */
#include "worker/module_library.h"

#include <dlfcn.h>
#include <link.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/text.h"
#include "worker/elf_check.h"

namespace jeq::host {
namespace {

// The loader's text for its last failure. dlerror's state is per thread, and
// only the lifecycle thread loads libraries.
std::string loaderText() {
  // dlerror() also clears the error it returns, so the text has to be fetched once and kept.
  const char* text = dlerror();  // NOLINT(concurrency-mt-unsafe): lifecycle thread only
  return text != nullptr ? text : "unknown loader error";
}

// `path` made absolute against the working directory.
std::string absolute(const std::string& path) {
  std::error_code failed;
  const std::filesystem::path made = std::filesystem::absolute(path, failed);
  // If the working directory cannot be read, the path stays as given and the later check or load
  // reports the trouble.
  return failed ? path : made.lexically_normal().string();
}

// `path` as messages show it: the absolute path, and where it came from.
std::string shown(const std::string& given, const std::string& path) {
  if (given == path) {
    return printable(path, std::string::npos);
  }
  return printable(path, std::string::npos) + " (" + printable(given, std::string::npos) +
         " from the working directory)";
}

void* openChecked(const std::string& given, const std::string& path) {
  if (const MaybeError problem = elfProblem(path)) {
    throw std::runtime_error(shown(given, path) + " " + problem->message());
  }
  // RTLD_NOW makes an unresolved function fail here and not at its first call; RTLD_LOCAL keeps
  // the module's symbols from resolving those of libraries loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    throw std::runtime_error(loaderText());
  }
  return handle;
}

}  // namespace

std::string pickModulePath(const std::string& programDir, const std::string& buildRelative,
                           const std::string& installRelative) {
  const std::filesystem::path dir(programDir);
  std::error_code failed;
  const std::filesystem::path built = dir / buildRelative;
  // An error while looking counts as absent. The installed path is returned without a look, so a
  // missing file shows up when it is loaded.
  if (std::filesystem::exists(built, failed)) {
    return built.lexically_normal().string();
  }
  return (dir / installRelative).lexically_normal().string();
}

std::string defaultModulePath() {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return pickModulePath(self.parent_path().string(), JEQ_HOST_MODULE_RELATIVE_PATH,
                        JEQ_HOST_MODULE_INSTALL_RELATIVE_PATH);
}

// path_ is declared before handle_ and so initialised first; openChecked() depends on that order.
ModuleLibrary::ModuleLibrary(const std::string& path)
    : path_(absolute(path)), handle_(openChecked(path, path_)) {}

qel::iface::kul2::GetKul2ModuleFunction ModuleLibrary::entryPoint() const {
  // Drops an older error, so that loaderText() below speaks of this lookup.
  dlerror();  // NOLINT(concurrency-mt-unsafe): lifecycle thread only
  void* symbol = dlsym(handle_, qel::iface::kul2::kGetKul2ModuleSymbol);
  if (symbol == nullptr) {
    throw std::runtime_error(loaderText());
  }
  Dl_info info{};
  void* found = nullptr;
  if (dladdr1(symbol, &info, &found, RTLD_DL_SYMENT) != 0 && found != nullptr) {
    // The low four bits of st_info hold the symbol's type, the high four its binding: 0x12 is a
    // global function, as 0x12 & 0xF is 2, STT_FUNC. Without a symbol entry the check is passed
    // over.
    const unsigned type = static_cast<const ElfW(Sym)*>(found)->st_info & 0xFU;
    if (type != STT_FUNC && type != STT_GNU_IFUNC) {
      throw std::runtime_error(printable(path_, std::string::npos) + " exports " +
                               qel::iface::kul2::kGetKul2ModuleSymbol +
                               " as data, not as a function; declare it as Kul2Entry.h does");
    }
  }
  return reinterpret_cast<qel::iface::kul2::GetKul2ModuleFunction>(symbol);
}

void ModuleLibrary::unload() {
  // Nulled before dlclose, so a second unload() does nothing, even after a failed one.
  void* handle = std::exchange(handle_, nullptr);
  if (handle != nullptr && dlclose(handle) != 0) {
    throw std::runtime_error(loaderText());
  }
}

bool ModuleLibrary::stillMapped() const {
  void* handle = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    return false;
  }
  // RTLD_NOLOAD loads nothing, but a handle it returns adds a reference; unless that is given
  // back, this query would itself pin the library.
  dlclose(handle);
  return true;
}

}  // namespace jeq::host
