// The records in which frames reach the caller.
#ifndef TAVRIN_READERS_FRAME_DESCRIPTOR_H
#define TAVRIN_READERS_FRAME_DESCRIPTOR_H

#include <cstdint>
#include <string>

#include "tavrin/common/export.h"
#include "tavrin/readers/refcnt_pointer.h"

namespace Tavrin {

/// One entry of otherattr::lineInfo: 16 bytes, packed one after another in the
/// bytes the holder keeps. Those bytes are aligned to 4 only: copy an entry
/// out (memcpy) rather than reading it in place through a pointer.
struct LineInfoEntry {
  std::int64_t time;
  std::int32_t startPos;
  std::int32_t endPos;
};
static_assert(sizeof(LineInfoEntry) == 16, "a line-info entry is 16 bytes");

/// Further attributes of a frame. Copies share lineInfo (and its count); they
/// never duplicate its bytes. Which reader fills which field is documented with
/// each reader; fields a reader does not fill keep their defaults.
struct TAVRIN_API otherattr {
  otherattr();
  otherattr(const otherattr& other);
  otherattr& operator=(const otherattr& other);
  ~otherattr();

  std::uint8_t isFlip;             // 0; 1 when the header "IsFlip" is "true"
  std::int32_t immervisionSetting; // -1; header "Immervision-Setting"
  std::int32_t immervisionSDKId;   // -1; header "ImmervisionSDKId"
  std::int32_t length;             // 0; copy of the frame size
  std::string contentType;         // Content-Type of the part
  std::string reservedText;        // never filled by the library
  std::uint64_t sourceServerId;    // 0; "server" number of "sourceNodeId"
  std::uint64_t sourceDeviceId;    // 0; "device" number of "sourceNodeId"
  std::uint32_t lineInfoCount;     // 0; entries in lineInfo
  RefcntPointer lineInfo;          // lineInfoCount LineInfoEntry records
  std::string configType;          // header "Config-Type"
  std::uint64_t serverId;          // 0; number after "id=" of a server config
  std::uint8_t isLast;             // 0; 1 when the header "Last" is "true"
  std::uint64_t reservedId;        // 0; never filled by the library
  std::uint8_t reservedFlag;       // 0; never filled by the library
};

/// One frame. Flags are 0 or 1. Copies share `data` (one holder reference
/// each); the bytes go back to their pool when the last copy is destroyed.
/// A record belongs to one thread at a time; copies may live on any thread.
struct TAVRIN_API FrameDescriptor {
  using otherattr = ::Tavrin::otherattr;

  FrameDescriptor();
  FrameDescriptor(const FrameDescriptor& other);
  FrameDescriptor& operator=(const FrameDescriptor& other);
  ~FrameDescriptor();

  std::uint8_t isAudio;    // 0; 1 when the Content-Type contains "audio/"
  std::uint32_t reserved;  // 0; never filled by the library
  std::int64_t time;       // 0; frame time as sent by the server
  std::int64_t duration;   // 0; length of a recorded span
  RefcntPointer data;      // the frame bytes: data.holder->getData()
  std::uint32_t size;      // 0; number of frame bytes
  std::uint8_t isKeyFrame; // 0
  otherattr attr;
};

} // namespace Tavrin

#endif
