/// @file
/// @brief The records in which frames reach the caller.
#ifndef TAVRIN_READERS_FRAME_DESCRIPTOR_H
#define TAVRIN_READERS_FRAME_DESCRIPTOR_H

#include <cstdint>
#include <string>

#include "tavrin/common/export.h"
#include "tavrin/readers/refcnt_pointer.h"

namespace Tavrin {

/// @brief One entry of otherattr::lineInfo.
///
/// 16 bytes, packed one after another in the
/// bytes the holder keeps. Those bytes are aligned to 4 only: copy an entry
/// out (memcpy) rather than reading it in place through a pointer.
struct LineInfoEntry {
  std::int64_t time;     ///< The line's time ("time" of the XML item).
  std::int32_t startPos; ///< Start position ("startPos").
  std::int32_t endPos;   ///< End position ("endPos").
};
static_assert(sizeof(LineInfoEntry) == 16, "a line-info entry is 16 bytes");

/// @brief Further attributes of a frame.
///
/// Further attributes of a frame. Copies share lineInfo (and its count); they
/// never duplicate its bytes. Which reader fills which field is documented with
/// each reader; fields a reader does not fill keep their defaults.
struct TAVRIN_API otherattr {
  /// The defaults given with each field; no line info.
  otherattr();
  /// Copies every field; shares lineInfo (one more holder reference).
  otherattr(const otherattr& other);
  /// Copies every field; lets go of the own lineInfo and shares other's.
  otherattr& operator=(const otherattr& other);
  /// Lets go of lineInfo (the last reference gives its bytes back).
  ~otherattr();

  std::uint8_t isFlip;             ///< 0; 1 when the header "IsFlip" is "true".
  std::int32_t immervisionSetting; ///< -1; header "Immervision-Setting".
  std::int32_t immervisionSDKId;   ///< -1; header "ImmervisionSDKId".
  std::int32_t length;             ///< 0; copy of the frame size.
  std::string contentType;         ///< Content-Type of the part.
  std::string reservedText;        ///< Never filled by the library.
  std::uint64_t sourceServerId;    ///< 0; "server" number of "sourceNodeId".
  std::uint64_t sourceDeviceId;    ///< 0; "device" number of "sourceNodeId".
  std::uint32_t lineInfoCount;     ///< 0; entries in lineInfo.
  RefcntPointer lineInfo;          ///< lineInfoCount LineInfoEntry records.
  std::string configType;          ///< Header "Config-Type".
  std::uint64_t serverId;          ///< 0; number after "id=" of a server config.
  std::uint8_t isLast;             ///< 0; 1 when the header "Last" is "true".
  std::uint64_t reservedId;        ///< 0; never filled by the library.
  std::uint8_t reservedFlag;       ///< 0; never filled by the library.
};

/// @brief One frame.
///
/// Flags are 0 or 1. Copies share `data` (one holder reference
/// each); the bytes go back to their pool when the last copy is destroyed.
/// A record belongs to one thread at a time; copies may live on any thread.
///
/// The live and playback readers build a record on the connection's
/// scheduler thread and pass its address with their frame event; it is valid
/// during that call only: copy it to keep the frame. The XML reader keeps its
/// records in its maps, the MIME reader hands them over in blocks
/// (FrameReader::IBlock).
struct TAVRIN_API FrameDescriptor {
  /// The attribute record, also reachable as FrameDescriptor::otherattr.
  using otherattr = ::Tavrin::otherattr;

  /// The defaults given with each field; no bytes.
  FrameDescriptor();
  /// Copies every field; shares `data` (one more holder reference).
  FrameDescriptor(const FrameDescriptor& other);
  /// Copies every field; lets go of the own `data` and shares other's.
  FrameDescriptor& operator=(const FrameDescriptor& other);
  /// Lets go of `data` and `attr` (the last reference gives the bytes back).
  ~FrameDescriptor();

  std::uint8_t isAudio;   ///< 0; 1 when the Content-Type contains "audio/".
  std::uint32_t reserved; ///< 0; never filled by the library.
  std::int64_t time;      ///< 0; frame time as sent by the server.
  std::int64_t duration;  ///< 0; length of a recorded span.
  RefcntPointer data;     ///< The frame bytes: data.holder->getData(); may be empty.
  std::uint32_t size;     ///< 0; number of frame bytes.
  /// 0; 1 when the server marks the frame a key frame.
  std::uint8_t isKeyFrame;
  otherattr attr; ///< Further attributes.
};

} // namespace Tavrin

#endif
