// The allocation hook: replacements of every form of the global allocation
// functions, over malloc and posix_memalign, with two policies. Counting
// (jeq/bench/alloc_counter.h) sees every allocation of the process while it
// is on; failing (jeq/reliability/allocation_faults.h) fails the armed
// allocation of a thread inside its AllocationFaultScope. A failed
// allocation is never counted.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "jeq/bench/alloc_counter.h"
#include "jeq/reliability/allocation_faults.h"

namespace jeq::bench {
namespace {

// All of these are trivially constructed, so that allocations made during
// static initialisation, before this file's initialisers run, see them.
std::atomic<bool> gCounting{false};
std::atomic<std::size_t> gAllocations{0};
std::atomic<std::size_t> gBytes{0};
std::atomic<std::size_t> gLogged{0};
std::array<AllocationRecord, kLogCapacity> gLog;

thread_local AllocationSite tSite = AllocationSite::kOther;

// The counting policy: notes an allocation of `size` bytes that succeeded.
void noteAllocation(std::size_t size) {
  if (!gCounting.load(std::memory_order_relaxed)) {
    return;
  }
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  gBytes.fetch_add(size, std::memory_order_relaxed);
  const std::size_t slot = gLogged.fetch_add(1, std::memory_order_relaxed);
  if (slot < gLog.size()) {
    gLog[slot] = AllocationRecord{tSite, size};
  }
}

}  // namespace

void startCounting() {
  gCounting.store(false, std::memory_order_relaxed);
  gAllocations.store(0, std::memory_order_relaxed);
  gBytes.store(0, std::memory_order_relaxed);
  gLogged.store(0, std::memory_order_relaxed);
  gCounting.store(true, std::memory_order_release);
}

void stopCounting() { gCounting.store(false, std::memory_order_release); }

bool counting() { return gCounting.load(std::memory_order_acquire); }

std::size_t countedAllocations() { return gAllocations.load(std::memory_order_relaxed); }

std::size_t countedBytes() { return gBytes.load(std::memory_order_relaxed); }

std::vector<AllocationRecord> allocationLog() {
  const std::size_t logged = gLogged.load(std::memory_order_relaxed);
  const std::size_t kept = logged < gLog.size() ? logged : gLog.size();
  return {gLog.begin(), gLog.begin() + static_cast<std::ptrdiff_t>(kept)};
}

SiteScope::SiteScope(AllocationSite site) : previous_(tSite) { tSite = site; }

SiteScope::~SiteScope() { tSite = previous_; }

}  // namespace jeq::bench

namespace jeq::reliability {
namespace {

// Constant-initialised, so that operator new may touch them on any thread at
// any time, even during thread start-up.
thread_local bool tInFaultScope = false;
thread_local long tCount = 0;
thread_local long tFailAt = 0;
thread_local bool tInjected = false;

// The failing policy: whether the allocation about to be made must fail.
bool failThisAllocation() {
  if (!tInFaultScope) {
    return false;
  }
  ++tCount;
  if (tCount != tFailAt) {
    return false;
  }
  tInjected = true;
  return true;
}

}  // namespace

void AllocationFaults::failAt(long n) {
  tFailAt = n;
  tCount = 0;
  tInjected = false;
}

long AllocationFaults::counted() { return tCount; }

bool AllocationFaults::injected() { return tInjected; }

AllocationFaultScope::AllocationFaultScope() { tInFaultScope = true; }

AllocationFaultScope::~AllocationFaultScope() { tInFaultScope = false; }

}  // namespace jeq::reliability

namespace {

// `size` bytes aligned to `alignment`, or nullptr.
void* obtain(std::size_t size, std::size_t alignment) {
  const std::size_t bytes = size == 0 ? 1 : size;
  if (alignment <= alignof(std::max_align_t)) {
    return std::malloc(bytes);
  }
  void* memory = nullptr;
  return posix_memalign(&memory, alignment, bytes) == 0 ? memory : nullptr;
}

// Both policies around one allocation: an injected failure throws at once;
// memory that really ran out goes to the new-handler until it succeeds or
// there is none.
void* allocate(std::size_t size, std::size_t alignment = alignof(std::max_align_t)) {
  if (jeq::reliability::failThisAllocation()) {
    throw std::bad_alloc();
  }
  for (;;) {
    if (void* memory = obtain(size, alignment)) {
      jeq::bench::noteAllocation(size);
      return memory;
    }
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      throw std::bad_alloc();
    }
    handler();
  }
}

void* allocate(std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}

// The nothrow forms: nullptr where the throwing form throws.
template <typename... Alignment>
void* allocateOrNull(std::size_t size, Alignment... alignment) noexcept {
  try {
    return allocate(size, alignment...);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate(size, alignment);
}
void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  return allocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  return allocateOrNull(size);
}
void* operator new(std::size_t size, std::align_val_t alignment,
                   const std::nothrow_t& /*tag*/) noexcept {
  return allocateOrNull(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t& /*tag*/) noexcept {
  return allocateOrNull(size, alignment);
}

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
