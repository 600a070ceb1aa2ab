#include "tavrin/buffer/buffer_mgr.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <sstream>
#include <string>

#include "platform/platform.h"
#include "tavrin/common/log.h"
#include "tavrin/common/tsd.h"

namespace Tavrin {

namespace {

constexpr unsigned kMaxBuffersPerSlab = 2048;
// Behind each slab's block: its free stack, one pointer per buffer.
constexpr std::size_t kFreeStackRoom = kMaxBuffersPerSlab * sizeof(unsigned char*);
constexpr std::size_t kLargeStride =
    std::size_t(BufferMgr::kLargeDataSize) + BufferMgr::kHeaderRoom + kFreeStackRoom;
constexpr std::size_t kSmallStride =
    std::size_t(BufferMgr::kSmallDataSize) + BufferMgr::kHeaderRoom + kFreeStackRoom;
constexpr unsigned kLargeClassMin = 4096;

// The bucket index of a request: its size rounded up to a power of two, 32
// bytes at least. REQUIRES: size < kMaxRequest.
unsigned bucketIndexOf(unsigned size) {
  if (size <= BufferMgr::kSmallestClass) {
    return 0;
  }
  const unsigned log2Ceil = 32u - static_cast<unsigned>(__builtin_clz(size - 1));
  return log2Ceil - 5;
}

} // namespace

// One block cut into equal buffers. It lies on exactly one list at a time:
// a central list, a bucket's in-use or full list, or a holder's parked list.
// Everything but m_bucket is guarded by the lock of the holder whose bucket
// the slab serves (or by the central list's lock while it lies there).
class BufferMgr::Slab : public ListHead {
public:
  Slab() = default;

  void init(unsigned char* block, std::uint32_t dataSize) {
    m_data = block;
    m_freeStack = reinterpret_cast<unsigned char**>(block + dataSize + kHeaderRoom);
    m_dataSize = dataSize;
  }

  // Forgets the previous format. REQUIRES: the slab is wholly free or fresh.
  void format(std::uint32_t bufferSize) {
    if (bufferSize == 0) {
      return;
    }
    const std::uint32_t n = m_dataSize / bufferSize;
    m_bufferSize = bufferSize;
    m_cacheCapacity = n;
    m_capacity = n;
    m_available = 0;
    m_carved = 0;
    m_end = m_data + std::size_t(n) * kHeaderSize + m_dataSize;
  }

  bool full() const { return m_carved == m_capacity && m_available == 0; }
  bool whollyFree() const { return m_available == m_carved; }

  // A buffer, last returned first; null when the slab has none left.
  unsigned char* take() {
    unsigned char* buffer;
    if (m_available != 0) {
      buffer = m_freeStack[--m_available];
    } else {
      if (m_carved * m_bufferSize >= m_dataSize) {
        return nullptr;
      }
      unsigned char* header = m_data + std::size_t(m_bufferSize + kHeaderSize) * m_carved;
      Slab* self = this;
      std::memcpy(header, &self, sizeof self);
      ++m_carved;
      buffer = header + kHeaderSize;
    }
    setOut(numberOf(buffer), true);
    return buffer;
  }

  // The buffer number of an address inside the current format, or -1 when
  // the address is not the start of a carved buffer.
  long numberOfCarved(const unsigned char* buffer) const {
    if (m_bufferSize == 0 || buffer < m_data + kHeaderSize) {
      return -1;
    }
    const std::size_t offset = static_cast<std::size_t>(buffer - m_data) - kHeaderSize;
    const std::size_t stride = std::size_t(m_bufferSize) + kHeaderSize;
    if (offset % stride != 0 || offset / stride >= m_carved) {
      return -1;
    }
    return static_cast<long>(offset / stride);
  }

  bool isOut(unsigned number) const { return (m_out[number / 64] >> (number % 64)) & 1u; }
  void setOut(unsigned number, bool out) {
    const std::uint64_t bit = std::uint64_t(1) << (number % 64);
    if (out) {
      m_out[number / 64] |= bit;
    } else {
      m_out[number / 64] &= ~bit;
    }
  }

  // REQUIRES: number < carved count and the buffer is out.
  void giveBack(unsigned number, unsigned char* buffer) {
    setOut(number, false);
    m_freeStack[m_available++] = buffer;
  }

  unsigned numberOf(const unsigned char* buffer) const {
    return static_cast<unsigned>(static_cast<std::size_t>(buffer - m_data - kHeaderSize) /
                                 (std::size_t(m_bufferSize) + kHeaderSize));
  }

  unsigned char* m_data = nullptr; // data size + kHeaderRoom bytes
  unsigned char* m_end = nullptr;
  unsigned char** m_freeStack = nullptr; // kMaxBuffersPerSlab entries
  // Read without the lock by free (to find which lock to take); null while
  // the slab lies on a central list or moves between holders.
  std::atomic<Bucket*> m_bucket{nullptr};
  std::uint32_t m_carved = 0;
  std::uint32_t m_cacheCapacity = 0;
  std::uint32_t m_available = 0;
  std::uint32_t m_bufferSize = 0;
  std::uint32_t m_capacity = 0;
  std::uint32_t m_dataSize = 0;
  // Bit k set while buffer k is handed out: a second free of it is refused.
  std::uint64_t m_out[kMaxBuffersPerSlab / 64] = {};
};

// One size class of one holder.
class BufferMgr::Bucket {
public:
  Bucket() = default;
  virtual ~Bucket() = default; // the slabs belong to the manager's table
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  bool large() const { return m_size >= kLargeClassMin; }

  ListHead m_inUse; // slabs with a buffer left to give
  ListHead m_full;
  std::uint32_t m_size = 0;
  BucketHolder* m_holder = nullptr;
  std::uint32_t m_index = 0;
};

// One thread's working set: a bucket per class and the slabs parked on it.
// The lock guards everything here, the buckets' lists and the slabs on them.
class alignas(64) BufferMgr::BucketHolder : public ListHead {
public:
  explicit BucketHolder(std::uint32_t index) : m_index(index) {
    std::uint32_t size = kSmallestClass;
    for (std::uint32_t i = 0; i < kBucketCount; ++i, size <<= 1) {
      m_buckets[i].m_size = size;
      m_buckets[i].m_holder = this;
      m_buckets[i].m_index = i;
    }
  }

  std::uint32_t m_inUseMask = 0;
  // Set by any free of one of its buffers: the thread keeping this holder
  // claims again at its next alloc.
  std::atomic<bool> m_released{true};
  Bucket m_buckets[kBucketCount];
  const std::uint32_t m_bucketCount = kBucketCount;
  const std::uint32_t m_smallBucketCount = kSmallBucketCount;
  SpinLock m_lock;
  ListHead m_empty;      // parked large slabs
  ListHead m_emptySmall; // parked small slabs
  const std::uint32_t m_index;

  ListHead& parked(bool large) { return large ? m_empty : m_emptySmall; }
};

std::atomic<BufferMgr*> BufferMgr::m_instance{nullptr};

BufferMgr* BufferMgr::instance() {
  BufferMgr* manager = m_instance.load(std::memory_order_acquire);
  if (manager != nullptr) {
    return manager;
  }
  MutexLock lock(m_singletonMutex);
  manager = m_instance.load(std::memory_order_relaxed);
  if (manager == nullptr) {
    manager = new BufferMgr();
    m_instance.store(manager, std::memory_order_release);
  }
  return manager;
}

void BufferMgr::destroy() {
  BufferMgr* manager;
  {
    MutexLock lock(m_singletonMutex);
    manager = m_instance.exchange(nullptr, std::memory_order_acq_rel);
  }
  // Outside the mutex: the destructor waits for the monitoring thread, which
  // takes the mutex to evaluate the frame rates.
  delete manager;
}

BufferMgr& theBufferMgr() { return *BufferMgr::instance(); }

BufferMgr::BufferMgr()
    : AprThread(POLICY_NONE, PRIO_INHERIT), m_stopFlag(false),
      m_monitoringPeriod(kMonitoringPeriod), m_wake(true), m_holderKey(0), m_haveHolderKey(false),
      m_freeHolders(), m_holderTable(), m_slabs(nullptr), m_largeSlabCount(0), m_smallSlabCount(0),
      m_largeRegion(nullptr), m_smallRegion(nullptr) {
  std::cout << "Fill memory pool: each slab " << (kLargeDataSize >> 20) << "M" << std::endl;
  std::cout << "Fill small memory pool: each slab " << ((kSmallDataSize + kHeaderRoom) >> 10) << "K"
            << std::endl;
  reserveSlabs();

  unsigned built = 0;
  for (std::uint32_t i = 0; i < kHolderCount; ++i) {
    BucketHolder* holder = new (std::nothrow) BucketHolder(i);
    m_holderTable[i] = holder;
    if (holder != nullptr) {
      m_holderList.push_back(holder);
      m_freeHolders[i / 32] |= 1u << (i % 32);
      ++built;
    }
  }
  if (built < kHolderCount) {
    log_warnx("BufferMgr: out of memory for bucket holders; %u of %u built\n", built, kHolderCount);
  }
  if (tsd_key_create(&m_holderKey, nullptr) == 0) {
    m_haveHolderKey = true;
  } else {
    log_warnx("BufferMgr: no thread-specific storage key left; alloc gives null\n");
  }
}

// Reserves the slabs of each kind in one region, fewer (halving the count)
// when the address space refuses all of them.
void BufferMgr::reserveSlabs() {
  auto reserve = [](unsigned wanted, std::size_t stride, const char* kind, unsigned* got) {
    for (unsigned count = wanted; count > 0; count /= 2) {
      void* region = platform::reserveMemory(stride * count);
      if (region != nullptr) {
        *got = count;
        return static_cast<unsigned char*>(region);
      }
      log_warnx("BufferMgr: cannot reserve %u %s slabs (%zu bytes)\n", count, kind, stride * count);
    }
    *got = 0;
    return static_cast<unsigned char*>(nullptr);
  };
  m_largeRegion = reserve(kLargeSlabCount, kLargeStride, "large", &m_largeSlabCount);
  m_smallRegion = reserve(kSmallSlabCount, kSmallStride, "small", &m_smallSlabCount);
  const unsigned total = m_largeSlabCount + m_smallSlabCount;
  m_slabs = total == 0 ? nullptr : new (std::nothrow) Slab[total];
  if (m_slabs == nullptr) {
    if (total != 0) {
      log_warnx("BufferMgr: out of memory for %u slab records; no buffers to give\n", total);
    }
    platform::releaseMemory(m_largeRegion, kLargeStride * m_largeSlabCount);
    platform::releaseMemory(m_smallRegion, kSmallStride * m_smallSlabCount);
    m_largeRegion = m_smallRegion = nullptr;
    m_largeSlabCount = m_smallSlabCount = 0;
    return;
  }
  for (unsigned i = 0; i < m_largeSlabCount; ++i) {
    m_slabs[i].init(m_largeRegion + kLargeStride * i, kLargeDataSize);
    m_poolList.push_back(&m_slabs[i]);
  }
  for (unsigned i = 0; i < m_smallSlabCount; ++i) {
    Slab& slab = m_slabs[m_largeSlabCount + i];
    slab.init(m_smallRegion + kSmallStride * i, kSmallDataSize);
    m_smallList.push_back(&slab);
  }
}

BufferMgr::~BufferMgr() {
  stop();
  wait();
  for (BucketHolder*& holder : m_holderTable) {
    delete holder;
    holder = nullptr;
  }
  delete[] m_slabs;
  platform::releaseMemory(m_largeRegion, kLargeStride * m_largeSlabCount);
  platform::releaseMemory(m_smallRegion, kSmallStride * m_smallSlabCount);
  if (m_haveHolderKey) {
    tsd_key_delete(m_holderKey);
  }
}

BufferMgr::BucketHolder* BufferMgr::holderOfThread() {
  if (!m_haveHolderKey) {
    return nullptr;
  }
  BucketHolder* previous = static_cast<BucketHolder*>(tsd_getspecific(m_holderKey));
  if (previous != nullptr && !previous->m_released.load(std::memory_order_acquire)) {
    return previous;
  }
  int claimed = -1;
  {
    SpinLockHolder guard(m_holderBitmapLock);
    for (unsigned word = 0; word < kHolderCount / 32; ++word) {
      if (m_freeHolders[word] != 0) {
        const unsigned bit = static_cast<unsigned>(__builtin_ctz(m_freeHolders[word]));
        m_freeHolders[word] &= ~(1u << bit);
        claimed = static_cast<int>(word * 32 + bit);
        break;
      }
    }
  }
  if (claimed < 0) {
    dumpBufferList();
    if (previous == nullptr) {
      log_warnx("BufferMgr: no bucket holder is free for this thread; alloc gives null\n");
    }
    return previous;
  }
  BucketHolder* holder = m_holderTable[claimed];
  tsd_setspecific(m_holderKey, holder);
  holder->m_released.store(false, std::memory_order_release);
  return holder;
}

// REQUIRES: the bucket's holder lock is held.
unsigned char* BufferMgr::takeFromBucket(Bucket* bucket) {
  Slab* slab;
  if (!bucket->m_inUse.empty()) {
    slab = static_cast<Slab*>(bucket->m_inUse.front());
  } else {
    ListHead& central = bucket->large() ? m_poolList : m_smallList;
    SpinLock& centralLock = bucket->large() ? m_poolListLock : m_smallListLock;
    centralLock.Lock();
    if (central.empty()) {
      centralLock.Unlock();
      return nullptr;
    }
    slab = static_cast<Slab*>(central.front());
    central.move(slab, &bucket->m_inUse);
    centralLock.Unlock();
    slab->m_bucket.store(bucket, std::memory_order_release);
    slab->format(bucket->m_size);
  }
  unsigned char* buffer = slab->take();
  if (buffer == nullptr) {
    return nullptr; // cannot happen: a slab on the in-use list has a buffer
  }
  if (slab->full()) {
    bucket->m_inUse.move(slab, &bucket->m_full);
  }
  bucket->m_holder->m_inUseMask |= 1u << (bucket->m_index % 32);
  return buffer;
}

// Links a wholly free slab as the first of the bucket's in-use list, formatted
// for its class. REQUIRES: the bucket's holder lock is held; the slab is on
// no list.
bool BufferMgr::attachSlab(Bucket* bucket, Slab* slab) {
  bucket->m_inUse.push_front(slab);
  slab->m_bucket.store(bucket, std::memory_order_release);
  slab->format(bucket->m_size);
  return true;
}

unsigned char* BufferMgr::alloc(unsigned int size) {
  if (size >= kMaxRequest) {
    return nullptr;
  }
  BucketHolder* holder = holderOfThread();
  if (holder == nullptr) {
    return nullptr;
  }
  Bucket* bucket = &holder->m_buckets[bucketIndexOf(size)];
  const bool large = bucket->large();

  holder->m_lock.Lock();
  unsigned char* buffer = takeFromBucket(bucket);
  if (buffer != nullptr) {
    holder->m_lock.Unlock();
    return buffer;
  }
  ListHead& ownParked = holder->parked(large);
  if (!ownParked.empty()) {
    Slab* slab = static_cast<Slab*>(ownParked.front());
    ownParked.erase(slab);
    attachSlab(bucket, slab);
    buffer = takeFromBucket(bucket);
    holder->m_lock.Unlock();
    return buffer;
  }
  holder->m_lock.Unlock();

  // Borrow a parked slab from the lowest-indexed other holder that has one,
  // holding one holder lock at a time.
  Slab* borrowed = nullptr;
  for (ListHead* node = m_holderList.begin(); node != m_holderList.end();
       node = m_holderList.next(node)) {
    BucketHolder* other = static_cast<BucketHolder*>(node);
    if (other == holder) {
      continue;
    }
    SpinLockHolder guard(other->m_lock);
    ListHead& parked = other->parked(large);
    if (!parked.empty()) {
      borrowed = static_cast<Slab*>(parked.front());
      parked.erase(borrowed);
      // In transit: a stray free of one of its old buffers finds no bucket.
      borrowed->m_bucket.store(nullptr, std::memory_order_release);
      break;
    }
  }
  if (borrowed == nullptr) {
    std::printf("Memory Exhaustion\n");
    giveBackUnused(holder);
    return nullptr;
  }
  holder->m_lock.Lock();
  attachSlab(bucket, borrowed);
  buffer = takeFromBucket(bucket);
  holder->m_lock.Unlock();
  return buffer;
}

// Kept by a thread whose allocations all failed, a holder would be lost to
// every other thread for good: no free of its buffers would ever release it.
void BufferMgr::giveBackUnused(BucketHolder* holder) {
  bool unused;
  {
    SpinLockHolder guard(holder->m_lock);
    unused = holder->m_inUseMask == 0;
    if (unused) {
      SpinLockHolder bitmap(m_holderBitmapLock);
      m_freeHolders[holder->m_index / 32] |= 1u << (holder->m_index % 32);
    }
  }
  if (unused) {
    holder->m_released.store(true, std::memory_order_release);
    tsd_setspecific(m_holderKey, nullptr);
  }
}

BufferMgr::Slab* BufferMgr::slabOfAddress(const unsigned char* buffer) const {
  // Compared as integers: the buffer may point anywhere.
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(buffer);
  const std::uintptr_t large = reinterpret_cast<std::uintptr_t>(m_largeRegion);
  const std::uintptr_t small = reinterpret_cast<std::uintptr_t>(m_smallRegion);
  if (m_largeRegion != nullptr && address >= large &&
      address - large < kLargeStride * m_largeSlabCount) {
    return &m_slabs[(address - large) / kLargeStride];
  }
  if (m_smallRegion != nullptr && address >= small &&
      address - small < kSmallStride * m_smallSlabCount) {
    return &m_slabs[m_largeSlabCount + (address - small) / kSmallStride];
  }
  return nullptr;
}

BufferMgr::Slab* BufferMgr::lockValidBuffer(const unsigned char* buffer, BucketHolder** holderOut,
                                            unsigned int* number) {
  Slab* slab = slabOfAddress(buffer);
  if (slab == nullptr) {
    return nullptr;
  }
  for (;;) {
    Bucket* bucket = slab->m_bucket.load(std::memory_order_acquire);
    if (bucket == nullptr) {
      return nullptr;
    }
    BucketHolder* holder = bucket->m_holder;
    holder->m_lock.Lock();
    if (slab->m_bucket.load(std::memory_order_relaxed) != bucket) {
      holder->m_lock.Unlock(); // moved meanwhile: look again
      continue;
    }
    const long k = slab->numberOfCarved(buffer);
    Slab* header = nullptr;
    if (k >= 0) {
      std::memcpy(&header, buffer - kHeaderSize, sizeof header);
    }
    if (k < 0 || header != slab || !slab->isOut(static_cast<unsigned>(k))) {
      holder->m_lock.Unlock();
      return nullptr;
    }
    *holderOut = holder;
    *number = static_cast<unsigned>(k);
    return slab;
  }
}

// REQUIRES: the bucket's holder lock is held; buffer `number` of the slab is
// out.
void BufferMgr::returnToBucket(Bucket* bucket, Slab* slab, unsigned int number,
                               unsigned char* buffer) {
  if (slab->full()) {
    bucket->m_full.move(slab, &bucket->m_inUse);
  }
  slab->giveBack(number, buffer);
  if (slab->whollyFree()) {
    bucket->m_inUse.erase(slab);
    bucket->m_holder->parked(slab->m_bufferSize >= kLargeClassMin).push_front(slab);
  }
  if (bucket->m_inUse.empty() && bucket->m_full.empty()) {
    bucket->m_holder->m_inUseMask &= ~(1u << (bucket->m_index % 32));
  }
}

void BufferMgr::free(unsigned char* buffer) {
  if (buffer == nullptr) {
    return;
  }
  BucketHolder* holder = nullptr;
  unsigned number = 0;
  Slab* slab = lockValidBuffer(buffer, &holder, &number);
  if (slab == nullptr) {
    log_warnx("BufferMgr::free: %p is not a buffer handed out by this manager (freed twice, "
              "or never allocated here); ignored\n",
              static_cast<void*>(buffer));
    return;
  }
  returnToBucket(slab->m_bucket.load(std::memory_order_relaxed), slab, number, buffer);
  const bool holderFree = holder->m_inUseMask == 0;
  if (holderFree) {
    SpinLockHolder guard(m_holderBitmapLock);
    m_freeHolders[holder->m_index / 32] |= 1u << (holder->m_index % 32);
  }
  holder->m_lock.Unlock();
  // Only a holder that became free is released: the thread keeping it claims
  // again (the lowest free holder, usually the same one). A holder that still
  // serves buffers stays with its thread, which reuses what was returned.
  if (holderFree) {
    holder->m_released.store(true, std::memory_order_release);
  }
}

void BufferMgr::startMonitoring() {
  if (isRunning()) {
    return;
  }
  wait(); // a loop that was stopped
  m_stopFlag.store(false, std::memory_order_relaxed);
  m_wake.reset();
  start(&BufferMgr::monitorBody, this);
}

void BufferMgr::stop() {
  m_stopFlag.store(true, std::memory_order_release);
  m_wake.set();
}

void BufferMgr::monitorBody(StopFlag*, void* self) { static_cast<BufferMgr*>(self)->run(); }

void BufferMgr::run() {
  std::cout << "Start Buffer Monitoring ... " << std::endl;
  while (!m_stopFlag.load(std::memory_order_acquire)) {
    frameRateEvaluate();
    dumpBufferList();
    m_wake.timedwait(static_cast<apr_interval_time_t>(m_monitoringPeriod) * 1000000);
  }
}

void BufferMgr::frameRateRegister(void* stream, unsigned int count) {
  MutexLock lock(m_singletonMutex);
  FrameRate rate;
  rate.frameCount = count;
  m_frameRates.emplace(stream, rate); // an existing entry stays as it is
}

void BufferMgr::frameRateUnregister(void* stream) {
  MutexLock lock(m_singletonMutex);
  m_frameRates.erase(stream);
}

void BufferMgr::frameCountUpdate(void* stream, unsigned int frames) {
  MutexLock lock(m_singletonMutex);
  const auto it = m_frameRates.find(stream);
  if (it != m_frameRates.end()) {
    it->second.frameCount += frames;
  }
}

void BufferMgr::frameRateEvaluate() {
  MutexLock lock(m_singletonMutex);
  for (auto& entry : m_frameRates) {
    FrameRate& rate = entry.second;
    const std::uint32_t frames = rate.frameCount - rate.lastCount;
    const double perSecond = static_cast<double>(frames) / static_cast<double>(m_monitoringPeriod);
    rate.lastCount = rate.frameCount;
    std::cout << "Stream: " << entry.first << "FrameRate: " << perSecond << std::endl;
  }
}

void BufferMgr::dumpBufferList() {
  std::cout << "Pool List:" << poolListSize() << "Small List:" << smallListSize() << std::endl;
  int i = 0;
  for (ListHead* node = m_holderList.begin(); node != m_holderList.end();
       node = m_holderList.next(node), ++i) {
    BucketHolder* holder = static_cast<BucketHolder*>(node);
    // Formatted under the lock, printed after it.
    std::stringstream text;
    {
      SpinLockHolder guard(holder->m_lock);
      if (holder->m_empty.size() == 0 && holder->m_emptySmall.size() == 0) {
        continue;
      }
      text << "BucketHolder[" << i << "]\n";
      text << "    EmptyList:" << static_cast<int>(holder->m_empty.size()) << "Slab\n";
      text << "    EmptySmallList:" << static_cast<int>(holder->m_emptySmall.size()) << "Slab\n";
      for (std::uint32_t j = 0; j < holder->m_bucketCount; ++j) {
        Bucket& bucket = holder->m_buckets[j];
        if (bucket.m_inUse.empty() && bucket.m_full.empty()) {
          continue;
        }
        if (bucket.m_size < kLargeClassMin) {
          text << "Bucket[" << bucket.m_size << "]\n";
        } else {
          text << "Bucket[" << (bucket.m_size >> 10) << "K]\n";
        }
        text << std::string(52, '=') << "\n";
        std::uint32_t totalAvailable = 0;
        int k = 0;
        for (ListHead* s = bucket.m_inUse.begin(); s != bucket.m_inUse.end();
             s = bucket.m_inUse.next(s), ++k) {
          const Slab* slab = static_cast<Slab*>(s);
          const std::uint32_t available =
              (slab->m_available - slab->m_carved + slab->m_capacity) * slab->m_bufferSize;
          const std::int32_t totalKb =
              static_cast<std::int32_t>(slab->m_capacity * slab->m_bufferSize) / 1024;
          totalAvailable += available;
          text << "    [Inuse" << k << "]"
               << "AvailSize:" << available << "/" << totalKb << "(KB)"
               << "Bytes\n";
        }
        std::uint32_t usage = 0;
        for (ListHead* s = bucket.m_full.begin(); s != bucket.m_full.end();
             s = bucket.m_full.next(s)) {
          usage += static_cast<Slab*>(s)->m_capacity * static_cast<Slab*>(s)->m_bufferSize;
        }
        text << "    Total Available:" << totalAvailable << "Bytes\n";
        text << "    Total Usage" << (usage >> 20) << "MB\n";
      }
    }
    // Line by line, each ended the way the stream ends lines.
    std::string line;
    while (std::getline(text, line)) {
      std::cout << line << std::endl;
    }
  }
  std::cout << std::endl;
}

bool BufferMgr::bufferInfo(const unsigned char* buffer, BufferInfo* out) {
  BucketHolder* holder = nullptr;
  unsigned number = 0;
  Slab* slab = lockValidBuffer(buffer, &holder, &number);
  if (slab == nullptr) {
    return false;
  }
  if (out != nullptr) {
    const bool large = slab < m_slabs + m_largeSlabCount;
    out->classSize = slab->m_bufferSize;
    out->holderIndex = holder->m_index;
    out->largeSlab = large;
    out->slabIndex =
        static_cast<unsigned>(large ? slab - m_slabs : slab - m_slabs - m_largeSlabCount);
  }
  holder->m_lock.Unlock();
  return true;
}

unsigned int BufferMgr::poolListSize() {
  SpinLockHolder guard(m_poolListLock);
  return m_poolList.size();
}

unsigned int BufferMgr::smallListSize() {
  SpinLockHolder guard(m_smallListLock);
  return m_smallList.size();
}

unsigned int BufferMgr::parkedSlabs(unsigned int holderIndex, bool large) {
  if (holderIndex >= kHolderCount || m_holderTable[holderIndex] == nullptr) {
    return 0;
  }
  BucketHolder* holder = m_holderTable[holderIndex];
  SpinLockHolder guard(holder->m_lock);
  return holder->parked(large).size();
}

int BufferMgr::currentHolderIndex() {
  if (!m_haveHolderKey) {
    return -1;
  }
  const BucketHolder* holder = static_cast<BucketHolder*>(tsd_getspecific(m_holderKey));
  return holder == nullptr ? -1 : static_cast<int>(holder->m_index);
}

} // namespace Tavrin
