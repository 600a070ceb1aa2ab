/// @file
/// @brief The slab buffer manager: buffers of up to 8 MiB for client threads,
/// carved out of slabs reserved once at construction, with a per-stream
/// frame-rate monitor.
#ifndef TAVRIN_BUFFER_BUFFER_MGR_H
#define TAVRIN_BUFFER_BUFFER_MGR_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>

#include "tavrin/common/apr_cond.h"
#include "tavrin/common/apr_thread.h"
#include "tavrin/common/export.h"
#include "tavrin/common/mutex.h"
#include "tavrin/common/spin_lock.h"

namespace Tavrin {

/// @brief Frames counted for one stream: the running total (wraps modulo
/// 2^32) and the total at the previous evaluation.
///
/// Kept by value in BufferMgr's frame-rate map, under its singleton mutex.
struct FrameRate {
  /// Both counts 0.
  FrameRate() : frameCount(0), lastCount(0) {}
  std::uint32_t frameCount; ///< Frames counted so far (registration count included).
  std::uint32_t lastCount;  ///< frameCount at the previous evaluation.
};

/// @brief Process-wide slab buffer manager for client code.
///
/// Nothing in the library allocates from it or starts its monitoring thread;
/// the client reaches it through theBufferMgr().
///
/// Memory: 30 large slabs of 8 MiB and 1024 small slabs of 64 KiB, reserved at
/// construction (address space only: a page becomes resident when a buffer on
/// it is first written). Requests are rounded up to a power-of-two class from
/// 32 bytes to 8 MiB; each class of each bucket holder carves equal buffers out
/// of slabs of its kind (large for 4 KiB and up, small below). A slab never goes
/// back to the central lists: once wholly free it is parked on its holder, and
/// reused by that holder or borrowed by another once the central list of its
/// kind has run dry.
///
/// Buffer layout: buffer k of a slab formatted for class size s starts
/// (s + 8) * k bytes into the slab's block; its first 8 bytes hold the slab's
/// address and the caller gets the address behind them (8-byte aligned).
///
/// Holders: each thread works through one of 1024 bucket holders, claimed (the
/// lowest-numbered free one) at its first alloc and kept in thread-specific
/// storage. A holder becomes claimable again when a free (on any thread) leaves
/// none of its classes with a slab; the thread that kept it then claims again
/// at its next alloc (the lowest-numbered free holder, usually the same one).
/// A free that leaves the holder in use changes no thread's holder, so a
/// thread keeps reusing the buffers returned to its slabs, last in first out.
///
/// Thread-safety: alloc, free, the frame-rate operations and dumpBufferList may
/// be called from any thread; a buffer may be freed on a thread other than the
/// one that allocated it. Each holder has its own spin lock; no thread holds
/// two holder locks at once.
class TAVRIN_API BufferMgr : public AprThread {
public:
  /// @brief An intrusive, circular, doubly linked list whose head is itself
  /// a node.
  ///
  /// The count is kept by the operations of the list a node is inserted into
  /// or removed from, and is meaningful only on a head. No locking: the owner
  /// of the list guards it.
  class ListHead {
  public:
    /// An empty list (a node linked to itself), count 0.
    ListHead() : m_count(0), m_next(this), m_prev(this) {}
    /// Copies count and links as they are.
    ListHead(const ListHead&) = default;
    /// Copies count and links as they are (neighbours are not relinked).
    ListHead& operator=(const ListHead&) = default;
    /// Leaves the links alone: unlink a node before destroying it.
    virtual ~ListHead() {}

    /// The number of nodes (on a head).
    unsigned int size() const { return m_count; }
    /// True when no node is linked to this head.
    bool empty() const { return m_next == this; }
    /// Exactly one node.
    bool isSingular() const { return !empty() && m_next == m_prev; }
    /// The first node; the head itself when the list is empty.
    ListHead* begin() { return m_next; }
    /// The first node, as begin().
    ListHead* front() { return m_next; }
    /// The head itself: the position after the last node.
    ListHead* end() { return this; }
    /// The node after `node` (end() after the last one).
    ListHead* next(ListHead* node) { return node->m_next; }

    /// Links `node` (not in any list) as the last node.
    void push_back(ListHead* node) {
      add(node, m_prev, this);
      ++m_count;
    }
    /// Links `node` (not in any list) as the first node.
    void push_front(ListHead* node) {
      add(node, this, m_next);
      ++m_count;
    }
    /// REQUIRES: node is in this list. Its own links are left as they were.
    void erase(ListHead* node) {
      del(node->m_prev, node->m_next);
      --m_count;
    }
    /// Unlinks node from this list and links it as the first (move) or last
    /// (moveTail) node of `to`.
    void move(ListHead* node, ListHead* to) {
      erase(node);
      to->push_front(node);
    }
    /// Unlinks node from this list and links it as the last node of `to`.
    void moveTail(ListHead* node, ListHead* to) {
      erase(node);
      to->push_back(node);
    }
    /// Moves every node, in order, in front of the first node of `to` (splice)
    /// or behind its last node (spliceTail). This head's count becomes 0 but
    /// its links are left pointing into `to`: do not use it as a list again.
    /// An empty list changes nothing.
    void splice(ListHead* to) {
      if (!empty()) {
        join(to, to->m_next);
        to->m_count += m_count;
        m_count = 0;
      }
    }
    /// Moves every node, in order, behind the last node of `to` (see splice()).
    void spliceTail(ListHead* to) {
      if (!empty()) {
        join(to->m_prev, to);
        to->m_count += m_count;
        m_count = 0;
      }
    }

  private:
    static void add(ListHead* node, ListHead* prev, ListHead* next) {
      next->m_prev = node;
      node->m_next = next;
      node->m_prev = prev;
      prev->m_next = node;
    }
    static void del(ListHead* prev, ListHead* next) {
      next->m_prev = prev;
      prev->m_next = next;
    }
    /// Links this list's chain of nodes between prev and next.
    void join(ListHead* prev, ListHead* next) {
      ListHead* first = m_next;
      ListHead* last = m_prev;
      first->m_prev = prev;
      prev->m_next = first;
      last->m_next = next;
      next->m_prev = last;
    }

    std::uint32_t m_count;
    ListHead* m_next;
    ListHead* m_prev;
  };

  static constexpr unsigned kLargeSlabCount = 30;      ///< Large slabs reserved.
  static constexpr unsigned kSmallSlabCount = 1024;    ///< Small slabs reserved.
  static constexpr unsigned kLargeDataSize = 0x800000; ///< Data bytes of a large slab: 8 MiB.
  static constexpr unsigned kSmallDataSize = 0x10000;  ///< Data bytes of a small slab: 64 KiB.
  /// Room for the 8-byte buffer headers: at most 2048 buffers per slab.
  static constexpr unsigned kHeaderRoom = 16384;
  /// Bytes before each buffer: the address of its slab.
  static constexpr unsigned kHeaderSize = 8;
  /// Bucket holders, hence threads that can hold buffers at the same time.
  static constexpr unsigned kHolderCount = 1024;
  /// Size classes per holder: 32 bytes to 8 MiB, powers of two.
  static constexpr unsigned kBucketCount = 19;
  /// The classes below 4 KiB (32 to 2048 bytes), served from small slabs.
  static constexpr unsigned kSmallBucketCount = 7;
  /// The smallest size class, in bytes.
  static constexpr unsigned kSmallestClass = 32;
  /// alloc(kMaxRequest) and more give null: no class holds them.
  static constexpr unsigned kMaxRequest = 0x800000;
  /// Seconds between two passes of the monitoring loop, and the divisor of
  /// the frame rates.
  static constexpr int kMonitoringPeriod = 5;

  /// The singleton, created on first use under m_singletonMutex.
  static BufferMgr* instance();
  /// Destroys the singleton (if any); instance() then creates a new one.
  /// REQUIRES: no other thread uses the singleton meanwhile.
  static void destroy();

  /// Reserves the slabs and builds the holders. When the address space does
  /// not allow every slab, the manager keeps as many as it could reserve and
  /// logs a warning for each shortfall.
  BufferMgr();
  /// Ends the monitoring thread (if running) and releases all memory; buffers
  /// still out become invalid.
  virtual ~BufferMgr();

  BufferMgr(const BufferMgr&) = delete;
  BufferMgr& operator=(const BufferMgr&) = delete;

  /// A buffer of at least `size` bytes (0 is served by the 32-byte class).
  /// Null for kMaxRequest bytes or more, when no slab of the needed kind is
  /// left anywhere (after printing "Memory Exhaustion\n"), and when no holder
  /// is free for a thread that has none (after printing the report and
  /// logging a warning). A thread whose alloc fails while its holder has no
  /// buffer out gives the holder back (its next alloc claims again).
  unsigned char* alloc(unsigned int size);

  /// Gives back a buffer from alloc; null is ignored. A pointer this manager
  /// did not hand out, or one already given back, is logged and ignored.
  void free(unsigned char* buffer);

  /// Starts the monitoring thread, which runs run(); does nothing when it is
  /// already running.
  void startMonitoring();
  /// Ends the monitoring loop: the thread wakes at once and returns. Does not
  /// wait for it (the destructor does, and so does the next startMonitoring).
  void stop();

  /// Prints the central list counts and, for every holder with parked slabs,
  /// its classes that hold slabs. Holds one holder's lock at a time.
  void dumpBufferList();

  /// Frame counts per stream key (compared as an address), guarded by
  /// m_singletonMutex. Registering a key twice keeps the first entry; updating
  /// or unregistering an unknown key does nothing.
  /// Starts counting for `stream` (not dereferenced) with frameCount =
  /// `count`, lastCount 0.
  void frameRateRegister(void* stream, unsigned int count);
  /// Stops counting for `stream`.
  void frameRateUnregister(void* stream);
  /// Adds `frames` to the count of `stream`.
  void frameCountUpdate(void* stream, unsigned int frames);
  /// Prints "Stream: <key>FrameRate: <rate>" for every stream in key order,
  /// the rate being the frames counted since the previous evaluation divided
  /// by the monitoring period.
  void frameRateEvaluate();

  // ---- Diagnostics (for tests and tools) -----------------------------------

  /// @brief Where a handed-out buffer lives (see bufferInfo()).
  struct BufferInfo {
    unsigned int classSize;   ///< The size class the buffer was carved for.
    unsigned int holderIndex; ///< Holder whose bucket serves its slab.
    bool largeSlab;           ///< True for a large slab, false for a small one.
    unsigned int slabIndex;   ///< Among the slabs of its kind, 0-based.
  };
  /// False when `buffer` is not a buffer currently handed out by this manager.
  bool bufferInfo(const unsigned char* buffer, BufferInfo* out);
  /// Large slabs left on the central list (takes its lock).
  unsigned int poolListSize();
  /// Small slabs left on the central list (takes its lock).
  unsigned int smallListSize();
  /// Large slabs reserved at construction (kLargeSlabCount and
  /// kSmallSlabCount unless the address space refused some).
  unsigned int largeSlabCount() const { return m_largeSlabCount; }
  /// Small slabs reserved at construction (see largeSlabCount()).
  unsigned int smallSlabCount() const { return m_smallSlabCount; }
  /// Wholly free slabs parked on a holder; 0 for an unknown index.
  unsigned int parkedSlabs(unsigned int holderIndex, bool large);
  /// The calling thread's current holder, -1 when it has none.
  int currentHolderIndex();

  /// Serialises creation and destruction of the singleton and guards the
  /// frame-rate map; a static object of the library (library.cpp).
  static Mutex m_singletonMutex;

protected:
  /// The monitoring loop: prints "Start Buffer Monitoring ... ", then, until
  /// stop(), evaluates the frame rates, prints the report and waits one
  /// monitoring period.
  virtual void run();

private:
  class Slab;
  class Bucket;
  class BucketHolder;

  static void monitorBody(StopFlag* stop, void* self);
  BucketHolder* holderOfThread();
  /// After a failed alloc: a holder with no buffer out goes back to the free
  /// holders and the calling thread keeps none.
  void giveBackUnused(BucketHolder* holder);
  unsigned char* takeFromBucket(Bucket* bucket);
  bool attachSlab(Bucket* bucket, Slab* slab);
  void returnToBucket(Bucket* bucket, Slab* slab, unsigned int bufferNumber, unsigned char* buffer);
  Slab* slabOfAddress(const unsigned char* buffer) const;
  /// The slab, the locked holder and the buffer number of a handed-out buffer,
  /// or null (nothing locked).
  Slab* lockValidBuffer(const unsigned char* buffer, BucketHolder** holder, unsigned int* number);
  void reserveSlabs();

  SpinLock m_poolListLock;
  SpinLock m_smallListLock;
  ListHead m_poolList;
  ListHead m_smallList;
  std::map<void*, FrameRate> m_frameRates;
  std::atomic<bool> m_stopFlag;
  const int m_monitoringPeriod;
  AprCond m_wake; ///< Set by stop(): ends the monitoring loop's wait.
  unsigned int m_holderKey;
  bool m_haveHolderKey;
  ListHead m_holderList;
  SpinLock m_holderBitmapLock;
  std::uint32_t m_freeHolders[kHolderCount / 32];
  BucketHolder* m_holderTable[kHolderCount];

  /// The slabs and their memory: one reservation per kind, slab i of a kind at
  /// i times the kind's stride from its start.
  Slab* m_slabs; ///< The large slabs first, then the small ones.
  unsigned int m_largeSlabCount;
  unsigned int m_smallSlabCount;
  unsigned char* m_largeRegion;
  unsigned char* m_smallRegion;

  static std::atomic<BufferMgr*> m_instance;
};

/// The singleton (BufferMgr::instance()), created on first use. Any thread;
/// the reference stays valid until BufferMgr::destroy().
TAVRIN_API BufferMgr& theBufferMgr();

} // namespace Tavrin

#endif
