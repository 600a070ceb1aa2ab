// An IAllocator over the heap that counts and checks what passes through it:
// every free must name a buffer it handed out and not yet took back.
#ifndef TAVRIN_TESTS_SUPPORT_COUNTING_ALLOCATOR_H
#define TAVRIN_TESTS_SUPPORT_COUNTING_ALLOCATOR_H

#include <atomic>
#include <mutex>
#include <set>

#include "tavrin/buffer/i_allocator.h"

namespace tavrin_test {

// Thread-safe. Buffers still out at destruction fail the running test (then
// are deleted); outstanding() counts them until then.
class CountingAllocator : public Tavrin::IAllocator {
public:
  CountingAllocator() = default;
  ~CountingAllocator() override;
  CountingAllocator(const CountingAllocator&) = delete;
  CountingAllocator& operator=(const CountingAllocator&) = delete;

  unsigned char* alloc(unsigned int size) override;
  // Null is counted in nullFrees() only; a pointer not out is counted in
  // badFrees() and left alone.
  void free(unsigned char* buffer) override;

  int allocs() const { return m_allocs.load(); }
  int frees() const { return m_frees.load(); }
  int badFrees() const { return m_badFrees.load(); }
  int nullFrees() const { return m_nullFrees.load(); }
  std::size_t outstanding() const;

private:
  mutable std::mutex m_mutex;
  std::set<unsigned char*> m_out;
  std::atomic<int> m_allocs{0};
  std::atomic<int> m_frees{0};
  std::atomic<int> m_badFrees{0};
  std::atomic<int> m_nullFrees{0};
};

} // namespace tavrin_test

#endif
