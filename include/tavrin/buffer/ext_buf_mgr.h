/// @file
/// @brief The extendable buffer pools: eleven pools, one per range of request
/// sizes from 1 byte to 128 MiB, whose power-of-two blocks are handed out,
/// taken back and handed out again instead of being freed.
#ifndef TAVRIN_BUFFER_EXT_BUF_MGR_H
#define TAVRIN_BUFFER_EXT_BUF_MGR_H

#include <atomic>
#include <cstdint>

#include "tavrin/common/export.h"
#include "tavrin/common/mutex.h"

namespace Tavrin {

/// @brief Process-wide pools of reusable buffers; by default the frame bytes
/// of the readers live here (through theExtBufMgrAllocator()).
///
/// Buffer layout: each block starts with a 4-byte header, and the caller gets
/// the address behind it (so buffers are aligned to 4 bytes only). The header
/// is the pool index in its top 4 bits and the slot index in its low 28 bits.
///
/// Pool i serves requests whose size + 4 lies in [kBounds[i], kBounds[i+1]);
/// its blocks are kBounds[i] doubled until they hold size + 4. Requests of
/// 128 MiB - 4 bytes or more are refused.
///
/// Slot choice: a request takes the lowest-numbered free slot whose block has
/// exactly the needed size; else the lowest free slot with a larger block; else
/// the lowest free slot (its block, if any, is replaced); else the slot table
/// doubles and the first new slot is taken. The choice costs O(log n) in the
/// number of slots (per-size bitmaps of free slots with find-first-set), as
/// does free.
///
/// Thread-safety: alloc and free take only the lock of the pool concerned, so
/// different size ranges never contend. getTotalBufferSizeLog reads the
/// pools' total sizes without locking (they are atomic); getPoolStats takes
/// the lock of the pool it reads.
class TAVRIN_API ExtBufMgr {
public:
  /// Number of pools.
  static constexpr unsigned kPoolCount = 11;
  /// Pool i serves size + 4 in [kBounds[i], kBounds[i+1]): 1, 16, 256,
  /// 4 KiB, 64 KiB, 256 KiB, 1 MiB, 4 MiB, 8 MiB, 16 MiB, 64 MiB, 128 MiB.
  static const std::uint32_t kBounds[kPoolCount + 1];
  /// Largest request + 1: alloc(kMaxRequest) and more give null.
  static constexpr unsigned kMaxRequest = 134217724u; // 128 MiB - 4
  /// Bytes of the header in front of each buffer.
  static constexpr unsigned kHeaderSize = 4;
  /// The slot index bits of a header.
  static constexpr std::uint32_t kSlotMask = 0x0FFFFFFFu;
  /// Shift of the pool index in a header.
  static constexpr int kPoolShift = 28;
  /// Largest slot table; tables double from 1 slot, so the last one that fits
  /// has 2^27 slots.
  static constexpr int kMaxSlotCount = (1 << 28) - 1;

  /// The singleton, created on first use under m_MutexSingleton; never
  /// destroyed by the library.
  static ExtBufMgr* instance();

  /// A manager with eleven empty pools (one-slot tables, no blocks).
  ExtBufMgr();
  /// Destroys the pools and their blocks; buffers still out become invalid.
  virtual ~ExtBufMgr();

  /// The pools are owned: copies would delete them twice.
  ExtBufMgr(const ExtBufMgr&) = delete;
  ExtBufMgr& operator=(const ExtBufMgr&) = delete;

  /// A buffer of at least `size` bytes, owned by the caller until free(), or
  /// null when the size fits no pool, no block can be had or the slot table
  /// cannot grow. Any thread.
  unsigned char* alloc(unsigned int size);

  /// Gives `buffer` back to its slot; the block stays for reuse. Any thread. Null is
  /// ignored, and so is a buffer whose header does not name a pool and an
  /// in-use slot holding exactly that block (a foreign pointer, a double free).
  /// REQUIRES: the 4 bytes in front of a non-null `buffer` are readable.
  void free(unsigned char* buffer);

  /// Writes the text "Pool size:\n" followed by one line "<label><total>\n" per
  /// pool 0 to 8 into `out`, without a terminating zero, when its length is at
  /// most `len`; otherwise (and for a null `out`) writes nothing and returns
  /// false.
  bool getTotalBufferSizeLog(char* out, int len);

  /// @brief Counters of one pool, for diagnostics and tests.
  struct PoolStats {
    int slotCount;           ///< Size of the slot table.
    int highestUsedSlot;     ///< Largest slot index ever handed out (0 at start).
    int buffersInUse;        ///< Buffers handed out and not given back.
    std::uint32_t totalSize; ///< Sum of the block sizes held by the slots.
  };
  /// Copies the counters of pool `poolIndex` into `out` (under the pool's
  /// lock). False for a pool index above 10 (or a null `out`).
  bool getPoolStats(unsigned int poolIndex, PoolStats* out) const;

  /// Serialises creation and destruction of the singleton; a static object of
  /// the library (library.cpp).
  static Mutex m_MutexSingleton;

private:
  class ZoExtendableBufferPool;

  ZoExtendableBufferPool* m_pools[kPoolCount];
  static std::atomic<ExtBufMgr*> m_pInstance;
};

/// The singleton (ExtBufMgr::instance()), created on first use and never
/// destroyed by the library. Any thread.
TAVRIN_API ExtBufMgr& theExtBufMgr();

} // namespace Tavrin

#endif
