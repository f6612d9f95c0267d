// Counting replacements of the global allocation functions. See
// alloc_counter.h.
#include "jeq/bench/alloc_counter.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

namespace jeq::bench {
namespace {

// All of these are trivially constructed, so that allocations made during
// static initialisation, before this file's initialisers run, see them.
std::atomic<bool> gCounting{false};
std::atomic<std::size_t> gAllocations{0};
std::atomic<std::size_t> gBytes{0};
// Slots handed out, not records kept: it goes on rising once gLog is full, so readers clamp it to
// the array's size.
std::atomic<std::size_t> gLogged{0};
std::array<AllocationRecord, kLogCapacity> gLog;

thread_local AllocationSite tSite = AllocationSite::kOther;

// Runs inside operator new, so it must not allocate, which would re-enter it; hence the fixed
// array for the log. `size` is what was asked for, before rounding.
void note(std::size_t size) {
  if (!gCounting.load(std::memory_order_relaxed)) {
    return;
  }
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  gBytes.fetch_add(size, std::memory_order_relaxed);
  // Each caller gets its own slot, so threads don't write the same record; a slot beyond the array
  // is dropped, though the totals include it.
  const std::size_t slot = gLogged.fetch_add(1, std::memory_order_relaxed);
  if (slot < gLog.size()) {
    gLog[slot] = AllocationRecord{tSite, size};
  }
}

void* allocate(std::size_t size) {
  // malloc(0) may return null, which the loop would take for exhaustion; a zero request therefore
  // takes one byte but is noted as 0.
  const std::size_t bytes = size == 0 ? 1 : size;
  for (;;) {
    if (void* memory = std::malloc(bytes)) {
      note(size);
      return memory;
    }
    // A handler is expected to free memory, throw or end the program; if it merely returns, malloc
    // is tried again, without limit.
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      throw std::bad_alloc();
    }
    handler();
  }
}

// Same loop as allocate, with the size rounded up: 20 bytes at alignment 16 become (20 + 15) / 16
// * 16 = 32, and 0 bytes become 16.
void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t bytes = ((size == 0 ? 1 : size) + align - 1) / align * align;
  for (;;) {
    if (void* memory = std::aligned_alloc(align, bytes)) {
      note(size);
      return memory;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      throw std::bad_alloc();
    }
    handler();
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

// Copying the log allocates through operator new, so call this after stopCounting or the copy is
// counted too. The records are plain data: threads that write them must have finished first.
std::vector<AllocationRecord> allocationLog() {
  const std::size_t logged = gLogged.load(std::memory_order_relaxed);
  const std::size_t kept = logged < gLog.size() ? logged : gLog.size();
  return {gLog.begin(), gLog.begin() + static_cast<std::ptrdiff_t>(kept)};
}

// tSite is per thread, so a scope labels only its own thread's allocations; saving the previous
// label lets scopes nest, ended in reverse order.
SiteScope::SiteScope(AllocationSite site) : previous_(tSite) { tSite = site; }

SiteScope::~SiteScope() { tSite = previous_; }

}  // namespace jeq::bench

void* operator new(std::size_t size) { return jeq::bench::allocate(size); }

void* operator new[](std::size_t size) { return jeq::bench::allocate(size); }

// Only bad_alloc becomes null; anything else a new-handler throws meets noexcept and ends the
// program.
void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  try {
    return jeq::bench::allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* operator new[](std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  try {
    return jeq::bench::allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* operator new(std::size_t size, std::align_val_t alignment) {
  return jeq::bench::allocateAligned(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment) {
  return jeq::bench::allocateAligned(size, alignment);
}

// Blocks from malloc and aligned_alloc both go back through free, so one body serves every form.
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
