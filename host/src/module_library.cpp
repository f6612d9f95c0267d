#include "module_library.h"

#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>
#include <utility>

namespace jeq::host {
namespace {

// The loader's text for its last failure. dlerror's state is per thread, and
// only the lifecycle thread loads libraries.
std::string loaderText() {
  const char* text = dlerror();  // NOLINT(concurrency-mt-unsafe): lifecycle thread only
  return text != nullptr ? text : "unknown loader error";
}

}  // namespace

std::string defaultModulePath() {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path() / JEQ_HOST_MODULE_RELATIVE_PATH).lexically_normal().string();
}

ModuleLibrary::ModuleLibrary(std::string path)
    : path_(std::move(path)), handle_(dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) {
    throw std::runtime_error(loaderText());
  }
}

qel::iface::kul2::GetKul2ModuleFunction ModuleLibrary::entryPoint() const {
  dlerror();  // NOLINT(concurrency-mt-unsafe): lifecycle thread only
  void* symbol = dlsym(handle_, qel::iface::kul2::kGetKul2ModuleSymbol);
  if (symbol == nullptr) {
    throw std::runtime_error(loaderText());
  }
  return reinterpret_cast<qel::iface::kul2::GetKul2ModuleFunction>(symbol);
}

void ModuleLibrary::unload() {
  // Cleared before dlclose, so a second call does nothing, even after a failure.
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
  // A successful RTLD_NOLOAD open adds a reference; kept, it would itself pin the library.
  dlclose(handle);
  return true;
}

}  // namespace jeq::host
