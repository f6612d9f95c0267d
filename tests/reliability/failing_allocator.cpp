/*
 * Each operator new form ends in one of two throwing helpers, which consult the thread's plan
 * first and turn an injected failure or a real null into std::bad_alloc. The nothrow forms catch
 * that exception and answer nullptr, so the counting stays in one place. A caller arms the plan
 * with failAt(), then opens a scope; the count and result outlast the scope and can be read after
 * it closes. Memory from both helpers suits std::free, so every delete form ends there.
 */
#include "failing_allocator.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace jeq::reliability {

namespace {

// Constant-initialised, so that operator new may touch them on any thread at
// any time, even during thread start-up.
thread_local bool tCounting = false;
thread_local long tCount = 0;
// The count is at least 1 when compared with this, so 0 matches no allocation.
thread_local long tFailAt = 0;
thread_local bool tInjected = false;

// Whether the allocation about to be made must fail.
bool failThisAllocation() {
  if (!tCounting) {
    return false;
  }
  ++tCount;
  // Equality makes the failure a single one: with tFailAt 3, allocations 1 and 2 pass, 3 fails and
  // 4 passes again, so handling the failure may itself allocate.
  if (tCount != tFailAt) {
    return false;
  }
  tInjected = true;
  return true;
}

// malloc(0) may answer null, which the caller would take for exhausted memory, hence the one-byte
// minimum.
void* allocate(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  const auto align = static_cast<std::size_t>(alignment);
  void* memory = nullptr;
  // posix_memalign rejects alignments below sizeof(void*): with 8-byte pointers, 4 is raised to 8
  // while 64 stays.
  if (posix_memalign(&memory, align < sizeof(void*) ? sizeof(void*) : align,
                     size == 0 ? 1 : size) != 0) {
    return nullptr;
  }
  return memory;
}

void* allocateOrThrow(std::size_t size) {
  // An injected failure skips the allocator, so nothing needs freeing before the throw.
  void* memory = failThisAllocation() ? nullptr : allocate(size);
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  return memory;
}

void* allocateAlignedOrThrow(std::size_t size, std::align_val_t alignment) {
  void* memory = failThisAllocation() ? nullptr : allocateAligned(size, alignment);
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  return memory;
}

}  // namespace

void AllocationFaults::failAt(long n) {
  tFailAt = n;
  tCount = 0;
  tInjected = false;
}

long AllocationFaults::counted() { return tCount; }

bool AllocationFaults::injected() { return tInjected; }

AllocationFaultScope::AllocationFaultScope() { tCounting = true; }

// A plain flag, not a depth: the end of an inner scope would also stop the outer one's counting.
AllocationFaultScope::~AllocationFaultScope() { tCounting = false; }

}  // namespace jeq::reliability

using jeq::reliability::allocateAlignedOrThrow;
using jeq::reliability::allocateOrThrow;

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocateAlignedOrThrow(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocateAlignedOrThrow(size, alignment);
}

void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  try {
    // An exception leaving this noexcept function would end the program through std::terminate.
    return allocateOrThrow(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void* operator new(std::size_t size, std::align_val_t alignment,
                   const std::nothrow_t& /*tag*/) noexcept {
  try {
    return allocateAlignedOrThrow(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t& tag) noexcept {
  return operator new(size, alignment, tag);
}

// Touches no counter, so memory may be freed outside the scope or thread that allocated it.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t /*size*/) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t /*size*/) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t /*alignment*/) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t /*alignment*/) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t /*size*/, std::align_val_t /*alignment*/) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t /*size*/,
                       std::align_val_t /*alignment*/) noexcept {
  std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t& /*tag*/) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t& /*tag*/) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t /*alignment*/,
                     const std::nothrow_t& /*tag*/) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::align_val_t /*alignment*/,
                       const std::nothrow_t& /*tag*/) noexcept {
  std::free(memory);
}
