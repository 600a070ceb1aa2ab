#include "support/counting_allocator.h"

#include <gtest/gtest.h>

namespace tavrin_test {

CountingAllocator::~CountingAllocator() {
  // A buffer still out here was never given back by the code under test:
  // a leak that deleting it here would otherwise hide from the sanitizers.
  if (!m_out.empty()) {
    ADD_FAILURE() << m_out.size() << " buffer(s) of the counting allocator never freed";
  }
  for (unsigned char* buffer : m_out) {
    delete[] buffer;
  }
}

unsigned char* CountingAllocator::alloc(unsigned int size) {
  unsigned char* buffer = new unsigned char[size == 0 ? 1 : size];
  std::lock_guard<std::mutex> lock(m_mutex);
  m_out.insert(buffer);
  ++m_allocs;
  return buffer;
}

void CountingAllocator::free(unsigned char* buffer) {
  if (buffer == nullptr) {
    ++m_nullFrees;
    return;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_out.erase(buffer) == 0) {
    ++m_badFrees;
    return;
  }
  ++m_frees;
  delete[] buffer;
}

std::size_t CountingAllocator::outstanding() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_out.size();
}

} // namespace tavrin_test
