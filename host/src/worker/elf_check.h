// A look at a module library's ELF headers before the system loader maps it,
// so that a library for another CPU or a truncated copy is refused with its
// reason rather than crashing the loader.
//
// Reads only the ELF header and the program headers, whatever the file's
// size, and keeps nothing.
#ifndef JEQ_HOST_WORKER_ELF_CHECK_H
#define JEQ_HOST_WORKER_ELF_CHECK_H

#include <string>

#include "common/error.h"

namespace jeq::host {

// Nothing when the file at `path` is a regular file, an ELF shared object
// of this program's class (32 or 64 bits), byte order and machine, whose
// program headers and segments all lie inside the file; otherwise what is
// wrong with it, e.g. "does not exist", "is a directory, not a module
// library", "is built for AArch64; this host runs x86-64".
[[nodiscard]] MaybeError elfProblem(const std::string& path);

// The name of ELF machine `machine` as messages show it, e.g. "AArch64".
std::string elfMachineName(unsigned machine);

}  // namespace jeq::host

#endif  // JEQ_HOST_WORKER_ELF_CHECK_H
