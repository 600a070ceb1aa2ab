#include <atomic>
#include <cstdint>
#include <new>

#include "tavrin/buffer/i_holder.h"

namespace Tavrin {

IHolder::~IHolder() = default;

} // namespace Tavrin

namespace {

// The holder CreateHolder makes. Outside the namespace Tavrin and not part of
// the public headers: clients only ever see it as an IHolder.
class Holder : public Tavrin::IHolder {
public:
  Holder(unsigned char* data, Tavrin::IAllocator* allocator)
      : m_data(data), m_allocator(allocator), m_refCount(0) {}

  // Gives the data back when there is an allocator to give it to.
  ~Holder() override {
    if (m_allocator != nullptr) {
      m_allocator->free(m_data);
    }
  }

  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  unsigned int addRef() override { return m_refCount.fetch_add(1, std::memory_order_relaxed); }

  // Acquire-release: the thread that sees 0 (and deletes the holder) sees
  // every write other threads made before dropping their references.
  int release() override { return m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1 ? 0 : 1; }

  unsigned char* getData() override { return m_data; }
  Tavrin::IAllocator* getAllocator() override { return m_allocator; }

private:
  unsigned char* m_data;
  Tavrin::IAllocator* m_allocator;
  std::atomic<std::uint32_t> m_refCount;
};

} // namespace

Tavrin::IHolder* CreateHolder(unsigned char* data, Tavrin::IAllocator* allocator) {
  return new (std::nothrow) Holder(data, allocator);
}
